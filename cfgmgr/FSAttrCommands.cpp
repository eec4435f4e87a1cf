// The list and change commands of a file system's attributes (commands 4
// and 5): one line per attribute of the descriptor, and new values checked
// against the descriptor and the file system's state, stored under sgMutex
// and written and sent to every mounting node.
#include <langinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bufmgr/PageAllocator.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CreateFS.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "disk/Disk.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/format/FormatFS.h"
#include "fs/names/XAttrFile.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "log/LogFile.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tm/TokenClass.h"

namespace {

constexpr int MsgSet = 28;
// Compared with and stored as curFmtVersion. The -V listing and the upgrade question print 7.00 as
// a literal of their own, so a new value here has to be carried to both.
constexpr int UpgradeVersion = 700;
// A floor applied on upgrade: a larger maxSGSnapItems already in the descriptor is kept.
constexpr int MinSnapItemsAfterUpgrade = 31;
// This is 2 to the power 28; capping at it also lets the computed inode limit fit an int.
constexpr int MaxInodesLimit = 268435456;
constexpr Errno E_NOT_ENABLED = 38;

// The word of a "-Q" line: the quota types (user 0, group 1) that are on.
const char* quotaTypesWord(const bool on[QUOTA_TYPES])
{
  return on[0] && on[1] ? "user;group" : on[0] ? "user" : on[1] ? "group" : "none";
}

// The quota states of a file system that this node has no quota client
// for, from its manager; both stay off when the manager cannot be asked.
void askQuotaState(StripeGroup* sg, bool on[QUOTA_TYPES], bool defaults[QUOTA_TYPES])
{
  // The reply holds an Errno followed by a CheckQuotaOnOffReply. It is converted in place before
  // either part is read, and memcpy is used because the second part need not be aligned. An error
  // inside the reply leaves both arrays as the caller set them, and the reply data is freed in
  // that case too.
  VrcReply r;
  if (callQuotaMgr(sg, quotaMsgCheckQuotaOnOff, nullptr, 0, nullptr, 0, &r) != E_OK)
    return;
  auto* p = static_cast<uint8_t*>(r.reply_data);
  Errno err = E_OK;
  CheckQuotaOnOffReply rep;
  if (cnvQuotaReply(quotaMsgCheckQuotaOnOff, p, r.reply_len, r.nodeCharP) == E_OK) {
    std::memcpy(&err, p, sizeof err);
    std::memcpy(&rep, p + sizeof err, sizeof rep);
    for (int t = 0; err == E_OK && t < QUOTA_TYPES; t++) {
      on[t] = rep.on[t] == 1;
      defaults[t] = rep.defaultOn[t] == 1;
    }
  }
  vrcFreeReplyData(1, &r);
}

// The descriptor stores the stripe method counted from 1, so name i belongs to value i + 1: 1 is
// balancedRandom and 4 is balancedRoundRobin. Listing and changing both depend on this order.
const char* const methodNames[] = {"balancedRandom", "random", "roundRobin", "balancedRoundRobin"};

bool is_qx_command(const char* program)
{
  return std::strncmp(usageProgramName(program), "qx", 2) == 0;
}

// The list command's options in the order of the full listing, with the
// flag that hides an option from a "qx" program.
const struct {
  // Only zero or nonzero matters for the flag; 4 and 8 hide an option alike. An option added here
  // also needs a case in listOne, or it is accepted and prints nothing.
  const char* opt;
  int flag;
} all_args[] = {{"-s", 0}, {"-l", 4}, {"-f", 0}, {"-i", 0}, {"-I", 0}, {"-m", 0},
                {"-M", 0}, {"-p", 4}, {"-r", 0}, {"-R", 0}, {"-w", 8}, {"-D", 0},
                {"-a", 0}, {"-n", 0}, {"-c", 4}, {"-B", 0}, {"-Q", 0}, {"-F", 0},
                {"-V", 0}, {"-x", 4}, {"-z", 0}, {"-L", 4}, {"-d", 0}};

// A hidden option counts as unknown for a "qx" program, so naming it there is refused just as a
// misspelt one is.
bool listOptionExists(const char* w, bool qx)
{
  for (const auto& a : all_args)
    if (std::strcmp(a.opt, w) == 0)
      return !qx || a.flag == 0;
  return false;
}

void usageList(int sock, char* program)
{
  if (is_qx_command(program))
    eprintf(sock, MsgSet, 69,
            "Usage: %s Device [-a] [-B] [-C] [-d]%s [-f] [-F] [-i] [-I] [-L]\n"
            "                     [-m] [-M] [-n] [-Q] [-r] [-R] [-s]%s [-V]\n",
            "qxlsfs", " [-D]", " [-z]");
  else
    eprintf(sock, MsgSet, 68,
            "Usage: %s Device [-s] [-l] [-f] [-i] [-I]\n"
            "                     [-m] [-M] [-r] [-R] [-p] [-w]%s\n"
            "                     [-a] [-n] [-c] [-B] [-Q] [-F]%s [-V] [-x] [-d] [-L]\n",
            usageProgramName(program), " [-D]", " [-z]");
}

// Has the signature that dup_opt_chk expects of a usage callback; parseChanges passes it on. The
// text goes out in several catalog messages that join into one, so their order matters.
void usageChange(int sock, char* program)
{
  eprintf(sock, MsgSet, 60,
          "Usage: %s Device\n                     [-c MaxConcurrentIOs] \n"
          "                     [-D posix | cifs] \n"
          "                     [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
          "                     [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
          "                     [-p PrefetchBuffers]\n                     [-w MaxExpectedIOTime]\n"
          "                     [-x tokenPrefetchLevel]\n                     [-F MaxNumInodes]\n"
          "                     [-Q {yes | no}]\n                     [-V]\n",
          usageProgramName(program));
  eprintf(sock, MsgSet, 61, "                     [-s {random | balancedRandom | roundRobin");
  eprintf(sock, MsgSet, 62, " | balancedRoundRobin");
  eprintf(sock, MsgSet, 64, "}]\n");
  eprintf(sock, MsgSet, 65, "[-z {yes | no}]\n");
}

// Versions 6 to 9 have numbers of their own; any other is held in hundredths, so 700 shows as
// 7.00.
double versionNumber(int v)
{
  switch (v) {
    case 6: return 1.00;
    case 7: return 2.00;
    case 8: return 2.01;
    case 9: return 3.00;
    default: return v / 100.0;
  }
}

void listDisks(int sock, const char* opt, StripeGroup* sg)
{
  cprintf(sock, MsgSet, 26, " %s  ", opt);
  auto listed = [sg](int i) {
    const SGDiskData* x = sg->sgDesc.diskDataPP[i];
    return x->status != DiskNotInUse && x->status != DiskBeingDeleted && sg->diskP[i] != nullptr;
  };
  // The last disk to be shown is found first, because the separator depends on it: with three
  // slots of which the last is being deleted, the output is the first name, ";", the second name
  // and two spaces. If no disk qualifies, last ends at -1 and no name is printed.
  int last = sg->getNDisks() - 1;
  while (last >= 0 && !listed(last))
    last--;
  for (int i = 0; i <= last; i++)
    if (listed(i))
      cprintf(sock, MsgSet, 0, "%s%s", sg->diskP[i]->name, i < last ? ";" : "  ");
  cprintf(sock, MsgSet, 27, "Disks in file system\n");
}

// Prints the line for one option, chosen by its letter. Callers pass words that are in all_args,
// so o[1] exists and no default case is needed.
void listOne(int sock, StripeGroup* sg, const char* o)
{
  const StripeGroupDesc& d = sg->sgDesc;
  switch (o[1]) {
    case 's': {
      // A stored value outside 1 to 4 must not index methodNames; it is listed as "unknown".
      int m = d.stripeMethod;
      cprintf(sock, MsgSet, 29, " %s  %-14s Stripe method\n", o,
              m >= 1 && m <= 4 ? methodNames[m - 1] : "unknown");
      break;
    }
    case 'l':
      // A sector size of -1 in the descriptor is shown as 512.
      cprintf(sock, MsgSet, 30, " %s  %-14d Logical sector size in bytes\n", o,
              d.sectorSize == -1 ? 512 : d.sectorSize);
      break;
    case 'f': cprintf(sock, MsgSet, 31, " %s  %-14d Minimum fragment size in bytes\n", o, d.subblockSize); break;
    case 'i': cprintf(sock, MsgSet, 32, " %s  %-14d Inode size in bytes\n", o, d.inodeSize); break;
    case 'I': cprintf(sock, MsgSet, 33, " %s  %-14d Indirect block size in bytes\n", o, d.indirectBlockSize); break;
    case 'm': cprintf(sock, MsgSet, 35, " %s  %-14d Default number of metadata replicas\n", o, d.defaultMetadataReplicas); break;
    case 'M': cprintf(sock, MsgSet, 36, " %s  %-14d Maximum number of metadata replicas\n", o, d.defaultMaxMetadataReplicas); break;
    case 'p': cprintf(sock, MsgSet, 28, " %s  %-14d Prefetch buffers\n", o, d.prefetchBuffers); break;
    case 'r': cprintf(sock, MsgSet, 37, " %s  %-14d Default number of data replicas\n", o, d.defaultDataReplicas); break;
    case 'R': cprintf(sock, MsgSet, 38, " %s  %-14d Maximum number of data replicas\n", o, d.defaultMaxDataReplicas); break;
    case 'w':
      // Seconds and nanoseconds are joined into milliseconds: 2 s and 500000000 ns show as 2500.
      // merged() does the reverse split for -w.
      cprintf(sock, MsgSet, 41, " %s  %-14u Maximum expected disk I/O latency in milliseconds\n", o,
              unsigned(d.longIOWarnLen.seconds * 1000 + d.longIOWarnLen.nanoseconds / 1000000));
      break;
    case 'D':
      cprintf(sock, MsgSet, 45,
              " %s  %-14s Do DENY WRITE/ALL locks block NFS writes(cifs) or not(posix)?\n", o,
              d.SMBCIFSSemantic == 1 ? "cifs" : "posix");
      break;
    case 'a': cprintf(sock, MsgSet, 42, " %s  %-14d Estimated average file size\n", o, d.avgFileSize); break;
    case 'n': cprintf(sock, MsgSet, 43, " %s  %-14d Estimated number of nodes that will mount file system\n", o, d.nNodes); break;
    // The change command stores "-c 0" as -1, so a negative value is shown as the 0 that was
    // typed.
    case 'c':
      cprintf(sock, MsgSet, 56, " %s  %-14d Maximum concurrent I/O operations per disk\n", o,
              d.ioParallelism < 0 ? 0 : d.ioParallelism);
      break;
    case 'B': cprintf(sock, MsgSet, 57, " %s  %-14d Block size\n", o, d.fullBlockSize); break;
    case 'Q': {
      // This node's quota client knows both states; without one the
      // file system's manager is asked.
      const QuotaClient* q = sg->quotaClientP;
      bool on[QUOTA_TYPES] = {}, defaults[QUOTA_TYPES] = {};
      // A type counts as on only if its quota is also installed. Without a client the loop does
      // not run and both arrays stay off until the manager answers.
      for (int t = 0; q != nullptr && t < QUOTA_TYPES; t++) {
        on[t] = q->quotaInstalled[t] && q->quotaOn[t] == 1;
        defaults[t] = q->quotaInstalled[t] && q->defaultQuotaOn[t] == 1;
      }
      if (q == nullptr)
        askQuotaState(sg, on, defaults);
      cprintf(sock, MsgSet, 58, " %s  %-14s Quotas enforced\n", o, quotaTypesWord(on));
      // The second line of the same option, with blanks where the flag would stand.
      cprintf(sock, MsgSet, 59, " %s  %-14s Default quotas enabled\n", "  ", quotaTypesWord(defaults));
      break;
    }
    case 'F': cprintf(sock, MsgSet, 70, " %s  %-14d Maximum number of inodes\n", o, d.maxInodes); break;
    case 'V':
      cprintf(sock, MsgSet, 71, " %s  %-14.2f File system version. Highest supported version: %0.2f\n",
              o, versionNumber(d.curFmtVersion), 7.00);
      break;
    case 'x': cprintf(sock, MsgSet, 40, " %s  %-14d Aggressiveness level of tokens prefetch\n", o, d.tokenPrefetchLevel); break;
    case 'z': {
      // The word comes in the language of the session. If none is obtained, the English one is
      // printed; free then gets a null pointer, which does nothing.
      char* word = nullptr;
      get_std_nls_str(sock, d.EnableDmapi == 1 ? YESSTR : NOSTR, &word);
      cprintf(sock, MsgSet, 44, " %s  %-14s Is DMAPI enabled?\n", o,
              word != nullptr ? word : (d.EnableDmapi == 1 ? "yes" : "no"));
      std::free(word);
      break;
    }
    case 'L': {
      // The size shown is that of the log as laid out, whole blocks times the data bytes of each,
      // and not the raw logFileSize. The second count is needed just for the call.
      int nBlocks = 0, nData = 0;
      LogFile::layoutLogFile(sg, d.logFileSize, &nBlocks, &nData);
      cprintf(sock, MsgSet, 72, " %s  %-14d Logfile size\n", o, nBlocks * d.dataBytesPerFullBlock);
      break;
    }
    case 'd': listDisks(sock, o, sg); break;
  }
}

// The change command's values: each given one, with its text for messages.
struct ChangeValues {
  // -1 means that the option was not given. For parallelism that mark is -2, since -1 is a real
  // value there, the stored form of "-c 0".
  int method = -1, prefetch = -1, defMeta = -1, maxMeta = -1, defData = -1, maxData = -1;
  int warnMs = -1, tokenLevel = -1, parallelism = -2, maxInodes = -1, dmapi = -1, cifs = -1;
  bool upgrade = false;
  const char* name = nullptr;
  // Indexed by option letter and filled for m, M, r and R, whose values are judged again in
  // checkReplicas and quoted in its messages. The pointers lead into argv and are not owned.
  const char* text[128] = {};
};

Errno intOption(int sock, const char* opt, const char* v, int lo, int hi, int* out)
{
  return validate_and_cvt_int(sock, opt, v, out, 0, 1, lo, hi, 1);
}

// The upper bound for the four replica options. A descriptor with no maxAllowedReplicas uses the
// number of valid addresses of inode 0 instead.
int largestReplicas(const StripeGroupDesc& d)
{
  return d.maxAllowedReplicas != 0 ? d.maxAllowedReplicas : d.inode0Addr.nValidDiskAddrs;
}

// -F: between the inodes in use and what the block map could hold.
Errno maxInodesOption(int sock, StripeGroup* sg, const char* v, int* out)
{
  // A file system that no node here has opened yet has no descriptor in
  // memory: its version is read before it is judged.
  if (Errno r = readDescIfNone(sg, sock))
    return r;
  const StripeGroupDesc& d = sg->sgDesc;
  if (d.curFmtVersion <= 6) {
    eprintf(sock, MsgSet, 77,
            "The option '-F' is not enabled. Use option '-V' to enable most recent features.\n");
    return E_NOT_ENABLED;
  }
  // The block map is needed below, so a file system not open here is opened for management first.
  Errno e = sg->getFsP() == nullptr ? KVLOpenFS(sg, OpenForMgmnt, 0, sock) : E_OK;
  if (e != E_OK)
    return e;
  BlockMapUse use(sg->getFsP(), sg);
  if (use.err != E_OK)
    return use.err;
  // Reckons one subblock of data for each inode besides the inode itself. With 1000000 subblocks
  // of 8192 bytes and inodes of 512 bytes, that is 1000000 * 8192 / 8704 = 941176.
  long long limit = use.map->get_total_subblks() * d.subblockSize / (d.subblockSize + d.inodeSize);
  int hi = int(std::min<long long>(limit, MaxInodesLimit));
  int value = 0;
  // The inodes that exist are the lower bound, so the maximum given cannot be below them. Raising
  // the upper bound to at least nInodes keeps the range from being empty when the estimate comes
  // out smaller.
  e = validate_and_cvt_int(sock, "-F", v, &value, 1, 1, d.nInodes, std::max(hi, d.nInodes), 1);
  if (e != E_OK)
    return e;
  // Rounded down to whole inode blocks: with 32 inodes in a block, 1000 becomes 992. The max()
  // guards against dividing by zero. A result of 0 is handed on as -1, so it counts as not given.
  value -= value % std::max(d.inodesPerBlock, 1);
  *out = value == 0 ? -1 : value;
  return E_OK;
}

Errno dmapiOption(int sock, StripeGroup* sg, const char* v, int* out)
{
  if (sg->sgDesc.curFmtVersion <= 8) {
    eprintf(sock, MsgSet, 79,
            "The option '-z' is not enabled. Use option '-V' to enable most recent features.\n");
    return E_NOT_ENABLED;
  }
  Errno e = validate_and_cvt_no_yes(sock, "-z", v, out);
  // Asking for the setting already in force returns here, before the test for use, so it succeeds
  // on a mounted file system too.
  if (e != E_OK || *out == sg->sgDesc.EnableDmapi)
    return e;
  // Both readings are taken under one hold of mountMutex, which is released before the message is
  // written to the socket. A use count of 1 is accepted; from 2 on the file system counts as in
  // use.
  sg->mountMutex.acquire();
  bool inUse = sgMountedHere(sg) || sg->getUseCount() >= 2;
  sg->mountMutex.release();
  if (inUse) {
    eprintf(sock, MsgSet, 80, "The option '-z' is not enabled. %s is still in use.\n", sg->nameP);
    return E_BUSY;
  }
  return E_OK;
}

// Checks one option's value and puts it in c; the descriptor's attributes are not set here. Limits
// that depend on several options together wait for changeChecked, when the whole command line is
// known.
Errno oneChange(int sock, StripeGroup* sg, const char* o, const char* v, ChangeValues* c)
{
  int top = largestReplicas(sg->sgDesc);
  switch (o[1]) {
    case 's':
      if (Errno e = validate_and_cvt_str_choice(sock, o, v, &c->method, methodNames[0], methodNames[1],
                                                methodNames[2], methodNames[3], nullptr))
        return e;
      // The choice comes back counted from 0 and the descriptor counts from 1: "roundRobin" is
      // choice 2 and is stored as 3.
      c->method += 1;
      return E_OK;
    case 'p': return intOption(sock, "-p", v, 0, 256, &c->prefetch);
    case 'm': c->text['m'] = v; return intOption(sock, o, v, 1, top, &c->defMeta);
    case 'M': c->text['M'] = v; return intOption(sock, o, v, 1, top, &c->maxMeta);
    case 'r': c->text['r'] = v; return intOption(sock, o, v, 1, top, &c->defData);
    case 'R': c->text['R'] = v; return intOption(sock, o, v, 1, top, &c->maxData);
    case 'w': return intOption(sock, o, v, 0, 2147483647, &c->warnMs);
    case 'x': return intOption(sock, o, v, 0, 4, &c->tokenLevel);
    case 'c': {
      Errno e = intOption(sock, o, v, 0, 2, &c->parallelism);
      // 0 is stored as -1, which is why -1 cannot mark this option as not given.
      if (e == E_OK && c->parallelism == 0)
        c->parallelism = -1;
      return e;
    }
    case 'F': return maxInodesOption(sock, sg, v, &c->maxInodes);
    case 'z': return dmapiOption(sock, sg, v, &c->dmapi);
    case 'D': return validate_and_cvt_str_choice(sock, o, v, &c->cifs, "posix", "cifs", nullptr);
    case 'W': c->name = v; return E_OK;
    case 'V': c->upgrade = true; return E_OK;
  }
  // Not reached from parseChanges as long as each word in changeOptionExists has a case above;
  // keep the two lists in step.
  return E_INVAL;
}

// Matches the whole word. parseChanges relies on this when it uses w[1] as an index into a table
// of 128 entries.
bool changeOptionExists(const char* w)
{
  static const char* const opts[] = {"-s", "-p", "-m", "-M", "-r", "-R", "-w",
                                     "-x", "-c", "-F", "-V", "-z", "-D", "-W"};
  for (const char* o : opts)
    if (std::strcmp(o, w) == 0)
      return true;
  return false;
}

Errno parseChanges(int sock, StripeGroup* sg, int argc, char** argv, ChangeValues* c)
{
  unsigned seen[128] = {};
  // Options start after the program name and the device.
  for (int a = 2; a < argc; a++) {
    const char* w = argv[a];
    if (!changeOptionExists(w)) {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageChange(sock, argv[0]);
      return E_INVAL;
    }
    bool takesValue = w[1] != 'V';
    // For an option with a value the call gets the number of words left, this one included; -1
    // stands for -V, which takes none. Reading argv[++a] below relies on this check having passed.
    if (Errno e = dup_opt_chk(sock, &seen[int(w[1])], w, usageChange, argv[0],
                              takesValue ? argc - a : -1))
      return e;
    if (Errno e = oneChange(sock, sg, w, takesValue ? argv[++a] : nullptr, c))
      return e;
  }
  return E_OK;
}

// Step 5: one pair of replica options against its maximum and groups.
Errno checkReplicas(int sock, const ChangeValues& c, char defOpt, char maxOpt, int def, int max,
                    int curDef, int curMax, int top, int groups)
{
  // Each side falls back to the current setting, so a new default is compared with the maximum
  // that will hold after the command, even if both are changed at once.
  int d = def > 0 ? def : curDef, m = max > 0 ? max : curMax;
  // With default and maximum both 2, "-M 1" is refused with the range 2 to top, and "-m 3" with
  // the range 1 to 2. When both options are given and clash, the message names the default. Giving
  // the current maximum again does not start this check.
  if ((def > 0 || (max > 0 && max != curMax)) && d > m) {
    char o[3] = {'-', def > 0 ? defOpt : maxOpt, 0};
    if (def > 0)
      printCLEM(sock, CLEM_VALUE_RANGE, c.text[int(defOpt)], o, 1, m);
    else
      printCLEM(sock, CLEM_VALUE_RANGE, c.text[int(maxOpt)], o, curDef, top);
    return E_INVAL;
  }
  // Repeating the current default passes even when there are fewer failure groups than replicas; a
  // different one must fit the groups there are.
  if (def > 0 && def != curDef && def > groups) {
    if (defOpt == 'm')
      eprintf(sock, MsgSet, 46, "Value for option '-m' cannot exceed the number of metadata failure groups.\n");
    else
      eprintf(sock, MsgSet, 47, "Value for option '-r' cannot exceed the number of data failure groups.\n");
    return E_INVAL;
  }
  return E_OK;
}

bool userWantsToContinue(int sock)
{
  unsigned answer = 0;
  Errno e = cgetyesno(&answer, sock, MsgSet, 73,
                      "You have requested the file system to be upgraded to version %0.2f.\nThis "
                      "will enable new functionality but will prevent you from using\nthe file "
                      "system with earlier releases of Zelt. Do you want to continue?",
                      7.00);
  // A failed question counts as no.
  return e == E_OK && (answer & 1);
}

// The values after the command: each one given, or the descriptor's.
FSAttrValues merged(StripeGroup* sg, const ChangeValues& c, bool upgrade, bool* changed)
{
  const StripeGroupDesc& d = sg->sgDesc;
  FSAttrValues v;
  // Notes a change only when a given value differs from the current one. The flag is set and not
  // cleared, so one difference anywhere is enough to have the descriptor written.
  auto pick = [changed](int given, int current) {
    if (given != -1 && given != current)
      *changed = true;
    return given != -1 ? given : current;
  };
  v.stripeMethod = pick(c.method, d.stripeMethod);
  v.prefetchBuffers = pick(c.prefetch, d.prefetchBuffers);
  v.defaultMetadataReplicas = pick(c.defMeta, d.defaultMetadataReplicas);
  v.defaultMaxMetadataReplicas = pick(c.maxMeta, d.defaultMaxMetadataReplicas);
  v.defaultDataReplicas = pick(c.defData, d.defaultDataReplicas);
  v.defaultMaxDataReplicas = pick(c.maxData, d.defaultMaxDataReplicas);
  v.longIOWarnLen = d.longIOWarnLen;
  // 2500 ms becomes 2 s and 500000000 ns. Both parts are compared, so the same latency given again
  // is no change.
  if (c.warnMs != -1) {
    HiResTime t;
    t.seconds = unsigned(c.warnMs / 1000);
    t.nanoseconds = unsigned(c.warnMs % 1000) * 1000000;
    *changed |= t.seconds != d.longIOWarnLen.seconds || t.nanoseconds != d.longIOWarnLen.nanoseconds;
    v.longIOWarnLen = t;
  }
  // pick() would take a given -1 for a missing option, so this field is merged by hand with -2 as
  // the mark.
  v.ioParallelism = c.parallelism != -2 ? c.parallelism : d.ioParallelism;
  *changed |= v.ioParallelism != d.ioParallelism;
  v.maxInodes = pick(c.maxInodes, d.maxInodes);
  v.xAttrFileInode = d.xAttrFileInode;
  v.EnableDmapi = pick(c.dmapi, d.EnableDmapi);
  v.SMBCIFSSemantic = pick(c.cifs, d.SMBCIFSSemantic);
  v.tokenPrefetchLevel = pick(c.tokenLevel, d.tokenPrefetchLevel);
  v.maxSGSnapItems = d.maxSGSnapItems;
  v.curFmtVersion = d.curFmtVersion;
  // An upgrade is a change by itself, even if every other value stays. changeChecked relies on
  // this when it finishes the new attribute file.
  if (upgrade) {
    *changed = true;
    v.curFmtVersion = UpgradeVersion;
    v.maxSGSnapItems = std::max(d.maxSGSnapItems, MinSnapItemsAfterUpgrade);
  }
  // Null tells the store step to keep the name. A new name is borrowed from argv here and copied
  // when it is stored.
  v.newName = nullptr;
  if (c.name != nullptr && std::strcmp(c.name, sg->nameP) != 0) {
    v.newName = c.name;
    *changed = true;
  }
  return v;
}

// Runs while the caller holds the permission for RRChFS. Checks that change nothing come first,
// then the question to the user, then the attribute file, and last the merged values are stored in
// one step. An error found once the attribute file exists must not return early, because its inode
// has to be released at the end.
Errno changeChecked(int sock, StripeGroup* sg, const ChangeValues& c)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int top = largestReplicas(d);
  Errno e = checkReplicas(sock, c, 'm', 'M', c.defMeta, c.maxMeta, d.defaultMetadataReplicas,
                          d.defaultMaxMetadataReplicas, top, d.nMetadataFailureGroups);
  if (e == E_OK)
    e = checkReplicas(sock, c, 'r', 'R', c.defData, c.maxData, d.defaultDataReplicas,
                      d.defaultMaxDataReplicas, top, d.nDataFailureGroups);
  if (e != E_OK)
    return e;
  // The tests run from left to right, so the user is asked only if an upgrade is possible.
  // Answering no drops just the upgrade; the other options of the command still take effect.
  bool upgrade = c.upgrade && d.curFmtVersion < UpgradeVersion && d.curFmtVersion != 500 &&
                 userWantsToContinue(sock);
  int newXAttrInode = -1;
  // -1 means the file system has no attribute file yet. It is created before the descriptor is
  // written, so that the upgraded descriptor can name it.
  if (upgrade && d.xAttrFileInode == -1) {
    if ((e = KVLCreateXAttrFile(sg, &newXAttrInode)) != E_OK) {
      eprintf(sock, MsgSet, 74, "Failed to enable extended attribute support.\n");
      printErrnoMsg(sock, e, sg);
      return e;
    }
  }
  if (c.dmapi == 1 && d.EnableDmapi != 1 && d.nSGSnapItems > 0) {
    eprintf(sock, MsgSet, 83, "Cannot enable DM in a file system with existing snapshots.\n");
    // Sets e instead of returning, so that an attribute file created just above is given back
    // below.
    e = E_NOT_ENABLED;
  }
  bool changed = false;
  FSAttrValues v = merged(sg, c, upgrade, &changed);
  if (newXAttrInode >= 0)
    v.xAttrFileInode = newXAttrInode;
  if (e == E_OK && changed && (e = sg->vrchfsChangeAndBcastSGDesc(v)) != E_OK)
    printCLEM(sock, CLEM_UPDATE_DESC_FAILED, e);
  // The new attribute file's allocation ends with the descriptor that
  // names it; after a failure its inode is freed again.
  SGInodeMap* imap = sg->getFsP() != nullptr ? sg->getFsP()->inodeAllocMapP : nullptr;
  // A new inode exists only after an agreed upgrade, which forces the store. E_OK at this point
  // therefore means that the stored descriptor names the inode.
  if (newXAttrInode >= 0 && imap != nullptr) {
    if (e == E_OK)
      (void)imap->finishAllocation(newXAttrInode, 0);
    else
      (void)imap->deallocInode(newXAttrInode, 0, nullptr);
  }
  return e;
}

}  // namespace

Errno runVRListFS(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc <= 1)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageList(sock, argv[0]);
    return E_NODEV;
  }
  bool qx = is_qx_command(argv[0]);
  // Every word is checked before the heading is printed, so a bad option gives an error and no
  // partial list.
  for (int a = 2; a < argc; a++)
    if (std::strlen(argv[a]) != 2 || argv[a][0] != '-' || !listOptionExists(argv[a], qx)) {
      printCLEM(sock, CLEM_BAD_PARAMETER, argv[a]);
      usageList(sock, argv[0]);
      return E_INVAL;
    }
  Errno e = SGMgrData::of(sg)->initForListing(sock);
  if (e != E_OK)
    return e;
  cprintf(sock, MsgSet, 25,
          "flag value          description\n---- -------------- "
          "-----------------------------------------------------\n");
  // Without options the list follows all_args and leaves out what is hidden from a "qx" program.
  // With options it follows the order typed, and an option given twice is printed twice.
  if (argc <= 2) {
    for (const auto& a : all_args)
      if (!qx || a.flag == 0)
        listOne(sock, sg, a.opt);
  } else {
    for (int a = 2; a < argc; a++)
      listOne(sock, sg, argv[a]);
  }
  return E_OK;
}

Errno runVRChangeFS(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr || argc <= 2) {
    printCLEM(sock, sg == nullptr && argc <= 1 ? CLEM_NO_DEVICE : CLEM_TOO_FEW_ARGS);
    usageChange(sock, argv[0]);
    return E_INVAL;
  }
  ChangeValues c;
  // Parsing comes before permission is asked for, so an error in the command line returns with
  // nothing to release.
  Errno e = parseChanges(sock, sg, argc, argv, &c);
  if (e != E_OK)
    return e;
  if ((e = sg->getPermissionToRun(sock, RRChFS)) != E_OK)
    return e;
  e = changeChecked(sock, sg, c);
  // Reached whether or not the change succeeded, since changeChecked reports its errors by return
  // value; the permission does not outlive the command.
  sg->relPermissionToRun(sock, RRChFS);
  return e;
}

// Takes a complete set of values, changed or not, as merged() builds it. Comparisons with the old
// values have to come before the assignments that overwrite them.
Errno StripeGroup::vrchfsChangeAndBcastSGDesc(const FSAttrValues& v)
{
  sgMutex.acquire();
  StripeGroupDesc& d = sgDesc;
  // Must precede the assignment of defaultMetadataReplicas below; after it the two would be equal
  // and the mark would not be set.
  if (v.defaultMetadataReplicas != d.defaultMetadataReplicas)
    d.metaFilesIllReplicated = 2;
  if (v.stripeMethod != d.stripeMethod) {
    d.userFilesUnbalanced = d.metaFilesUnbalanced = 2;
    d.stripeMethod = v.stripeMethod;
  }
  if (v.prefetchBuffers != d.prefetchBuffers) {
    d.prefetchBuffers = v.prefetchBuffers;
    if (PagePoolP != nullptr)
      PagePoolP->newHelperThread(0);
  }
  d.defaultMetadataReplicas = v.defaultMetadataReplicas;
  d.defaultMaxMetadataReplicas = v.defaultMaxMetadataReplicas;
  d.defaultDataReplicas = v.defaultDataReplicas;
  d.defaultMaxDataReplicas = v.defaultMaxDataReplicas;
  // AllocBlockTime is a stored tuning value that no option sets: it is kept.
  d.longIOWarnLen = v.longIOWarnLen;
  d.runTimeWord = 0;
  setIOParallelism(v.ioParallelism);
  d.maxInodes = v.maxInodes;
  d.xAttrFileInode = v.xAttrFileInode;
  d.EnableDmapi = v.EnableDmapi;
  d.SMBCIFSSemantic = v.SMBCIFSSemantic;
  // This step can fail. The format version, the name and the write to disk then follow only on
  // success.
  Errno e = setMaxSnapItems(v.maxSGSnapItems);
  if (e == E_OK) {
    d.tokenPrefetchLevel = v.tokenPrefetchLevel;
    if (stcP != nullptr)
      stcP->setTokenPrefetchLevel();
    d.vrchfsVersion++;
    d.curFmtVersion = v.curFmtVersion;
    if (v.newName != nullptr && std::strcmp(v.newName, d.nameP) != 0) {
      // The copy is made before the old name is freed, so if memory runs out the descriptor keeps
      // a valid name, and E_NOMEM prevents the write below. The descriptor owns its name,
      // allocated with new[].
      char* copy = StripeGroupDesc::itemString(v.newName, false);
      if (copy == nullptr) {
        e = E_NOMEM;
      } else {
        delete[] d.nameP;
        d.nameP = copy;
        d.sgnameChgInProgress = 1;
      }
    }
  }
  if (e == E_OK) {
    // Written and sent with sgMutex still held, so other holders of the mutex cannot alter the
    // descriptor between filling it in and writing it. dmapiEnabled follows the new setting only
    // once this has succeeded.
    e = sgWriteSGDescAndBcast(this, 0);
    if (e == E_OK)
      dmapiEnabled = d.EnableDmapi != 0 && dmapiSupported();
  }
  // The single way out after the lock is taken: errors above are kept in e so that the mutex is
  // released for them as well.
  sgMutex.release();
  return e;
}
