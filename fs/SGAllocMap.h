// The block allocation map's answers to the file allocators and their
// stripe methods: how to weigh the disks for new blocks, whether the file
// system or a disk is nearly full, and the allocatable-disk bitmap.  They
// come from the descriptor and the allocation manager's free-space view;
// none reads a map record.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"
#include "fs/StripeMethod.h"

class AllocMgrServer;
class AllocSegment;
class Bitmap;
class LLAllocMap;
class LLOpenFile;
class LogFile;
class StripeGroup;
struct StripeGroupDesc;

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

  // Map positions and disk sectors (d is the disk number, index + 1).
  static int allocBlk2DiskBlk(unsigned r, int q, short d, const StripeGroupDesc* descP);
  static void diskBlk2AllocBlk(int b, short d, const StripeGroupDesc* descP, unsigned& r, int& q);
  static int allocSubblk2DiskSector(unsigned r, int p, short d, const StripeGroupDesc* descP);
  static void diskSector2AllocSubblk(int sector, short d, const StripeGroupDesc* descP,
                                     unsigned& r, int& p);

  // The segments of the map, bound to their records.  Called once the map
  // file and the log (none while formatting) are known.
  Errno initSegments(LLOpenFile* mapFileP, LogFile* logP);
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

 private:
  const Bitmap* kindBitmap(unsigned isData) const;
  Errno roundRobinWeights(unsigned isData, float* weights, int* version) const;
  Errno capacityWeights(unsigned isData, float* weights, int* version) const;
  Errno freeSpaceWeights(unsigned isData, float* weights, int* version);
};
