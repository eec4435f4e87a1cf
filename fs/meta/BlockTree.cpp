// The block tree's fan-outs, capacity and address paths; the walk over
// existing blocks is a template of BlockTree.h.
#include "fs/meta/BlockTree.h"

#include "logger/Assert.h"

// Turns slot and replica counts into per-level fan-outs, from which capacity, position counts and
// address paths follow. A replica count of 0 skips the division and leaves fan-outs that
// fanOutsValid rejects. The path computation divides by fan-outs, so it needs a shape that passes
// that check.
BlockTreeShape BlockTreeShape::fromSlots(int level, int inodeSlots, int indSlots,
                                         int maxDataReplicas, int maxMetadataReplicas)
{
  BlockTreeShape s;
  s.level = level;
  if (maxDataReplicas > 0) {
    s.dataPtrsPerInode = inodeSlots / maxDataReplicas;
    s.dataBlocksPerIndirectBlock = indSlots / maxDataReplicas;
  }
  if (maxMetadataReplicas > 0) {
    s.indPtrsPerInode = inodeSlots / maxMetadataReplicas;
    s.indPtrsPerIndirectBlock = indSlots / maxMetadataReplicas;
  }
  return s;
}

bool BlockTreeShape::fanOutsValid() const
{
  return dataPtrsPerInode >= 1 && indPtrsPerInode >= 1 && dataBlocksPerIndirectBlock >= 1 &&
         indPtrsPerIndirectBlock >= 1;
}

int32_t BlockTreeShape::fan(int l) const
{
  ASSERT(l >= 1 && l <= level);
  // Tested before the top-level case, since the only level is then also the top yet holds data
  // pointers.
  if (level == 1)
    return dataPtrsPerInode;
  if (l == level)
    return indPtrsPerInode;
  return l == 1 ? dataBlocksPerIndirectBlock : indPtrsPerIndirectBlock;
}

int64_t BlockTreeShape::capacity() const
{
  int64_t c = 1;
  for (int l = 1; l <= level; l++)
    c = satMul(c, fan(l));
  return level == 0 ? 0 : c;
}

bool BlockTreeShape::needIndirectionLevelIncrease(int64_t b) const
{
  // Capacity is 0 at level 0, yet block 0 does not call for a raise.
  if (level == 0)
    return b > 0;
  return b >= capacity();
}

int64_t BlockTreeShape::positions(int l) const
{
  int64_t n = 1;
  for (int k = level; k > l; k--)
    n = satMul(n, fan(k));
  return n;
}

void BlockTreePath::compute(const BlockTreeShape& s, int p, int64_t c)
{
  ASSERT(p >= 1 && p <= s.level);
  int64_t item = c;
  for (int l = p; l <= s.level; l++) {
    int32_t fan = s.fan(l);
    // With fan-outs 3, 3, 4 from level 1 up, item 23 gives index 7 entry 2, then 2 and 1, then 0
    // and 2.
    idx[l] = item / fan;
    ptrnum[l] = (int32_t)(item - idx[l] * fan);
    item = idx[l];
  }
}
