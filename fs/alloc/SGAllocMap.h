// The block allocation map's answers to the file allocators and their
// stripe methods: how to weigh the disks for new blocks, whether the file
// system or a disk is nearly full, and the allocatable-disk bitmap.  They
// come from the descriptor and the allocation manager's free-space view;
// none reads a map record.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"
#include "fs/alloc/BaseAllocMap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/StripeMethod.h"
#include "defrag/DefragAllocResults.h"

class AllocMgrServer;
class AllocSegment;
class Buffer;
class Bitmap;
class LLAllocMap;
class LLOpenFile;
class LogFile;
class StripeGroup;
struct freeInfoPerDisk;
struct StripeGroupDesc;

struct DeallocQueueEntry;

class SGAllocMap final : public BaseAllocMap {
 public:
  // Below this share of free full blocks a file system or disk is almost full.
  static constexpr double AlmostFullShare = 0.05;

  SGAllocMap(StripeGroup* sg, AllocMgrServer* almsv) : sgP(sg), almsvP(almsv) {}
  // The map of a file system being opened, published in its per-mount
  // object; *errP must be 0 on entry and carries the result.
  SGAllocMap(StripeGroup* sg, LogFile* log, LLOpenFile* inodeFile, Errno* errP);
  ~SGAllocMap();

  // Rebuilds the segment table and the allocation manager object; then
  // reports to the manager (125 from it counts as success).
  Errno init(unsigned reinit, unsigned excludeAdded);
  // After the disks changed: every segment revoked and recycled, then init.
  Errno reInitialize();
  Errno flush();
  Errno relinquishAll();
  bool isClean();
  int64_t get_total_subblks() const;
  typedef void (*NotifyRtn)(int checker, StripeGroup* sg, int diskNumber, int region,
                            int subblock, int nSubblocks);
  void allocMapCheckBegin(int checker, unsigned firstRegion, unsigned lastRegion, NotifyRtn rtn);
  void allocMapCheckEnd();
  Errno callNotifyRtn(int diskNumber, int sector, int nSubblocks);
  void dump(int level);
  void dumpAlmCsi();

  // A run in an owned segment, found through the manager when needed; the
  // frees go through the deallocation queue.
  Errno alloc(short diskIndex, int nSubblocks, DiskAddr48* daP, long long* lsnP, int* regionsP1,
              int* regionsP2, unsigned isData) override;
  Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) override;
  // For the defragmenter: n subblocks at da or later in its block (da
  // follows), logged; the free mask of da's block; and every disk's free
  // subblocks in full blocks and in fragments, counted from the map.
  Errno allocFromHole(short diskIndex, int nSubblocks, DiskAddr48& da, long long* lsnOut,
                      defragAllocResults* res);
  Errno blockFreeMask(short diskIndex, const DiskAddr48& da, unsigned* maskP);
  static Errno getFreeSpaceInfo(int sock, StripeGroup* sg, freeInfoPerDisk* info);
  // Repairs the replicas of the map file's blocks for the repair scan
  // through the metadata files' repair (AllocMapRepair.cpp).
  Errno repairFile(int whatToFix, unsigned* inodeFlagsOk, unsigned* lostP, int fd);
  int isFileSystemAlmostFull(unsigned holdsDescMutex, unsigned isData) const override;
  int isDiskAlmostFull(short diskIndex) const override;
  int getDiskFreeSpace(short diskIndex) override;
  int getDiskSubblocks(short diskIndex) const override;
  // Called with the descriptor mutex held; the free-space weights give it
  // up meanwhile and return E_DISK_CONFIG_CHANGED when the disks changed.
  Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                        int* version) override;

  Bitmap* getAllocDisksBitmapP() const override;
  int setAllocDisksBitmap(short diskIndex, unsigned allowed, int minFree) override;
  Errno resetAllocDisksBitmap() override;

  // The descriptor's disk-item version plus the count of disk status changes.
  int diskStamp() const;

  // Map positions and disk sectors (d is the disk number, index + 1).
  static int allocBlk2DiskBlk(unsigned r, int q, short d, const StripeGroupDesc* descP);
  static void diskBlk2AllocBlk(int b, short d, const StripeGroupDesc* descP, unsigned& r, int& q);
  static int allocSubblk2DiskSector(unsigned r, int p, short d, const StripeGroupDesc* descP);
  static void diskSector2AllocSubblk(int sector, short d, const StripeGroupDesc* descP,
                                     unsigned& r, int& p);

  // The segments of the map, bound to their records: nSegments segment
  // numbers, all of the descriptor's when -1.  Called once the map file and
  // the log (none while formatting) are known.
  Errno initSegments(LLOpenFile* mapFileP, LogFile* logP, int nSegments = -1);
  void releaseSegments();
  AllocSegment* segment(int r, int s) const;
  int nRegions() const;
  int nSegments() const { return nSegs; }

  // Every record built from nothing, with the format-time allocator's space
  // in use; every record rewritten after disks were added or deleted; the
  // map file grown to nSegs segment numbers per region.
  Errno format(LLAllocMap* llmap, int jobKind);
  Errno rewriteAllocMaps(int jobKind);
  Errno addSegmentToAllocMapFile(int nSegs);

  // The geometry of a new file system's map in the descriptor (regions,
  // segment size, each disk's area), the blocks of its new map file, and the
  // areas of disks being added, placed into the existing regions
  // (AllocMapLayout.cpp).
  static void layoutAllocMap(int nDisks, long long totalFullBlocks, int subblocksPerFullBlock,
                             int subblockSize, int sectorSize, int nNodes,
                             StripeGroupDesc* descP);
  static Errno allocFile(const StripeGroupDesc* descP, LLOpenFile* mapFileP, Buffer* bufP);
  static Errno layoutAllocMapsForAddedDisks(int sock, StripeGroup* sg, int* segmentsPerRegionP);

  // vrdf's disk table: counted from every segment, or (quick) from the
  // allocation manager's view (AllocMapDisplayFree.cpp).
  void displayFree(int sock, unsigned showData, unsigned showMetadata, unsigned quick);

  StripeGroup* sgP;
  AllocMgrServer* almsvP;
  LLOpenFile* allocFileP = nullptr;   // the map file (inode 1)
  LogFile* lfP = nullptr;             // none while formatting
  ThMutex allocMutex{mtxSGAllocMapAlloc};
  int curRegion = -1;
  int nReads = 0;
  int nWrites = 0;
  int nErrors = 0;
  int nSegs = 0;
  AllocSegment** segsP = nullptr;     // record order: r + s * nRegions
  LLOpenFile* ownFileP = nullptr;     // the map file when this map opened it
  Bitmap* ownedTriedP = nullptr;      // regions of the owned list one search tried

  // The deallocation queue: frees wait in it until the log is forced past
  // the records that made them free, and are then handed to their
  // segments' client state (fs/alloc/SGAllocMapDealloc.cpp).
  static constexpr int DeallocEntryFrees = 64;
  static constexpr int64_t DeallocQueueFull = 16384;
  static constexpr int64_t DeallocQueueLow = 8192;
  // Options of a flush and of the flush flag.
  static constexpr int flushHalf = 0x1;
  static constexpr int flushToSeqNum = 0x10;
  static constexpr int flushProgress = 0x20;
  static constexpr int flushAskStop = 0x40;   // in signal: the helper is to stop
  static constexpr int flushRefresh = 0x200;
  static constexpr int flushSync = 0x1000;
  static constexpr int flushHelper = 0x2000;
  static constexpr int flushExclusive = 0x4000;
  // The option sets of the callers.
  static constexpr int flushByHelper = 0x2121;
  static constexpr int flushQueueFull = 0x111;
  static constexpr int flushOnDemand = 0x112;
  static constexpr int flushForClose = 0x222;
  static constexpr int flushForSync = 0x1212;
  // A free of dealloc's flags that never waits for the queue nor flushes.
  static constexpr int deallocNoWait = 0x4;

  Errno flushDeallocQueue(int options);
  // Whether frees wait in the queue; read without the class mutex, as a hint.
  bool hasQueuedFrees() const
  {
    return __atomic_load_n(&totSubblocksInDeallocQueue, __ATOMIC_RELAXED) > 0;
  }
  Errno acquireFlushFlag(int options, unsigned* flushed);
  void releaseFlushFlag();
  void signalFlushFlag();
  // The helper thread's body; its argument is the map.
  static void DeallocHelperThreadBody(void* mapP);
  // A file's frees drained soon, on a thread of their own (one at a time,
  // none while the helper runs).
  void kickDeallocQueue();
  static void DeallocKickThreadBody(void* mapP);
  // The mutex of every map's queue and flush flag.
  static NotGlobalMutexClass& classMutex();

  DeallocQueueEntry* deallocHeadP = nullptr;
  DeallocQueueEntry* deallocTailP = nullptr;
  int64_t totSubblocksInDeallocQueue = 0;
  int64_t deallocHighSeqNum = 0;      // subblocks ever queued
  int64_t deallocFlushedSeqNum = 0;   // subblocks of the entries processed
  int64_t nextSignal = 0;
  int flushQueueInUse = 0;
  int deallocThreadOpt = 0;           // options of the flag's holder
  int signal = 0;                     // options of the flag's waiters
  int deallocThreadRunning = 0;
  int deallocKickRunning = 0;
  int nDeallocThreadRuns = 0;
  int64_t nDeallocThreadSubblocks = 0;
  ThCond flushCond{&classMutex(), cvFlushDeallocQueue};
  ThCond queueNotFullCond{&classMutex(), cvDeallocQueueNotFull};

 private:
  Errno collectFree(struct freeInfoPerDisk* info, unsigned quick, int sock);
  Errno queueFree(const DiskAddr48& da, int nSubblocks, long long lsn);
  bool directFree(int diskIndex, const DiskAddr48& da, int nSubblocks, Errno* errP);
  void waitForFlushFlag(int options);
  Errno flushEntry(DeallocQueueEntry* dqeP, int options, int64_t* runningP, bool* refreshP);
  Errno drainEntries(int options, int64_t target, bool* refreshP, bool* stopP);
  void finishHelper(int64_t firstSeq, bool holdsFlag);
  AllocSegment* segmentOf(int diskIndex, const DiskAddr48& da, int* positionP) const;
  Errno reportAndShip(int options, bool* refreshP);
  bool helperMayStop(int options) const;
  bool queueHeadWaitsForLog() const;
  void dropDeallocQueue();
  const Bitmap* kindBitmap(unsigned isData) const;
  Errno roundRobinWeights(unsigned isData, float* weights, int* version) const;
  Errno capacityWeights(unsigned isData, float* weights, int* version) const;
  Errno freeSpaceWeights(unsigned isData, float* weights, int* version);
};

// Up to 64 queued frees with the highest LSN that must be on disk before
// their space may be reused; seqNum is the map's deallocHighSeqNum when
// the entry was made.
struct DeallocQueueEntry {
  DeallocQueueEntry* next;
  int64_t maxLsn;
  int64_t seqNum;
  int32_t count;
  int32_t subblocks;
  int32_t nSubblocks[SGAllocMap::DeallocEntryFrees];
  DiskAddr48 da[SGAllocMap::DeallocEntryFrees];
};
