// The allocation manager object of a mounted file system, as far as its
// picture of each disk's free space goes: the server view that the
// file-system manager computes from the map and hands out, this node's
// local deltas since its last report, and the bitmap of disks that new
// blocks may go on, with the free space a disk must regain to come back.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocMgr.h"
#include "fs/AllocSegment.h"

class Bitmap;
class SGAllocMap;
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

class AllocMgrServer {
 public:
  static constexpr int MAX_DISKS_PER_STRIPE_GROUP = 2048;
  static constexpr int32_t noMinFree = 0x7FFFFFFF;

  explicit AllocMgrServer(StripeGroup* sg) : sgP(sg) {}
  ~AllocMgrServer();
  AllocMgrServer(const AllocMgrServer&) = delete;
  AllocMgrServer& operator=(const AllocMgrServer&) = delete;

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

  // Deallocation function shipping (fs/AllocMgrDealloc.cpp): the queued
  // frees of every segment are performed here or shipped to the owner.
  Errno deallocFuncship();
  void update_nTotDeallocFuncship_count(int delta, unsigned holdsLock);
  // The caller holds the manager mutex.
  Errno add_to_dealloc_segments(int s, int r, AllocMgr* almP);
  void rm_from_dealloc_segments(int s, int r, AllocMgr* almP);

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
  // The segments with queued frees, one entry per non-empty chain.
  struct DeallocSeg {
    int32_t s;
    int32_t r;
    AllocMgr* almP;
  };
  DeallocSeg* deallocSegsP = nullptr;
  int32_t deallocSegsCap = 0;
  int32_t num_dealloc_segs = 0;
  int32_t statChange[nStats] = {};
  int32_t statTotal[nStats] = {};

 private:
  Errno shipSegment(const DeallocSeg& ds);
  void lock() const;
  void unlock() const;
  int32_t localViewFull(int i) const { return serverView[i].full + localDeltas[i].full; }
  void allowDisk(int i);
};
