// The file-system manager's interface: the calls between its files that
// the other layers make too (descriptor broadcasts, recovery, disk states,
// the quota manager's quiesce), and what the manager asks of the other
// layers, which those layers define (the file layer's opens, replay and
// refreshes, the allocation manager's server, the token recovery phases).
// Its hooks in the stripe group are cfgmgr/SGMgrHooks.h's.  Locks: the
// client-data mutex, then the manager mutex (mgrMutex), then the
// descriptor's (sgMutex), then the mount-list mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"

class StripeGroup;
struct DiskUID;
struct LLMigrateRange;
struct NodeIncarnation;

// The manager's own (cfgmgr/SGMgr*.cpp).
Errno sgBcastDescUpdate(StripeGroup* sg, int commitFlags);
// Installs a descriptor received from the manager (descriptor mutex held).
Errno sgDescUpdate(StripeGroup* sg, char* buf, int len);
Errno sgBcastWaitForReplicatedWrites(StripeGroup* sg);
Errno sgMigrateLogs(StripeGroup* sg);
// Starts the thread "SG mgr log migrate" over this node's open log.
Errno sgStartLogMigrate(StripeGroup* sg);
void sgGetLLMigrateRange(StripeGroup* sg, LLMigrateRange* range);
void printRemoteErr(StripeGroup* sg, int fd, int32_t node, Errno err);
// A manager's update names the file system by its id, which a node's first
// mount learns only from the mount reply: the lookup waits for the mount
// requests under way when it began.  Then the update waits until this
// node's own mount request to the manager has ended.
Errno SGMountRPCWait(StripeGroup** sg, DiskUID id);
void SGMountFinishWait(StripeGroup* sg);

// Node-failure recovery and log replay on the manager.
Errno sgDoLogAndTMRecovery(StripeGroup* sg);
Errno sgDoRecovery(StripeGroup* sg, int fd, int offline, int flags);
// Marks the disks of those item indices with the availability (the
// disk-state command's).
Errno sgChangeDiskStates(StripeGroup* sg, int fd, int n, const int* indices, int availability);
// "Disk failure." on the console and in the error log for a disk found
// failed with err.
void sgReportDiskFailure(StripeGroup* sg, Errno err, const char* diskName);
// The failure groups holding a disk in use that is unavailable or among the
// n failed item indices (descriptor mutex held).
int sgFailureGroupsDown(StripeGroup* sg, int n, const int* failed);
// The quota manager: whether one exists and still needs its quiesce for a
// move, and its end when the manager moves.
bool sgQuotaMgrNeedsQuiesce(StripeGroup* sg);
void sgDestroyQuotaMgr(StripeGroup* sg);
void sgSyncQuotaMgr(StripeGroup* sg, Errno* errP);
// The file layer: the migrate range of one metadata file (inode file of
// the active file system or of a snapshot, block or inode allocation map;
// false when it is not migrating), the record locks set by a node on the
// inode files, the allocation manager's server state, and the ACL file's
// garbage collector (the allocation manager's in fs/alloc/AllocMgrTables.cpp).
bool sgLLFileMigrateRange(StripeGroup* sg, int64_t inodeNum, int32_t snapId, int64_t* from,
                          int64_t* to);
void sgClearSetLocks(StripeGroup* sg, const NodeIncarnation& mgr);
void sgDeallocAllocServer(StripeGroup* sg);
Errno sgAclGarbageCollect(StripeGroup* sg);
// The manager's status listing on a command connection (the command
// service's).
Errno sgDisplayMgrStatus(StripeGroup* sg, int fd, int option, int* printed);
// Tells the manager that the file system panicked here (the manager's
// request).
Errno sgPanicLocal(StripeGroup* sg);
// The manager's side of an inode-file expansion request (the file layer's
// inode map).
Errno sgExpandInodes(StripeGroup* sg, int64_t inodeNum);
// Every node that mounts the file system re-reads its allocation maps
// (what: SG_REINIT_INODE_MAP for the inode map), each through
// sgReinitLocalAllocMaps, the file layer's.
constexpr int SG_REINIT_INODE_MAP = 2;
Errno sgReinitAllocMaps(StripeGroup* sg, int what);
Errno sgReinitLocalAllocMaps(StripeGroup* sg, int what);
// Opens the file system here for a restore (the file layer's).
Errno sgOpenForRestore(StripeGroup* sg);
// The disks' availability for a check (the command service's).
Errno sgCheckDiskAvailability(StripeGroup* sg, int fd);
// The allocation manager's server state for mounting nodes, set up at a
// mount proper, and its free-space figures for the mount reply (perDisk
// malloc'ed, nDisks entries; all zero where the file system is not open
// here); fs/alloc/AllocMgrTables.cpp.
struct AllocFreePerDisk {
  int32_t a, b;
};
struct AllocFreeInfo {
  int64_t total1 = 0, total2 = 0;
  int32_t value = 0;
  int32_t nDisks = 0;
  AllocFreePerDisk* perDisk = nullptr;
};
Errno sgAllocServerInit(StripeGroup* sg);
void sgAllocServerFreeInfo(StripeGroup* sg, AllocFreeInfo* fi);
// Completes the allocation of a new log file's inode in the inode
// allocation map (the inode map's).
void sgInodeFinishAllocation(StripeGroup* sg, int32_t inodeNum);
// The file layer's side of log replay and recovery on the manager (real,
// in cfgmgr/SGRecoveryCalls.cpp, which the manager's tests replace whole):
// the open here for a purpose of fs/cache/FsOpen.h; one log opened for replay
// (*need: it must be replayed), replayed with its inodes fixed and marked
// available, and ended (rec may be null); the deletions and inode-map
// flush of an offline check; the allocation manager's server set-up; the
// pending descriptor migration; this node's log moved off departing disks;
// both allocation maps flushed (inode map first).
class LogRecovery;
class RepDiskAddr;
Errno sgRecoveryOpenFS(StripeGroup* sg, int why, int fd);
Errno sgLogReplayOpen(StripeGroup* sg, int group, const RepDiskAddr& addr, LogRecovery** recP,
                      unsigned* need);
Errno sgLogReplayRun(StripeGroup* sg, LogRecovery* rec);
void sgLogReplayEnd(LogRecovery* rec);
Errno sgOfflineRecoveryDeletions(StripeGroup* sg);
Errno sgRecoveryAllocServerInit(StripeGroup* sg);
Errno sgMigrateDesc(StripeGroup* sg);
Errno sgMigrateMyLog(StripeGroup* sg);
Errno sgRecoveryFlushMaps(StripeGroup* sg);
// The file layer's: cached metadata of one metadata file (inode number 0
// the inode file of snapshot snapId, 1 the block map, 2 the inode map)
// read again after a takeover, with the final addresses of blocks
// from..to-1 of a migration left unfinished (fs/cache/SGMgrFileRefresh.cpp).
Errno sgRefreshMetadataFile(StripeGroup* sg, int64_t inodeNum, int32_t snapId, int64_t from,
                            int64_t to);
// The file layer's: the ACL data refreshed (update) or invalidated;
// deferred deletions (offlineRecovery: during an offline check; the
// manager's own mount runs them, fs/cache/SGMgrDeferred.cpp); snapshot
// deletions completed.
void sgRefreshAclData(StripeGroup* sg, int update);
Errno sgDoDeferredDeletions(StripeGroup* sg, int offlineRecovery);
Errno sgPendingSnapItems(StripeGroup* sg, std::vector<int>* idsP);
Errno sgCompleteDeleteSnapItems(StripeGroup* sg, const std::vector<int>& ids);
// The stripe group's: disk deletions left unfinished completed.
Errno sgCompleteDeleteDisks(StripeGroup* sg);
// The quota manager's: quota files of types no longer enabled removed, and
// quota management started (114 when it runs already).
Errno sgRemoveDeinstalledQuotaFiles(StripeGroup* sg);
Errno sgProcessQuotas(StripeGroup* sg);
// One token-recovery phase on this node (also the handler of a phase the
// manager sends); 22 without a token domain.  The blocking phase runs the
// site's recovery script first, with the failed nodes' numbers.
class TokenClass;
Errno ExecuteTMRecPhase(int phase, const int32_t* nodes, int n, TokenClass* domain);
Errno CallRecoveryHookScript(const char* fsName, int phase, const int32_t* nodes, int n);
// The disk servers forget the failed nodes' requests (the network-shared
// disk layer's).
Errno nsdPurgeFailedNodes(const int32_t* nodes, int n);
