// The configuration keywords: one table row per keyword (pass, kind, range,
// setting) and the routines of the keywords whose values need more than a
// number, a boolean or a text.
#include "karvd/ConfigKeywords.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "karvd/CfgSegFields.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "tasking/Trace.h"

namespace {

// Ties each configuration keyword to the setting it changes. A caller looks up a keyword with
// findCfgKeyword and hands the row to applyCfgKeyword, which switches on the row's kind and
// parses, clamps and stores the value, or passes the raw text to the row's own routine. The macros
// fill the rows so that the members a kind needs are set and the others are null or zero. The pass
// number is only data here: applyCfgKeyword does not check it, so the caller has to pick the rows
// of the current pass.
constexpr int64_t I32MAX = INT_MAX;

// Turns a row's offset into the address of a segment field. The sum is done on a char pointer so
// that the offset counts bytes, and at call time because the constant table cannot hold the
// segment's address. The field must be 32 bits wide.
int32_t* segField(size_t offset)
{
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(cfgSegFields()) + offset);
}

void readMaxStatCache(const char* value)
{
  // The default follows the file-cache size read so far.
  maxStatCache = 4 * maxFilesToCache;
  // The setting already holds the default, so a value that getValue ignores leaves it there: with
  // maxFilesToCache at 1000 that is 4000. The default uses the cache size as it stands when this
  // keyword is read, so the order of the two keywords matters.
  ConfigExpr e;
  e.parse(value);
  e.getValue(&maxStatCache, "maxStatCache", 0, 1000000);
}

void readVrcPrimary(const char* value)
{
  vrcPrimary = parseIpAddr(value);
  // A bad address comes back as all ones and is still stored in vrcPrimary. Neither that value nor
  // the default-constructed address counts as a primary, so useQuintal stays as it was for both.
  if (!(vrcPrimary == IpAddrNone) && !(vrcPrimary == IpAddr{})) {
    useQuintal = 0;
    std::fprintf(stderr, "useQuintal set to false when vrcPrimary specified\n");
  }
}

void readAsyncSocketNotify(const char* value)
{
  // No is stored as 2, not 0, and a bad entry counts as no. dumpCluster relies on 1 meaning yes.
  socketMethod = getBooleanValue(value, false) ? 1 : 2;
}

void readClusterType(const char* value)
{
  // The position in this list is the number stored in clusterType, so "single" gives 0 and "lc"
  // gives 3. Reordering the names changes their meaning, and a new name also needs the loop bound
  // raised. An unlisted name leaves clusterType unchanged.
  static const char* const names[] = {"single", "qw", "quorl", "lc", "zmk"};
  for (int i = 0; i < 5; i++)
    if (!strcasecmp(value, names[i]))
      clusterType = i;
}

// Lets one keyword take either a switch or a place to write to. "no" sets the flag to 0 and leaves
// the directory alone; "/tmp/d" is not a boolean, so it becomes the directory and also turns the
// flag on. The directory buffer must hold CFG_TEXT_MAX bytes.
void readBooleanOrDirectory(const char* value, int* flag, char* directory)
{
  if (!isBooleanOrString(value, flag)) {
    *flag = 1;
    std::snprintf(directory, CFG_TEXT_MAX, "%s", value);
  }
}

void readDataStructureDump(const char* value)
{
  readBooleanOrDirectory(value, &DumpDataStructuresOnError, DumpDataStructuresOnErrorDir);
}

void readDataStructureDumpOnSGPanic(const char* value)
{
  readBooleanOrDirectory(value, &DumpDataStructuresOnSGPanic,
                         DumpDataStructuresOnSGPanicDir);
}

void readPinDaemon(const char* value)
{
  // Only a true value is stored; "no" or a bad entry leaves PinDaemonKeyword as it was.
  if (getBooleanValue(value, false))
    PinDaemonKeyword = 1;
}

void readTrace(const char* value)
{
  traceCommand(value);
}

void readTrigger(const char* value)
{
  triggerCommand(value);
}

// A data-management timeout: a number, and "none" (-1) above its cap.
void readDmTimeout(const char* value, int* setting, const char* name, int cap)
{
  ConfigExpr e;
  e.parse(value);
  // The range is left open up to I32MAX so that a large number reaches the cap test as written.
  // Clamping to the cap here would turn "none" into the longest timeout: with cap 86399, 86399 is
  // kept and 86400 becomes -1.
  e.getValue(setting, name, 0, I32MAX);
  if (*setting > cap)
    *setting = -1;
}

void readDmEventTimeout(const char* value)
{
  // This cap is larger than that of the other two timeouts: 86399999 is kept and 86400000 becomes
  // -1.
  readDmTimeout(value, &MaxDmEventTimeout, "dmapiEventTimeout", 86399999);
}

void readDmSessionFailureTimeout(const char* value)
{
  readDmTimeout(value, &MaxDmSessionFailureTimeout, "dmapiSessionFailureTimeout", 86399);
}

void readDmMountTimeout(const char* value)
{
  readDmTimeout(value, &MaxDmMountTimeout, "dmapiMountTimeout", 86399);
}

// One part of "stack:<bytes> data:<bytes>", stored in kilobytes.
void readPinPart(const char* text, int32_t* kbField, const char* name, int64_t min,
                 int64_t max)
{
  ConfigExpr e;
  e.parse(text);
  // Without this return a bad number would store the minimum, since bytes starts there; instead
  // the field keeps its earlier value.
  if (!e.hasValue())
    return;
  int64_t bytes = min;
  // The clamp works on bytes, before the division, so the range message speaks in the unit the
  // user wrote. The largest bound, 134217728, becomes 131072 and fits the 32-bit field.
  e.getValue64(&bytes, name, min, max);
  *kbField = (int32_t)(bytes / 1024);
}

// Splits the value at " data:" and reads each part separately. "stack:64K data:1M" stores 64 and
// 1024. The stack part must come first and in lower case; the data part may be left out, which
// keeps dataToPinKB as it was.
void readPinMaster(const char* value)
{
  static const char stackTag[] = "stack:";
  static const char dataTag[] = " data:";
  if (std::strncmp(value, stackTag, sizeof(stackTag) - 1) != 0) {
    cfgBadEntry();
    return;
  }
  // The work is done on a copy because value is const and the stack number must end before "
  // data:", which the number parser would otherwise reject as a bad entry.
  char stack[CFG_TEXT_MAX];
  std::snprintf(stack, sizeof(stack), "%s", value + sizeof(stackTag) - 1);
  const char* data = nullptr;
  if (char* d = std::strstr(stack, dataTag)) {
    // Points into the original value rather than the copy, at the same offset plus both tags. For
    // "stack:64K data:1M" that is 6 + 3 + 6 = 15, the "1" of "1M".
    data = value + (sizeof(stackTag) - 1) + (size_t)(d - stack) + (sizeof(dataTag) - 1);
    *d = '\0';
  }
  CfgSegFields* f = cfgSegFields();
  readPinPart(stack, &f->stackToPinKB, "pinmaster stack:", 65536, 4194304);
  if (data)
    readPinPart(data, &f->dataToPinKB, "pinmaster data:", 65536, 134217728);
}

void readMaxInodeDeallocHistory(const char* value)
{
  ConfigExpr e;
  e.parse(value);
  // The upper limit is the current maxFilesToCache, which a constant table row cannot express. The
  // keyword belongs to pass 2, after pass 1 has read the cache size.
  e.getValue(&maxInodeDeallocHistory, "maxInodeDeallocHistory", 0, maxFilesToCache);
}

#define IGN(kw, pass) {kw, pass, cfgIgnored, kw, false, 0, 0, nullptr, 0, nullptr}
// The variable must be an int, because its address passes through void* and applyCfgKeyword casts
// it back unchecked. The name is separate from the keyword so that messages can use mixed case.
#define INT(kw, pass, name, lo, hi, var) {kw, pass, cfgInt, name, true, lo, hi, &var, 0, nullptr}
// Without a range, a number outside 0 to 2^31 - 1 is ignored rather than clamped.
#define NUM(kw, pass, var) {kw, pass, cfgInt, kw, false, 0, 0, &var, 0, nullptr}
#define INT64(kw, pass, lo, hi, var) {kw, pass, cfgInt64, kw, true, lo, hi, &var, 0, nullptr}
#define BOOL(kw, pass, var) {kw, pass, cfgBool, kw, false, 0, 0, &var, 0, nullptr}
// Takes no address because the variable is a char array; it needs CFG_TEXT_MAX bytes, the limit
// applyCfgKeyword writes up to.
#define TEXT(kw, pass, var) {kw, pass, cfgText, kw, false, 0, 0, var, 0, nullptr}
// The segment header is not standard-layout (its pools have constructors);
// GCC lays its fields out in declaration order all the same.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define SEGINT(kw, pass, name, lo, hi, field)                                 \
  {kw, pass, cfgSegInt, name, true, lo, hi, nullptr, offsetof(CfgSegFields, field), nullptr}
// Segment rows record the field's offset and leave the setting pointer null; segField finds the
// address when the value is stored.
#define SEGNUM(kw, pass, field)                                               \
  {kw, pass, cfgSegInt, kw, false, 0, 0, nullptr, offsetof(CfgSegFields, field), nullptr}
#define SEGBOOL(kw, pass, field)                                              \
  {kw, pass, cfgSegBool, kw, false, 0, 0, nullptr, offsetof(CfgSegFields, field), nullptr}
#define SPECIAL(kw, pass, fn) {kw, pass, cfgSpecial, kw, false, 0, 0, nullptr, 0, fn}

}  // namespace

// Keywords must be in lower case, since the lookup compares exactly. Every row that writes to the
// segment belongs to pass 2. Two keywords may share a variable, as panicondiskfail and
// unmountondiskfail do, and then the one applied last wins.
const CfgKeyword CfgKeywords[] = {
    INT64("pagepool", 1, 4194304, INT64_MAX, PagePoolSize),
    INT("prefetchpct", 1, "prefetchpct", 0, 60, PrefetchPct),
    INT("hotlistpct", 1, "hotlistpct", 0, 60, HotListPct),
    INT("stealhistlen", 1, "stealhistlen", 128, 32768, StealHistLen),
    IGN("mallocsize", 1),
    INT("nsdbufspace", 1, "nsdbufspace", 10, 70, nsdBufSpace),
    INT("nsdthreadsperdisk", 1, "nsdthreadsperdisk", 1, 128, nsdThreadsPerDisk),
    INT("nsdminworkerthreads", 1, "nsdminworkerthreads", 1, 128, nsdMinWorkerThreads),
    INT("nsdmaxworkerthreads", 1, "nsdmaxworkerthreads", 1, 128, nsdMaxWorkerThreads),
    INT("maxfilestocache", 1, "maxFilesToCache", 1, 100000, maxFilesToCache),
    SPECIAL("maxstatcache", 1, readMaxStatCache),
    INT("statcachedirpct", 1, "statCacheDirPct", 0, 90, statCacheDirPct),
    INT("maxdiskaddrbuffs", 1, "maxDiskAddrBuffs", 0, 1000000, maxDiskAddrBuffs),
    BOOL("autosgloadbalance", 1, autoSgLoadBalance),
    BOOL("multinode", 1, multiNode),
    TEXT("nodelist", 1, ClusterNodesFile),
    TEXT("nodeprefs", 1, ClusterPrefsFile),
    NUM("vrctcpport", 1, vrcTcpPort),
    BOOL("listenonallinterfaces", 1, listenOnAllInterfaces),
    INT("vrcworkerpool", 1, "vrcWorkerPool", 0, 2048, vrcWorkerPool),
    SPECIAL("vrcprimary", 1, readVrcPrimary),
    INT("socketrcvbuffersize", 1, "socketrcvbuffersize", 0, 1048576, SocketRcvBufferSize),
    INT("socketsndbuffersize", 1, "socketsndbuffersize", 0, 1048576, SocketSndBufferSize),
    BOOL("corequorum", 1, useCoreQuorum),
    SPECIAL("asyncsocketnotify", 1, readAsyncSocketNotify),
    IGN("useqwsecurity", 1),
    BOOL("wait4tromirl", 1, wait4Tromirl),
    BOOL("usedisklease", 1, useDiskLease),
    INT("leaseduration", 1, "leaseDuration", 1, 3600, leaseDuration),
    INT("leaserenewaltimeout", 1, "leaseRenewalTimeout", 1, 3600, leaseRenewalTimeout),
    INT("pingperiod", 1, "pingPeriod", 1, 10, pingPeriod),
    INT("maxpingssent", 1, "maxPingsSent", 0, 3600, maxPingsSent),
    INT("maxpingsmissed", 1, "maxPingsMissed", 0, 60, maxPingsMissed),
    TEXT("group", 1, DaemonGroupName),
    TEXT("recgroup", 1, RecoveryGroupName),
    IGN("comm_protocol", 1),
    BOOL("usesinglenodequorum", 1, useSingleNodeQuorum),
    INT("twonodeshutdowndelay", 1, "twonodeshutdowndelay", 0, 180, twoNodeShutdownDelay),
    BOOL("usessafence", 1, useSSAFence),
    INT("mevrolalease", 1, "MevrolaLease", 1, 600, MevrolaLease),
    INT("mevrolaleaselong", 1, "MevrolaLeaseLong", 1, 1000000, MevrolaLeaseLong),
    SPECIAL("clustertype", 1, readClusterType),
    INT("crashdump", 1, "crashdump", 0, 1, CrashDumpLevel),
    SPECIAL("datastructuredump", 1, readDataStructureDump),
    SPECIAL("datastructuredumponsgpanic", 1, readDataStructureDumpOnSGPanic),
    BOOL("assertonstructureerror", 1, AssertOnStructureError),
    BOOL("panicondiskfail", 1, panicOnDiskFail),
    BOOL("unmountondiskfail", 1, panicOnDiskFail),
    INT("maxmbps", 1, "maxMBpS", 1, 5000, maxMBpS),
    INT("maxfeaturelevelallowed", 1, "maxFeatureLevelAllowed", 0, 100000,
        maxFeatureLevelAllowed),
    INT("prefetchthreads", 1, "prefetchThreads", 2, 163, MaxPrefetchThreads),
    INT("worker1threads", 1, "worker1Threads", 1, 162, MaxWorkerThreads),
    IGN("worker2threads", 1),
    INT("worker3threads", 1, "worker3Threads", 0, 64, MaxInodePrefetchThreads),
    INT("maxdatashippoolsize", 1, "maxDataShipPoolSize", 32768, 1048576, DataShipBufSize),
    INT("prefetchtimeout", 1, "prefetchTimeout", 1, 30, PrefetchTimeout),
    INT("pcttokenmgrstorageuse", 1, "pctTokenMgrStorageUse", 1, 90, TokenMgrStorageUse),
    INT("maxfcntlrangesperfile", 1, "maxFcntlRangesPerFile", 10, 200000,
        MaxFcntlRangesPerFile),
    NUM("eventsexportertcpport", 1, eventsExporterTcpPort),
    INT("eewatchdoginterval", 1, "eeWatchDogInterval", 0, I32MAX, eeWatchDogInterval),
    INT("eewatchdoghungthreadcutoff", 1, "eeWatchDogHungThreadCutoff", 0, I32MAX,
        eeWatchDogHungThreadCutoff),
    SPECIAL("pindaemon", 1, readPinDaemon),
    SPECIAL("trace", 1, readTrace),
    INT("sharedmemlimit", 1, "sharedMemLimit", 0, 402653184, SharedMemLimit),
    INT("dmapiworkerthreads", 1, "dmapiWorkerThreads", 1, 24, MaxDmEventBoxThreads),
    INT("dmapieventbuffers", 1, "dmapiEventBuffers", 1, 128, MaxDmEventBoxes),
    SPECIAL("dmapieventtimeout", 1, readDmEventTimeout),
    SPECIAL("dmapisessionfailuretimeout", 1, readDmSessionFailureTimeout),
    SPECIAL("dmapimounttimeout", 1, readDmMountTimeout),
    INT("mmapkprocs", 1, "mmapKprocs", 0, 10000, mmapKprocs),
    INT("priority", 2, "priority", 1, 99, MasterPriority),
    SPECIAL("pinmaster", 2, readPinMaster),
    SPECIAL("trigger", 2, readTrigger),
    SEGNUM("watchdogtimeout", 2, watchdogTimeout),
    SPECIAL("maxinodedeallochistory", 2, readMaxInodeDeallocHistory),
    INT("maxinodedeallocprefetch", 2, "maxInodeDeallocPrefetch", 0, 16,
        maxInodeDeallocPrefetch),
    NUM("takeovertimeout", 2, takeoverTimeout),
    INT64("minpagepool", 2, 4194304, INT64_MAX, minPagePoolSize),
    SEGINT("maxblocksize", 2, "maxblocksize", 16384, 4194304, maxblocksize),
    SEGINT("writebehindthreshhold", 2, "writebehindThreshhold", 16384, 1073741824,
           writebehindthreshhold),
    SEGINT("seqdiscardthreshhold", 2, "seqDiscardThreshhold", 16384, 1073741824,
           seqdiscardthreshhold),
    INT("syncinterval", 2, "syncInterval", 0, 3600, syncWatchdogInterval),
    IGN("autoload", 2),
    INT("maxfilecleaners", 2, "maxFileCleaners", 0, 32, MaxFileCleaners),
    INT("flusheddatatarget", 2, "flushedDataTarget", 0, 256, FlushedDataTarget),
    INT("flushedinodetarget", 2, "flushedInodeTarget", 0, 256, FlushedInodeTarget),
    SEGBOOL("dmapienable", 2, dmapienable),
    SEGBOOL("ignorereplicaspaceonstat", 2, ignorereplicaspaceonstat),
};

const int CfgKeywordCount = sizeof(CfgKeywords) / sizeof(CfgKeywords[0]);

// Searches the rows in order, so the first of two equal keywords would win. The caller lowers the
// case beforehand.
const CfgKeyword* findCfgKeyword(const char* keyword)
{
  for (int i = 0; i < CfgKeywordCount; i++)
    if (!std::strcmp(CfgKeywords[i].keyword, keyword))
      return &CfgKeywords[i];
  return nullptr;
}

void applyCfgKeyword(const CfgKeyword* kw, const char* value)
{
  ConfigExpr e;
  switch (kw->kind) {
    // The value is not even parsed, so a malformed one draws no message.
    case cfgIgnored:
      break;
    case cfgInt:
    case cfgSegInt: {
      // Both kinds share the number path and differ only in where the int lives; the offset is
      // resolved only for segment rows.
      int* setting = kw->kind == cfgInt ? static_cast<int*>(kw->setting) : segField(kw->segOffset);
      e.parse(value);
      if (kw->ranged)
        e.getValue(setting, kw->name, kw->min, kw->max);
      else
        e.getValue(setting);
      break;
    }
    case cfgInt64:
      e.parse(value);
      e.getValue64(static_cast<int64_t*>(kw->setting), kw->name, kw->min, kw->max);
      break;
    // Unlike a number that is ignored, a bad or empty boolean is stored as false and replaces the
    // earlier value.
    case cfgBool:
      *static_cast<int*>(kw->setting) = getBooleanValue(value, false);
      break;
    case cfgSegBool:
      *segField(kw->segOffset) = getBooleanValue(value, false);
      break;
    case cfgText:
      // Text that does not fit is cut to CFG_TEXT_MAX - 1 characters and still ends in a null.
      std::snprintf(static_cast<char*>(kw->setting), CFG_TEXT_MAX, "%s", value);
      break;
    case cfgSpecial:
      kw->special(value);
      break;
  }
}
