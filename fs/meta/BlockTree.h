// The shape of a file's block tree: its level, the fan-out of each level,
// the capacity, where a block's address sits, and the walk from one
// existing block of a level to the next.  Counts are 64-bit and saturate,
// since a level read from disk may be as high as 31.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Levels a tree can have, the data blocks' level 0 included.
constexpr int BLOCK_TREE_LEVELS = INDIRECTION_INDIRECT_MAX + 1;

// The tree's largest count: capacities and position counts stop here.
constexpr int64_t BLOCK_TREE_COUNT_MAX = INT64_MAX;

// a * b, or BLOCK_TREE_COUNT_MAX when that does not fit (a, b >= 0).
inline int64_t satMul(int64_t a, int64_t b)
{
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return BLOCK_TREE_COUNT_MAX;
  return r;
}

struct BlockTreeShape {
  int level = 0;                        // 0 .. INDIRECTION_INDIRECT_MAX
  int32_t dataPtrsPerInode = 0;         // inode slots / max data replicas
  int32_t indPtrsPerInode = 0;          // inode slots / max metadata replicas
  int32_t dataBlocksPerIndirectBlock = 0;   // indirect slots / max data replicas
  int32_t indPtrsPerIndirectBlock = 0;      // indirect slots / max metadata replicas

  // The fan-outs of a file with that many slots in its inode and in an
  // indirect block; a replica count of 0 gives a fan-out of 0.
  static BlockTreeShape fromSlots(int level, int inodeSlots, int indSlots, int maxDataReplicas,
                                  int maxMetadataReplicas);
  // Every fan-out is at least 1.
  bool fanOutsValid() const;
  // The entries of a block at tree level 1..level: data pointers at level
  // 1, pointers to blocks of the level below above it; the inode's own
  // counts at the top.
  int fanOut(int l) const
  {
    if (level == 1)
      return dataPtrsPerInode;
    if (l == level)
      return indPtrsPerInode;
    return l == 1 ? dataBlocksPerIndirectBlock : indPtrsPerIndirectBlock;
  }

  // Entries of a block of level l (1 <= l <= level).
  int32_t fan(int l) const;
  // Whether the entries of a block of level l address data blocks (and so
  // use the data replica count).
  bool dataLevel(int l) const { return l == 1; }
  // Data blocks a tree of this level addresses: fan(1) x ... x fan(level).
  int64_t capacity() const;
  // Whether data block b lies beyond the tree.
  bool needIndirectionLevelIncrease(int64_t b) const;
  // Block positions of level l: fan(l+1) x ... x fan(level); 1 at the top.
  int64_t positions(int l) const;
};

// Where item c of level p - 1 sits on its way to the top: for every level
// l from p to the tree's level, the index of the block of level l (idx)
// and the entry within it (ptrnum).
struct BlockTreePath {
  int64_t idx[BLOCK_TREE_LEVELS];
  int32_t ptrnum[BLOCK_TREE_LEVELS];
  void compute(const BlockTreeShape& s, int p, int64_t c);
};

// The walk from block (level, index) of a tree, moving by step (+1 or -1),
// to the first block of that level that exists: it is cached, or its
// parent has an allocated entry for it.  The tree T gives:
//   typedef ... Block;
//   bool lookup(int level, int64_t index, Block* b): a cached block, locked;
//   Errno create(int level, int64_t index, const RepDiskAddr& a, Block* b):
//     the descriptor of a block whose parent entry is a, locked;
//   Errno makeValid(Block b): the block's contents;
//   void entry(Block b, int level, int ptrnum, RepDiskAddr* a): an entry,
//     read with the level's replica count;
//   void unlock(Block b).
// The top block is always cached.  0 with *found false when no block of the
// level exists in that direction, or the error of the tree with nothing
// held.
template <class T>
Errno walkToNextBlock(const BlockTreeShape& s, T& tree, int level, int64_t index, int step,
                      typename T::Block* out, bool* found)
{
  *found = false;
  if (s.level == 0 || level < 0 || level > s.level)
    return E_OK;
  // The index of each level from which the walk last moved up: the scan of
  // its parent starts at that index's entry.
  int64_t upFrom[BLOCK_TREE_LEVELS];
  bool movedUp[BLOCK_TREE_LEVELS] = {};

  int cur = level;
  int64_t idx = index;
  bool haveEntry = false;   // the entry leading here was just read and is allocated
  RepDiskAddr entryDA;
  for (;;) {
    if (idx < 0 || idx >= s.positions(cur))
      return E_OK;
    typename T::Block b;
    if (haveEntry) {
      Errno rc = tree.create(cur, idx, entryDA, &b);
      if (rc != E_OK)
        return rc;
    } else if (!tree.lookup(cur, idx, &b)) {
      upFrom[cur] = idx;
      movedUp[cur] = true;
      idx = idx / s.fan(cur + 1);
      cur++;
      continue;
    }
    if (cur == level) {
      *out = b;
      *found = true;
      return E_OK;
    }
    Errno rc = tree.makeValid(b);
    if (rc != E_OK) {
      tree.unlock(b);
      return rc;
    }
    int32_t fan = s.fan(cur);
    int32_t q;
    if (movedUp[cur - 1] && upFrom[cur - 1] / fan == idx)
      q = (int32_t)(upFrom[cur - 1] - satMul(idx, fan));
    else
      q = step > 0 ? 0 : fan - 1;
    for (; q >= 0 && q < fan; q += step) {
      tree.entry(b, cur, q, &entryDA);
      if (entryDA.isALLOC())
        break;
    }
    tree.unlock(b);
    if (q >= 0 && q < fan) {
      idx = satMul(idx, fan);
      idx = idx > BLOCK_TREE_COUNT_MAX - q ? BLOCK_TREE_COUNT_MAX : idx + q;
      cur--;
      haveEntry = true;
    } else {
      idx += step;
      haveEntry = false;
    }
  }
}

// accessParentIndBlock and accessIndirectBlock flags.
constexpr int IND_VALID = 1;         // the contents must be valid
constexpr int IND_CREATE = 2;        // missing blocks are created, the tree raised
constexpr int IND_STOP_AT_HOLE = 32; // stop at the first null or ditto entry on the way
// Raises of the level one access may make.
constexpr int IND_MAX_RAISES = 30;

// The block of level p that holds the entry of item c of level p - 1,
// locked, reached from the lowest cached block on c's path.  Beside the
// walk's operations the tree T gives:
//   bool isDitto(Block b): the block's own address is ditto;
//   Errno createChild(Block b, int level, int ptrnum, RepDiskAddr* a): a new
//     block for the entry, which then points at it (a its address);
//   Errno getChild(int level, int64_t index, const RepDiskAddr& a, Block* b):
//     the descriptor of the block the entry a names, locked, its address set.
// 238 for a null or ditto entry on the way (unless IND_STOP_AT_HOLE, which
// returns the block holding it), 226 for a broken one; on an error no
// block is held.
template <class T>
Errno descendToParent(const BlockTreeShape& s, T& tree, int p, int64_t c, int flags,
                      typename T::Block* out)
{
  ASSERT(p >= 1 && p <= s.level);
  BlockTreePath path;
  path.compute(s, p, c);
  typename T::Block b;
  int l = p;
  for (; l <= s.level; l++) {
    if (!tree.lookup(l, path.idx[l], &b))
      continue;
    if ((flags & (IND_CREATE | IND_STOP_AT_HOLE)) && l < s.level && tree.isDitto(b)) {
      tree.unlock(b);
      continue;
    }
    break;
  }
  ASSERT(l <= s.level);   // the top is always cached
  for (; l > p; l--) {
    Errno rc = tree.makeValid(b);
    if (rc != E_OK) {
      tree.unlock(b);
      return rc;
    }
    RepDiskAddr e;
    tree.entry(b, l, path.ptrnum[l], &e);
    bool follow = e.isALLOC() || (e.isDITTO() && !(flags & (IND_CREATE | IND_STOP_AT_HOLE)));
    if (!follow) {
      if (flags & IND_CREATE) {
        rc = tree.createChild(b, l, path.ptrnum[l], &e);
      } else if (e.isBroken()) {
        rc = E_BROKEN_OR_DITTO;
      } else if (flags & IND_STOP_AT_HOLE) {
        *out = b;
        return E_OK;
      } else {
        rc = E_HOLE;
      }
      if (rc != E_OK) {
        tree.unlock(b);
        return rc;
      }
    }
    tree.unlock(b);
    rc = tree.getChild(l - 1, path.idx[l - 1], e, &b);
    if (rc != E_OK)
      return rc;
  }
  *out = b;
  return E_OK;
}

// On the metanode: the level-1 block that holds data block b's address,
// locked, the tree raised first when IND_CREATE allows (T::increaseLevel,
// which updates *s), its contents made valid when IND_VALID asks.  238
// for a tree of level 0 or a block beyond the tree.
template <class T>
Errno accessLevel1Block(BlockTreeShape* s, T& tree, int64_t b, int flags, typename T::Block* out)
{
  if (s->level == 0)
    return E_HOLE;
  for (int raises = 0; s->needIndirectionLevelIncrease(b); raises++) {
    ASSERT(raises < IND_MAX_RAISES);
    if (!(flags & IND_CREATE))
      return E_HOLE;
    Errno rc = tree.increaseLevel(s);
    if (rc != E_OK)
      return rc;
  }
  Errno rc = descendToParent(*s, tree, 1, b, flags & IND_CREATE, out);
  if (rc != E_OK || !(flags & IND_VALID))
    return rc;
  rc = tree.makeValid(*out);
  if (rc != E_OK)
    tree.unlock(*out);
  return rc;
}
