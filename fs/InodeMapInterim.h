// What the file-system descriptor asks of the inode allocation map before
// the allocation maps are built: the size of one map segment.  Interim
// (weak) until then.
#pragma once

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

class Buffer;
class LLOpenFile;

class SGInodeMap {
 public:
  // Bytes of one inode-allocation segment of nBits inodes: a two-bit entry
  // per inode in 32-bit words, after the segment's 40-byte header.
  // Interim: that formula.
  static int calcBytesPerSegment(int nBits);
  // Inodes that a segment record of `bytes` bytes holds.  Interim: that
  // formula.
  static int calcInodesPerSegment(int bytes);

  // The format's layout of the map in the descriptor, returning the first
  // inode-file blocks, and the blocks of the new map file
  // (fs/AllocMapLayout.cpp; not interim).
  static void layoutIAllocMap(int nNodes, int nDisks, long long totalBytes, int avgFileSize,
                              int maxInodes, int subblocksPerFullBlock, int subblockSize,
                              int inodeSize, IMapType type, StripeGroupDesc* descP,
                              int* inodeFileBlocksP);
  static Errno allocFile(const StripeGroupDesc* descP, LLOpenFile* mapFileP, Buffer* bufP);

  // Every segment of a new map written, the first inodesInUse inodes in
  // use; every changed segment written.  Interim: 0.
  Errno formatIAlloc(int inodesInUse, int sock);
  Errno flushIAlloc();
  // The free inodes of every segment.  Interim: 0 and none.
  Errno getTotalNumberOfFreeInodes(int* nP);
};

// vrdf's inode lines: the descriptor's totals with countedFree, the free
// inodes the map counted (fs/AllocMapDisplayFree.cpp).
void printInodeLines(int sock, const StripeGroupDesc& d, long long countedFree);
