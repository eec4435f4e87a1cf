// The inode allocation map's layout: where an inode number's two bits lie
// (region, segment, bit) for the scatter and cluster types, the first bit
// of a segment at or above an inode number, and the record size of a
// segment.  Format time, the checker and the descriptor use these too.
#include "fs/alloc/InodeAllocMap.h"

#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

namespace {

constexpr int BITS_PER_WORD_ENTRIES = 16;   // two-bit entries in a 32-bit word

void checkType(const InodeAllocMapLayout& l)
{
  ASSERT_TEXT(l.imType == imScatter || l.imType == imCluster, "invalid imType");
}

}  // namespace

InodeAllocMapLayout InodeAllocMapLayout::of(const StripeGroupDesc& d)
{
  const IMapLayout& m = d.imapLayout;
  return {m.imType,
          m.nRegions,
          m.nBitsPerSegment,
          m.nBitsPerSubsegment,
          m.nBitsPerSegment * m.nRegions,
          m.nBitsPerSubsegment * m.nRegions};
}

// nBits may come from a damaged descriptor: the rounding is done in 64 bits
// so that it cannot overflow.
int SGInodeMap::calcBytesPerSegment(int nBits)
{
  return (int)(IALLOC_SEG_HEADER_SIZE +
               4 * (((int64_t)nBits + BITS_PER_WORD_ENTRIES - 1) / BITS_PER_WORD_ENTRIES));
}

int SGInodeMap::calcInodesPerSegment(int bytes)
{
  return (bytes - IALLOC_SEG_HEADER_SIZE) / 4 * BITS_PER_WORD_ENTRIES;
}

int SGInodeMap::iAllocSeg2Inode(const InodeAllocMapLayout& l, int r, int s, int b)
{
  checkType(l);
  if (l.imType == imScatter)
    return b * l.nRegions + s * l.inodesPerSegmentRow + r;
  int q = b / l.nBitsPerSubsegment;
  return q * l.inodesPerSubsegmentRow + s * l.inodesPerSegmentRow + r * l.nBitsPerSubsegment +
         b % l.nBitsPerSubsegment;
}

IMapPos SGInodeMap::inode2IAllocSeg(const InodeAllocMapLayout& l, int ino)
{
  checkType(l);
  IMapPos p;
  p.s = ino / l.inodesPerSegmentRow;
  int rem = ino % l.inodesPerSegmentRow;
  if (l.imType == imScatter) {
    p.b = rem / l.nRegions;
    p.r = rem % l.nRegions;
  } else {
    int q = rem / l.inodesPerSubsegmentRow;
    int rem2 = rem % l.inodesPerSubsegmentRow;
    p.r = rem2 / l.nBitsPerSubsegment;
    p.b = q * l.nBitsPerSubsegment + rem2 % l.nBitsPerSubsegment;
  }
  ASSERT_TEXT(p.r < l.nRegions, "r < layout.nRegions");
  ASSERT_TEXT(p.b < l.nBitsPerSegment, "b < layout.nBitsPerSegment");
  return p;
}

int SGInodeMap::ino2imapboundary(const InodeAllocMapLayout& l, int ino, int r, int s)
{
  IMapPos p = inode2IAllocSeg(l, ino);
  if (s < p.s)
    return l.nBitsPerSegment;
  if (s > p.s)
    return 0;
  if (l.imType == imScatter)
    return r >= p.r ? p.b : p.b + 1;
  int q = p.b / l.nBitsPerSubsegment;
  if (r > p.r)
    return q * l.nBitsPerSubsegment;
  if (r == p.r)
    return p.b;
  return (q + 1) * l.nBitsPerSubsegment;
}
