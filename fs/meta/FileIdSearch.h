// The file-identification search: which files own blocks in given ranges of
// sectors.  The per-disk lists of the ranges sought live in the file-system
// manager state (cfgmgr/SGMgrFidu.cpp); the file walks hand them one block's
// address slots at a time in this parameter block.
#pragma once

#include <cstdint>

#include "fs/ll/DiskAddr.h"

// A range that starts in a disk's system area is no user file's.
constexpr int MAX_FIDU_DISK_ADDRESSES = 256;

struct diskAddr_par {
  int32_t inode = -1;
  int32_t nSlots = 0;               // address slots to check
  int32_t sectorsPerBlock = 0;      // sectors each address covers
  int32_t fragmentFlag = 0;         // the block holds the file's fragment
  int64_t fragmentSlotIndex = -1;   // its slot, counted from the block's first
  DiskAddrContainer slots;
};

// The sectors per block that a search compares: a sector size of all ones
// (unset) counts as 512.
inline int fiduSectorSize(int sectorSize) { return sectorSize <= 0 ? 512 : sectorSize; }
