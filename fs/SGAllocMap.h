// The block allocation map's answers to the file allocators and their
// stripe methods: how to weigh the disks for new blocks, whether the file
// system or a disk is nearly full, and the allocatable-disk bitmap.  They
// come from the descriptor and the allocation manager's free-space view;
// none reads a map record.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/StripeMethod.h"

class AllocMgrServer;
class Bitmap;
class StripeGroup;

class SGAllocMap {
 public:
  // Below this share of free full blocks a file system or disk is almost full.
  static constexpr double AlmostFullShare = 0.05;

  SGAllocMap(StripeGroup* sg, AllocMgrServer* almsv) : sgP(sg), almsvP(almsv) {}

  unsigned isFileSystemAlmostFull(unsigned holdsDescMutex, unsigned isData) const;
  unsigned isDiskAlmostFull(short diskIndex) const;
  int64_t getDiskFreeSpace(short diskIndex) const;
  int64_t getDiskSubblocks(short diskIndex) const;
  // Called with the descriptor mutex held; the free-space weights give it
  // up meanwhile and return E_DISK_CONFIG_CHANGED when the disks changed.
  Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights, int* version);

  const Bitmap* getAllocDisksBitmapP() const;
  Errno setAllocDisksBitmap(short diskIndex, unsigned allowed, int minFree);
  Errno resetAllocDisksBitmap();

  // The descriptor's disk-item version plus the count of disk status changes.
  int diskStamp() const;

  StripeGroup* sgP;
  AllocMgrServer* almsvP;

 private:
  const Bitmap* kindBitmap(unsigned isData) const;
  Errno roundRobinWeights(unsigned isData, float* weights, int* version) const;
  Errno capacityWeights(unsigned isData, float* weights, int* version) const;
  Errno freeSpaceWeights(unsigned isData, float* weights, int* version);
};
