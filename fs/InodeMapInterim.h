// What the file-system descriptor asks of the inode allocation map before
// the allocation maps are built: the size of one map segment.  Interim
// (weak) until then.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class SGInodeMap {
 public:
  // Bytes of one inode-allocation segment of nBits inodes: a two-bit entry
  // per inode in 32-bit words, after the segment's 40-byte header.
  // Interim: that formula.
  static int calcBytesPerSegment(int nBits);
};

// What the allocation manager asks of the inode allocation map: the mutex
// its reports and tables take first, its segments and regions, the free
// inodes of one segment, and this node's client record of one segment
// (free inodes and time).  Interim: no mutex, no segments, 0 free, -1.
class ThMutex;
ThMutex* sgInodeMapMutexP(SGInodeMap* mapP);
void sgInodeMapShape(SGInodeMap* mapP, int* nSegsP, int* nRegionsP);
Errno sgInodeMapSegmentFreeInodes(SGInodeMap* mapP, int s, int r, int64_t* nP);
class HiResTime;
void sgInodeMapClientInfo(SGInodeMap* mapP, int s, int r, int64_t* freeInodesP, HiResTime* timeP);
