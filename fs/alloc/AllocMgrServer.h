// The allocation manager object of a mounted file system, as far as its
// picture of each disk's free space goes: the server view that the
// file-system manager computes from the map and hands out, this node's
// local deltas since its last report, and the bitmap of disks that new
// blocks may go on, with the free space a disk must regain to come back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/AllocSegment.h"
#include "tasking/ThMutex.h"

class Bitmap;
class SGAllocMap;
class SGInodeMap;
class StripeGroup;

// An entry of an interesting list: a segment, s then r.
struct imodified_segs {
  int32_t s;
  int32_t r;
};

// A segment named by region and segment number, (-1, -1) for none.
struct SegCoord {
  int32_t r = -1;
  int32_t s = -1;
};

// The manager's record of one allocation segment; the links are those of
// the to-try list on this node.
struct server_segment_info {
  int32_t s;
  int32_t r;
  HiResTime time;
  int32_t dFree;
  int32_t mFree;
  int32_t owner;
  seg_state state;
  int32_t offeredTo;
  server_segment_info* next;
  server_segment_info* prev;
};

// The manager's record of one inode-allocation segment.
struct iserver_segment_info {
  int64_t freeInodes;
  HiResTime time;
};

// A table of the manager, [s][r]: the rows of one map, block or inode.
template <typename T>
struct SegTable {
  T*** rowsP = nullptr;
  int32_t nSegs = 0;
  int32_t nRegions = 0;
  T* at(int s, int r) const { return rowsP[s][r]; }
  bool holds(int s, int r) const { return s >= 0 && s < nSegs && r >= 0 && r < nRegions; }
};

class AllocMgrServer {
 public:
  static constexpr int MAX_DISKS_PER_STRIPE_GROUP = 2048;
  static constexpr int32_t noMinFree = 0x7FFFFFFF;
  // A segment with more free data subblocks than this is spacious.
  static constexpr int32_t spaciousFree = 96;

  explicit AllocMgrServer(StripeGroup* sg) : sgP(sg) {}
  // The object of a map being initialised: every field as at creation;
  // *errP 12 when the bitmap or the minimum table cannot be had.
  AllocMgrServer(SGAllocMap* map, StripeGroup* sg, Errno* errP);
  ~AllocMgrServer();
  AllocMgrServer(const AllocMgrServer&) = delete;
  AllocMgrServer& operator=(const AllocMgrServer&) = delete;
  // In the shared segment, where the kernel's statistics read the free
  // figures; null when the shared pool has no room.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  // Sizes the bitmap to the file system's disks, every bit set and no
  // minimum; 12 when memory runs out.
  Errno resetAllocDisks();

  Errno retrieve_free_info_per_disk(AllocSegment* segP, int n);
  Errno formattedPerDiskFreeSpace(AllocSegment* segP, int diskIndex);
  Errno update_local_free_info_per_disk(int diskIndex, int fullDelta, int subDelta);
  Errno get_server_free_info_per_disk(freeInfoPerDisk* out, int* nDisksP);
  Errno set_server_free_info_per_disk(const freeInfoPerDisk* in);
  Errno get_server_free_info_for_disk(int diskIndex, freeInfoPerDisk* out);
  Errno get_local_free_info_for_disk(int diskIndex, freeInfoPerDisk* out);
  Errno get_local_free_info_per_disk(freeInfoPerDisk* out, int* nDisksP);
  Errno set_local_free_info_per_disk(const freeInfoPerDisk* in);
  void get_free_info_local_view_for_disk(int diskIndex, freeInfoPerDisk* out, unsigned holdsLock);
  Errno get_free_info_local_view_per_disk(freeInfoPerDisk* out, int* nDisksP);
  Errno get_free_info_block_counts(int* counts, int n, int* versionP);
  Bitmap* getAllocDisksBitmapP() const { return allocDisksBitmapP; }
  int setAllocDisksBitmap(int diskIndex, unsigned allow, int minFree);
  Errno internalRefreshAllocDisksBitmap();
  void trace_free_info_per_disk(const char* reason) const;
  void dumpFreeInfo(const int64_t* capacities) const;

  // This node's owned list; MoveToListHeadOWN and IsInOwnedList take the
  // manager mutex, RemoveFromListOWN wants it held.
  void MoveToListHeadOWN(client_segment_info* csiP);
  void RemoveFromListOWN(client_segment_info* csiP);
  bool IsInOwnedList(int r, int s);
  // Adds (s, r) unless it is listed; the list grows by 50 entries.
  Errno add_to_interesting_list(int s, int r, imodified_segs** listP, int* capacityP, int* countP,
                                unsigned holdsLock);
  void rm_from_interesting_list(int s, int r, imodified_segs* list, int* countP);
  void forgetCurrentSeg();

  // The manager's tables.  With releaseLocks 0 a success returns holding
  // the inode-map mutex, the block-map mutex and the manager mutex; every
  // failure holds none of them.  231 off the manager, 666 when panicked.
  Errno initServerDataStructures(unsigned releaseLocks);
  Errno initSSI(unsigned build);
  Errno initISSI();
  Errno segsAndDisksInit(int r, int s);
  Errno init(int r, int s, unsigned build);
  Errno Iinit(int r, int s);
  Errno deallocSSI();
  Errno deallocISSI();
  Errno resetAllocManager(unsigned holdsLock, unsigned recreate);
  Errno internalResetAllocManager();
  // The to-try list; the caller holds the manager mutex.
  void MoveToListHeadTT(server_segment_info* p);
  void MoveToListTailTT(server_segment_info* p);
  void RemoveFromListTT(server_segment_info* p);
  void handleNodeFailurePhase0();
  void dump();
  static char* printSSI(const char* prefix, const server_segment_info* p, char* buffer);
  // The block map's segment count, 0 before it has one.
  int mapSegments() const;
  // The locks that initServerDataStructures leaves held, released.
  void releaseServerLocks();
  // The inode map's mutex, none while no inode map is attached.
  ThMutex* inodeMapMutexP() const;

  // Deallocation function shipping (fs/alloc/AllocMgrDealloc.cpp): the queued
  // frees of every segment are performed here or shipped to the owner.
  Errno deallocFuncship();
  void update_nTotDeallocFuncship_count(int delta, unsigned holdsLock);
  // The caller holds the manager mutex.
  Errno add_to_dealloc_segments(int s, int r);
  void rm_from_dealloc_segments(int s, int r, AllocMgr* almP);
  // The segment's queued frees moved out of its chain (malloc'd, *nP
  // elements; none when it has none), as a shipment takes them.
  deallocFuncshipElement* detachChain(AllocMgr* a, int* nP);

  // The allocation statistics, each a change since the last dump and a total.
  enum Stat {
    statOwnedOk, statOwnedFail, statServerOk, statServerFail, statDesperateOk,
    statDesperateFail, statFree2Hops, statFree1Hop, statFreeOwned, statFreeNoOwner,
    statTokenGot, statRevokes, statNoSpace, nStats
  };
  void count(Stat i)
  {
    __atomic_add_fetch(&statChange[i], 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&statTotal[i], 1, __ATOMIC_RELAXED);
  }

  StripeGroup* sgP;
  int32_t serverInfoVersion = 0;
  freeInfoPerDisk serverView[MAX_DISKS_PER_STRIPE_GROUP] = {};
  freeInfoPerDisk localDeltas[MAX_DISKS_PER_STRIPE_GROUP] = {};
  int32_t localActivity = 0;
  int32_t recreateServer = 0;
  int32_t nDisks = 0;
  Bitmap* allocDisksBitmapP = nullptr;
  int32_t* allocDisksMinFreeP = nullptr;

  SegCoord currentSeg;
  client_segment_info* headOWN = nullptr;
  int32_t ownListVersion = 0;
  int32_t nTotDeallocFuncship = 0;
  int32_t local_inode_activity = 0;
  int32_t local_subblocks_activity = 0;
  int32_t local_meta_subblocks_activity = 0;
  imodified_segs* modAllocSegsP = nullptr;
  int32_t modAllocSegsCap = 0;
  int32_t modAllocSegsCount = 0;
  int32_t statChange[nStats] = {};
  int32_t statTotal[nStats] = {};

  SGAllocMap* allocMapP = nullptr;
  SGInodeMap* inodeMapP = nullptr;   // attached by the inode allocation map
  server_segment_info* headTT = nullptr;
  server_segment_info* tailTT = nullptr;
  HiResTime nextSegOwnerRefreshTime;
  int64_t total_free_data_space = 0;
  int64_t total_free_metadata_space = 0;
  int32_t lastReportSyncCount = -2;
  int32_t total_free_inodes = 0;
  // When the manager's free figures last came (milliseconds of the clock),
  // and the reports sent so far, answered or not: the kernel's statistics
  // wait for the next report when theirs are old.
  int64_t figuresAtMs = 0;
  int32_t reportsDone = 0;
  int32_t num_spacious_segments = 0;
  int32_t inodeLimitWarned = 0;
  int32_t ssiBusy = 0;
  int32_t sisiBusy = 0;
  SegTable<server_segment_info> ssi;
  SegTable<iserver_segment_info> sisi;
  imodified_segs* modInodeSegsP = nullptr;
  int32_t modInodeSegsCap = 0;
  int32_t modInodeSegsCount = 0;
  imodified_segs* deallocSegsP = nullptr;
  int32_t deallocSegsCap = 0;
  int32_t num_dealloc_segs = 0;

 private:
  Errno shipSegment(const imodified_segs& ds);
  deallocFuncshipElement* detachChainLocked(AllocMgr* a, int* nP);
  void lock() const;
  void unlock() const;
  void buildToTryList();
  void waitBusy(int32_t* busyP, const char* why);
  void endBusy(int32_t* busyP);
  Errno runTableJob(unsigned build);
  int32_t localViewFull(int i) const { return serverView[i].full + localDeltas[i].full; }
  void allowDisk(int i);
};

// The clock in milliseconds, as the manager's figures are stamped.
int64_t almClockMs();
