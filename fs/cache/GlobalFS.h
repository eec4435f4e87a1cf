// The file-system layer's global state in the shared segment (GlobalFS):
// the file cache's limits and counters, the memory budget of the caches,
// the five shared hash tables, the dirty, done and write-behind lists, the
// prefetch counters and the sync state; and KVLInit, which brings the layer
// up at daemon start.  The kernel module reads the same object through the
// segment header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/ThMutex.h"

class BufferDesc;
class SharedHashTab;
class Atomvar;
class StorageSubpool;

// The inputs and results of the memory budget.
struct FileCacheBudgetIn {
  int64_t pagepool;          // bytes
  int64_t poolSize;          // the shared pool's total bytes
  int poolOverhead;          // per block
  int poolMinBlock;
  int maxFilesToCache;
  int maxStatCache;          // -1: four times maxFilesToCache
  int flushedDataTarget;
};
struct FileCacheBudget {
  int32_t bufferDescLimit;
  int32_t openFileMemSize;
  int64_t perFile;           // F: pool bytes of one cached file
  int64_t perBufferDesc;     // D
  int64_t buffDescMem;
  int64_t allocSegmentMem;
  int64_t otherMem;
  int64_t statCacheMem;
  int64_t fileCacheMem;
  int32_t fileLimit;
  int32_t statLimit;
  int32_t flushedDataTarget;
};
FileCacheBudget computeFileCacheBudget(const FileCacheBudgetIn& in);
// The line that tells the daemon's log how far a short pool cut the two
// settings, into buf; false, buf untouched, when both are kept.
bool scaledLimitsText(const FileCacheBudgetIn& in, const FileCacheBudget& b, char* buf,
                      size_t len);
// Buffer descriptors always kept in reserve.
constexpr int MAX_RESERVED_BUF_DESCRIPTORS = 256;
constexpr int MIN_BUFFER_DESC_LIMIT = 512;
constexpr int MIN_FILES_TO_CACHE = 10;

// Indexes of the five shared hash tables.
enum FsHashTable { fhtAlloc = 0, fhtInodeAlloc = 1, fhtFile = 2, fhtBuffer = 3, fhtIndBlock = 4 };

class GlobalFS {
 public:
  ThMutex mutex;                           // "FS global"
  void* freeInstP;                         // free OpenInstance list
  int32_t cachedFiles;                     // compare-and-swap
  int32_t cacheLimit;
  int32_t maxFiles;
  int32_t minFiles;
  int32_t openFiles;
  int32_t filesHeldByOps;
  int32_t openFileMemSize;
  int32_t fileCacheMem;
  int32_t fileCacheMemUsed;                // compare-and-swap
  int32_t openFileMemUsed;
  int32_t steals;
  int32_t dirtySteals;
  int32_t dirtyStealDetails[6];
  int32_t createCachedFileReuse;
  int32_t lastDirtySteals;
  int32_t totalFileCleaners;
  int32_t cleanerMoves[4];
  int32_t statCacheMax;
  int32_t flushedDataTarget;
  int32_t nBufferDescsCached;
  int32_t bufferDescLimit;
  int32_t buffDescMem;
  int32_t allocSegmentMem;
  int32_t statCacheMem;
  int32_t otherMem;
  int32_t daBuffCompact[4];                // inval, no ptrs, compl, complX
  int32_t daBuffExpand[4];
  int32_t syncNum;
  void* dirtyListHeadP;
  void* dirtyListTailP;
  StaticThMutex dirtyListMutex;            // initialised by the buffer layer
  int32_t numBufsOnDirtyList[2];
  int32_t bufferDirtyListChangeCount;
  int32_t nCleanerThreads;
  int32_t nAvailableDisksInUse;
  int32_t dirtyBufPctLimit;
  int32_t maxDirtyBuffers;
  HiResTime lastSyncRequestTime;
  double smoothedSyncInterval;
  HiResTime nextSyncTime;
  int32_t syncRequested;
  int32_t syncInProgress;
  int32_t nBuffersToCleanBeforeNextSync;
  HiResTime lastEndSyncTime;
  int64_t cleaningInterval;                // nanoseconds
  int32_t cleanerStats[10];
  void* byteCounterP[3];                   // "bytesRead", "bytesWritten", "bytesCache"
  void* opCounterP[4];                     // "pmonReads" ... "pmonStatCacheMiss"
  ThMutex prefetchListMutex;               // "Prefetch list"
  ThCond prefetchCond;                     // "Prefetch worker"
  int32_t prefetchWakeup;
  void* doneListHeadP;
  void* doneListTailP;
  void* wbListHeadP;
  void* wbListTailP;
  void* gblPrefetchThreadWaitList[2];
  int32_t gblPrefetchThreadWaitCount;
  int32_t nPrefetchThreads[5];             // total, waiting, looking, prefetching, writing
  int32_t lastWasWB;
  void* freePrefetchReqP;
  SharedHashTab* AllocHTP;
  SharedHashTab* InodeAllocHTP;
  SharedHashTab* OpenFileHTP;
  SharedHashTab* BufferHTP;
  SharedHashTab* IndBlockHTP;
  int32_t syncIteration;
  int32_t syncPass;
  int32_t filesChecked;
  int32_t filesFlushed;
  int64_t stolenFlushVersion;
  int32_t reserved532;
  StaticThMutex dmSessionMutex;            // "DM Session", initialised last
  StaticThCond dmSessionCond;              // "DMAPI session resume in progress"
  void* sessionTabP;
  int32_t mountEventSessions;
  int32_t sessionsKnown;
  // Kernel inode locks taken without the daemon and inode fetches the
  // kernel asked for (compare-and-swap).
  int32_t kernelInodeLockHits;
  int32_t kernelInodeFetches;
  // The module's making of inodes valid: per kept-header state used (by
  // hdrComplete), the pseudo-indirect blocks it built and the descriptors
  // it linked to files (compare-and-swap).
  int32_t kernelHdrCompleteUsed[4];
  int32_t kernelPseudoIndBlocks;
  int32_t kernelLinkedIndBlocks;
  // "DiskAddrBuff", for the module, which does not see the daemon's pointer
  // to it.
  StorageSubpool* diskAddrBuffPoolP;

  // From the shared pool, tag "GlobalFS"; null when the pool is full.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);
  // Computes the budget (from the settings and the shared pool, or from
  // the inputs given) and creates the subpools and hash tables; every
  // failure is fatal.
  GlobalFS();
  explicit GlobalFS(const FileCacheBudgetIn& in);

  void applyBudget(const FileCacheBudget& b);
  int getEffFileCacheLimit() const;
  int getEffFileCacheMemLimit() const;
  SharedHashTab* table(int which) const;

  // A buffer cleaner's walk of the dirty list, and its write of one buffer
  // (FileFlush.cpp).
  void LookForCleanToDo();
  void CleanBuffer(BufferDesc* bdP);

  // The prefetch and write-behind workers (PrefetchWorkers.cpp); M: the
  // prefetch-list mutex is held.  wakePrefetchWorkerM is built into the
  // kernel module too (PrefetchBudget.cpp).
  void wakePrefetchWorkerM();
  void prefetchInit();
  void prefetchWorkerBody();
  void doPrefetchM();
  void doWritebehindM();
};

// The budget's inputs from the settings and the segment's shared pool.
FileCacheBudgetIn fileCacheBudgetInputs();

// The layer's shared hash tables, index 0-4 (FsHashTable); null when not made.
constexpr int N_FS_HASH_TABLES = 5;
SharedHashTab* fsHashTab(int index);
// The layer's state, from the segment header (null before KVLInit).
GlobalFS* gblFS();
// Test and teardown use: forget the state (the segment goes with it).
void setGblFS(GlobalFS* g);

// The two subpools of the layer.
extern StorageSubpool* pseudoIndBlockSubpoolP;   // "Pseudo indirect blocks"
extern StorageSubpool* diskAddrBuffSubpoolP;     // "DiskAddrBuff"
constexpr int PSEUDO_IND_BLOCK_ELEM = 452;
constexpr int DISK_ADDR_BUFF_ELEM = 72;
