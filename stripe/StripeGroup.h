// One file system ("stripe group") as the daemon sees it: its descriptor,
// the disk objects parallel to the descriptor's disk items, the use count,
// panic and exception state, the I/O suspension, and the locks that guard
// them.  The object lies in the shared segment, where the kernel module
// reads and changes the kernel-user fields, so one declaration serves both.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "logger/Assert.h"
#include "stripe/LLLockSync.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/ThMutex.h"

class Buffer;
class Disk;
class FileAllocator;
class TokenClass;
class FileSystem;
class LogFile;
class QuotaClient;
class QuotaMgr;
class LLOpenFile;
class ParsedDiskDescEntryList;
class StripeGroup;

// The manager's answer to disks this node found failed (cfgmgr/SGDiskFailed.cpp),
// set when the manager's hooks are registered; it lives in the cluster
// layer with the lowest caller, the disk fence (quintal/QuintalCommon.cpp).
extern Errno (*sgDiskFailedHook)(StripeGroup* sg, int n, const int* indices, const int* errors);

// The attributes of the file-system change command, each as it is to be.
struct FSAttrValues {
  int stripeMethod, prefetchBuffers;
  int defaultMetadataReplicas, defaultMaxMetadataReplicas;
  int defaultDataReplicas, defaultMaxDataReplicas;
  HiResTime longIOWarnLen;
  int ioParallelism, maxInodes, xAttrFileInode, EnableDmapi, SMBCIFSSemantic;
  int tokenPrefetchLevel, maxSGSnapItems, curFmtVersion;
  const char* newName;        // null: the name stays
};
struct MBIOParms;
struct cxiXmem_t;
struct PerfMonEntry;
class fsDiskAddr;
class CacheObj;
class SGMgrData;

constexpr int MaxSGDisks = sgdesc::MaxDiskDataItems;   // slots of diskP
constexpr int32_t DISK_TABLE_CLOSING = 1, DISK_LEAVING = 2;
constexpr int MaxSGNodes = 1024;                       // node indexes of nodePanicCount
constexpr int NumSysMgmtPgms = 26;                     // kinds of administration programs
constexpr unsigned HookSGState = 0x53470001;   // trace hooks of the stripe-group layer
constexpr unsigned HookSGUse = 0x53470002;
constexpr unsigned HookSGIO = 0x53470003;

// The file-system exceptions; each runs on threads of its own kind.
enum SGException : int32_t {
  sgExceptionLocalPanic = 0,
  sgExceptionForcedUnmount = 1,
  sgExceptionRemoteFailure = 2,
  sgExceptionQuiesceResign = 3,
  sgExceptionQuiesceQuota = 4,
  sgExceptionEndUse = 5,
  sgExceptionLogAlmostFull = 6,
  sgExceptionLogBufferFull = 7,
  sgExceptionMax = 8
};

// Message selection of SGPanic: 1 adds the recovery-log message.
typedef int panicMsgList;

// Uses of one file system counted by the kind of thread that holds them:
// thread names below 256, and RPC handlers (name 256 and up: service in the
// low 8 bits, message type above).
class TrackSGUseCount {
 public:
  static constexpr int NThreadNames = 256;
  static constexpr int NServices = 18;
  static constexpr int NMsgTypes = 32;
  int16_t threadCounts[NThreadNames];
  int16_t msgCounts[NServices][NMsgTypes];

  void init();
  void add(short delta);
  void add2th(int name, short delta);
  int getThCount(int name) const;
  void dump() const;

 private:
  int16_t* counter(int name);
};

class StripeGroup {
 public:
  char* nameP;
  DiskUID uid;
  int32_t localId;
  uint32_t devId;               // low word; all ones while unknown
  uint32_t devIdHigh;
  int32_t mountId;
  StaticThMutex sgMutex;              // "Change SG desc"
  StaticThCond descUpdateCond;        // "DescUpdateCond", on sgMutex
  StripeGroupDesc sgDesc;
  int32_t diskStatusChangeCount;
  int32_t diskSuspendCount;
  uint32_t descUpdateFlags;
  void* dirLayoutP;
  TokenClass* stcP;             // the manager state's token domain; none in single-node mode
  int32_t isMgr;                // this node is the file system's manager
  char* mountOptionsP;
  char* mountPointP;
  void* pendingVfsMountP;
  int32_t dmapiEnabled;
  int32_t mevrolaEnabled;
  int32_t MevrolaExport;
  int32_t nDmapiAccessRights;
  // The manager state's copy of the data-management dispositions, in the
  // shared segment: the module routes the file system's events by it.
  struct dmDisp* dmRouteDispP;
  FileSystem* fsP;
  LogFile* lfP;
  StaticThMutex almServerMutex;       // "AllocMgrServerMutex"
  StaticThCond almServerCond;         // "Initialized SSI"
  StaticThMutex fileAllocPoolMutex;
  StaticThCond fileAllocPoolCond;
  int32_t metaAllocInUse, metaAllocMax, metaAllocPool, metaAllocPoolMax;
  int32_t metaAllocAcquired, metaAllocReset, metaAllocWaits;
  int32_t dataAllocInUse, dataAllocMax, dataAllocFree, dataAllocFreeMax;
  int32_t dataAllocAcquired, dataAllocCreated, dataAllocReset, dataAllocDeleted;
  int32_t restripeAllocCreates, restripeAllocResets, restripeAllocDeletes;
  FileAllocator* dataAllocFreeP;      // free lists of the two pools
  FileAllocator* metaAllocFreeP;
  Disk* diskP[MaxSGDisks];
  int32_t useCount;
  int32_t cleanupInProgress;
  int32_t finalCleanupInProgress;
  int32_t keepObject;
  volatile int32_t panicked;
  int32_t panicReason;
  int32_t panicMsgPrinted;
  int32_t exceptionNeeded[sgExceptionMax];
  int32_t exceptionRunning[sgExceptionMax];
  int32_t deallocErrors[3];     // errors, full blocks, subblocks
  int32_t nodePanicCount[MaxSGNodes];
  int32_t freeSpaceChangeCount;
  int32_t beingFormatted;
  int32_t formatted;
  int32_t isOpen;
  int32_t mounted;
  int32_t mountedReadOnly;
  int32_t noAtime;
  int32_t mountState[2];
  int32_t fsckRecoveryRunning;
  StaticThCond openSnapFileCond;      // on sgMutex

  // Kernel users of the file system.
  int32_t vfsUsers;                   // kernel operations that pin it ("vfs users")
  int32_t transitionToNewVfsUsers;    // set while the daemon waits for earlier users
  int32_t newVfsUsers;                // users that came while the flag was set
  // "transitioning to newVfsUser mutex" and "... threads".
  NotGlobalMutexClass transitionMutex;
  BaseCondvarClass transitionCond;
  // Quiesce state: all operations, their users, external quiesce, then the
  // block I/O in progress and its suspension.
  int32_t quiesceAllOps;              // set by the quiesce call, cleared by resume
  int32_t quiesceUsers;               // kernel threads waiting because of it
  int32_t quiesceExternal;
  int32_t sgIOCount;
  int32_t ioSuspended;
  StaticThMutex suspendIOMutex;             // "SuspendIOMutex"
  StaticThCond suspendIOCond;               // "SuspendIOCond"
  // Transfers that use a disk object of diskP, and the removal of the disk
  // objects, which waits for them (suspendIOMutex): while the table closes
  // new transfers find no disk; while one disk leaves they wait.
  int32_t diskTableUsers;
  int32_t diskTableClosing;   // 0, DISK_TABLE_CLOSING or DISK_LEAVING

  int32_t snapDirInode, snapDirGen, snapDirSnapId, nextMountId;
  int32_t latestSnapId, latestSnapMountId;
  int32_t nfsSync;
  int32_t mtimeApproximate;
  HiResTime creationTime;
  StaticThMutex mountMutex;                 // "Mount/unmount SG"
  StaticThCond quotaClientInitCond;
  StaticThMutex openSGMutex;                // "Open SG"
  StaticThMutex llMetadataMutex;            // "LowLevelMetadata mutex"
  // "Open/close SG FS"; built by the full constructor only (openCloseLock()).
  alignas(ThSXLock) unsigned char openCloseLockMem[sizeof(ThSXLock)];
  StaticThMutex cmdConflictMutex;           // "VR command conflict"
  StaticThCond cmdConflictCond;
  int32_t runningPgmCount[NumSysMgmtPgms];
  double maxBytesPerSec;
  double estFullBlockReadTime;        // seconds
  double estFullBlockWriteTime;
  PerfMonEntry* bytesReadP;
  PerfMonEntry* bytesWrittenP;
  PerfMonEntry* bytesCacheP;
  PerfMonEntry* pmonReadsP;
  PerfMonEntry* pmonWritesP;
  TrackSGUseCount useTracker;
  void* fcvP;
  int32_t filesStolenForNewFiles;    // evicted to cache files of this file system
  int32_t perFileCharge;             // cache memory of one cached file; 0 until set
  int32_t fileLayerWord;
  void* mevMdcConfigP;
  int32_t fullyBuilt;                 // the locks were built (not the zeroed record)
  StaticThMutex mevrolaDataMutex;           // "Mevrola SG data mutex"
  // Cluster record locks of the metadata files: on the manager the lock
  // installations whose file still holds a lock, elsewhere the lock requests
  // that came for a file not open here (a count, under llMetadataMutex).
  int32_t llLockMask;
  LLLockSync llLockSync;
  // The file-system manager's state of this file system; only the daemon
  // reads it, so it lives in the daemon's memory, made on first use.
  SGMgrData* mgrDataP;
  // The quota manager (on the manager node of a file system with quotas)
  // and the quota client of a mount with quotas; daemon memory (fs/quota).
  QuotaMgr* quotaMgrP;
  QuotaClient* quotaClientP;
  // A local mount under way (mountMutex; waiters use quotaClientInitCond,
  // the mount mutex's condition), and the mount's nomtime option.
  int32_t mountInProgress;
  int32_t noMtime;
  // Set by the kernel's statistics call; the next report to the allocation
  // manager takes and clears it, refreshing the free figures it keeps.
  int32_t statfsRequest;

  // The 16-bit number that keys the file system's cached blocks and
  // indirect-block descriptors, in the daemon and the module alike.  Not
  // the mount id, which is 0 while the file system is open unmounted (made,
  // reported on, recovered) or not yet mounted, so that two file systems
  // would key their blocks alike; the local id is the node's own for each
  // file system, and stays the same over its mounts.
  uint32_t cacheKeyNumber() const { return (uint32_t)localId & 0xFFFF; }
  // The module's direct transfer of one piece to a disk it reaches itself
  // (kernext/linux/DirectIO.cpp); 696 when the daemon must do it.
  Errno kDirectioFSDA(const RepDiskAddr& rda, int nSectors, unsigned isRead, int bufType,
                      char* dataP, cxiXmem_t* xmemP, int inodeNum, long long blockNum);

#ifndef KARV_KERNEL
  // A zeroed record with no locks built, for callers that fill the few
  // fields they use (the module's tests and the lock layer's stand-ins).
  StripeGroup();
  StripeGroup(const char* name, Errno* errP);
  ~StripeGroup();
  StripeGroup(const StripeGroup&) = delete;
  StripeGroup& operator=(const StripeGroup&) = delete;

  // Accessors.
  bool isPanicked() const { return panicked != 0; }
  bool isFormatted() const { return formatted != 0; }
  bool isBeingFormatted() const { return beingFormatted != 0; }
  bool isMounted() const { return mounted != 0; }
  FileSystem* getFsP() const { return fsP; }
  void* getFcvP() const { return fcvP; }
  int getUseCount() const { return useCount; }
  int getNDisks() const { return sgDesc.nDiskDataItems; }
  int getSectorSize() const { return sgDesc.sectorSize == -1 ? 512 : sgDesc.sectorSize; }
  int getInodeSize() const { return sgDesc.inodeSize; }
  bool mevrolaIsEnabled() const { return mevrolaEnabled != 0; }
  bool mevrolaIsExported() const { return MevrolaExport != 0; }
  bool isSGMgr() const { return isMgr != 0; }
  int getLlLockMask() const { return llLockMask; }
  // The unique id as the eight bytes that token domains and messages carry.
  uint8_t* uidBytes() { return reinterpret_cast<uint8_t*>(&uid); }
  const uint8_t* uidBytes() const { return reinterpret_cast<const uint8_t*>(&uid); }
  ThSXLock& openCloseLock() { return *reinterpret_cast<ThSXLock*>(openCloseLockMem); }
  SGDiskData* diskItem(int i) const
  {
    return i >= 0 && i < sgDesc.nDiskDataItems ? sgDesc.diskDataPP[i] : nullptr;
  }
  // Failure groups of the disks in use: the group of a disk (-1 when not in
  // use), the disks of a group, and how many groups there are.
  int getFailureGroupIndex(int diskIndex) const
  {
    const SGDiskData* d = diskItem(diskIndex);
    return d != nullptr ? d->fgIndex : -1;
  }
  const Bitmap* getFailureGroupBitmapP(int fg) const
  {
    return fg >= 0 && fg < sgDesc.nFailureGroups ? sgDesc.failureGroupBitmapP[fg] : nullptr;
  }
  int getNFailureGroups() const { return sgDesc.nFailureGroups; }
  // The data blocks of the file system, and its metadata blocks through
  // nMFullBlocksP when given; read under the descriptor mutex unless the
  // caller holds it.
  int64_t getUpdatedNumBlocks(int haveDescMutex, int64_t* nMFullBlocksP);

  // The pools of file allocators (fs/alloc/FileAllocPools.cpp): data allocators
  // on a bounded free list, at most metaAllocPoolMax metadata allocators
  // (a borrower waits for one), and allocators confined to one disk.
  FileAllocator* getDataAllocator(unsigned forRestripe, Errno* errP);
  void freeDataAllocator(FileAllocator* fa);
  FileAllocator* getMetaAllocator(unsigned forRestripe, Errno* errP);
  void freeMetaAllocator(FileAllocator* fa);
  FileAllocator* getRestrictedAllocator(int diskIndex, Errno* errP);
  void freeFileAllocPools();
  void dumpFreeFileAllocators() const;
  // New blocks may go on a disk in use or on a replacement disk.
  bool diskAvailableForAlloc(int diskIndex) const
  {
    const SGDiskData* d = diskItem(diskIndex);
    return d != nullptr && (d->status == DiskInUse || d->status == DiskReplacement);
  }

  // The disk table.
  Errno makeDisks(int cmdFd, ParsedDiskDescEntryList* listP, int* sectorSizeP,
                  unsigned int adding, unsigned int checkNotInUse);
  Errno makeDisk(char* devNameHintP, char* driverTypeP, int sectorSize, int diskIndex,
                 int cmdFd);
  int getDiskIndex(const char* name) const;
  Errno setDiskName(int diskIndex, const char* name);
  void setIOParallelism(int n);
  void redriveOnLease();
  void setValidLease(unsigned int valid);
  void updateFullBlockIOTimeEstimates(double* readP, double* writeP);
  Errno setMevrolaExport(unsigned int on);
  unsigned int getNodeFailurePlusSGPanicCount(int node) const;
  // Marks the disks of those indices down with their errors (the manager's,
  // through its hook).
  Errno SGDiskFailed(int n, const int* indices, const int* errors)
  {
    ASSERT(sgDiskFailedHook != nullptr);
    return sgDiskFailedHook(this, n, indices, errors);
  }
  // On the manager: new statuses and availabilities of disks (null or -1:
  // unchanged), published to the disks and the mounting nodes; invalidate
  // overwrites the descriptors of disks made unavailable.
  Errno changeDiskStates(int n, int* diskIdx, DiskConfigStatus* status, DiskAvailability* avail,
                         unsigned invalidate, unsigned mgrMutexHeld);
  Errno changeDiskStates(int n, int* diskIdx, DiskConfigStatus status, DiskAvailability avail,
                         unsigned invalidate, unsigned mgrMutexHeld);
  // The attributes that the change command sets, stored and written and
  // sent to the mounting nodes (sgMutex taken inside).
  Errno vrchfsChangeAndBcastSGDesc(const FSAttrValues& v);
  // New failure groups and roles of the disks of list, published as above.
  Errno rearrangeDisks(const ParsedDiskDescEntryList* list);
  // 217 when a disk that stays in the file system is unavailable.
  Errno checkDiskAvailability();
  int numOfAvailableDisksInUse();

  // Uses, cleanup, panic and exceptions.
  void BeginUse();
  void EndUse();
  void endUseInternal();
  void cleanup();
  void SGPanic(const char* fileP, int line, Errno rc, int reason, panicMsgList msgs);
  void SGRaiseException(SGException which);
  void raiseException(SGException which);
  void xferUseCount(int threadName);
  // Frees the replicas through the block allocation map once the log is
  // past lsn, crediting the file owner's block quota.
  Errno deallocBlock(const fsDiskAddr& fda, CacheObj* fileP, long long lsn, int flags);
  void xferUseCountMutex(int threadName);
  int getThUseCount(int threadName);

  // The exception kinds' handlers, which the manager and the log register
  // (stripe/StripeGroupTable.h), and the manager's side of an unmount.
  void runExceptionHandler(SGException which);
  void handleLocalSGPanic();
  // Sets up this node's allocation messages of a running check
  // (cfgmgr/AllocMsgQueues.cpp); 0 when none runs or it is not open here.
  Errno InitAllocMsgs();
  void handleForceUnmount();
  void handleNodeFailureOrPanic();
  // Phase 0 of a node's failure for this file system (cfgmgr/SGNodeFailure.cpp).
  void handleNodeFailurePhase0();
  void handleQuiesceResign();
  void handleQuiesceQuota();
  void handleLogAlmostFull();
  void handleLogBufferFull();
  Errno SGUmount(int releaseLog);
  // This node's recovery log and the manager (the file-system manager's):
  // a spare log file to replace oldLog of this node's group (the options
  // allow creating one and widening the choice; the null address when none
  // is free after a second try), giving it back, a replica moved from
  // oldLog to newLog (either may be the null address), a group dissolved.
  Errno SGGetSpareLogFile(unsigned create, unsigned widen1, unsigned widen2, DiskAddr48 oldLog,
                          DiskAddr48* spare);
  Errno SGReleaseSpareLogFile(DiskAddr48 da);
  Errno SGChangeLogGroup(DiskAddr48 oldLog, DiskAddr48 newLog);
  Errno SGDissolveLogGroup(int group, int isRecovery);
  Errno SGGarbageCollectAcl();
  // Spare log files made where losing a disk or a failure group would
  // leave a log group without one (on the manager).
  Errno makeSpareLogs(int haveMgrMutex);
  // Registers this node with the manager for an open of the given purpose;
  // with a mount proper the manager's free-space figures arrive in
  // *freeInfo and *gotFreeInfo is set (the file-system manager's).
  Errno SGMount(unsigned readOnly, int purpose, unsigned logWanted, unsigned mountProper,
                unsigned* gotFreeInfo, struct AllocFreeInfo* freeInfo, int fd);
  // Opening the file system: the mount options, the descriptor from the
  // seed disks of disks=, and the disk objects.
  Errno openSG(int cmdFd, int flags);
  Errno readDesc(unsigned int flags, int* outP, int cmdFd);
  Errno cacheMountOptions(int cmdFd, unsigned int refresh);
  // Sets noatime, nomtime and nfssync from a mount-option text (fs/cache/FsMount.cpp).
  void scanMountOptions(const char* options);
  Errno openSGDisks(int* nFailedP, int cmdFd);
  static void DoDiskInit(void* itemP);
  Errno markOfflineDisksUnavailable();
  // Takes a disk object out of the table, once no transfer uses it, and
  // destroys it.
  void destroyDisk(int index);
  // The removal of leaving disks (cfgmgr/CompleteDeleteDisks.cpp): the
  // recovery logs on them destroyed, and the disks in BeingFormatted,
  // BeingAdded, BeingEmptied, BeingDeleted and BeingDeleted-p taken on to
  // their next state; forceLog 1 from the disk commands, 0 at recovery.
  Errno removeLogsFromDisks(unsigned forceLog);
  Errno completeDeleteDisks(unsigned forceLog);
  // The outside clients' metadata controller.
  Errno startMevrolaMdc();

  // Replicated block I/O.
  Errno readRepDA(const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri,
                  Errno (*validate)(const char*, void*), void* arg);
  Errno readRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri,
                     int ioBufOffset, int dataFile, long long dataBlock,
                     Errno (*validate)(const char*, void*), void* arg);
  Errno writeRepDA(const RepDiskAddr& rda, int nSectors, Buffer& buf, int flags);
  Errno writeRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer& buf, int flags,
                      int ioBufOffset, int dataFile, long long dataBlock);
  Errno readFSDA(const fsDiskAddr& fsda, Buffer& buf, int pri,
                 Errno (*validate)(const char*, void*), void* arg);
  Errno writeFSDA(const fsDiskAddr& fsda, Buffer& buf, int flags);
  Errno readDA(DiskAddr48 da, int nSectors, Buffer& buf, int pri);
  Errno writeDA(DiskAddr48 da, int nSectors, Buffer& buf, int pri);
  Errno directioFSDA(const RepDiskAddr& rda, int nSectors, unsigned int isRead, int pri,
                     char* dataP, cxiXmem_t* xmemP, int dataFile, long long dataBlock);
  Errno doReplicatedRead(MBIOParms* ioP, int pri, Errno (*validate)(const char*, void*),
                         void* arg, int ioBufOffset);
  Errno doReplicatedWrite(MBIOParms* ioP, int flags, int ioBufOffset);
  uint32_t getLatestFailureConfigVersion(const RepDiskAddr& rda);
  void waitPendingSGDescChange(int mask);
  Errno suspendIO(unsigned int flushLog);
  void resumeIO();
  void sgIOBegin();
  void sgIOEnd();

  // Snapshot items of the descriptor (sgMutex taken inside unless noted).
  SGSnapStatus getSnapStatus(int snapId);
  Errno addSnapItem(const char* name, int* snapIdP);
  Errno delSnapItem(int snapId);
  Errno setSnapItem(int snapId, SGSnapStatus status, const RepDiskAddr& da, const char* name,
                    int valSnapId);
  Errno getSnapItemViaName(const char* name, int* snapIdP, SGSnapStatus* statusP,
                           RepDiskAddr* daP);
  Errno getSnapItemViaIndex(int index, int* snapIdP, SGSnapStatus* statusP, RepDiskAddr* daP,
                            const char** nameP, long long* timeP, unsigned int* execP,
                            int* userQFInodeP, int* groupQFInodeP);
  Errno getSnapIdViaIndex(int index, int* snapIdP, RepDiskAddr* daP);
  Errno getSnapInodesViaId(int snapId, int* xattrP, int* userQFP, int* groupQFP);
  int getSnapXAttrFileInode(int snapId);
  void setSnapXAttrFileInode(int inode, int snapId);
  bool isBeingRestored(int* snapIdP);
  bool isSnapshotDeleting(int snapId);
  // The newest existing snapshot older than snapId (0: older than the
  // active file system), -1 when none; the next newer one, 0 when none is
  // newer and -1 when snapId has no item.  *deletingP: it is being emptied.
  int getPrevSnapshotId(int snapId, unsigned int* deletingP);
  int getNextSnapshotId(int snapId, unsigned int* deletingP);
  int getMaxSnapId() const { return sgDesc.maxSGSnapId; }
  unsigned int getSnapExec(int snapId);
  void setSnapExec(int snapId, unsigned int value);
  // The caller holds sgMutex; 11 (snapP then null): find the item again.
  Errno openSnapshotFile(SGSnapData*& snapP);
  Errno openSnapshotFiles();
  // The inode file of a snapshot (0: the active one), opened on first use;
  // null when there is none.  The caller does not hold sgMutex.
  LLOpenFile* getSnapshotFileP(int snapId);
  Errno deleteSnapshotFile(int snapId);
  Errno setSnapDirLatestName(const char* name);
  void getSnapDirLatestName(char* buf);
  void invalidateSnapDirLatest();                 // sgMutex held
  // Has the kernel drop its mount of the snapshot, when it has one.
  void invalidateSnapMount(int snapId);
  Errno setSnaplinkName(const char* name, unsigned int allDirs);
  void invalidateSnaplinkDir(int changes);        // sgMutex held
  Errno setMaxSnapItems(int n);                   // sgMutex held; the caller writes
  void dumpSnapshotFiles(unsigned int withFiles) const;
  // Permission to run administrative programs (RunRequester values).
  Errno getPermissionToRun(int fd, int req);
  Errno relPermissionToRun(int fd, int req);
  int updateExecutingProgramCount(int req, int delta);

  // Table queries and the debug display.
  bool isMountableRW() const;
  bool isMountable() const { return formatted && isOpen && fsP != nullptr; }
  int getNUndeletedDisks() const;
  void display() const;

 private:
  void resetState();
  void freeDisks();
  void closeDiskTable(int32_t how);   // DISK_TABLE_CLOSING or DISK_LEAVING
  void reopenDiskTable();
  Disk* holdDisk(int index);
  void releaseDisk();
  // One transfer of one copy for readDA and writeDA (op a DiskOperation),
  // its disk held meanwhile.
  Errno singleCopy(int op, DiskAddr48 da, int nSectors, Buffer& buf, int pri);
  void lockDiskTable();
  void unlockDiskTable();
  Errno chooseDiskIndex(int cmdFd, ParsedDiskDescEntryList* listP, int entry, int prevIndex,
                        int* sectorSizeP, unsigned int adding);
  void fillNewDiskItem(SGDiskData* item, Disk* d, int entry, ParsedDiskDescEntryList* listP,
                       unsigned int adding);
  Errno resetAllocMgr(int cmdFd);
  Errno startRepRequest(MBIOParms** ioPP, int msgType, int nSectors, Buffer* bufP,
                        const RepDiskAddr& rda, int dataFile, long long dataBlock);
  void badCopyRecord(const DiskAddr48& da, int bufType);
  Errno readOneCopy(struct MBDoDiskIOParms* doioP, MBIOParms* ioP, int index);
  Errno writeCopies(MBIOParms* ioP, struct MBDoDiskIOParms** reqs, int nCopies);
  Errno judgeWrite(MBIOParms* ioP, struct MBDoDiskIOParms** reqs, int nCopies);
  bool shutdownStep(Errno* closeRcP, bool* retryP);
  SGSnapData* findSnapItem(int snapId) const;
#endif
};

// What the lock layer and the disk layer ask of a file system.
inline bool sgIsPanicked(const StripeGroup* sgP) { return sgP != nullptr && sgP->panicked != 0; }
