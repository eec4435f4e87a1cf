// The allocation manager object of a mounted file system, as far as its
// picture of each disk's free space goes: the server view that the
// file-system manager computes from the map and hands out, this node's
// local deltas since its last report, and the bitmap of disks that new
// blocks may go on, with the free space a disk must regain to come back.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/AllocSegment.h"

class Bitmap;
class StripeGroup;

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

  StripeGroup* sgP;
  int32_t serverInfoVersion = 0;
  freeInfoPerDisk serverView[MAX_DISKS_PER_STRIPE_GROUP] = {};
  freeInfoPerDisk localDeltas[MAX_DISKS_PER_STRIPE_GROUP] = {};
  int32_t localActivity = 0;
  int32_t recreateServer = 0;
  int32_t nDisks = 0;
  Bitmap* allocDisksBitmapP = nullptr;
  int32_t* allocDisksMinFreeP = nullptr;

 private:
  void lock() const;
  void unlock() const;
  int32_t localViewFull(int i) const { return serverView[i].full + localDeltas[i].full; }
  void allowDisk(int i);
};
