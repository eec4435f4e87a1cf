// A snapshot of a file system's disks taken when a check or a
// defragmentation starts: per disk its state, size in subblocks and place
// in the block allocation map, with totals and the disks in map order.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// Holds one entry per disk plus totals, filled in by the constructor and not changed by the const
// queries after it. The getters go through entry(), which asserts that the disk number is in
// range; the isDisk tests return 0 instead. The object owns its two arrays, which is why it cannot
// be copied.
class StripeGroup;

struct FsckDiskEntry {
  int32_t status;
  int32_t availability;
  int32_t subblocks;
  int32_t subblocksPerRegion;
  int32_t subblocksUnavail;
  // Start of the disk's range within one region: the sum of subblocksPerRegion over the undeleted
  // disks before it.
  int64_t bitmapOff;
  int32_t allocSegOff;
  int32_t bytesPerAllocRegion;
  int32_t allocSegNum;
  int32_t alignSectors;
};

class FsckDiskInfo {
 public:
  FsckDiskInfo(StripeGroup* sgP, Errno* errP);
  ~FsckDiskInfo();
  FsckDiskInfo(const FsckDiskInfo&) = delete;
  FsckDiskInfo& operator=(const FsckDiskInfo&) = delete;

  int isDiskAvailable(int d) const;
  int isDiskDeleted(int d) const;
  int isDiskSuspended(int d) const;
  int getAllocSegNum(int d) const { return entry(d).allocSegNum; }
  int getAllocSegOff(int d) const { return entry(d).allocSegOff; }
  int getSubblocksPerRegion(int d) const { return entry(d).subblocksPerRegion; }
  int getBytesPerAllocRegion(int d) const { return entry(d).bytesPerAllocRegion; }
  int getSubblocks(int d) const { return entry(d).subblocks; }
  int getAlignSectors(int d) const { return entry(d).alignSectors; }
  int64_t getBitmapOff(int d) const { return entry(d).bitmapOff; }
  void subblock2Disknum(int region, int subblock, int& diskNum, int& subblockInDisk) const;
  Errno sector2Subblock(int sector, int disk, int& region, int& subblock, unsigned verify) const;
  int isDiskAddrFeasible(int disk, int sector) const;
  int isFragmentFeasible(int subblock, int nSubblocks) const;
  int getSegmentSortedDiskNum(int index) const;
  void dump(int fd) const;

  StripeGroup* sgP;
  // Indexed by disk number minus 1.
  FsckDiskEntry* disksP = nullptr;
  int32_t nRegions = 0;
  int32_t nInodeRegions = 0;
  int32_t subblocksPerBlock = 0;
  int32_t sectorsPerSubblock = 0;
  int32_t nDisks = 0;
  int64_t totalSubblocks = 0;
  int64_t regionSubblocks = 0;
  // Disk numbers, starting at 1, in ascending order of allocSegNum.
  int32_t* sortedDisks = nullptr;

 private:
  const FsckDiskEntry& entry(int d) const;
  // Status 1 is also what the constructor gives an empty slot, so empty slots are skipped like
  // deleted disks.
  static bool deleted(int status) { return status == 1 || status == 9; }
};
