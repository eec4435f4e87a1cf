// The check command (command 11) on the file system's manager: its options,
// the preparation of the file system and its manager, the run record, the
// order of the phases with their stop points, and the statistics, final
// message and exit status that end a run.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/AllocMsgQueues.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/InodeProblem.h"
#include "pfsck/PfsckInit.h"
#include "pfsck/ParallelFsck.h"
#include "pfsck/fsck.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// Whether the comma-separated list holds word as one of its items.
bool listHasWord(const char* list, const char* word)
{
  const size_t n = std::strlen(word);
  // Each round looks at one item: p starts at the head of the list, and later sits on a comma and
  // steps past it. Comparing n characters and then requiring a comma or the end makes the match
  // whole-word: in "a,all" the second round finds "all", while "all2" fails because '2' follows
  // the third character. A null list gives false.
  for (const char* p = list; p != nullptr; p = std::strchr(p, ',')) {
    if (*p == ',')
      p++;
    if (std::strncmp(p, word, n) == 0 && (p[n] == ',' || p[n] == '\0'))
      return true;
  }
  return false;
}

constexpr int S = FsckMsgSet;
constexpr int FsckMaxNodes = 1024;

void fsckUsage(int sock, const char* cmdName)
{
  eprintf(sock, S, 6,
          "Usage: %s Device [-n | -y] [-v | -V] [-c | -o] [-t Directory] [-N {all | mount | "
          "NodeName[,NodeName...]}]\n",
          usageProgramName(cmdName));
}

void fsckDebugUsage(int sock, const char* cmdName)
{
  fsckUsage(sock, cmdName);
  dcprintf(sock,
           "\nIn addition the following are available\n\n"
           "Single inode to check:           -xi <inodeNumber>\n"
           "Perform unneeded dup frag check: -xl\n"
           "Number of regions per pass:      -xr <regions>\n"
           "Number of threads to use:        -xt <threadCount>\n"
           "Manager does no parallel steps:  -xx\n"
           "dotdot array mmap size           -xm <bytes>\n"
           "Jump to a phase                  -xp <phaseNumber>\n"
           "This usage:                      -x?\n");
  dcflush(sock);
}

// These defaults are what a run gets when an option is absent. nodeList and scratchDir point into
// argv or at a literal and are not copied, so argv has to outlive the check.
struct FsckOptions {
  uint32_t flags = 0;
  int which = PITAllNodes;
  const char* nodeList = nullptr;
  const char* scratchDir = "/tmp";
  // The value -1 is just a filler: inodeScan goes by OptOneInode and not by this number, so that
  // -xi 0 can select inode 0.
  int singleInode = -1;
  int mmapSize = 0;
  int startPhase = 0;
  int regionsPerPass = 0;
  int nThreads = 8;
};

// The option bits that -n, -y, -v, -V, -c and -o set, and the option each
// conflicts with.
struct OptionRule {
  char letter;
  uint32_t bits;
  char conflict;
};
// V carries the verbose bit as well, so code that tests OptVerbose needs no extra test for -V.
// Conflicts are entered in both directions, which lets the parser catch a pair in either order.
const OptionRule rules[] = {
    {'n', OptNo, 'y'},      {'y', OptYes, 'n'},         {'v', OptVerbose, 'V'},
    {'V', OptDumpAll | OptVerbose, 'v'}, {'c', OptCompare, 'o'}, {'o', OptOnline, 'c'},
};

// Parses argv from 2 on; 0 or the error after its message and usage.
Errno parseOptions(int sock, int argc, char** argv, FsckOptions* o)
{
  const char* cmd = argv[0];
  // Marks the letters given so far, for the duplicate and conflict tests. Only letters found in
  // rules, and t and N, serve as an index, so a byte above 127 in an argument does not reach this
  // array.
  uint32_t seenLetters[128] = {};
  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') {
      printCLEM(sock, CLEM_BAD_PARAMETER, a);
      fsckUsage(sock, cmd);
      return E_INVAL;
    }
    unsigned char c = static_cast<unsigned char>(a[1]);
    const OptionRule* rule = nullptr;
    for (const OptionRule& r : rules)
      if (r.letter == c)
        rule = &r;
    if (rule != nullptr) {
      if (seenLetters[c]) {
        printCLEM(sock, CLEM_DUP_OPTION, a);
        fsckUsage(sock, cmd);
        return E_INVAL;
      }
      // With "-n -y" the second round finds 'n' already marked and refuses -y; with "-y -n" it
      // refuses -n. OptNo and OptYes therefore cannot both come out of the parser.
      if (seenLetters[static_cast<unsigned char>(rule->conflict)]) {
        printCLEM(sock, CLEM_BAD_PARAMETER, a);
        fsckUsage(sock, cmd);
        return E_INVAL;
      }
      seenLetters[c] = 1;
      o->flags |= rule->bits;
      continue;
    }
    if (c == 't' || c == 'N') {
      // A value that starts with a dash counts as missing, so "-t -n" is refused instead of taking
      // "-n" as the directory.
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        printCLEM(sock, CLEM_VALUE_MISSING, a);
        fsckUsage(sock, cmd);
        return E_INVAL;
      }
      if (seenLetters[c]) {
        printCLEM(sock, c == 't' ? CLEM_DUP_OPTION : CLEM_BAD_PARAMETER, a);
        fsckUsage(sock, cmd);
        return E_INVAL;
      }
      seenLetters[c] = 1;
      const char* v = argv[++i];
      if (c == 't') {
        o->scratchDir = v;
      } else {
        o->flags |= OptNodes;
        // Anything but the two keywords is taken as a node list and kept as text; runFsck has
        // PIT_getNodes resolve it later.
        o->which = std::strcmp(v, "all") == 0     ? PITAllNodes
                   : std::strcmp(v, "mount") == 0 ? PITMountNodes
                                                  : PITNodeList;
        // "all" and "mount" stand alone; in a list they name no node.
        if (o->which == PITNodeList && (listHasWord(v, "all") || listHasWord(v, "mount"))) {
          printCLEM(sock, CLEM_BAD_VALUE, v, a);
          fsckUsage(sock, cmd);
          return E_INVAL;
        }
        o->nodeList = v;
      }
      continue;
    }
    if (c == 'x') {
      char x = a[2];
      // The numeric debug options share one path: target picks the field and stays null for other
      // letters. They are not entered in seenLetters, so a repeated one is accepted and the last
      // value wins.
      int* target = x == 'i' ? &o->singleInode : x == 'm' ? &o->mmapSize
                  : x == 'p' ? &o->startPhase : x == 'r' ? &o->regionsPerPass
                  : x == 't' ? &o->nThreads : nullptr;
      if (x == '?') {
        fsckDebugUsage(sock, cmd);
        // Asking for help ends the run through the error path, so runFsck returns StatusIncomplete
        // before it asks for permission to run.
        return E_INVAL;
      }
      if (target != nullptr) {
        // The first character has to be a digit, which rules out negative numbers and a following
        // option. atoi then stops at the first other character, so "12k" gives 12.
        if (i + 1 >= argc || argv[i + 1][0] < '0' || argv[i + 1][0] > '9') {
          fsckDebugUsage(sock, cmd);
          return E_INVAL;
        }
        *target = std::atoi(argv[++i]);
        if (x == 'i')
          o->flags |= OptOneInode;
        continue;
      }
      if (x == 'l' || x == 'x') {
        o->flags |= x == 'l' ? OptDupCheck : OptMgrNoSteps;
        continue;
      }
      fsckUsage(sock, cmd);
      return E_INVAL;
    }
    printCLEM(sock, CLEM_BAD_PARAMETER, a);
    fsckUsage(sock, cmd);
    return E_INVAL;
  }
  return E_OK;
}

void printBeginError(int sock, StripeGroup* sg, SGMgrData* mgr, Errno e)
{
  const char* name = sg->nameP != nullptr ? sg->nameP : "";
  if (e == E_BUSY) {
    // The counts are taken under the list's mutex and printed after its release, so output to the
    // socket does not hold it. An entry with none of the low three flag bits set counts as in use
    // but not as mounted: three entries, two of them with such a bit, print 2 and 3.
    mgr->mountListMutex.acquire();
    int mounted = 0;
    for (int i = 0; i < mgr->mounts.count; i++)
      mounted += (mgr->mounts.entries[i].flags & 7) != 0 ? 1 : 0;
    int inUse = mgr->mounts.count;
    mgr->mountListMutex.release();
    eprintf(sock, S, 3, "Cannot check. \"%s\" is mounted on %d node(s) and in use on %d node(s).\n",
            name, mounted, inUse);
  } else if (e == E_MDC_EXISTS) {
    eprintf(sock, S, 4, "File system check is already in progress for \"%s\"\n", name);
  } else if (e == E_DISK_UNAVAIL) {
    eprintf(sock, S, 5,
            "Some disks are unavailable for \"%s\".\nBring disks online or restart file system "
            "check in read only mode (-n option).\n",
            name);
  } else {
    printErrnoMsg(sock, e, sg);
  }
}

// A check that found and left nothing wrong raises an old format and
// clears the needs-repair marker.  Nothing is written after a run that
// did not end cleanly, left damage, or promised to write nothing (-n).
void cleanDescriptor(StripeGroup* sg, uint32_t status, bool ran, uint32_t flags)
{
  // StatusRepaired is not among the bits tested, so a run that repaired everything it found may
  // still update the descriptor.
  if (!ran || (flags & OptNo) ||
      (status & (StatusIncomplete | StatusDamaged | StatusUncorrectable)) != 0)
    return;
  // Both fields change under sgMutex, which is released before the descriptor is written and
  // broadcast. Version 500 with state 3 becomes 700 with state 2; version 700 with state 2 stays
  // as it is and causes no write.
  sg->sgMutex.acquire();
  bool changed = false;
  if (sg->sgDesc.curFmtVersion == 500) {
    sg->sgDesc.curFmtVersion = 700;
    changed = true;
  }
  if (sg->sgDesc.sgState & 1) {
    sg->sgDesc.sgState &= ~1u;
    changed = true;
  }
  sg->sgMutex.release();
  if (changed)
    sgWriteSGDescAndBcast(sg, 0);
}

}  // namespace

// The result is a set of status bits cast to Errno, apart from E_NOMEM and E_NODEV in the first
// two checks, so a caller cannot read it as a plain error number.
Errno runFsck(int sock, StripeGroup* sg, int argc, char** argv)
{
  auto* nodes = new (std::nothrow) int32_t[FsckMaxNodes];
  if (nodes == nullptr) {
    printErrnoMsg(sock, E_NOMEM, sg);
    return E_NOMEM;
  }
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    fsckUsage(sock, argv[0]);
    delete[] nodes;
    return E_NODEV;
  }
  FsckOptions o;
  // StatusIncomplete stands until Fsck::begin supplies a status, so an exit on the way there
  // reports an unfinished check.
  uint32_t status = StatusIncomplete;
  if (parseOptions(sock, argc, argv, &o) != E_OK) {
    delete[] nodes;
    return Errno(status);
  }
  const bool online = (o.flags & OptOnline) != 0;
  const bool readOnly = (o.flags & OptNo) != 0;
  const int requester = online ? RRFsckOnline : RRFsck;
  int nNodes = 0;
  SGMgrData* mgr = SGMgrData::of(sg);
  Errno e = PIT_getNodes(sg, o.which, &nNodes, nodes, o.nodeList, sock);
  if (e != E_OK || mgr == nullptr) {
    delete[] nodes;
    return Errno(status);
  }
  // An online check runs with an empty node list, although the list was still resolved above and a
  // bad one has already ended the command.
  if (online)
    nNodes = 0;
  if (sg->getPermissionToRun(sock, requester) != E_OK) {
    delete[] nodes;
    return Errno(status);
  }
  // Once permission is granted no path returns early: began and ran record how far the run got, a
  // non-zero e holds back the later steps, and the code at the end undoes just what was done. A
  // new step has to follow this pattern, or the permission or the manager's run record would be
  // left behind.
  bool began = false, ran = false;
  Errno logErr = E_OK;
  unsigned logFailed = 0;
  Fsck* f = nullptr;
  // mountMutex covers the begin record and the opening without logs together, so another holder of
  // it does not see the state in between. printBeginError takes mountListMutex inside it, which
  // fixes the order: mountMutex first.
  sg->mountMutex.acquire();
  e = mgr->pfsckBegin(sock, readOnly, online, &logErr);
  if (e != E_OK) {
    printBeginError(sock, sg, mgr, e);
  } else {
    began = true;
  }
  // The run can begin although log recovery failed, and logErr tells of it. Online, that ends the
  // run. Offline, it goes on with OptCompare forced on, the repair marker set in the descriptor,
  // and logFailed handed to the checker so that begin first asks about new logs.
  if (began && logErr != E_OK) {
    status |= StatusDamaged;
    if (online) {
      e = logErr;
    } else {
      o.flags |= OptCompare;
      sg->sgMutex.acquire();
      sg->sgDesc.sgState |= 1;
      sg->sgMutex.release();
      logFailed = 1;
      // The open may return an error and still leave a file system attached, so it counts as
      // failed only when getFsP is null afterwards.
      if (sg->getFsP() == nullptr && KVLOpenFS(sg, OpenNoLogForOffLineFSCK, readOnly, sock) != E_OK &&
          sg->getFsP() == nullptr) {
        eprintf(sock, S, 91, "File system could not be opened for maintenance.\n");
        e = E_NOMEM;
      }
    }
  }
  sg->mountMutex.release();
  // The condition also assigns e. The instance that is open, perhaps the one opened just above, is
  // closed here; Fsck::begin opens its own when it comes to the repairs.
  if (began && e == E_OK && !online && (e = KVLCloseFSForFsck(sg)) != E_OK) {
    printErrnoMsg(sock, e, sg);
    status |= StatusDamaged;
  }
  if (began && e == E_OK) {
    // A constructor cannot return an error, so this one writes it to e; that and a failed
    // allocation lead to the same message. An object built with an error is still deleted below.
    f = new (std::nothrow) Fsck(sock, sg, int(o.flags), o.scratchDir, 0, logFailed, o.nThreads,
                                myNodeAddr, &e, o.regionsPerPass, o.singleInode, o.mmapSize);
    if (f == nullptr)
      e = E_NOMEM;
    if (e != E_OK)
      eprintf(sock, S, 1, "Error creating internal storage.\n");
  }
  if (began && e == E_OK) {
    // This replaces the starting value rather than adding to it, so StatusIncomplete remains only
    // if begin returns it.
    status = f->begin(sg->nameP, nodes, nNodes, CheckPhase(o.startPhase));
    ran = true;
  }
  // The order matters: the checker goes first, the descriptor is updated while the manager still
  // has the run on record, and then the record and the permission are given up in the reverse of
  // the order in which they were taken.
  delete f;
  cleanDescriptor(sg, status, ran, o.flags);
  dcflush(sock);
  if (began)
    mgr->pfsckEnd(online);
  sg->relPermissionToRun(sock, requester);
  delete[] nodes;
  return Errno(status);
}

// ---- the phases

void Fsck::printPhaseZeroError(int iNum)
{
  // The index is the reserved inode number, 0 to 4, and phaseZero passes no other. The message
  // number is stored with the text because the numbers are not consecutive: inode 3 gives 15 and
  // inode 4 gives 181.
  static const struct {
    int msgNo;
    const char* text;
  } lines[] = {{12, "Error accessing inode file.\n"},
               {13, "Error accessing allocation map file.\n"},
               {14, "Error accessing inode allocation map file.\n"},
               {15, "Error accessing root directory.\n"},
               {181, "Error accessing access control list file.\n"}};
  rprintf(RemoteStderr, S, lines[iNum].msgNo, "%s", lines[iNum].text);
}

Errno Fsck::phaseZero()
{
  if (flags & OptOnline)
    return E_OK;
  Errno e = checkInodeRange(0, 4, Reserved, 0);
  if (e != E_OK)
    return e;
  Errno result = E_OK;
  for (int i = 0; i <= 4; i++) {
    InodeProblem* p = problemListP->findProblem(i, 0, 1);
    if (p == nullptr || !p->errors.isError())
      continue;
    // Without a usable inode file no other inode can be read, so a fatal error there ends the run
    // even with -n. Otherwise the loop goes on, so that one run names every damaged reserved file.
    // With -n they are just reported and the check continues; without it E_INVAL is returned after
    // the loop.
    if (i == 0 && p->errors.isFatal()) {
      setFsckStatus(StatusUncorrectable);
      printPhaseZeroError(0);
      return E_INVAL;
    }
    printPhaseZeroError(i);
    if (!(flags & OptNo)) {
      setFsckStatus(StatusUncorrectable);
      result = E_INVAL;
    }
  }
  return result;
}

Errno Fsck::checkForRestore()
{
  int snapId = 0;
  if (!sgP->isBeingRestored(&snapId))
    return E_OK;
  char name[64];
  // The name falls back to the number, for example "Id 7", and gives way to the snapshot's
  // directory name if the descriptor has one. snprintf cuts a longer name to 63 characters.
  std::snprintf(name, sizeof name, "Id %d", snapId);
  for (int i = 0; i < sgdP->nSGSnapItems; i++)
    if (sgdP->snapDataP[i].snapId == snapId && sgdP->snapDataP[i].snapDirNameP != nullptr)
      std::snprintf(name, sizeof name, "%s", sgdP->snapDataP[i].snapDirNameP);
  rprintf(RemoteStderr, S, 188,
          "The file system is being restored by snapshot %s.\nThis may leave the directory "
          "structure inconsistent\nmaking many files unreachable.\n",
          name);
  // Declining here is recorded as damage and ends the run at stop point 100. Declining the next
  // question is no error: the check goes on and the snapshot item is left as it was.
  if (!getAnswer(S, 189, "Do you wish to continue? ")) {
    setFsckStatus(StatusDamaged);
    return E_INVAL;
  }
  if (getAnswer(S, 190, "Do you wish to mark the snapshot restore as complete? ")) {
    Errno e = sgP->setSnapItem(snapId, SnapValid, *RepDiskAddr::nullRepDA, nullptr, -1);
    if (e != E_OK) {
      rprintf(RemoteStderr, S, 191, "Update to snapshot %s failed, error %d.\n", name, e);
      return e;
    }
  }
  return E_OK;
}

Errno Fsck::inodeScan(CheckPhase ph, int low, int high, int32_t* nodes, int nNodes)
{
  // A single inode needs no split into regions, so low and high are ignored and the check is made
  // here, not through the parallel code.
  if (flags & OptOneInode)
    return checkInodeRange(singleInode, singleInode, ph, -1);
  // A descriptor with zero inodes per block is treated as having one, so doCheckRegions gets a
  // positive count.
  int perBlock = sgdP->inodesPerBlock > 0 ? sgdP->inodesPerBlock : 1;
  return parallelP->doCheckRegions(ph, low, high, nInodes, perBlock, int(flags), nThreads, nNodes,
                                   nodes);
}

// The inode scans, pass by pass over the regions; 0, or the error with
// *stopPointP set.
Errno Fsck::inodePasses(int32_t* nodes, int nNodes, int* stopPointP)
{
  const bool online = (flags & OptOnline) != 0;
  rprintf(RemoteStdout, S, 20, "Checking inodes\n");
  // A pass covers regions low to high inclusive and the last may be short: 10 regions at 4 per
  // pass give 0 to 3, 4 to 7 and 8 to 9. The maps are set up anew for each pass but span all
  // inodes, since any inode may point into any region.
  for (int low = 0; low < nRegions; low += regionsPerPass) {
    int high = low + regionsPerPass - 1 < nRegions - 1 ? low + regionsPerPass - 1 : nRegions - 1;
    if (regionsPerPass < nRegions)
      rprintf(RemoteStdout, S, 25, "Regions %d to %d of total %d\n", low, high, nRegions);
    Errno e = initPassMaps(low, high, 0, nInodes - 1, 1);
    // The allocation messages have to be switched on before the scan; a change made while inodes
    // are being read could otherwise be missing from the maps.
    if (e == E_OK && online) {
      e = bcastAllocCheckBegin(low, high);
      if (e != E_OK) {
        rprintf(RemoteStderr, S, 28, "Unable to broadcast allocation messages.\n");
        *stopPointP = 3;
        return e;
      }
    }
    if (e == E_OK)
      e = inodeScan(Inodes, low, high, nodes, nNodes);
    if (e != E_OK) {
      rprintf(RemoteStderr, S, 179, "Unable to complete inode scan.\n");
      *stopPointP = 4;
      return e;
    }
    if (online) {
      // Any problem recorded online makes the run uncorrectable. With -n the passes still go on
      // and begin shows the problems at the end.
      if (problemListP->getCount() > 0) {
        setFsckStatus(StatusUncorrectable);
        if (!(flags & OptNo)) {
          // A deliberate end: the final lines name what cannot be corrected
          // online and ask for an offline check.
          maskFsckStatus(StatusIncomplete);
          *stopPointP = 5;
          // This is E_OK with a stop point set. The caller tests both, so it leaves the phases
          // without an error code.
          return E_OK;
        }
      }
      // This step stands between the scan and the map comparison; if it fails, the block map is
      // not compared in this pass.
      if ((e = AllocMsgQueues::FakeSyncAllNodes(sgP)) != E_OK) {
        rprintf(RemoteStderr, S, 28, "Unable to broadcast allocation messages.\n");
        *stopPointP = 6;
        return e;
      }
      if ((e = checkAndFixBlockMap()) != E_OK) {
        *stopPointP = 7;
        return e;
      }
      // Reached only when the pass went well. The error paths above leave the allocation check
      // active, and begin ends it after testing allocCheckActive.
      bcastAllocCheckEnd();
      continue;
    }
    if ((e = checkAndFixBlockMap()) != E_OK) {
      *stopPointP = 8;
      return e;
    }
    int dups = dupFragCount();
    // The second scan is needed when the number of duplicate fragments differs from what the last
    // such scan covered. If that one saw 3 and the count is still 3, it is skipped; at 5 the
    // reference counts are cleared and the inodes read again. OptDupCheck forces it in every pass.
    if (dups != dupFragsAtLastScan || (flags & OptDupCheck)) {
      clearDupFragRefCounts();
      rprintf(RemoteStdout, S, 185, "Checking for the first reference to a duplicate fragment.\n");
      dupFragsAtLastScan = dups;
      if ((e = inodeScan(DupFrags, low, high, nodes, nNodes)) != E_OK) {
        rprintf(RemoteStderr, S, 179, "Unable to complete inode scan.\n");
        *stopPointP = 9;
        return e;
      }
    }
  }
  return E_OK;
}

Errno Fsck::directoryPasses(int* stopPointP)
{
  rprintf(RemoteStdout, S, 21, "Checking directories and files\n");
  for (int k = 0; k < nInode0Files; k++) {
    const int s = inode0[k].snapId;
    // The directory check array describes one version of the tree, so what the previous inode file
    // left in it must be gone before the next one is read.
    if (k > 0)
      resetDirCheckArray();
    const CheckPhase passes[2] = {Dirs, DirEntries};
    // Stop points follow from p: Dirs gives 15 for a failed scan and 16 for a failed prompt,
    // DirEntries gives 17 and 18.
    for (int p = 0; p < 2; p++) {
      Errno e = checkInodeRange(0, nInodes - 1, passes[p], s);
      if (e != E_OK) {
        rprintf(RemoteStderr, S, 180, "Unable to complete directory scan.\n");
        *stopPointP = 15 + 2 * p;
        return e;
      }
      if ((e = promptInodeProblems(passes[p])) != E_OK) {
        *stopPointP = 16 + 2 * p;
        return e;
      }
    }
    checkAndFixCycles(s);
    Errno e = E_OK;
    // Snapshot id 0 is the active file system. The log files and the attribute file as a whole are
    // checked for it alone, while cycles, attribute pointers and link counts are checked for each
    // inode file.
    if (s == 0) {
      rprintf(RemoteStdout, S, 22, "Checking log files\n");
      e = checkAndFixLogPtr();
      if (e == E_OK)
        e = checkTerminated();
      if (e != E_OK) {
        *stopPointP = 19;
        return e;
      }
      rprintf(RemoteStdout, S, 23, "Checking extended attributes file\n");
    }
    e = checkAndFixXAttrPtr(s);
    if (e == E_OK && s == 0)
      e = checkAndFixXAttr();
    if (e == E_OK)
      e = checkTerminated();
    if (e != E_OK) {
      *stopPointP = 20;
      return e;
    }
    if (s == 0)
      rprintf(RemoteStdout, S, 26, "Checking file reference counts\n");
    // This comes last in the round because it judges links and orphans by what the directory
    // passes have gathered.
    checkAndFixLinkAndOrphans(s);
    if (flags & OptDumpAll)
      dumpDirCheckArray(sock, s);
  }
  return E_OK;
}

// Once the file system is open for repair its own inode files serve the
// passes (the active one and those of the snapshots): two open instances
// of one inode file would cache its indirect blocks twice.
void Fsck::useFileSystemInodeFile()
{
  // The map files opened over the old inode file go first.
  dropSegmentCaches();
  for (int k = 0; k < nInode0Files; k++) {
    // Only a file with opened set belongs to the checker and is deleted. Its replacement is
    // borrowed from the file system, so opened becomes 0 and a second call does not delete it.
    // With no file system open, fileP stays null.
    if (inode0[k].opened)
      delete inode0[k].fileP;
    inode0[k].fileP = nullptr;
    inode0[k].opened = 0;
    if (sgP->getFsP() != nullptr)
      inode0[k].fileP = k == 0 ? fsReservedFile(sgP->getFsP(), 0)
                               : sgP->getSnapshotFileP(inode0[k].snapId);
  }
  // The caches read through the old file: nothing of it is kept.
  if (threadInfoP != nullptr)
    threadInfoP->reinit();
  rebuildSegmentCaches();
}

uint32_t Fsck::begin(const char* devName, int32_t* nodes, int nNodes, CheckPhase startPhase)
{
  // Set first and masked only where a run reaches a proper end, so a break in between leaves the
  // bit for printExit to find.
  setFsckStatus(StatusIncomplete);
  rprintf(RemoteStdout, S, 19, "Checking \"%s\"\n", devName != nullptr ? devName : "");
  Errno e = E_OK;
  int stopPoint = 0;
  const bool online = (flags & OptOnline) != 0;
  // The body runs once; break leads to the clean-up below, which goes by allocCheckActive and
  // openedForRepair and not by the phase reached. A new phase needs its own stopPoint, since that
  // number shows in the exit line where the run left.
  do {
    if (logRecoveryFailed) {
      rprintf(RemoteStderr, S, 7,
              "Log recovery failed.  In order to continue, the old logs\nmust be removed and new "
              "logs must be created.\n");
      // Refusing leaves e at E_OK, so the stop point and the status bits alone show that the run
      // ended here.
      if (!getAnswer(S, 8, "Create new logs? ")) {
        setFsckStatus(StatusDamaged);
        rprintf(RemoteStderr, S, 10, "Unable to continue.\n");
        stopPoint = 1;
        break;
      }
    }
    if (flags & OptVerbose)
      dump(sock);
    if (flags & OptDumpAll)
      diskInfoP->dump(sock);
    // Namespace is the one start value that skips the inode phases; with any other value they all
    // run.
    if (startPhase != Namespace) {
      if ((e = phaseZero()) != E_OK) {
        stopPoint = 2;
        break;
      }
      if ((e = checkForRestore()) != E_OK) {
        stopPoint = 100;
        break;
      }
      if ((e = inodePasses(nodes, nNodes, &stopPoint)) != E_OK || stopPoint != 0)
        break;
      // An online check ends here, after the block map. The problems are shown only with -n,
      // because without it a run that has any has already left at stop point 5.
      if (online) {
        if (flags & OptNo)
          promptInodeProblems(Inodes);
        printStats();
        maskFsckStatus(StatusIncomplete);
        stopPoint = 10;
        break;
      }
      rprintf(RemoteStdout, S, 24, "Checking inode map file\n");
      if ((e = checkAndFixInodeMap()) != E_OK) {
        stopPoint = 11;
        break;
      }
    }
    // This runs even when the inode phases were skipped, and it comes before the file system is
    // opened for the repairs.
    if ((e = createNewLogs()) != E_OK) {
      stopPoint = 12;
      break;
    }
    // The first call lets go of the checker's own inode file before the open, and the second,
    // after it, takes up the files that the file system has opened.
    useFileSystemInodeFile();
    if ((e = KVLOpenFS(sgP, OpenForOffLineFSCK, (flags & OptNo) != 0, sock)) != E_OK) {
      rprintf(RemoteStderr, S, 91, "File system could not be opened for maintenance.\n");
      stopPoint = 13;
      break;
    }
    openedForRepair = 1;
    useFileSystemInodeFile();
    if ((e = promptInodeProblems(Inodes)) != E_OK) {
      stopPoint = 14;
      break;
    }
    // With a single inode the directories are left out, since one inode says nothing about the
    // tree as a whole.
    if (!(flags & OptOneInode) && (e = directoryPasses(&stopPoint)) != E_OK)
      break;
    rprintf(RemoteStdout, S, 27, "Checking file system replication status\n");
    e = checkAndFixSGRepFlags();
    if (e == E_OK)
      e = checkTerminated();
    if (e != E_OK) {
      stopPoint = 21;
      break;
    }
    fixFatalInodes();
    printStats();
    maskFsckStatus(StatusIncomplete);
  } while (false);
  if (allocCheckActive)
    bcastAllocCheckEnd();
  if (openedForRepair) {
    KVLCloseFSForFsck(sgP);
    openedForRepair = 0;
  }
  if (flags & OptDumpAll)
    problemListP->dump(sock, 1);
  return printExit(e, stopPoint);
}

void Fsck::printStats()
{
  const bool online = (flags & OptOnline) != 0;
  rprintf(RemoteStdout, 0, 0, "\n");
  // The totals are added to the counters in place, so a second call would count them twice. With
  // 1000 subblocks in all and 400 in slot 1, slot 2 gains 600 and is printed as allocated. A
  // non-zero noCount leaves the counters as they were gathered.
  if (stats.noCount == 0) {
    stats.subblocks[2] += diskInfoP->totalSubblocks - stats.subblocks[1];
    if (!online) {
      stats.inodes[1] += uint32_t(problemListP->getNumRepairable());
      stats.inodes[2] += uint32_t(problemListP->getNumNonFatalFixes());
      stats.inodes[3] += uint32_t(problemListP->getNumFatal());
      stats.subblocks[4] += problemListP->getBlocksDeletable();
    }
  }
  const bool mev = mevrolaIsEnabled() != 0;
  if (!online) {
    rprintf(RemoteStdout, S, 132, "  %10d inodes\n", nInodes);
    const char* const inodeLines[] = {"  %10d   allocated\n",   "  %10d   repairable\n",
                                      "  %10d   repaired\n",    "  %10d   damaged\n",
                                      "  %10d   deallocated\n", "  %10d   orphaned\n",
                                      "  %10d   attached\n"};
    // Line i pairs counter i with message 133 + i, so allocated is 133 and attached is 139. A new
    // line must keep texts, counters and message numbers in step.
    for (int i = 0; i < 7; i++)
      rprintf(RemoteStdout, S, 133 + i, inodeLines[i], int(stats.inodes[i]));
    if (mev && stats.inodes[7] > 0)
      rprintf(RemoteStdout, S, 140, "  %10d   mevrola hyper allocated\n", int(stats.inodes[7]));
    rprintf(RemoteStdout, 0, 0, "\n");
  }
  rprintf(RemoteStdout, S, 141, "  %10lld subblocks\n", (long long)diskInfoP->totalSubblocks);
  rprintf(RemoteStdout, S, 142, "  %10lld   allocated\n", (long long)stats.subblocks[2]);
  rprintf(RemoteStdout, S, 143, "  %10lld   unreferenced\n", (long long)stats.subblocks[3]);
  if (!online)
    rprintf(RemoteStdout, S, 144, "  %10lld   deletable\n", (long long)stats.subblocks[4]);
  rprintf(RemoteStdout, S, 145, "  %10lld   deallocated\n", (long long)stats.subblocks[5]);
  rprintf(RemoteStdout, 0, 0, "\n");
  rprintf(RemoteStdout, S, 146, "  %10lld addresses\n", (long long)stats.subblocks[6]);
  rprintf(RemoteStdout, S, 147, "  %10lld   suspended\n", (long long)stats.subblocks[7]);
  if (mev && stats.subblocks[8] > 0)
    rprintf(RemoteStdout, S, 148, "  %10lld   mevrola hyper allocated\n",
            (long long)stats.subblocks[8]);
}

uint32_t Fsck::printExit(Errno err, int stopPoint)
{
  const bool online = (flags & OptOnline) != 0;
  // Both limit tests come before the status is loaded, so that a list cut short counts as damage
  // in the final message and in the returned value.
  if (dupFragOverflow()) {
    rprintf(RemoteStdout, 0, 0, "\n");
    rprintf(RemoteStderr, S, 149,
            "Limit of %d multiply referenced fragments exceeded.\nRe-execute command to find "
            "additional multiply referenced fragments.\n",
            dupFragCount());
    setFsckStatus(StatusDamaged);
  }
  if (problemListP->isOverflow()) {
    rprintf(RemoteStdout, 0, 0, "\n");
    rprintf(RemoteStderr, S, 150,
            "Limit of %d problems exceeded.\nRe-execute command to find additional problems.\n",
            problemListP->getCount());
    setFsckStatus(StatusDamaged);
  }
  uint32_t st = __atomic_load_n(&status, __ATOMIC_SEQ_CST);
  rprintf(RemoteStdout, 0, 0, "\n");
  // A stop point alone is enough to bring the exit line: an online run that found nothing ends at
  // stop point 10 and prints "Exit status 0:10:0."
  const bool quiet = err == E_OK && stopPoint == 0 && st == 0;
  // The first bit that matches in this order picks the message, the worst first. With
  // StatusRepaired and StatusUncorrectable both set, the run reports the errors it could not
  // correct and does not mention the repairs.
  if (st & StatusIncomplete) {
    rprintf(RemoteStderr, S, 9, "File system check has ended prematurely.\n");
  } else if (st & StatusUncorrectable) {
    rprintf(RemoteStderr, S, 11, "Errors were encountered which could not be corrected.\n");
    // A full offline check without -n is told to use -n, one that already had -n gets no advice,
    // and an online or single-inode check is sent to the full offline one.
    if (!online && !(flags & OptOneInode)) {
      if (!(flags & OptNo))
        rprintf(RemoteStderr, S, 157, "Restart file system check in read only mode (-n option).\n");
    } else {
      rprintf(RemoteStderr, S, 199, "Restart file system check in full offline mode.\n");
    }
  } else if (st & StatusDamaged) {
    if (online)
      rprintf(RemoteStderr, S, 154, "File system contains lost blocks.\n");
    else
      rprintf(RemoteStderr, S, 155, "File system contains unrepaired damage.\n");
  } else if (st & StatusRepaired) {
    if (online)
      rprintf(RemoteStdout, S, 152, "File system lost blocks have been reclaimed.\n");
    else
      rprintf(RemoteStdout, S, 153, "File system has been repaired.\n");
  } else {
    rprintf(RemoteStdout, S, 151, "File system is clean.\n");
  }
  if (!quiet)
    rprintf(RemoteStderr, S, 178, "Exit status %d:%d:%d.\n", err, stopPoint, int(st));
  return st;
}

void Fsck::dump(int fd)
{
  const StripeGroupDesc& d = *sgdP;
  auto rep = [](int v) { return v == 0 ? "none" : v == 1 ? "some" : v == 2 ? "all" : "??"; };
  // The replica counts are divisors below, so zero becomes 1. With 12 addresses per inode and 2
  // data replicas, 6 data pointers are shown.
  int maxData = d.defaultMaxDataReplicas > 0 ? d.defaultMaxDataReplicas : 1;
  int maxMeta = d.defaultMaxMetadataReplicas > 0 ? d.defaultMaxMetadataReplicas : 1;
  dcprintf(fd, "  Regions....................%d\n", nRegions);
  dcprintf(fd, "  Inode regions..............%d\n", nInodeRegions);
  dcprintf(fd, "  Regions per pass...........%d\n", regionsPerPass);
  dcprintf(fd, "  Inodes.....................%d\n", nInodes);
  dcprintf(fd, "  Inode size.................%d\n", inodeSize);
  dcprintf(fd, "  Inodes per inode block.....%d\n", d.inodesPerBlock);
  dcprintf(fd, "  Data ptrs per inode........%d\n", d.diskAddrsPerInode / maxData);
  dcprintf(fd, "  Indirect ptrs per inode....%d\n", d.diskAddrsPerInode / maxMeta);
  dcprintf(fd, "  Data ptrs per indirect.....%d\n", d.diskAddrsPerIndBlock / maxData);
  dcprintf(fd, "  Disks......................%d\n", nDisks);
  dcprintf(fd, "  Bytes per subblock.........%d\n", bytesPerSubblock);
  dcprintf(fd, "  Sectors per subblock.......%d\n", sectorsPerSubblock);
  dcprintf(fd, "  Subblocks per block........%d\n", subblocksPerBlock);
  dcprintf(fd, "  Segments per alloc region..%d\n", segmentsPerAllocRegion);
  dcprintf(fd, "  Segments per inode region..%d\n", segmentsPerInodeRegion);
  dcprintf(fd, "  Bytes per alloc segment....%d\n", bytesPerAllocSegment);
  dcprintf(fd, "  Bytes per inode segment....%d\n", bytesPerInodeSegment);
  dcprintf(fd, "  User files exposed.........%s\n", rep(d.userFilesExposed));
  dcprintf(fd, "  Meta files exposed.........%s\n", rep(d.metaFilesExposed));
  dcprintf(fd, "  User files ill replicated..%s\n", rep(d.userFilesIllReplicated));
  dcprintf(fd, "  Meta files ill replicated..%s\n", rep(d.metaFilesIllReplicated));
  dcprintf(fd, "  User files unbalanced......%s\n", rep(d.userFilesUnbalanced));
  dcprintf(fd, "  Meta files unbalanced......%s\n", rep(d.metaFilesUnbalanced));
  dcprintf(fd, "  Current snapshots..........%d\n", d.nSGSnapItems);
  dcprintf(fd, "  Max snapshots..............%d\n", d.maxSGSnapItems);
  dcflush(fd);
}

void Fsck::dumpall(int fd)
{
  dcprintf(fd, "\n  sgP 0x%lX :\n", (unsigned long)(uintptr_t)sgP);
  dump(fd);
  problemListP->dump(fd, (flags & OptVerbose) != 0);
  parallelP->dump(fd);
  diskInfoP->dump(fd);
  dumpDirCheckArray(fd, 0);
}

void fsckRegisterCommand() { registerToolCommand(11, runFsck); }
