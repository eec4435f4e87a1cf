// The directory layout of a mounted file system: the geometry of its
// directory blocks, derived once from the descriptor and kept with the file
// system and with each directory's cached metadata.  The directory code
// fills it; the directory-block validator reads it.
#pragma once

#include <cstdint>

class StripeGroupDesc;

// Block 0's readdir offsets skip two, so that 0 and 1 stay free.
constexpr int READDIR_BLOCK0_SKIP = 2;

struct DirLayout {
  int32_t sectorSize;       // no entry or free piece crosses this unit
  int32_t dirBlockSize;     // bytes of a full directory block
  int32_t pages;            // 4096-byte pages of a block
  int32_t alignment;        // 1 << alignShift: the unit of entries and references
  int32_t alignMask;        // -alignment
  int32_t alignShift;       // in-block references count units of 2^alignShift bytes
  int32_t hashTabType;      // a hash-table slot is 2^hashTabType bytes
  int32_t slotShift;        // bits of a readdir offset that place within a block
  int32_t maxOverflow;      // overflow block numbers stay below it

  void init(StripeGroupDesc* desc, int dirBlockSubblocks);
  // The readdir offset of a place (slot, in units) of block blockNum at
  // level, in a directory of maximum level maxLevel.
  long long readdirOffset(long long blockNum, int level, int maxLevel, int slot) const;
  void dump(const char* prefix) const;
};
static_assert(sizeof(DirLayout) == 36);
