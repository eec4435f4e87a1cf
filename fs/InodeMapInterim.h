// What the file-system descriptor asks of the inode allocation map before
// the allocation maps are built: the size of one map segment.  Interim
// (weak) until then.
#pragma once

class SGInodeMap {
 public:
  // Bytes of one inode-allocation segment of nBits inodes: a two-bit entry
  // per inode in 32-bit words, after the segment's 40-byte header.
  // Interim: that formula.
  static int calcBytesPerSegment(int nBits);
};
