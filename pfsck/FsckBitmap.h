// The checker's rebuilt allocation maps: a large bit array changed by
// compare-and-swap on single words, the subblock map of the regions of one
// pass and the inode map, with their export and merge for the shared check.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class FsckDiskInfo;
class DupFragList;
struct NodeChar;

// Bit b is bit (31 - b mod 32) of word b / 32: bit 0 is the most
// significant bit of word 0.
class FsckBitmap {
 public:
  FsckBitmap(int64_t nBits, int blockSize, Errno* errP);
  ~FsckBitmap();
  FsckBitmap(const FsckBitmap&) = delete;
  FsckBitmap& operator=(const FsckBitmap&) = delete;

  void reset();
  // 1 when the bit was already set (nothing changes), else 0.
  int set(int64_t b);
  // 1 when the bit was already clear, else 0.
  int clear(int64_t b);
  // A whole word at b (a multiple of 32): 1 when some old bit was set.
  int setBlock(int64_t b, uint32_t* oldWordP);
  // 1 when all 32 old bits were set.
  int clearBlock(int64_t b);
  // Sets low..high; the whole words between must be clear beforehand.
  void setRange(int64_t low, int64_t high);
  int test(int64_t b) const;
  uint32_t word(int64_t w) const;
  Errno Export(int64_t startBit, int length, int* outLengthP, char* buf) const;
  int64_t getNSet() const { return __atomic_load_n(&nSet, __ATOMIC_RELAXED); }
  int64_t getNBits() const { return nBits; }

 protected:
  uint32_t* wordP(int64_t w) const;
  int64_t nBits;
  int32_t nTotalWords;
  int64_t nSet = 0;
  int32_t nSegments = 0;
  int32_t wordsPerSegment;
  uint32_t** segDataPP = nullptr;
};

class FsckSubblockMap : public FsckBitmap {
 public:
  FsckSubblockMap(int nRegionsMap, StripeGroup* sgP, FsckDiskInfo* diskInfoP, Errno* errP);

  void init(int startRegion, int endRegion, unsigned markReserved);
  void excludeRegions(int first, int last);
  // 1 when any of the fragment's subblocks was marked already.
  int markFrag(int disk, int region, int subblock, int nSubblocks);
  // 1 when the region is outside the map or none of the fragment's
  // subblocks was still marked, else 0.
  int clearFrag(int disk, int region, int subblock, int nSubblocks);
  uint32_t getMapWord(int disk, int region, int subblock) const;
  Errno Export(int requestRegion, int* lastRegionP, int inLength, int* outLengthP,
               char* buf) const;
  Errno import(const NodeChar* sender, int firstRegion, int lastRegion, int length,
               const char* buf, DupFragList* dups);
  int getStartRegion() const { return startRegion; }
  int getEndRegion() const { return endRegion; }
  int64_t bitOf(int disk, int region, int subblock) const;

 private:
  bool covers(int region) const;
  void markSector(int disk, int64_t sector);
  void markReservedOf(int disk);
  StripeGroup* sgP;
  FsckDiskInfo* diskInfoP;
  int32_t startRegion = -1, endRegion = -1;
  int32_t excludeFirst = -1, excludeLast = -1;
  int32_t nRegionsMap;
  int64_t nSubblocksPerRegion;
};

class FsckInodeMap : public FsckBitmap {
 public:
  FsckInodeMap(int nInodes, StripeGroup* sgP, Errno* errP);

  void init(int startInode, int endInode);
  int setInode(int iNum) { return set(iNum - startInode); }
  int testInode(int iNum) const { return test(iNum - startInode); }
  Errno Export(int requestInode, int* lastInodeP, int inLength, int* outLengthP,
               char* buf) const;
  Errno import(const NodeChar* sender, int firstInode, int lastInode, int length,
               const char* buf);
  // Inodes of the range marked in use (the tail past it always reads set).
  int64_t nInUse() const { return getNSet() - (nInodes - (endInode - startInode + 1)); }
  int getStartInode() const { return startInode; }
  int getEndInode() const { return endInode; }

 private:
  int32_t nInodes;
  int32_t startInode = -1, endInode = -1;
};
