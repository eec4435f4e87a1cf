// The data block addresses of a cached file: reaching the level-1 block
// that holds a block's entry, reading the entry as an address (a hole, a
// broken or ditto address, or real replicas), the covering entry of a
// sparse tree, and changing an entry in the cached block.  Logging of the
// changes is FileBlockAddrUpdate.cpp, growth of the tree FileBlockTree.cpp.
#include "bufmgr/Buffer.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// The file's tree as BlockTree.h's walks see it.  A block is a locked
// descriptor; creating a missing block keeps its parent locked.
struct FileTree {
  typedef indBlockDesc* Block;
  FileMetadata* m;
  int diskAddrSize;

  bool lookup(int level, int64_t index, Block* b)
  {
    return m->getIndirectDescriptor(level, (uint64_t)index, 0, b, nullptr) == E_OK;
  }
  Errno makeValid(Block b) { return m->makeIndBufferValid(b); }
  void entry(Block b, int level, int ptrnum, RepDiskAddr* a)
  {
    int n = level == 1 ? m->inode.h.maxDataReplicas() : m->inode.h.maxMetadataReplicas();
    a->getFromArray(indSlotsOf(b), ptrnum, n, diskAddrSize);
  }
  void unlock(Block b) { b->unlock(); }
  bool isDitto(Block b) { return b->assignedIndDA.isDITTO(); }
  Errno createChild(Block b, int level, int ptrnum, RepDiskAddr* a)
  {
    fsDiskAddr n;
    Errno e = m->createChildBlock(b, level, ptrnum, &n);
    if (e == E_OK)
      *a = n;
    return e;
  }
  Errno getChild(int level, int64_t index, const RepDiskAddr& a, Block* b)
  {
    Errno e = m->getIndirectDescriptor(level, (uint64_t)index, LO_CREAT, b, nullptr);
    if (e != E_OK)
      return e;
    int nsb = a.isALLOC() ? m->sgP()->sgDesc.subblocksPerIndBlock : 0;
    fsDiskAddr& have = (*b)->assignedIndDA;
    if (have.isALLOC()) {
      ASSERT_TEXT(have.compAddr(a) && have.getNSubblocks() == nsb,
                  "ibdP->assignedIndDA == nextIndirect");
    } else {
      static_cast<RepDiskAddr&>(have) = a;
      have.setNSubblocks(nsb);
    }
    return E_OK;
  }
  Errno create(int level, int64_t index, const RepDiskAddr& a, Block* b)
  {
    return getChild(level, index, a, b);
  }
  Errno increaseLevel(BlockTreeShape* s)
  {
    Errno e = m->increaseIndirectionLevel();
    if (e == E_OK)
      *s = m->treeShape();
    return e;
  }
};

FileTree treeOf(FileMetadata* m) { return FileTree{m, m->sgP()->sgDesc.diskAddrSize}; }

// A level-1 block fetched from the metanode.  The metanode may not have the
// block yet (its tree does not reach it, or the entry is null, while this
// node writes there): a caller that may extend the tree starts from a block
// of null slots, whose new addresses reach the metanode as queued updates
// and make it grow its tree.
Errno fetchLevel1(FileMetadata* m, indBlockDesc* d, int flags)
{
  Errno e = mnGetSubIndirectBlock(m, d);
  if (e != E_HOLE || !(flags & IND_CREATE))
    return e;
  if (!d->isValid() && (e = m->getIndirectBuffer(d, 1, 1)) != E_OK)
    return e;
  d->setValid(true);
  d->setDirty(false);
  return E_OK;
}

}  // namespace

bool FileMetadata::isActiveMetanode() const { return mnodeStatusIs(ofP, mnodeActive); }

BlockTreeShape FileMetadata::treeShape() const
{
  BlockTreeShape s;
  s.level = inode.h.indirectionLevel();
  s.dataPtrsPerInode = dataPtrsPerInode;
  s.indPtrsPerInode = indPtrsPerInode;
  s.dataBlocksPerIndirectBlock = dataBlocksPerIndirectBlock;
  s.indPtrsPerIndirectBlock = indPtrsPerIndirectBlock;
  return s;
}

Errno FileMetadata::accessParentIndBlock(int p, int64_t c, int flags, indBlockDesc** ibdPP)
{
  *ibdPP = nullptr;
  FileTree t = treeOf(this);
  return descendToParent(treeShape(), t, p, c, flags, ibdPP);
}

Errno FileMetadata::accessNextIndBlock(int level, int64_t index, int step, indBlockDesc** ibdPP)
{
  ASSERT(isInodeHeaderValid());
  *ibdPP = nullptr;
  FileTree t = treeOf(this);
  bool found = false;
  Errno e = walkToNextBlock(treeShape(), t, level, index, step, ibdPP, &found);
  if (!found)
    *ibdPP = nullptr;
  return e;
}

// The indirect-block access flag is held while the level-1 block is looked
// up and fetched, so that no descriptor made by the node's other role slips
// past a change of metanode (MetaNodeBegin takes the flag and throws away
// what the node cached as a non-metanode).  Calls made as the metanode
// from inside MetaNodeBegin, and cache-only looks, go without it.
Errno FileMetadata::accessIndirectBlock(int64_t b, int flags, indBlockDesc** ibdPP)
{
  *ibdPP = nullptr;
  if (treeShape().level == 0)
    return E_HOLE;
  bool takeFlag = !(flags & (IND_AS_METANODE | IND_CACHE_ONLY));
  if (takeFlag)
    if (Errno e = acquireIndAccessFlag())
      return e;
  bool noMetanode = false;
  Errno e = accessLevel1Desc(b, flags, ibdPP, &noMetanode);
  if (takeFlag)
    releaseIndAccessFlag();
  if (!noMetanode)
    return e;
  // The metanode this node knew has failed (its cached state names it
  // still): the role is taken or the new one learnt, and the block read
  // again.
  e = tryToBecomeMnode(ofP, LkObj::ww, 0);
  return e != E_OK ? e : accessIndirectBlock(b, flags, ibdPP);
}

Errno FileMetadata::accessLevel1Desc(int64_t b, int flags, indBlockDesc** ibdPP, bool* noMnodeP)
{
  BlockTreeShape s = treeShape();
  if (s.level == 0)
    return E_HOLE;
  indBlockDesc* d = nullptr;
  Errno e;
  bool metanode = isActiveMetanode() || (flags & IND_AS_METANODE);
  // Another node's level may lag the metanode's, which raises it as this
  // node's queued addresses arrive: its copies are the metanode's leaf
  // blocks by index whatever level it knows.  Only the metanode's tree of
  // level 1 is the inode's own block.
  int64_t i1 = metanode && s.level == 1 ? 0 : b / dataBlocksPerIndirectBlock;
  if (flags & IND_CACHE_ONLY) {
    e = getIndirectDescriptor(1, (uint64_t)i1, LO_NONBLOCK, &d, nullptr);
  } else if (metanode) {
    FileTree t = treeOf(this);
    e = accessLevel1Block(&s, t, b, flags & IND_CREATE, &d);
  } else {
    e = getIndirectDescriptor(1, (uint64_t)i1, LO_CREAT, &d, nullptr);
  }
  if (e != E_OK)
    return e;
  if (!d->isValid() && (flags & IND_VALID)) {
    if (flags & IND_CACHE_ONLY)
      e = E_CACHE_ONLY;
    else if (metanode)
      e = makeIndBufferValid(d);
    else
      e = fetchLevel1(this, d, flags);
    if (e != E_OK) {
      d->unlock();
      *noMnodeP = e == E_NO_MNODE;
      return e;
    }
  }
  if (d->isValid() && d->bufferP != nullptr && !d->hasSharedPoolBuffer())
    d->bufferP->setRecentlyUsed(1);
  *ibdPP = d;
  return E_OK;
}

// An entry's disk numbers come from disk, and an indirect block has no
// checksum: a number outside the file system is refused with 214.
Errno FileMetadata::getDataBlockDiskAddr(indBlockDesc* ibdP, int64_t b, unsigned* dittoP,
                                         fsDiskAddr* daP, int* snapIdP)
{
  ASSERT(isInodeHeaderValid());
  *daP = fsDiskAddr();
  bool ownDitto = false, resolved = false;
  Errno e = E_OK;
  if (ibdP != nullptr && !(ibdP == ind.pseudoIbdP && b >= dataPtrsPerInode)) {
    ASSERT(ibdP->isValid() && ibdP->bufferP != nullptr);
    int ptrnum = (int)(b - (int64_t)ibdP->getIndIndex() * dataBlocksPerIndirectBlock);
    ASSERT(ptrnum >= 0 && ptrnum < dataBlocksPerIndirectBlock);
    daP->getFromArray(indSlotsOf(ibdP), ptrnum, inode.h.maxDataReplicas(),
                      sgP()->sgDesc.diskAddrSize);
    daP->setNSubblocks(daP->isALLOC() ? subblocksPerFileBlock : 0);
    if (daP->isDITTO()) {
      ownDitto = true;
      if (dittoP == nullptr || *dittoP == 1) {
        resolved = true;
        e = getSnapDataBlockDiskAddr(ibdP, b, dittoP, daP, snapIdP);
      }
    }
  }
  if (resolved) {
    // The address is the newer version's, its subblocks counted there.
    if (dittoP != nullptr)
      *dittoP = 1;
    return e;
  }
  if (e == E_OK && daP->isALLOC()) {
    for (int i = 0; i < daP->nValidDiskAddrs; i++) {
      int disk = daP->diskAddr[i].getDiskNum();
      if (disk < 1 || disk > sgP()->getNDisks()) {
        *daP = fsDiskAddr();
        daP->setBroken();
        e = E_VALIDATE;
        break;
      }
    }
    if (e == E_OK && b == lastDataBlock && inode.h.lastBlockSubblocks != 0)
      daP->setNSubblocks(inode.h.lastBlockSubblocks);
  }
  if (dittoP != nullptr)
    *dittoP = ownDitto ? 1 : 0;
  if (snapIdP != nullptr)
    *snapIdP = snapId();
  return e;
}

Errno FileMetadata::retrieveDataBlockDiskAddr(int64_t b, unsigned* dittoP, fsDiskAddr* daP,
                                              int* snapIdP)
{
  indBlockDesc* d = nullptr;
  Errno e = accessIndirectBlock(b, IND_VALID, &d);
  if (e == E_HOLE) {
    if (daP != nullptr)
      *daP = fsDiskAddr();
    if (dittoP != nullptr)
      *dittoP = 0;
    if (snapIdP != nullptr)
      *snapIdP = snapId();
    return E_OK;
  }
  if (e != E_OK)
    return e;
  if (daP == nullptr) {
    releaseIndirectBlock(d);
    return E_OK;
  }
  // A ditto entry is resolved once the block is let go: the walk takes
  // the newer versions' locks, which a writer there holds while its
  // copy-on-write changes this file's block.
  bool resolve = dittoP == nullptr || *dittoP == 1;
  unsigned ditto = 0;
  int limit = snapIdP != nullptr ? *snapIdP : 0;
  e = getDataBlockDiskAddr(d, b, &ditto, daP, snapIdP);
  releaseIndirectBlock(d);
  if (e == E_OK && ditto && resolve) {
    if (snapIdP != nullptr)
      *snapIdP = limit;
    e = getSnapDataBlockDiskAddr(nullptr, b, dittoP, daP, snapIdP);
  }
  if (dittoP != nullptr)
    *dittoP = ditto;
  return e;
}

Errno FileMetadata::queryDataBlockDiskAddr(int64_t b, int flags, RepDiskAddr* daP, int* levelP,
                                           int64_t* childIndexP, int64_t* spanP, int* runLenP)
{
  BlockTreeShape s = treeShape();
  indBlockDesc* d = nullptr;
  int level = 1;
  int64_t span = 1;
  int32_t fan;
  Errno e;
  if (!isActiveMetanode()) {
    e = accessIndirectBlock(b, IND_VALID | IND_CREATE, &d);
    if (e != E_OK)
      return e;
    ASSERT(d->getIndLevel() == 1);
    fan = s.fan(1);
  } else {
    if (s.level == 0 || s.needIndirectionLevelIncrease(b))
      return E_TREE_TOO_SHALLOW;
    e = accessParentIndBlock(1, b, IND_STOP_AT_HOLE, &d);
    if (e != E_OK)
      return e;
    e = makeIndBufferValid(d);
    if (e != E_OK) {
      d->unlock();
      return e;
    }
    fan = s.fan(1);
    while (level < d->getIndLevel()) {
      span = satMul(span, fan);
      level++;
      fan = s.fan(level);
    }
  }
  int64_t childIndex = b / span;
  ASSERT((int64_t)d->getIndIndex() == childIndex / fan);
  int ptrnum = (int)(childIndex - (int64_t)fan * (int64_t)d->getIndIndex());
  FileTree t = treeOf(this);
  t.entry(d, level, ptrnum, daP);
  int runLen = 1;
  for (int q = ptrnum + 1; q < fan && (flags & 3); q++) {
    RepDiskAddr next;
    t.entry(d, level, q, &next);
    bool alike = (flags & 1) ? next == *daP : next.isDITTO() == daP->isDITTO();
    if (!alike)
      break;
    runLen++;
  }
  d->unlock();
  *levelP = level;
  *childIndexP = childIndex;
  *spanP = span;
  *runLenP = runLen;
  return E_OK;
}

Errno FileMetadata::intendModifyIndirect(int64_t b, int asMetanode)
{
  indBlockDesc* d = nullptr;
  Errno e = accessIndirectBlock(b, asMetanode ? IND_CREATE | IND_AS_METANODE : IND_CREATE, &d);
  if (e == E_OK)
    releaseIndirectBlock(d);
  return e;
}

bool FileMetadata::isIndBlockCached(int64_t b)
{
  indBlockDesc* d = nullptr;
  if (getIndirectDescriptor(1, (uint64_t)(b / dataBlocksPerIndirectBlock), 0, &d, nullptr) != E_OK)
    return false;
  releaseIndirectBlock(d);
  return true;
}

void FileMetadata::setDataBlockDiskAddr(indBlockDesc* ibdP, int64_t b, const fsDiskAddr& newDA,
                                        int asMetanode, fsDiskAddr* oldP, bool* changedP)
{
  ASSERT(ibdP != nullptr);
  const bool metanode = isActiveMetanode();
  const bool small = lastDataBlock < dataPtrsPerInode && inode.h.indirectionLevel() < 2;
  if (!small && metanode && ibdP != ind.pseudoIbdP)
    ASSERT(inode.h.indirectionLevel() >= 2 && ibdP->assignedIndDA.isOK());
  if (ibdP->hasSharedPoolBuffer())
    ASSERT(b < dataPtrsPerInode);
  int32_t ptrnum = (int32_t)(b - (int64_t)ibdP->getIndIndex() * dataBlocksPerIndirectBlock);
  ASSERT(ptrnum >= 0 && ptrnum < dataBlocksPerIndirectBlock);
  const int n = inode.h.maxDataReplicas();
  const int daSize = sgP()->sgDesc.diskAddrSize;
  fsDiskAddr old;
  old.getFromArray(indSlotsOf(ibdP), ptrnum, n, daSize);
  old.setNSubblocks(old.isALLOC() ? subblocksPerFileBlock : 0);
  if (old.isALLOC() && b == lastDataBlock && inode.h.lastBlockSubblocks != 0)
    old.setNSubblocks(inode.h.lastBlockSubblocks);
  if (oldP != nullptr)
    *oldP = old;
  bool changed = newDA.putIntoArray(indSlotsOf(ibdP), ptrnum, n, daSize);
  if (changedP != nullptr)
    *changedP = changed;
  if (b != lastDataBlock && newDA.isALLOC())
    ASSERT(newDA.getNSubblocks() == subblocksPerFileBlock);
  if (b == lastDataBlock && inode.h.lastBlockSubblocks != newDA.getNSubblocks()) {
    inode.h.lastBlockSubblocks = (uint8_t)newDA.getNSubblocks();
    setInodeDirtyAndVerify(0);
  }
  if (!changed || (!metanode && !asMetanode))
    return;
  setInodeDirtyAndVerify(0);
  ibdP->setDirty(true);
  if (ibdP != ind.pseudoIbdP)
    ASSERT(ibdP->assignedIndDA.isALLOC());
}
