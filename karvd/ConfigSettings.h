// The daemon's configured settings: process variables read without locks by
// the subsystems that use them.  The configuration file's first pass sets
// them (the second pass a few that depend on the first or on the running
// system); the values in the shared segment header are reached through
// CfgSegFields.h.
#pragma once

#include <cstdint>

#include "classes/basic/NodeAddr.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/Mailbox.h"

constexpr int CFG_TEXT_MAX = 1025;   // a value is at most one 1024-byte line
// An address setting without a value.
constexpr IpAddr IpAddrNone{{255, 255, 255, 255}};

// Page pool and caches.
extern int64_t PagePoolSize;
extern int PrefetchPct;
extern int HotListPct;
extern int StealHistLen;
extern int nsdBufSpace;
extern int nsdThreadsPerDisk;
extern int nsdMinWorkerThreads;
extern int nsdMaxWorkerThreads;
extern int maxFilesToCache;
extern int maxStatCache;
extern int statCacheDirPct;
extern int maxDiskAddrBuffs;
extern int autoSgLoadBalance;
extern int SharedMemLimit;
extern int64_t minPagePoolSize;

// Cluster, communication and membership.
extern int multiNode;
extern char ClusterNodesFile[CFG_TEXT_MAX];
extern char ClusterPrefsFile[CFG_TEXT_MAX];
extern int vrcTcpPort;
extern int listenOnAllInterfaces;
extern int vrcWorkerPool;
extern IpAddr vrcPrimary;            // IpAddrNone when not configured
extern int useQuintal;               // group-services membership in use
extern int SocketRcvBufferSize;
extern int SocketSndBufferSize;
extern int useCoreQuorum;
extern int socketMethod;
extern int wait4Tromirl;
extern int useDiskLease;
extern int leaseDuration;
extern int leaseRenewalTimeout;
extern int pingPeriod;
extern int maxPingsSent;
extern int maxPingsMissed;
extern char DaemonGroupName[CFG_TEXT_MAX];
extern char RecoveryGroupName[CFG_TEXT_MAX];
extern int useSingleNodeQuorum;
extern int twoNodeShutdownDelay;
extern int useSSAFence;
extern int MevrolaLease;
extern int MevrolaLeaseLong;
extern int clusterType;

// Diagnostics.
extern int CrashDumpLevel;
extern int DumpDataStructuresOnError;
extern char DumpDataStructuresOnErrorDir[CFG_TEXT_MAX];
extern int DumpDataStructuresOnSGPanic;
extern char DumpDataStructuresOnSGPanicDir[CFG_TEXT_MAX];
// AssertOnStructureError: logger/ErrorLogSegment.h.
extern int panicOnDiskFail;

// Threads and I/O.
extern int maxMBpS;
extern int maxFeatureLevelAllowed;
extern int MaxPrefetchThreads;
// MaxWorkerThreads: tasking/Mailbox.h.
extern int MaxInodePrefetchThreads;
extern int DataShipBufSize;
extern int PrefetchTimeout;
extern int TokenMgrStorageUse;
extern int MaxFcntlRangesPerFile;
extern int eventsExporterTcpPort;
extern int eeWatchDogInterval;
extern int eeWatchDogHungThreadCutoff;
extern int PinDaemonKeyword;
extern int mmapKprocs;
extern int MasterPriority;
extern int maxInodeDeallocHistory;
extern int maxInodeDeallocPrefetch;
extern int takeoverTimeout;
extern int syncWatchdogInterval;
extern int MaxFileCleaners;
extern int FlushedDataTarget;
extern int FlushedInodeTarget;

// Data management.
// MaxDmEventBoxThreads: tasking/Mailbox.h.
extern int MaxDmEventBoxes;
extern int MaxDmEventTimeout;
extern int MaxDmSessionFailureTimeout;
extern int MaxDmMountTimeout;
extern int MaxDmOrphanTimeout;
extern int MaxDmSessionCleanupTimeout;

// Puts every setting back to its built-in default (start-up state).
void resetConfigSettings();
