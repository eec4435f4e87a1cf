// The interface through which file allocators take disk space for new
// blocks, give it back and learn how full each disk is.  Two maps implement
// it: the block allocation map of a mounted file system and the format-time
// allocator that places the metadata files of a new file system.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/alloc/StripeMethod.h"

// An allocation whose region budget ran out before it found space.
constexpr Errno E_REGION_BUDGET = 252;

class Bitmap;
class DiskAddr48;
class fsDiskAddr;

// The owner deletes the concrete map, so there is no virtual destructor.
class BaseAllocMap {
 public:
  // nSubblocks consecutive subblocks on the disk; *daP gets their first
  // sector, *lsnP the allocation's log position.  *regionsP1 and *regionsP2
  // are the region budgets (252 when they run out); 28 when the disk is full.
  virtual Errno alloc(short diskIndex, int nSubblocks, DiskAddr48* daP, long long* lsnP,
                      int* regionsP1, int* regionsP2, unsigned isData) = 0;
  // Frees every replica of addr, after the log is forced past lsn.
  virtual Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) = 0;
  virtual int isFileSystemAlmostFull(unsigned holdsDescMutex, unsigned isData) const = 0;
  virtual int isDiskAlmostFull(short diskIndex) const = 0;
  virtual int getDiskFreeSpace(short diskIndex) = 0;
  virtual int getDiskSubblocks(short diskIndex) const = 0;
  virtual Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                                int* versionP) = 0;
  virtual Bitmap* getAllocDisksBitmapP() const = 0;
  virtual Errno resetAllocDisksBitmap() = 0;
  // Returns the bit's old value.
  virtual int setAllocDisksBitmap(short diskIndex, unsigned allocatable, int minFree) = 0;

 protected:
  ~BaseAllocMap() = default;
};

// Gives a block back to the map (after the log is forced past lsn).
Errno allocMapDealloc(BaseAllocMap* mapP, const fsDiskAddr& da, long long lsn, int flags);
