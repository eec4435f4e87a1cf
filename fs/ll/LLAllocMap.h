// The format-time allocator: while a new file system is formatted, before
// any allocation map exists, it hands out each disk's space in whole chunks
// of 32 subblocks from the middle of the disk outward, and afterwards tells
// the step that writes the map which sector range and which partly used
// chunks it gave out.
#pragma once

#include "fs/alloc/BaseAllocMap.h"

// A partly used chunk: its chunk number, on the hole list of its free tail.
struct HoleInfo {
  int chunk;
  HoleInfo* nextP;
};

// One disk's state; chunk k covers subblocks 32k to 32k + 31.
struct DiskAllocInfo {
  static constexpr int nHoleLists = 32;

  int firstSubblock = 0;
  int lastSubblock = -1;       // inclusive
  int sectorOffset = 0;        // the disk's alignment sectors
  int lowChunk = 0;            // first chunk starting at or above firstSubblock
  int highChunk = 0;           // exclusive bound
  int downCursor = 0;          // chunks handed out whole: [downCursor, upCursor)
  int upCursor = 0;
  // List k >= 1: chunks whose last k subblocks are free; list 0: spare nodes.
  HoleInfo* holeLists[nHoleLists] = {};
  int takeDownNext = 1;

  ~DiskAllocInfo();
  void setExtents(int first, int last, int offset);
  // The first subblock of a run of n, or -1 with *errP (28 or 12).
  int takeRun(int n, Errno* errP);

 private:
  HoleInfo* popNode(int list);
  void pushNode(HoleInfo* h, int list);
  Errno takeWholeChunk(int* chunkP);
};

class LLAllocMap : public BaseAllocMap {
 public:
  static constexpr int CHUNK_SIZE = 32;
  static constexpr int unlimitedSpace = 0x7FFFFFFF;
  static constexpr Errno noMoreHoles = E_NOENT;

  LLAllocMap(int nDisks, int subblocksPerFullBlock, int sectorsPerSubblock, Errno* errP);
  ~LLAllocMap();
  LLAllocMap(const LLAllocMap&) = delete;
  LLAllocMap& operator=(const LLAllocMap&) = delete;

  Errno alloc(short diskIndex, int nSubblocks, DiskAddr48* daP, long long* lsnP,
              int* regionsP1, int* regionsP2, unsigned isData) override;
  Errno dealloc(const fsDiskAddr&, long long, int) override { return E_OK; }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(short) const override { return 0; }
  int getDiskFreeSpace(short) override { return unlimitedSpace; }
  int getDiskSubblocks(short) const override { return unlimitedSpace; }
  Errno getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                        int* versionP) override;
  Bitmap* getAllocDisksBitmapP() const override { return allocDisksP; }
  Errno resetAllocDisksBitmap() override { return E_OK; }
  int setAllocDisksBitmap(short diskIndex, unsigned allocatable, int minFree) override;

  void setDiskExtents(short diskIndex, int firstSubblock, int lastSubblock, int sectorOffset);
  void getSectorRangeInUse(short diskIndex, int* firstSectorP, int* nSectorsP) const;
  // Start with *listIndexP = 0 and *cursorP null; 2 when no hole is left.
  Errno getNextHole(short diskIndex, int* listIndexP, HoleInfo** cursorP, int* firstSectorP,
                    int* nSectorsP) const;

  const DiskAllocInfo& diskInfo(short diskIndex) const { return diskInfoP[diskIndex]; }

 private:
  int sectorOf(const DiskAllocInfo& d, int subblock) const
  {
    return subblock * sectorsPerSubblock - d.sectorOffset;
  }

  int nDisks;
  int subblocksPerFullBlock;
  int sectorsPerSubblock;
  DiskAllocInfo* diskInfoP;
  Bitmap* allocDisksP;
};
