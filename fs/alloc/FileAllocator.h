// FileAllocator: places the blocks of files on the disks of one file
// system.  For each replica of a new block its stripe method picks a disk in
// a failure group not used yet, and the allocation map gives the space.  A
// per-disk effort level, raised as the disk fills, bounds how many map
// regions are searched there and how much space the disk must regain before
// it is tried again.  A change of the disks under the allocator is noticed
// at the next allocation, which rebuilds it and starts again.
#pragma once

#include "classes/basic/Errno.h"
#include "classes/basic/MutexNames.h"
#include "fs/alloc/StripeMethod.h"
#include "tasking/ThMutex.h"

// Results of an allocation beyond the common codes.
constexpr Errno E_UNBALANCED = 221;           // no balanced placement
constexpr Errno E_UNBALANCED_REPLACED = 222;  // a replica was replaced to keep the block readable

class BaseAllocMap;
class BaseStripeMethod;
class Bitmap;
class DiskAddr48;
class StripeGroup;
class fsDiskAddr;

class FileAllocator {
 public:
  static constexpr int nEfforts = 3;
  static constexpr int maxReplicas = 2;
  // Share of the map's regions searched, and share of a disk that must be
  // free to stay at the effort, per effort level.
  static constexpr double regionShare[nEfforts] = {0.75, 0.95, 1.0};
  static constexpr double minFreeShare[nEfforts] = {0.2, 0.05, 0.01};

  FileAllocator() = default;
  FileAllocator(BaseAllocMap* map, StripeGroup* sg, unsigned isData);
  ~FileAllocator();
  FileAllocator(const FileAllocator&) = delete;
  FileAllocator& operator=(const FileAllocator&) = delete;

  void markInvalid();
  void clean();
  Errno reset(StripeGroup* sg, unsigned isData, StripeMethod method);
  // One replica on the disk; the caller holds the allocator mutex and the
  // descriptor mutex, which is released around the map's call.
  Errno allocOneBlock(int diskIndex, int nSubblocks, fsDiskAddr* addrP, long long* lsnP);
  Errno alloc(int nReplicas, int nSubblocks, int strictness, fsDiskAddr* addrP, long long* lsnP);
  Errno realloc(const fsDiskAddr& oldAddr, int nReplicas, int strictness, int seqLen,
                fsDiskAddr* newAddrP, long long* lsnP);
  void dump() const;

  bool isDataAlloc() const { return isDataAllocator != 0; }
  bool isRestrictedAllocator() const;
  bool isStale() const;

  StripeGroup* sgP = nullptr;
  BaseAllocMap* allocMapP = nullptr;
  FileAllocator* nextP = nullptr;        // pool free list
  ThMutex mutex{mtxFileAllocator};
  int useCount = 0;
  int isDataAllocator = 1;
  int statusChangeCount = -1;            // the configuration at the last reset
  int disksVersion = -1;
  int nDisks = 0;
  BaseStripeMethod* stripeMethodP = nullptr;
  unsigned char* diskEffortP = nullptr;
  int maxRegions[nEfforts] = {};
  int* minFreeRequired[nEfforts] = {};
  // The disks that are available and take this kind of block.
  Bitmap* availDisksBitmapP = nullptr;
  // The disks the allocation map lets this allocator allocate on now.
  Bitmap* allocDisksBitmapP = nullptr;
  Bitmap* scratchBitmapP = nullptr;
  // The disks that had no room for the block being placed (allocOnce).
  Bitmap* fullDisksP = nullptr;

 private:
  Errno resetLocked(StripeMethod method);
  void setEfforts();
  int effortFor(int disk, int freeSpace) const;
  Errno lowerEffortIfFree(int disk);
  Errno widenSearch();
  void release(fsDiskAddr* addrP);
  Errno checkAvailability(int strictness, Errno result, fsDiskAddr* addrP, long long* lsnP);
  Errno allocOnce(int nReplicas, int nSubblocks, int strictness, fsDiskAddr* addrP,
                  long long* lsnP);
  Errno reallocOnce(const fsDiskAddr& oldAddr, int nReplicas, int strictness, int seqLen,
                    fsDiskAddr* newAddrP, long long* lsnP);
  StripeMethod methodAfterChange(bool capacityForBalanced) const;
};

// A new allocator reset for the stripe group, or none with *errP.
FileAllocator* newFileAllocator(BaseAllocMap* map, StripeGroup* sg, StripeMethod method,
                                unsigned isData, int restrictedDisk, Errno* errP);

// The low-level metadata files' calls, in their own file so that a test
// program can place blocks without the allocators: a metadata allocator of
// the map for the stripe method (0: confined to restrictedDisk), its reset
// and end, and one block of nSubblocks in nReplicas copies at the
// strictness, *lsnP getting the allocation's log position.
Errno newFileAllocator(BaseAllocMap* mapP, StripeGroup* sgP, int method, int isData,
                       int restrictedDisk, FileAllocator** allocPP);
void resetFileAllocator(FileAllocator* aP, StripeGroup* sgP, int method);
void deleteFileAllocator(FileAllocator* aP);
Errno fileAllocatorAlloc(FileAllocator* aP, int nReplicas, int nSubblocks, int strictness,
                         fsDiskAddr* daP, long long* lsnP);
// A file's data allocator given back to its file system's pool, and what an
// allocator holds for its file dropped (the restripe data).
void freeDataAllocator(StripeGroup* sgP, FileAllocator* aP);
void cleanFileAllocator(FileAllocator* aP);
// A cached file's allocators from its file system's pools, and a borrowed
// metadata allocator given back (FileAllocPoolCalls.cpp, alone so that a
// test program can put its own in place).
FileAllocator* fileDataAllocator(StripeGroup* sgP, Errno* errP);
FileAllocator* fileMetaAllocator(StripeGroup* sgP, Errno* errP);
void fileMetaAllocatorDone(StripeGroup* sgP, FileAllocator* aP);
