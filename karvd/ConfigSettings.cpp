// Definitions and built-in defaults of the configured process settings.
// They are a library of their own below every layer that reads them; the
// daemon's start-up and the configuration file set them.
#include "karvd/ConfigSettings.h"

#include <cstring>

#include "karvd/Config.h"

// The directory in which the configuration file is looked up. The pointer itself can be changed:
// the test fixture points it at a temporary directory. It is in neither setting list, so
// resetConfigSettings() leaves it as it is. The text is not copied here, so whatever it points to
// must outlive the reads that use it.
const char* ConfigDirP = "/var/karv/etc";

// Every numeric setting with its default, once.
#define CFG_NUMERIC_SETTINGS(X)                                              \
  X(int64_t, PagePoolSize, 20971520)                                         \
  X(int, PrefetchPct, 20)                                                    \
  X(int, HotListPct, 10)                                                     \
  X(int, StealHistLen, 4096)                                                 \
  X(int, nsdBufSpace, 30)                                                    \
  X(int, nsdThreadsPerDisk, 3)                                               \
  X(int, nsdMinWorkerThreads, 8)                                             \
  X(int, nsdMaxWorkerThreads, 32)                                            \
  X(int, maxFilesToCache, 1000)                                              \
  X(int, maxStatCache, -1)                                                   \
  X(int, statCacheDirPct, 10)                                                \
  X(int, maxDiskAddrBuffs, -1)                                               \
  X(int, autoSgLoadBalance, 0)                                               \
  X(int, SharedMemLimit, 0)                                                  \
  X(int64_t, minPagePoolSize, 4194304)                                       \
  X(int, multiNode, 1)                                                       \
  X(int, vrcTcpPort, 6667)                                                   \
  X(int, listenOnAllInterfaces, 1)                                           \
  X(int, vrcWorkerPool, 10)                                                  \
  X(IpAddr, vrcPrimary, IpAddrNone)                                          \
  X(int, useQuintal, 1)                                                      \
  X(int, SocketRcvBufferSize, 0)                                             \
  X(int, SocketSndBufferSize, 0)                                             \
  X(int, useCoreQuorum, -1)                                                  \
  X(int, socketMethod, 0)                                                    \
  X(int, wait4Tromirl, 1)                                                    \
  X(int, useDiskLease, 0)                                                    \
  X(int, leaseDuration, 60)                                                  \
  X(int, leaseRenewalTimeout, 60)                                            \
  X(int, pingPeriod, 2)                                                      \
  X(int, maxPingsSent, 60)                                                   \
  X(int, maxPingsMissed, 4)                                                  \
  X(int, useSingleNodeQuorum, 0)                                             \
  X(int, twoNodeShutdownDelay, 15)                                           \
  X(int, useSSAFence, 1)                                                     \
  X(int, MevrolaLease, 60)                                                   \
  X(int, MevrolaLeaseLong, 3600)                                             \
  X(int, clusterType, 1)                                                     \
  X(int, CrashDumpLevel, 0)                                                  \
  X(int, DumpDataStructuresOnError, 1)                                       \
  X(int, DumpDataStructuresOnSGPanic, 0)                                     \
  X(int, AssertOnStructureError, 0)                                          \
  X(int, panicOnDiskFail, 0)                                                 \
  X(int, maxMBpS, 150)                                                       \
  X(int, maxFeatureLevelAllowed, 0)                                          \
  X(int, MaxPrefetchThreads, 72)                                             \
  X(int, MaxWorkerThreads, 48)                                               \
  X(int, MaxInodePrefetchThreads, 8)                                         \
  X(int, DataShipBufSize, 266240)                                            \
  X(int, PrefetchTimeout, 5)                                                 \
  X(int, TokenMgrStorageUse, 25)                                             \
  X(int, MaxFcntlRangesPerFile, 200)                                         \
  X(int, eventsExporterTcpPort, 6668)                                        \
  X(int, eeWatchDogInterval, 90)                                             \
  X(int, eeWatchDogHungThreadCutoff, 60)                                     \
  X(int, PinDaemonKeyword, 0)                                                \
  X(int, mmapKprocs, 3)                                                      \
  X(int, MasterPriority, 40)                                                 \
  X(int, maxInodeDeallocHistory, 0)                                          \
  X(int, maxInodeDeallocPrefetch, 8)                                         \
  X(int, takeoverTimeout, 600)                                               \
  X(int, syncWatchdogInterval, 30)                                           \
  X(int, MaxFileCleaners, 8)                                                 \
  X(int, FlushedDataTarget, 32)                                              \
  X(int, FlushedInodeTarget, 32)                                             \
  X(int, MaxDmEventBoxThreads, 12)                                           \
  X(int, MaxDmEventBoxes, 64)                                                \
  X(int, MaxDmEventTimeout, -1)                                              \
  X(int, MaxDmSessionFailureTimeout, 0)                                      \
  X(int, MaxDmMountTimeout, 60)                                              \
  X(int, MaxDmOrphanTimeout, 10)                                             \
  X(int, MaxDmSessionCleanupTimeout, 86400)

// Every text setting with its default.
#define CFG_TEXT_SETTINGS(X)                                                 \
  X(ClusterNodesFile, "/etc/cluster.nodes")                                  \
  X(ClusterPrefsFile, "")                                                    \
  X(DaemonGroupName, "KarvGroup")                                            \
  X(RecoveryGroupName, "KarvRecGroup")                                       \
  X(DumpDataStructuresOnErrorDir, "/var/karv/dumps")                         \
  X(DumpDataStructuresOnSGPanicDir, "/var/karv/dumps")

// Turns a list entry into a definition, so X(int, PrefetchPct, 20) becomes "int PrefetchPct =
// 20;". The type has to agree with the extern declaration in the header, or the file does not
// compile. The semicolon is part of the macro because the list puts no separator between its
// entries.
#define DEFINE_NUMERIC(type, name, value) type name = value;
// Each text setting owns a fixed buffer of CFG_TEXT_MAX bytes, 1024 characters and the terminator.
// The rest of the buffer after the default is filled with zeros, and a default too long for it is
// refused by the compiler. Code that stores a new value must keep within that size, since the
// buffer never grows.
#define DEFINE_TEXT(name, value) char name[CFG_TEXT_MAX] = value;
// The definitions stand at namespace scope so that the other subsystems can link to them. A
// default is only what a reader sees before the file is read, and may differ from the value in
// force afterwards: maxStatCache starts at -1, but the tests find 2000 after a file that sets
// maxfilestocache to 500. A new setting needs an entry in the list and an extern declaration in a
// header.
CFG_NUMERIC_SETTINGS(DEFINE_NUMERIC)
CFG_TEXT_SETTINGS(DEFINE_TEXT)

void resetConfigSettings()
{
// Takes the same three arguments as the defining macro because the list passes them, but leaves
// the type out: an assignment that repeated it would declare a local variable and leave the global
// untouched.
#define RESET_NUMERIC(type, name, value) name = value;
// The copy needs no length check because the source is the same literal that initialises the array
// of that name, and it had to fit there. Bytes behind the new terminator keep their old content,
// so these buffers must be compared as strings and not as whole arrays.
#define RESET_TEXT(name, value) std::strcpy(name, value);
  // Both the definitions and this reset expand the same lists, so a setting added there is also
  // reset without a change here. Values kept elsewhere are not touched: the fields reached through
  // cfgSegFields() need initCfgSegFields(), as the test fixture shows. The assignments take no
  // lock, so a thread reading meanwhile could see old and new values mixed.
  CFG_NUMERIC_SETTINGS(RESET_NUMERIC)
  CFG_TEXT_SETTINGS(RESET_TEXT)
}
