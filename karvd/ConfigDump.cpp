// The "config" section of the dump command: every setting, then the trace
// levels.  The dump knows it by a routine pointer that is set here when the
// daemon links this file.
#include <cstdio>

#include "classes/basic/NodeAddr.h"
#include "karvd/CfgSegFields.h"
#include "karvd/ConfigSettings.h"
#include "karvd/ControlCommand.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/Trace.h"

namespace {

// Prints the settings in effect as "name value" lines through dprintf, followed by one line per
// trace class. A static object stores dumpConfig in configDumpRoutine, and dumpConfig then calls
// the four section helpers, whose order is the order of the output. Process settings are read
// straight from their globals, the others from the shared segment through cfgSegFields(), so the
// segment has to be in place before a dump runs. Nothing here stores into a setting.
void dumpCache()
{
  dprintf("  pagepool %lld\n", (long long)PagePoolSize);
  dprintf("  stealHistLen %d\n  prefetchPct %d\n  hotListPct %d\n", StealHistLen, PrefetchPct,
          HotListPct);
  dprintf("  maxFilesToCache %d\n  maxStatCache %d\n  statCacheDirPct %d\n", maxFilesToCache,
          maxStatCache, statCacheDirPct);
  dprintf("  maxDiskAddrBuffs %d\n  sharedMemLimit %d\n  autoSgLoadBalance %d\n",
          maxDiskAddrBuffs, SharedMemLimit, autoSgLoadBalance);
}

void dumpCluster()
{
  char addr[64];
  dprintf("  multinode %d\n  nodelist %s\n  nodeprefs %s\n", multiNode, ClusterNodesFile,
          ClusterPrefsFile);
  dprintf("  vrcTcpPort %d\n  listenOnAllInterfaces %d\n  vrcWorkerPool %d\n", vrcTcpPort,
          listenOnAllInterfaces, vrcWorkerPool);
  dprintf("  vrcPrimary %s\n", IpAddr::tostring(vrcPrimary, addr));
  dprintf("  socketRcvBufferSize %d\n  socketSndBufferSize %d\n  useCoreQuorum %d\n",
          SocketRcvBufferSize, SocketSndBufferSize, useCoreQuorum);
  // socketMethod holds 1 for yes and 2 for no, as readAsyncSocketNotify stores it; the comparison
  // turns that back into the 1 or 0 a boolean setting shows.
  dprintf("  asyncSocketNotify %d\n", socketMethod == 1);
  dprintf("  nsdBufSpace(%% of PagePool)  %d\n  nsdThreadsPerDisk %d\n", nsdBufSpace,
          nsdThreadsPerDisk);
  dprintf("  nsdMinWorkerThreads %d\n  nsdMaxWorkerThreads %d\n", nsdMinWorkerThreads,
          nsdMaxWorkerThreads);
  dprintf("  useDiskLease %d\n  leaseDuration %d\n  leaseRenewalTimeout %d\n", useDiskLease,
          leaseDuration, leaseRenewalTimeout);
  // The protocol is fixed text because the comm_protocol keyword is accepted but stores nothing,
  // so there is no setting to print.
  dprintf("  wait4Tromirl %d\n  group %s\n  recgroup %s\n  comm_protocol TCP\n", wait4Tromirl,
          DaemonGroupName, RecoveryGroupName);
  dprintf("  useSingleNodeQuorum %d\n  twoNodeShutdownDelay %d\n", useSingleNodeQuorum,
          twoNodeShutdownDelay);
  if (useSingleNodeQuorum)
    dprintf("  useSSAFence %d\n", useSSAFence);
  dprintf("  clusterType %s\n", clusterTypeName());
}

void dumpDiagnosticsAndThreads()
{
  // The pin sizes, the watchdog timeout, the block size and the two thresholds below live in the
  // segment header; the rest are process globals.
  CfgSegFields* f = cfgSegFields();
  dprintf("  crashdump %d\n  dataStructureDump %d %s\n", CrashDumpLevel,
          DumpDataStructuresOnError, DumpDataStructuresOnErrorDir);
  dprintf("  dataStructureDumpOnSGPanic %d %s\n", DumpDataStructuresOnSGPanic,
          DumpDataStructuresOnSGPanicDir);
  // One line carries both names because the keywords panicondiskfail and unmountondiskfail store
  // into the same variable.
  dprintf("  assertOnStructureError %d\n  panicOnDiskFail (unmountOnDiskFail) %d\n",
          AssertOnStructureError, panicOnDiskFail);
  dprintf("  maxMBpS %d\n  prefetchThreads %d\n  worker1Threads %d\n  worker3Threads %d\n",
          maxMBpS, MaxPrefetchThreads, MaxWorkerThreads, MaxInodePrefetchThreads);
  dprintf("  maxFileCleaners %d\n  flushedDataTarget %d\n  flushedInodeTarget %d\n",
          MaxFileCleaners, FlushedDataTarget, FlushedInodeTarget);
  dprintf("  maxDataShipPoolSize %d\n  prefetchTimeout %d\n  pctTokenMgrStorageUse %d\n",
          DataShipBufSize, PrefetchTimeout, TokenMgrStorageUse);
  dprintf("  maxFcntlRangesPerFile %d\n  eventsExporterTcpPort %d\n", MaxFcntlRangesPerFile,
          eventsExporterTcpPort);
  dprintf("  eeWatchDogInterval %d\n  eeWatchDogHungThreadCutoff %d\n", eeWatchDogInterval,
          eeWatchDogHungThreadCutoff);
  // The pin sizes were divided by 1024 when they were read, so a configured stack:65536 appears
  // here as 64K.
  dprintf("  priority %d\n  pindaemon %d\n  pinmaster stack:%dK data:%dK\n", MasterPriority,
          PinDaemonKeyword, f->stackToPinKB, f->dataToPinKB);
  dprintf("  watchdogtimeout %d\n  maxInodeDeallocHistory %d\n  maxInodeDeallocPrefetch %d\n",
          f->watchdogTimeout, maxInodeDeallocHistory, maxInodeDeallocPrefetch);
  dprintf("  takeovertimeout %d\n  minpagepool %lld\n  maxblocksize %d\n", takeoverTimeout,
          (long long)minPagePoolSize, f->maxblocksize);
  dprintf("  writebehindThreshhold %d\n  seqDiscardThreshhold %d\n  syncInterval %d\n",
          f->writebehindthreshhold, f->seqdiscardthreshhold, syncWatchdogInterval);
}

void dumpDataManagementAndRest()
{
  CfgSegFields* f = cfgSegFields();
  dprintf("  dmapiEnable %d\n  dmapiWorkerThreads %d\n  dmapiEventBuffers %d\n", f->dmapienable,
          MaxDmEventBoxThreads, MaxDmEventBoxes);
  // A timeout above its cap was stored as -1, so -1 here means "none": dmapiMountTimeout 90000
  // prints as -1, while 86399 prints unchanged.
  dprintf("  dmapiEventTimeout %d\n  dmapiSessionFailureTimeout %d\n  dmapiMountTimeout %d\n",
          MaxDmEventTimeout, MaxDmSessionFailureTimeout, MaxDmMountTimeout);
  dprintf("  MevrolaLease %d\n  MevrolaLeaseLong %d\n  mmapKprocs %d\n", MevrolaLease,
          MevrolaLeaseLong, mmapKprocs);
  dprintf("  IgnoreReplicaSpaceOnStat %d\n  maxFeatureLevelAllowed %d\n",
          f->ignorereplicaspaceonstat, maxFeatureLevelAllowed);
  dprintf("  trace levels: (tracing is %s)\n", "on");
  // TraceNamesP and TraceFlagsP share the class number as index. The loop ends at the class count
  // or at the first entry without a name, whichever comes first, so a named class placed after a
  // gap would not be listed.
  for (int i = 0; i < TRACE_CLASS_COUNT && TraceNamesP[i].name; i++)
    dprintf("    %12s : %2d   (%s)\n", TraceNamesP[i].name, TraceFlagsP[i],
            TraceNamesP[i].description);
}

struct InstallConfigDump {
  // Runs during static initialization, so no start-up code has to register the routine by hand.
  InstallConfigDump() { configDumpRoutine = dumpConfig; }
} installConfigDump;

}  // namespace

void dumpConfig()
{
  dumpCache();
  dumpCluster();
  dumpDiagnosticsAndThreads();
  dumpDataManagementAndRest();
}
