// The walk that gives a snapshot file its own copy of each block of a range
// that it still inherits through ditto entries: a real block of the newer
// version is copied (copy mode) or handed over (move mode), a hole or a
// broken block becomes the same in the snapshot, and ditto entries above
// level 1 that reach past the range are split first.
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"

namespace {

constexpr int64_t NoEnd = 0x7FFFFFFFFFFFFFFF;
constexpr int QueryDitto = 2, QueryEqual = 1;
constexpr int SnapBufferFlags = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;

// An entry of a tree: its address, the level of the block that holds it,
// its item index at that level, the data blocks one entry spans and the
// entries left in its run.
struct TreeEntry {
  RepDiskAddr rda;
  int level = 0;
  int64_t childIdx = 0, span = 1;
  int runLen = 0;
};

Errno query(FileMetadata& m, int64_t blk, int flags, TreeEntry* t)
{
  return m.queryDataBlockDiskAddr(blk, flags, &t->rda, &t->level, &t->childIdx, &t->span,
                                  &t->runLen);
}

RepDiskAddr dittoAddr()
{
  RepDiskAddr a;
  a.nValidDiskAddrs = 1;
  a.diskAddr[0] = *DiskAddr48::dittoDiskAddrP;
  return a;
}

// The subblocks of block b of the source: its last block may be a fragment.
int blockSubblocks(const FileMetadata& src, int64_t b)
{
  int last = src.inode.h.lastBlockSubblocks;
  return b == src.lastDataBlock && last != 0 ? last : src.subblocksPerFileBlock;
}

}  // namespace

// Splits the snapshot's ditto entry at blk down to the level where it lies
// within [from, to] and at or below the source's level: the blocks below
// it are created filled with ditto entries.
static Errno splitDitto(FileMetadata& m, int64_t blk, int64_t from, int64_t to, int srcLevel,
                        TreeEntry* d, int64_t* nextP)
{
  ASSERT(d->level > 1 && m.isActiveMetanode());
  BlockTreeShape s = m.treeShape();
  int64_t next = *nextP;
  while (srcLevel < d->level || d->span * d->childIdx < from || next > to + 1) {
    d->level--;
    ASSERT(d->level >= 1 && d->span >= s.fan(d->level));
    d->span /= s.fan(d->level);
    d->childIdx = blk / d->span;
    next = d->span * (d->childIdx + 1);
  }
  indBlockDesc* ibd = nullptr;
  Errno e = m.accessParentIndBlock(d->level, d->childIdx, IND_CREATE, &ibd);
  if (e != E_OK)
    return e;
  ASSERT(ibd->getIndLevel() == d->level);
  m.releaseIndirectBlock(ibd);
  int fan = s.fan(d->level);
  d->runLen = fan - (int)(d->childIdx % fan) - 1;
  *nextP = next;
  return E_OK;
}

Errno FileMetadata::copyDataOnWrite(OpenFile* srcOfP, int move, int64_t fromBlock,
                                    int64_t toBlock, long long* lsnOut)
{
  FileMetadata& src = srcOfP->metadata;
  ASSERT(src.inodeNum() == inodeNum() &&
         sameGeneration(src.inode.h.generation.value(), inode.h.generation.value()));
  *lsnOut = 0;
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  TreeEntry d, s;
  int64_t srcNextNum = 0;
  bool discarded = false;
  for (int64_t blk = fromBlock; blk <= toBlock && e == E_OK;) {
    if (d.runLen == 0) {
      e = query(*this, blk, QueryDitto, &d);
      if (e == E_TREE_TOO_SHALLOW) {
        e = E_OK;
        break;
      }
      if (e != E_OK)
        break;
      if (!d.rda.isDITTO()) {
        blk = d.span * (d.childIdx + d.runLen);
        d.runLen = 0;
        continue;
      }
    } else {
      d.childIdx++;
    }
    d.runLen--;
    int64_t next = d.span * (d.childIdx + 1);
    if (srcNextNum <= blk) {
      e = query(src, blk, QueryEqual, &s);
      if (e == E_OK) {
        srcNextNum = s.span * (s.childIdx + s.runLen);
      } else if (e == E_TREE_TOO_SHALLOW) {
        // The source ends here: a hole covering everything further on.
        s.rda = RepDiskAddr();
        s.level = 31;
        s.span = srcNextNum = NoEnd;
        e = E_OK;
      } else {
        break;
      }
    }
    if (s.level < d.level || d.span * d.childIdx < fromBlock || next > toBlock + 1) {
      e = splitDitto(*this, blk, fromBlock, toBlock, s.level, &d, &next);
      if (e != E_OK)
        break;
    }
    ASSERT(s.level >= d.level && s.span >= d.span && srcNextNum >= next);
    if (!s.rda.isDITTO()) {
      if (d.level > 1 && !discarded) {
        discardIndirects(true);
        discarded = true;
      }
      if (s.rda.isOK()) {
        e = move ? moveDataToSnapshot(srcOfP, blk, s.rda, lsnOut)
                 : copyDataToSnapshot(srcOfP, blk, s.rda);
      } else {
        fsDiskAddr lost;
        if (s.rda.isBroken())
          lost.setBroken();
        e = d.level == 1 ? updateDataBlockDiskAddr(blk, nullptr, lost, 0, nullptr)
                         : updateChildPointer(d.level - 1, d.childIdx, lost);
      }
    }
    blk = next;
  }
  ofP->ReleaseFlushFlag(0);
  return e;
}

Errno FileMetadata::copyDataToSnapshot(OpenFile* srcOfP, int64_t blockNum,
                                       const RepDiskAddr& srcRepDA)
{
  FileMetadata& src = srcOfP->metadata;
  ASSERT(src.subblocksPerFileBlock == subblocksPerFileBlock);
  FSOperation op;
  Errno e = op.acquireBuffer(blockNum, LkObj::xw, ofP, SnapBufferFlags);
  if (e != E_OK)
    return e;
  BufferDesc* b = op.bgP;
  fsDiskAddr from;
  static_cast<RepDiskAddr&>(from) = srcRepDA;
  from.setNSubblocks(blockSubblocks(src, blockNum));
  if (b->addrValid) {
    // Cached under the newer version's address, which may have moved since.
    (void)b->takeMapAddr(from);
    ASSERT(b->synched.compAddr(srcRepDA));
  } else {
    b->setAddr(from, true);   // should the copy fail, the block is still the newer version's
  }
  int len = b->calcEOFOffset();
  e = b->makeBufferValid(&op, 0, len > 0 ? len : 1, 0);
  if (e == E_OK) {
    int sbs = b->subblockSize();
    int n = (len + sbs - 1) / sbs;
    if (n < 1)
      n = 1;
    ASSERT(n <= subblocksPerFileBlock);
    e = b->getNewDataBlock(n);
  }
  if (e == E_OK) {
    // Committing the buffer turns the snapshot's ditto entry into the copy.
    fsDiskAddr ditto;
    static_cast<RepDiskAddr&>(ditto) = dittoAddr();
    b->synched = ditto;
    (void)b->markDirty();
  }
  op.releaseBuffer(1, LkObj::nl);
  return e;
}

Errno FileMetadata::moveDataToSnapshot(OpenFile* srcOfP, int64_t blockNum,
                                       const RepDiskAddr& srcRepDA, long long* lsnOut)
{
  FileMetadata& src = srcOfP->metadata;
  ASSERT(srcRepDA.isOK() && src.subblocksPerFileBlock == subblocksPerFileBlock);
  Errno e = srcOfP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  fsDiskAddr moved;
  static_cast<RepDiskAddr&>(moved) = srcRepDA;
  int n = blockSubblocks(src, blockNum);
  moved.setNSubblocks(n);
  if (blockNum >= src.lastDataBlock) {
    src.fragmentSubblocks = 0;
    if (n < src.subblocksPerFileBlock)
      src.fragmentChanged = 1;
  }
  fsDiskAddr ditto, none;
  static_cast<RepDiskAddr&>(ditto) = dittoAddr();
  e = doubleUpdateDiskAddr(srcOfP, blockNum, moved, none, ofP, blockNum, ditto, moved, lsnOut);
  srcOfP->ReleaseFlushFlag(0);
  return e;
}
