// vrcrfs on the daemon (command 1): the options with their defaults and
// limits, the new file system's first descriptor, its disks opened and
// labelled, the format, the replicated descriptor written, and the disks
// invalidated again when anything after their labels fails.
#include "cfgmgr/CreateFS.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/FSDevice.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/UnmountEnd.h"
#include "cfgmgr/WriteDiskDescWork.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/ParseStr.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/format/FormatFS.h"
#include "fs/alloc/StripeMethod.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/DiskDesc.h"
#include "stripe/DiskDescList.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/SharedSeg.h"

namespace {

constexpr int MsgSet = 8;
constexpr Errno E_PRINTED = 216;     // the reason has been printed
constexpr int FormatVersion = 700;
constexpr int DescAreaBytes = 2097152;
constexpr int AtomicSectorBytes = 512;
constexpr int SubblocksPerFullBlock = 32;
constexpr int NReservedInodes = 6;
constexpr int MaxSnapItems = 31;
constexpr uint32_t RestoreClean = 0x100;
constexpr int LabelThreads = 16;
// The shortest valid command has the program, the device, and one option with its value, as in
// "vrcrfs fs1 -d list".
constexpr int MinArgs = 4;
constexpr int DefaultMaxBlockSize = 1048576;   // "maxblocksize" without a configuration

// The options of vrcrfs as parsed, with their defaults.
struct CreateOptions {
  // Borrowed, never freed through this pointer: it points into argv for -d and into fileText for
  // -F, so it is valid only as long as those are.
  const char* diskList = nullptr;
  char* fileText = nullptr;          // the -F file's text, owned
  const char* listOption = nullptr;  // "-d" or "-F"
  // When still -1, initDescriptor chooses the number: 8 with several nodes, 1 otherwise.
  int nNodes = -1;
  int avgFileSize = -1;
  int stripeMethod = StripeRoundRobin;
  int sectorSize = -1;               // -1: the disks'
  int subblockSize = 8192;
  int inodeSize = -1;                // -1: the logical sector size
  int indirectSize = -1;             // -1: twice the subblock
  int logFileSize = 262144;
  int metaReplicas = 1, maxMetaReplicas = 2, dataReplicas = 1, maxDataReplicas = 2;
  int prefetchBuffers = 0;
  // Milliseconds; initDescriptor divides by 1000.0, so the default 500 is stored as 0.5 seconds.
  int maxIOTime = 500;
  int verify = 1;
  int ioParallelism = 1;
  int tokenPrefetch = 0;
  int maxInodes = -1;
  int dmapi = 0;
  int cifs = 0;
  int mapType = 0;

  // The text has one owner. The struct is passed by pointer or reference throughout, since a plain
  // copy would free the same text twice.
  ~CreateOptions() { free(fileText); }
};

void usageArg(int sock, char* program) { usageVRCRFS(sock, program); }

// An integer option: the validator's message and 216 on a bad value.
Errno intOption(int sock, const char* opt, const char* value, int* out, bool suffix, int lo,
                int hi)
{
  return validate_and_cvt_int(sock, opt, value, out, suffix, 1, lo, hi, 1) == 0 ? E_OK
                                                                              : E_PRINTED;
}

// The disk list of -d or -F (step 3).
Errno listOption(int sock, char** argv, const char* opt, const char* value, int pid,
                 CreateOptions* o)
{
  // The list may be given once, by either option: "-d x -F y" is refused just like "-d x -d y". An
  // empty value is refused here for -d only; for -F the text that was fetched is tested below.
  if (o->listOption != nullptr || (opt[1] == 'd' && value[0] == '\0')) {
    printCLEM(sock, CLEM_BAD_VALUE, "", opt);
    usageVRCRFS(sock, argv[0]);
    return E_PRINTED;
  }
  o->listOption = opt;
  if (opt[1] == 'd') {
    o->diskList = value;
    return E_OK;
  }
  Errno e = getDiskDesc(sock, pid, &o->fileText);
  // A file without text is treated as a failed fetch, so it gets the same message and usage text.
  if (e == E_OK && (o->fileText == nullptr || o->fileText[0] == '\0'))
    e = E_PRINTED;
  if (e != E_OK) {
    printCLEM(sock, CLEM_BAD_VALUE, "", opt);
    usageVRCRFS(sock, argv[0]);
    return e;
  }
  o->diskList = o->fileText;
  return E_OK;
}

// One option with its value.
Errno oneOption(int sock, char** argv, const char* opt, const char* v, int pid,
                CreateOptions* o)
{
  // The upper limit of -f is one 32nd of the largest block size: with the default of 1048576 that
  // is 32768. The default serves when the shared segment is not attached.
  int maxBlock = SharedSegmentBase != nullptr ? SharedSegmentBase->maxblocksize : DefaultMaxBlockSize;
  int maxFragment = maxBlock / SubblocksPerFullBlock;
  int choice = 0;
  Errno e = E_OK;
  // The letter alone is enough here because optionIndex has already matched the whole word. An
  // option therefore needs an entry in OptionWords and a case in this switch; a word with no case
  // would end in E_INVAL with nothing printed.
  switch (opt[1]) {
    case 'd': case 'F': return listOption(sock, argv, opt, v, pid, o);
    case 'n': return intOption(sock, opt, v, &o->nNodes, false, 1, 2048);
    case 'a': return intOption(sock, opt, v, &o->avgFileSize, true, 0, 2147483647);
    case 'l': return intOption(sock, opt, v, &o->sectorSize, true, 512, 32768);
    case 'f': return intOption(sock, opt, v, &o->subblockSize, true, 0, maxFragment);
    case 'i': return intOption(sock, opt, v, &o->inodeSize, true, 0, 4096);
    case 'I': return intOption(sock, opt, v, &o->indirectSize, true, 0, 32768);
    case 'L': return intOption(sock, opt, v, &o->logFileSize, true, 262144, 16777216);
    case 'm': return intOption(sock, opt, v, &o->metaReplicas, false, 1, 8);
    case 'M': return intOption(sock, opt, v, &o->maxMetaReplicas, false, 1, 8);
    case 'r': return intOption(sock, opt, v, &o->dataReplicas, false, 1, 8);
    case 'R': return intOption(sock, opt, v, &o->maxDataReplicas, false, 1, 8);
    case 'p': return intOption(sock, opt, v, &o->prefetchBuffers, false, 0, 256);
    case 'w': return intOption(sock, opt, v, &o->maxIOTime, false, 0, 2147483647);
    case 'c': return intOption(sock, opt, v, &o->ioParallelism, false, 0, 2);
    case 'x': return intOption(sock, opt, v, &o->tokenPrefetch, false, 0, 4);
    case 'N': return intOption(sock, opt, v, &o->maxInodes, true, 6, 268435456);
    case 'v': return validate_and_cvt_no_yes(sock, opt, v, &o->verify);
    case 'z': return validate_and_cvt_no_yes(sock, opt, v, &o->dmapi);
    case 's':
      e = validate_and_cvt_str_choice(sock, opt, v, &choice, "balancedRandom", "random",
                                      "roundRobin", "balancedRoundRobin", nullptr);
      // The choice is moved up by one before it is stored, so the order of the words above has to
      // follow the numbering of the stripe methods. After a bad word the stored value does not
      // matter, because e ends the parse.
      o->stripeMethod = choice + 1;
      return e;
    case 'D':
      e = validate_and_cvt_str_choice(sock, opt, v, &o->cifs, "posix", "cifs", nullptr);
      return e;
    case 'j':
      e = validate_and_cvt_str_choice(sock, opt, v, &o->mapType, "scatter", "cluster", nullptr);
      return e;
  }
  return E_INVAL;
}

const char* const OptionWords[] = {"-d", "-F", "-n", "-a", "-s", "-l", "-f", "-i", "-I", "-L",
                                   "-m", "-M", "-r", "-R", "-p", "-w", "-v", "-c", "-x", "-N",
                                   "-z", "-D", "-j"};
constexpr int NOptions = sizeof OptionWords / sizeof OptionWords[0];

// The position found here also selects the option's slot in seen. Only whole words match, so "-dx"
// gives -1 and is reported as a bad parameter.
int optionIndex(const char* word)
{
  for (int i = 0; i < NOptions; i++)
    if (std::strcmp(word, OptionWords[i]) == 0)
      return i;
  return -1;
}

// Steps 1-4: the options.
Errno parseOptions(int sock, int argc, char** argv, int pid, CreateOptions* o)
{
  if (argc < MinArgs) {
    printCLEM(sock, CLEM_TOO_FEW_ARGS);
    usageVRCRFS(sock, argv[0]);
    return E_PRINTED;
  }
  unsigned seen[NOptions] = {};
  // Options come in pairs behind the program and the device: in "vrcrfs fs1 -d list -n 4" the loop
  // stops at words 2 and 4.
  for (int a = 2; a < argc; a += 2) {
    int i = optionIndex(argv[a]);
    if (i < 0) {
      printCLEM(sock, CLEM_BAD_PARAMETER, argv[a]);
      usageVRCRFS(sock, argv[0]);
      return E_PRINTED;
    }
    // The last argument is the number of words left, the option included: it is 1 when the option
    // stands last without a value. This check has to run before argv[a + 1] is used as a value
    // below.
    if (dup_opt_chk(sock, &seen[i], argv[a], usageArg, argv[0], argc - a) != 0)
      return E_PRINTED;
    Errno e = oneOption(sock, argv, argv[a], argv[a + 1], pid, o);
    if (e != E_OK)
      return e;
  }
  // Also reached when other options were given and valid; -F would have set diskList too.
  if (o->diskList == nullptr) {
    printCLEM(sock, CLEM_OPTION_REQUIRED, "-d");
    usageVRCRFS(sock, argv[0]);
    return E_PRINTED;
  }
  return E_OK;
}

// Step 7: the new file system's first descriptor.
Errno initDescriptor(StripeGroup* sg, const char* name, const CreateOptions& o)
{
  // Some fields are provisional here: sectorSize and inodeSize may still hold -1 from the options.
  // setUpDisks fills them in from the disk entries before it computes the geometry.
  StripeGroupDesc& d = sg->sgDesc;
  d.recycle();
  d.origFmtVersion = d.curFmtVersion = FormatVersion;
  d.origFmtSysFlags = StripeGroupDesc::getSysFlags();
  d.nameP = StripeGroupDesc::itemString(name, false);
  d.snapDataP = StripeGroupDesc::allocSnapData(MaxSnapItems);
  // Both allocations are tested together. On failure the descriptor keeps whichever succeeded, and
  // the caller undoes the parse.
  if (d.nameP == nullptr || d.snapDataP == nullptr)
    return E_NOMEM;
  d.configVersion = 1;
  d.sgDescAreaSize = DescAreaBytes;
  d.SMBCIFSSemantic = o.cifs;
  d.prefetchBuffers = o.prefetchBuffers;
  d.sectorSize = o.sectorSize;
  d.metadataAtomicSectorSize = AtomicSectorBytes;
  d.subblockSize = o.subblockSize;
  d.subblocksPerFullBlock = SubblocksPerFullBlock;
  d.inodeSize = o.inodeSize;
  // Without -I this is twice the subblock: 16384 for the default subblock of 8192.
  d.indirectBlockSize = o.indirectSize != -1 ? o.indirectSize : 2 * o.subblockSize;
  d.stripeMethod = o.stripeMethod;
  d.longIOWarnLen = HiResTime(o.maxIOTime / 1000.0);
  d.defaultMetadataReplicas = o.metaReplicas;
  d.defaultMaxMetadataReplicas = o.maxMetaReplicas;
  d.defaultDataReplicas = o.dataReplicas;
  d.defaultMaxDataReplicas = o.maxDataReplicas;
  d.maxAllowedReplicas = o.maxMetaReplicas;
  d.nNodes = o.nNodes != -1 ? o.nNodes : multiNode ? 8 : 1;
  d.avgFileSize = o.avgFileSize;
  // The option's 0 is stored as -1; 1 and 2 are stored as they are.
  d.ioParallelism = o.ioParallelism == 0 ? -1 : o.ioParallelism;
  d.nReservedInodes = NReservedInodes;
  d.blockMapType = o.mapType;
  d.maxInodes = o.maxInodes;
  d.EnableDmapi = o.dmapi;
  d.tokenPrefetchLevel = o.tokenPrefetch;
  d.diskAddrSize = DISKADDR48_SIZE;
  d.subblocksPerInodeBlock = SubblocksPerFullBlock;
  d.userQFInode = d.groupQFInode = d.xAttrFileInode = -1;
  d.maxSGSnapItems = MaxSnapItems;
  d.resIdVersion[3] = 1;   // big-endian 1
  d.resIdFlags = RestoreClean;
  d.diskConfigVersion = 1;
  d.EnableMevrola = 1;
  // Set once the descriptor is filled in. labelAndFormat clears it just before the final
  // descriptor is written; undoParse and invalidateDisks clear it on the failing paths.
  sg->beingFormatted = 1;
  // The option alone does not switch this on: the node's setting in the shared segment must agree,
  // and without a segment it stays off.
  sg->dmapiEnabled = o.dmapi && SharedSegmentBase != nullptr && SharedSegmentBase->dmapienable;
  sg->mevrolaEnabled = d.EnableMevrola;
  return sg->setMevrolaExport(0);
}

// Step 8: the disk list, cut at every ";".
Errno parseDiskList(int sock, StripeGroup* sg, const char* text, ParsedDiskDescEntryList* disks)
{
  // strtok_r writes into the text it cuts, and the list may lie in the caller's argv, so the work
  // is done on a copy.
  char* copy = strdup(text);
  if (copy == nullptr)
    return E_NOMEM;
  Errno e = E_OK;
  char* save = nullptr;
  int n = 0;
  // strtok_r skips empty pieces, so "a;;b;" gives two entries, numbered 0 and 1.
  for (char* piece = strtok_r(copy, ";", &save); e == E_OK && piece != nullptr;
       piece = strtok_r(nullptr, ";", &save)) {
    // The constructor reports a bad piece through e, so an entry can exist and still have failed.
    // Both outcomes are tested below.
    auto* entry = new (std::nothrow)
        ParsedDiskDescEntry(sock, n++, sg, piece, 1, 0, &e, VR_DISK_DESCRIPTOR);
    if (entry == nullptr) {
      e = E_NOMEM;
      break;
    }
    if (e == E_OK)
      disks->addtoList(sock, entry, &e);
    // An entry that was added stays with the list; one that failed to parse or to be added still
    // belongs to this loop and is deleted here.
    if (e != E_OK)
      delete entry;
  }
  free(copy);
  return e;
}

// Steps 9-12: the disks and the geometry.  What the options alone decide
// (the sector size, the geometry) is checked first: the disks are opened,
// and their old descriptor sectors overwritten, only for a command that
// will format them.  makeDisks gives every disk the entries' sector size
// and refuses entries that differ before it writes.
Errno setUpDisks(int sock, StripeGroup* sg, ParsedDiskDescEntryList* disks, const CreateOptions& o)
{
  StripeGroupDesc& d = sg->sgDesc;
  // The first entry speaks for all of them at this point. An empty list gives -1, which differs
  // from any size that -l accepts.
  int diskSectorSize = disks->nEntries > 0 ? disks->entries[0]->sectorSize : -1;
  if (o.sectorSize != -1 && o.sectorSize != diskSectorSize) {
    eprintf(sock, MsgSet, 91, "Logical sector size %d must be the same as disk sector size.\n",
            o.sectorSize);
    return E_INVAL;
  }
  d.sectorSize = diskSectorSize;
  // Without -i an inode takes one logical sector, for example 512 bytes. This has to follow the
  // assignment of the sector size and come before calcStripeGroupParms1.
  if (o.inodeSize == -1)
    d.inodeSize = d.sectorSize;
  d.subblocksPerInodeBlock = d.subblocksPerFullBlock;
  // The size given with -L includes the log's header, so the header is taken off and the
  // descriptor holds the remainder.
  d.logFileSize = o.logFileSize - LogFile::calcLogHeaderSize(sg);
  Errno e = d.calcStripeGroupParms1(sock);
  if (e != E_OK)
    return e;
  // Reset so that the value tested after makeDisks is the one makeDisks reports and not the one
  // read from the entries above.
  diskSectorSize = -1;
  e = sg->makeDisks(sock, disks, &diskSectorSize, 0, o.verify);
  if (e != E_OK) {
    // E_PRINTED means the reason is already on the user's terminal, so the general message is left
    // out.
    if (e != E_PRINTED)
      eprintf(sock, MsgSet, 57, "Error accessing disks.\n");
    return e;
  }
  // The geometry was computed from the entries' sector size before the disks were opened. A
  // different size now would mean that all of it is wrong, so the code stops here.
  ASSERT(diskSectorSize == d.sectorSize);
  PrintDiskFormatMsg(sg, disks, sock);
  return E_OK;
}

// What a failed parse gives back.
void undoParse(StripeGroup* sg, int sock, bool permitted, bool mutexHeld)
{
  sg->beingFormatted = 0;
  // The permission goes first and the mount mutex second, the same order as at the end of
  // runVRCreateFS.
  if (permitted)
    sg->relPermissionToRun(sock, RRCrFS);
  if (mutexHeld)
    sg->mountMutex.release();
  // An object that already carries a file system, as when the name was refused as existing, keeps
  // its keepObject setting.
  if (!sg->isFormatted())
    sg->keepObject = 0;
}

void invalidateDisks(StripeGroup* sg, int sock)
{
  // Runs while the file system is normally still marked as being formatted; the mark is cleared
  // afterwards. The permission and the mount mutex are left alone here, because runVRCreateFS
  // releases them on its way out.
  KVLInvalidate(sg, sock, 1);
  sg->beingFormatted = 0;
  if (!sg->isFormatted())
    sg->keepObject = 0;
}

void formatFailed(StripeGroup* sg, int sock, Errno e)
{
  eprintf(sock, MsgSet, 60, "Error formatting file system.\n");
  printErrnoMsg(sock, e, sg);
}

// Steps 2-7 of the creation, after the disks were opened.
// The format's open registers with no manager, yet its close reports the
// freed space to this node's allocation manager, whose tables are read
// under tokens: among several nodes the manager's token domain serves them
// from the start (the last use of the file system deletes it again).
Errno formatTokenDomain(StripeGroup* sg)
{
  SGMgrData* m = SGMgrData::of(sg);
  int32_t self = -1;
  // A node that is not the manager creates nothing and reports success.
  return m->iAmMgr() ? m->createTokenDomains(self) : E_OK;
}

// Runs the steps whose failure makes the caller invalidate the disks: labels, new identity, token
// domain, format, close and, last of all, the file system descriptor. Each step starts only when
// the one before it has succeeded, and any error returns at once, leaving the cleanup to
// runVRCreateFS.
Errno labelAndFormat(StripeGroup* sg, int sock, ParsedDiskDescEntryList* disks)
{
  WriteDiskDescWork labels(sg, disks, -1, nullptr, 0);
  labels.init(0, disks->nEntries, 0);
  Errno e = labels.doit(LabelThreads);
  if (e == E_OK) {
    cprintf(sock, MsgSet, 59, "Formatting file system ...\n");
    // A last look at the client between labelling and the format. If it is gone the function
    // returns without the failure message, but the labels are on the disks by then, so the caller
    // still invalidates them.
    e = chk_for_client_term(sock);
    if (e != E_OK)
      return e;
    e = DiskUID::generate(&sg->sgDesc.uid);
  }
  if (e != E_OK) {
    formatFailed(sg, sock, e);
    return e;
  }
  // The identity was generated into the descriptor and is copied to the object before the token
  // domain and the format, so that they find the same value in both places.
  sg->uid = sg->sgDesc.uid;
  sg->sgDesc.resIdStripeId = sg->sgDesc.uid;
  if ((e = formatTokenDomain(sg)) != E_OK) {
    formatFailed(sg, sock, e);
    return e;
  }
  // Unlike its neighbours, this failure is passed on without a message from here.
  if ((e = KVLFormat(sg, sock)) != E_OK)
    return e;
  if ((e = KVLCloseFSPrepare(sg)) != E_OK) {
    formatFailed(sg, sock, e);
    return e;
  }
  // The mutex covers both the clearing of the mark and the write, so a thread that takes it sees
  // either a file system being formatted or one whose descriptor write has been tried.
  sg->sgMutex.acquire();
  sg->beingFormatted = 0;
  e = sg->sgDesc.writeSGDesc(sg, 1);
  sg->sgMutex.release();
  if (e != E_OK) {
    eprintf(sock, MsgSet, 61, "Error writing file system descriptor for %s.\n", sg->nameP);
    printErrnoMsg(sock, e, sg);
    sg->keepObject = 0;
  }
  return e;
}

// The user sees the name as typed, while the event line carries the object's own name. The event
// is added only while the exporter runs.
void reportCreated(StripeGroup* sg, int sock, const char* typed)
{
  cprintf(sock, MsgSet, 92, "Completed creation of file system %s.\n", typed);
  if (eventsExporterRunning()) {
    char line[320];
    std::snprintf(line, sizeof line, "_event_ createfs _node_ %s _fs_ %s\n",
                  NodeAddr::tostringx(NodeAddr(myNodeAddr)), sg->nameP);
    appendExporterEvent(line);
  }
  if (useDiskLease && !goodToGo4IO)
    sg->setValidLease(0);
}

void listDisks(int sock, StripeGroup* sg)
{
  // runVRListDisk is called like a command, with program and device words in front of the option.
  // The file system is passed as an object, so those two are mere placeholders. They are arrays
  // because the handler takes writable strings.
  char empty1[] = "", empty2[] = "", x[] = "-x";
  char* words[] = {empty1, empty2, x, nullptr};
  runVRListDisk(sock, sg, 3, words);
}

}  // namespace

void usageVRCRFS(int sock, char* program)
{
  eprintf(sock, MsgSet, 117,
          "Usage: %s Device {-d \"DiskDescList\"|-F FileName}\n"
          "           [-n NumNodes] [-a AvgFileSize] [-l LogicalSectorSize]\n"
          "           [-f MinFragmentSize] [-i InodeSize]\n"
          "           [-I IndirectSize] [ -L LogFileSize ]\n"
          "           [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
          "           [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
          "           [-p PrefetchBuffers] [-w MaxExpectedIOTime]\n"
          "           [-v {yes | no}]\n"
          "           [-c MaxConcurrentIOoperationsPerDisk]\n"
          "           [-x tokenPrefetchLevel]\n"
          "           [-N MaxNumInodes]\n",
          usageProgramName(program));
  // The line for -s is put together from three messages, so their order and the missing newlines
  // in the first two matter.
  eprintf(sock, MsgSet, 118, "           [-s {random | balancedRandom | roundRobin");
  eprintf(sock, MsgSet, 119, " | balancedRoundRobin");
  eprintf(sock, MsgSet, 120, "}]\n");
  eprintf(sock, MsgSet, 121, "           [-z {yes | no}]\n");
  eprintf(sock, MsgSet, 150, "           [-D {posix | cifs} ]\n");
}

void PrintDiskFormatMsg(StripeGroup* sg, ParsedDiskDescEntryList* disks, int sock)
{
  // The initialiser zeroes the whole array and the call may fill all but its last byte, so the
  // name is terminated even if gethostname cuts it.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  cprintf(sock, MsgSet, 1, "\nThe following disks of %s will be formatted on node %s:\n",
          sg->nameP != nullptr ? sg->nameP : "", host);
  for (int i = 0; i < disks->nEntries; i++) {
    // A negative index means that the entry has no disk object, and the entry is passed over. The
    // size printed is half of the disk's count, so 2048 units show as 1024 KB.
    int index = disks->entries[i]->diskIndex;
    Disk* d = index >= 0 ? sg->diskP[index] : nullptr;
    if (d != nullptr)
      cprintf(sock, MsgSet, 112, "    %s: size %u KB\n", disks->entries[i]->diskName,
              unsigned(d->size) / 2);
  }
}

// A file system of this name that this node already knows, or whose
// descriptor the disks of its mount options carry: a creation would give
// the name a new identity that the old disks no longer match, so that the
// old file system could not be mounted again.  Looked for quietly: most
// names have no descriptor yet.
static bool nameHasFileSystem(StripeGroup* sg)
{
  if (sg->isFormatted())
    return true;
  return sg->readDesc(0, nullptr, -1) == E_OK;
}

// On success this returns with the permission to run and the mount mutex both held, and
// runVRCreateFS must release them. After a failure neither is held: the early returns come before
// the mutex is taken, and later errors go through undoParse.
Errno parseCreateFSParams(int argc, char** argv, int sock, StripeGroup* sg,
                          ParsedDiskDescEntryList* disks, int pid)
{
  CreateOptions o;
  Errno e = parseOptions(sock, argc, argv, pid, &o);
  if (e != E_OK)
    return e;
  awaitUnmountEnd(sg, 1);
  if ((e = sg->getPermissionToRun(sock, RRCrFS)) != E_OK)
    return e;
  sg->mountMutex.acquire();
  // One use is accounted for by this command itself, so only a count of two or more means that
  // somebody else has the file system.
  if (sg->isMounted() || sg->getUseCount() >= 2) {
    eprintf(sock, MsgSet, 64, "%s is still in use.\n", sg->nameP);
    e = E_BUSY;
  }
  // "-v no" skips this check, and the same flag is handed to makeDisks later.
  if (e == E_OK && o.verify && nameHasFileSystem(sg)) {
    eprintf(sock, MsgSet, 0, "File system %s already exists.\n", sg->nameP);
    e = E_EXIST;
  }
  if (e == E_OK)
    e = initDescriptor(sg, bypassDevPrefix(argv[1]), o);
  if (e == E_OK)
    e = parseDiskList(sock, sg, o.diskList, disks);
  if (e == E_OK)
    e = setUpDisks(sock, sg, disks, o);
  // Every error that gets here arose after both the permission and the mutex were obtained, hence
  // the two true arguments.
  if (e != E_OK)
    undoParse(sg, sock, true, true);
  return e;
}

Errno runVRCreateFS(int sock, StripeGroup* sg, int argc, char** argv, int pid)
{
  Errno e = E_OK;
  ParsedDiskDescEntryList disks(&e);
  // The list's constructor reports its failure through e, so e is tested before the list is used.
  if (e != E_OK) {
    printErrnoMsg(sock, e, sg);
    return e;
  }
  if (sg == nullptr) {
    eprintf(sock, 1, 20, "Device '%s' is incorrect.\n", argc > 1 ? argv[1] : "");
    return E_INVAL;
  }
  e = parseCreateFSParams(argc, argv, sock, sg, &disks, pid);
  // The parse has already given back its locks. The disks are listed only if at least one entry
  // got into the list.
  if (e != E_OK) {
    if (disks.nEntries > 0)
      listDisks(sock, sg);
    return e;
  }
  // From here on there is no early return: the permission and the mutex taken by the parse are
  // released at the end, whatever the result. A client that has gone away by now stops the command
  // before any label is written.
  e = chk_for_client_term(sock);
  if (e == E_OK) {
    e = labelAndFormat(sg, sock, &disks);
    if (e != E_OK)
      invalidateDisks(sg, sock);
  }
  if (e == E_OK) {
    // The object stays with its descriptor and open disks for the
    // commands that follow.
    sg->keepObject = 1;
    fsDeviceOnAllNodes(sock, sg->nameP, true);
    reportCreated(sg, sock, argv[1]);
  }
  // The listing runs after success and failure alike, still under the permission and the mount
  // mutex.
  listDisks(sock, sg);
  sg->relPermissionToRun(sock, RRCrFS);
  sg->mountMutex.release();
  return e;
}

Errno readDescIfNone(StripeGroup* sg, int sock)
{
  // A format version of 0 marks a descriptor that has not been loaded; a creation sets it to 700.
  // A descriptor already in memory is therefore not read again.
  return sg->sgDesc.curFmtVersion == 0 ? sg->readDesc(0, nullptr, sock) : E_OK;
}
