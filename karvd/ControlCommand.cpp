// The control command of vrctl.  Values are read and stored through the
// configuration file's keyword table, so a value set here is parsed, clamped
// and refused exactly as the file would; all output goes to the program over
// the command's buffered debug channel.
#include "karvd/ControlCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "cfgmgr/ClusterConfigCalls.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "classes/basic/MsgCatalog.h"
#include "fs/cache/FsSync.h"
#include "karvd/CfgSegFields.h"
#include "karvd/Config.h"
#include "karvd/ConfigKeywords.h"
#include "karvd/ConfigSettings.h"
#include "nsd/NsdInit.h"
#include "quintal/GsStateFormat.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/KernelCalls.h"
#include "dm/Dm.h"

namespace {

constexpr int CTL_SET = 18;
// Size of a name buffer including the terminator, so the longest name accepted is 31 characters.
constexpr int NAME_MAX_LEN = 32;

// The comparison is exact, so callers pass the name in lower case. A list must end with nullptr,
// which is where the loop stops.
bool inList(const char* name, const char* const* list)
{
  for (; *list; list++)
    if (!std::strcmp(name, *list))
      return true;
  return false;
}

// Names the file reads that the control command does not show.
const char* const notShown[] = {"pingperiod", "maxpingssent", "maxpingsmissed", "corequorum",
                                "trace", "trigger", "mallocsize", "useqwsecurity",
                                "worker2threads", "autoload", nullptr};

// Checked before the other lists, so that the user is told which command to use instead.
const char* const refusedPool[] = {"pagepool", "minpagepool", "maxblocksize", nullptr};

// Compared after lower-casing, so these are written in lower case (the
// two lease names were once written in camel case and never matched).
const char* const notDynamic[] = {
    "asyncsocketnotify", "comm_protocol", "clustertype", "dmapienable", "dmapiworkerthreads",
    "dmapieventbuffers", "eventsexportertcpport", "group", "leaseduration", "maxfilestocache",
    "maxstatcache", "multinode", "maxdatashippoolsize", "maxinodedeallochistory", "nodelist",
    "nodeprefs", "prefetchthreads", "pindaemon", "pinmaster", "recgroup", "mevrolareadlease",
    "mevrolawritelease", "statcachedirpct", "vrctcpport", "vrcworkerpool", "vrcprimary",
    "socketrcvbuffersize", "socketsndbuffersize", "usesinglenodequorum", "worker1threads",
    "worker3threads", nullptr};

// Set as the file sets them, with the file's range.
const char* const plainSet[] = {
    "crashdump", "eewatchdoginterval", "eewatchdoghungthreadcutoff", "flusheddatatarget",
    "flushedinodetarget", "maxmbps", "maxfcntlrangesperfile", "maxfilecleaners",
    "prefetchtimeout", "pcttokenmgrstorageuse", "twonodeshutdowndelay", "nsdbufspace",
    "seqdiscardthreshhold", "writebehindthreshhold", "watchdogtimeout", "takeovertimeout",
    "datastructuredump", "datastructuredumponsgpanic", "dmapieventtimeout",
    "dmapisessionfailuretimeout", "dmapimounttimeout", nullptr};

// A name listed here must also be in the keyword table, since setOne() takes this branch only with
// a table entry and otherwise ends at the unknown name message. The entry has to be one of the two
// boolean kinds, because setBoolean() tells only those apart.
const char* const booleans[] = {"autosgloadbalance", "assertonstructureerror", "panicondiskfail",
                                "unmountondiskfail", "wait4tromirl", "ignorereplicaspaceonstat",
                                nullptr};

// Turns the entry's byte offset into the address of the live field. It has a meaning only for the
// segment kinds, whose values are not reached through kw->setting.
int32_t* segInt(const CfgKeyword* kw)
{
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(cfgSegFields()) + kw->segOffset);
}

// The values that the keyword table does not hold as one plain setting.
bool showSpecial(const char* name)
{
  // showConfig() asks here before it looks in the table, so a name handled here takes precedence
  // over its table entry. A false return means that nothing was printed.
  CfgSegFields* f = cfgSegFields();
  char buf[64];
  if (!std::strcmp(name, "comm_protocol"))
    dprintf("TCP\n");
  else if (!std::strcmp(name, "clustertype"))
    dprintf("%s\n", clusterTypeName());
  else if (!std::strcmp(name, "vrcprimary"))
    dprintf("%s\n", IpAddr::tostring(vrcPrimary, buf));
  else if (!std::strcmp(name, "datastructuredump"))
    dprintf("%d %s\n", DumpDataStructuresOnError, DumpDataStructuresOnErrorDir);
  else if (!std::strcmp(name, "datastructuredumponsgpanic"))
    dprintf("%d %s\n", DumpDataStructuresOnSGPanic, DumpDataStructuresOnSGPanicDir);
  else if (!std::strcmp(name, "pinmaster"))
    dprintf("stack:%dK data:%dK\n", f->stackToPinKB, f->dataToPinKB);
  else if (!std::strcmp(name, "asyncsocketnotify"))
    dprintf("%d\n", socketMethod == 1);
  else if (!std::strcmp(name, "maxstatcache"))
    dprintf("%d\n", maxStatCache);
  else if (!std::strcmp(name, "pindaemon"))
    dprintf("%d\n", PinDaemonKeyword);
  else if (!std::strcmp(name, "maxinodedeallochistory"))
    dprintf("%d\n", maxInodeDeallocHistory);
  else if (!std::strcmp(name, "dmapieventtimeout"))
    dprintf("%d\n", MaxDmEventTimeout);
  else if (!std::strcmp(name, "dmapisessionfailuretimeout"))
    dprintf("%d\n", MaxDmSessionFailureTimeout);
  else if (!std::strcmp(name, "dmapimounttimeout"))
    dprintf("%d\n", MaxDmMountTimeout);
  else
    return false;
  return true;
}

void showKeyword(const CfgKeyword* kw)
{
  switch (kw->kind) {
    // Booleans are stored as int, so both kinds print as a plain number.
    case cfgInt:
    case cfgBool:
      dprintf("%d\n", *static_cast<int*>(kw->setting));
      break;
    case cfgInt64:
      dprintf("%lld\n", (long long)*static_cast<int64_t*>(kw->setting));
      break;
    case cfgText:
      dprintf("%s\n", static_cast<char*>(kw->setting));
      break;
    case cfgSegInt:
    case cfgSegBool:
      dprintf("%d\n", *segInt(kw));
      break;
    // Ignored and special keywords do not get this far, as showConfig() has already turned them
    // away.
    default:
      break;
  }
}

// A boolean: a text that is no boolean is a bad entry and changes nothing.
void setBoolean(const CfgKeyword* kw, const char* value)
{
  int flag;
  // A bad value is reported by message only; setOne() still returns 0 for the pair.
  if (!isBooleanOrString(value, &flag)) {
    cfgBadEntry();
    return;
  }
  if (kw->kind == cfgSegBool)
    *segInt(kw) = flag;
  else
    *static_cast<int*>(kw->setting) = flag;
}

void setRanged(int* setting, const char* name, const char* value, int64_t lo, int64_t hi)
{
  ConfigExpr e;
  e.parse(value);
  e.getValue(setting, name, lo, hi);
}

Errno setPriority(const char* value)
{
  // The old value serves twice: to skip the system call when nothing changed, and to restore the
  // setting when that call fails.
  int old = MasterPriority;
  setRanged(&MasterPriority, "priority", value, 1, 99);
  if (MasterPriority == old)
    return 0;
  // Process group 0 is the caller's own. The setting is shifted into the range of nice values, so
  // 40 becomes -20, the highest priority, and 60 becomes 0.
  if (setpriority(PRIO_PGRP, 0, MasterPriority - 60) != 0) {
    // Saved at once, because the calls that follow may overwrite errno.
    int err = errno;
    MasterPriority = old;
    dprintf("Cannot change the daemon's scheduling priority: %s\n", std::strerror(err));
    return -1;
  }
  return 0;
}

void setSyncInterval(const char* value)
{
  int old = syncWatchdogInterval;
  setRanged(&syncWatchdogInterval, "syncInterval", value, 0, 3600);
  // The watchdog is started only on the step from zero to a non-zero interval. A change from 30 to
  // 60 just stores the new number, so no second start is made.
  if (old == 0 && syncWatchdogInterval != 0)
    startSyncWatchdog();
}

// One keyword and value; 0 or the pair's error.
Errno setOne(const char* name, const char* value)
{
  if (inList(name, refusedPool)) {
    dprintf(CatGets(CTL_SET, 30, "%s must be set using vrchpool command.\n"), name);
    return 22;
  }
  if (inList(name, notDynamic)) {
    dprintf(CatGets(CTL_SET, 27, "%s cannot be set dynamically.\n"), name);
    return 22;
  }
  const CfgKeyword* kw = findCfgKeyword(name);
  // Both conditions are needed: the list permits the change, and the table entry says how to store
  // it.
  if (kw && inList(name, plainSet)) {
    applyCfgKeyword(kw, value);
    // A data-management time-out's ticks follow its new value.
    if (!std::strncmp(name, "dmapi", 5))
      dmTimeoutChanged();
  } else if (kw && inList(name, booleans)) {
    setBoolean(kw, value);
  } else if (!std::strcmp(name, "maxinodedeallocprefetch")) {
    // The upper limit follows the history setting but never exceeds 16: a history of 8 allows 0 to
    // 8, one of 1000 allows 0 to 16, and the default of 0 allows only 0.
    int hi = maxInodeDeallocHistory < 16 ? maxInodeDeallocHistory : 16;
    setRanged(&maxInodeDeallocPrefetch, "maxInodeDeallocPrefetch", value, 0, hi);
  } else if (!std::strcmp(name, "mmapkprocs")) {
    setRanged(&mmapKprocs, "mmapKprocs", value, 2, 10000);
    // Passes on the value now in force, which after clamping may differ from the one typed.
    kxMmapControl(3, mmapKprocs);
  } else if (!std::strcmp(name, "maxfeaturelevelallowed")) {
    setRanged(&maxFeatureLevelAllowed, "maxFeatureLevelAllowed", value, 0, 100000);
    Errno rc = PropagatemaxFeatureLevelAllowed(maxFeatureLevelAllowed);
    if (rc != 0)
      dprintf(CatGets(CTL_SET, 38, "error propagating %s. \n"), name);
    return rc;
  } else if (!std::strcmp(name, "usedisklease")) {
    int flag;
    // The flag is handed on and not stored here, unlike the plain booleans above.
    if (isBooleanOrString(value, &flag))
      PropagateuseDiskLease((unsigned)flag);
    else
      cfgBadEntry();
  } else if (!std::strcmp(name, "priority")) {
    return setPriority(value);
  } else if (!std::strcmp(name, "syncinterval")) {
    setSyncInterval(value);
  } else {
    // Also reached by names that the file accepts but no list or branch here allows, such as
    // pingperiod.
    dprintf(CatGets(CTL_SET, 29, "Unknown config name: %s\n"), name);
    return 22;
  }
  return 0;
}

Errno quorumState(bool quiet)
{
  gs_state s{};
  int nodesUp = 0;
  int rc = GetKarvState(&s, &nodesUp);
  if (rc != 0)
    return rc;
  // With single-node quorum one active node is enough, whatever quorum the group state reports.
  int quorum = useSingleNodeQuorum ? 1 : s.quorum;
  if (!quiet)
    dprintf("%d:%d:%d:%s\n", quorum, nodesUp, ClusterConfiguration_nodeCount(),
            GSStateName(s.state));
  // The state line is printed before this test, so the caller sees the numbers even when the
  // quorum is missed. With a quorum of 3 and 2 nodes up the result is E_NO_QUORUM.
  if (nodesUp < quorum)
    return E_NO_QUORUM;
  // The base is tested first because ready can only be read through it. Result 11 thus means that
  // the quorum is there but the segment is not ready yet.
  bool ready = SharedSegmentBase != nullptr && SharedSegmentBase->ready == 1;
  return ready ? 0 : 11;
}

void lowerCopy(char* dest, const char* src)
{
  // The destination must hold NAME_MAX_LEN bytes. snprintf would cut a longer name, so callers
  // check the length beforehand.
  std::snprintf(dest, NAME_MAX_LEN, "%s", src);
  strToLower(dest);
}

}  // namespace

const char* clusterTypeName()
{
  static const char* const names[] = {"single", "qw", "quorl", "lc", "zmk"};
  return clusterType >= 0 && clusterType < 5 ? names[clusterType] : "??";
}

int showConfig(const char* name)
{
  if (std::strlen(name) >= 64)
    return 22;
  char lower[64];
  std::snprintf(lower, sizeof(lower), "%s", name);
  strToLower(lower);
  // These names are refused without any output; the caller sees only the code 22.
  if (inList(lower, notShown))
    return 22;
  // Has to come before the table lookup, because keywords of the special kind are refused below.
  if (showSpecial(lower))
    return 0;
  const CfgKeyword* kw = findCfgKeyword(lower);
  if (kw == nullptr || kw->kind == cfgIgnored || kw->kind == cfgSpecial)
    return 22;
  showKeyword(kw);
  return 0;
}

Errno setConfig(int argc, char** argv)
{
  // The reader's range and bad-value messages reach the program too.
  cfgMessageEcho = [](const char* text) { dprintf("%s", text); };
  // A failing pair does not stop the loop. Later pairs are still applied, and the code of the last
  // failure is returned, which a later success does not clear.
  Errno result = 0;
  // Pairs begin after the subcommand in argv[1]. With an odd number of remaining words the last
  // name has no value and is reported.
  for (int i = 2; i < argc; i += 2) {
    const char* name = argv[i];
    Errno rc = 0;
    if (i + 1 >= argc) {
      dprintf(CatGets(CTL_SET, 28, "%s must have a value.\n"), name);
      rc = 22;
    } else if (std::strlen(name) >= NAME_MAX_LEN) {
      dprintf(CatGets(CTL_SET, 29, "Unknown config name: %s\n"), name);
      rc = 22;
    } else {
      char lower[NAME_MAX_LEN];
      lowerCopy(lower, name);
      // Only the name is lower-cased; the value keeps its case, which matters for directory names.
      rc = setOne(lower, argv[i + 1]);
    }
    if (rc != 0)
      result = rc;
  }
  // The echo writes to the command's channel, which runVRControl() closes afterwards. Left in
  // place, a later message of the reader would go to a channel that has ended.
  cfgMessageEcho = nullptr;
  return result;
}

Errno runVRControl(int fd, int argc, char** argv)
{
  if (argc < 2 || std::strlen(argv[1]) >= NAME_MAX_LEN)
    return 22;
  // The empty default means that a missing or overlong argument does not match "-q", so
  // quorumState() then prints its line.
  char sub[NAME_MAX_LEN], arg[NAME_MAX_LEN] = "";
  lowerCopy(sub, argv[1]);
  if (argc > 2 && std::strlen(argv[2]) < NAME_MAX_LEN)
    lowerCopy(arg, argv[2]);
  // Must come before the first dprintf(). The length refusal above happens earlier and therefore
  // gives only a code and no text.
  if (dprintfInit(fd) == nullptr)
    return 12;
  Errno rc;
  // The name goes on in its original case because showConfig() makes its own lower-case copy.
  if (!std::strcmp(sub, "showcfgvalue"))
    rc = showConfig(argc > 2 && std::strlen(argv[2]) < NAME_MAX_LEN ? argv[2] : "");
  else if (!std::strcmp(sub, "setcfgvalue"))
    rc = setConfig(argc, argv);
  else if (!std::strcmp(sub, "quorumstate"))
    rc = quorumState(!std::strcmp(arg, "-q"));
  else if (!std::strcmp(sub, "rereadnsd"))
    rc = nsdReReadConfig();
  else {
    dprintf("%s", CatGets(CTL_SET, 31,
                          "Usage: vrctl {showCfgValue var | setCfgValue var val [var val ...] "
                          "| quorumState [-q]} \n"));
    rc = 22;
  }
  // The branches above set rc and do not return, so that the channel opened by dprintfInit() is
  // closed on each of these paths.
  dprintfTerm();
  return rc;
}
