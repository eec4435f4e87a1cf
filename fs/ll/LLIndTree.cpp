// The indirect-block tree of a low-level metadata file: the pseudo block,
// reaching, creating and raising blocks, walking one level, trimming and
// flushing (see LLOpenFile.h).  A thread holds one descriptor lock at a time,
// except the old and new top while the tree is raised.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "fs/ll/BlockValidate.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Keeps a file's block pointers in a tree whose top, the pseudo block, has index 0 and whose level
// 1 blocks point at data. Lookups climb from the wanted level to the nearest cached descriptor,
// then follow stored pointers down, creating blocks when asked to extend; a block number past the
// tree's capacity first raises the tree. The walking calls return a locked descriptor, whose
// buffer may still need makeIndBufferValid. Changed blocks are marked dirty for flushIndirects,
// which does not write the pseudo block. Trimmed blocks collect in a batch that releaseFreed gives
// back after a sync.
constexpr int E_NOBALAVAIL_1 = 221;
constexpr int E_NOBALAVAIL_2 = 222;
constexpr int FMT_VERSION_DEEP_TREES = 8;
constexpr int MAX_LEVEL_RAISES = INDIRECTION_INDIRECT_MAX - 1;

DiskAddr48* slotsOf(indBlockDesc* d)
{
  return reinterpret_cast<DiskAddr48*>(d->data() + INDBLOCK_HEADER_SIZE);
}

}  // namespace

// The fan-out depends on the tree's present height: the top block has only the inode's room for
// pointers, and points at data when it is the sole level. A raise changes the result for the old
// top's level, so do not keep a value across one.
int LLOpenFile::ifan(int level) const
{
  int top = inode().indirectionLevel();
  if (top == 1)
    return dataPtrsPerInode;
  if (level == top)
    return indPtrsPerInode;
  if (level == 1)
    return dataBlocksPerIndirectBlock;
  return indPtrsPerIndirectBlock;
}

// The product of the fan-outs of the levels. With 10 pointers in the inode and 100 data blocks per
// indirect block, two levels hold 10 * 100 = 1000 blocks, numbers 0 to 999.
long long LLOpenFile::treeCapacity() const
{
  long long c = 1;
  for (int l = 1; l <= inode().indirectionLevel(); l++)
    c *= ifan(l);
  return c;
}

Errno LLOpenFile::getIndirectDescriptor(int level, long long index, int flags,
                                        indBlockDesc** ibdPP, bool* createdP)
{
  return ::getIndirectDescriptor(&ind, level, (uint64_t)index, flags, ibdPP, createdP);
}

void LLOpenFile::deleteIndirectBlock(indBlockDesc* ibdP)
{
  ASSERT(ibdP->ownerP == &ind);
  deleteIndirectDescriptor(ibdP);
}

IndBlockFileShape LLOpenFile::indShape() const
{
  return {sgDescP->indirectBlockSize, nIndSlots(), pseudoIndirectBlockSize(sgDescP),
          nInodeSlots(), btLLIndBlock, STEAL_LL_IND_BLOCK, inode().generation()};
}

Errno LLOpenFile::makePseudoIndirect(int level, GenNum gen, int fill)
{
  return indMakePseudoIndirect(&ind, indShape(), level, gen, fill ? 1 : 0);
}

Errno LLOpenFile::getIndirectBuffer(indBlockDesc* d, int init, int real)
{
  // Initializing would throw away the content of a block that is valid or dirty.
  if (init)
    ASSERT(!d->isValid() && !d->isDirty());
  return indGetIndirectBuffer(&ind, indShape(), d, init ? 1 : 0, real);
}

// Call with the descriptor locked. A block with a disk address is read and checked; one without
// has never been written, so it gets an initialized buffer instead. On an error the block stays
// invalid.
Errno LLOpenFile::makeIndBufferValid(indBlockDesc* d)
{
  if (d->isValid())
    return E_OK;
  Errno e;
  if (!d->assignedIndDA.isNULL()) {
    e = getIndirectBuffer(d, 0, 1);
    if (e != E_OK)
      return e;
    uint64_t idx = d->getIndIndex();
    // The validator is told which block to expect: file, generation, index and level. The 64-bit
    // index goes as two halves, low first: 0x100000002 is passed as 2 and 1.
    ValidateIndBlockArg a{(uint32_t)inodeNum, inode().generation().raw, (uint32_t)idx,
                          (uint32_t)(idx >> 32), d->getIndLevel()};
    e = llDiskIO.readRep(sgP, d->assignedIndDA,
                         d->assignedIndDA.getNSubblocks() * sgDescP->sectorsPerSubblock,
                         *d->bufferP, 0, 0, inodeNum, -1, ValidateIndirectBlock, &a);
  } else {
    e = getIndirectBuffer(d, 1, d->hasSharedPoolBuffer() ? 0 : 1);
  }
  if (e == E_OK) {
    d->setValid(true);
    d->setDirty(false);
  }
  return e;
}

Errno LLOpenFile::allocIndirect(fsDiskAddr* daP)
{
  *daP = fsDiskAddr();
  int strict = allocStrictness();
  for (;;) {
    Errno e = fileAllocatorAlloc(metadataAllocP, inode().currentMetadataReplicas(),
                                 sgDescP->subblocksPerIndBlock, strict, daP, &lastAllocLsn);
    // Strictness 2 is given up once, for 1, when nothing was allocated; the inode is flagged as
    // unbalanced. The retry cannot loop, since strict is then no longer 2.
    if ((e == E_NOBALAVAIL_1 || e == E_NOBALAVAIL_2) && strict == 2 && !daP->isOK()) {
      inode().setInodeFlags(inode().inodeFlags() | IF_UNBALANCED);
      strict = 1;
      continue;
    }
    // An address that is usable counts as success, even if the allocator also returned an error.
    return daP->isOK() ? E_OK : e;
  }
}

// Does not mark the block dirty: the caller does that from the changed result, because the pseudo
// block is treated differently.
Errno LLOpenFile::storePointer(indBlockDesc* d, int ptrnum, int n, const RepDiskAddr& da,
                               bool* changed)
{
  bool c = da.putIntoArray(slotsOf(d), ptrnum, n, sgDescP->diskAddrSize);
  if (changed)
    *changed = c;
  return E_OK;
}

// Makes the block and its descriptor but does not link it: the caller must store the address in
// the parent or undo both. On failure the disk space is given back and the address is null again.
Errno LLOpenFile::createIndirectBlock(int level, long long index, fsDiskAddr* daP)
{
  Errno e = allocIndirect(daP);
  if (e != E_OK)
    return e;
  indBlockDesc* d = nullptr;
  e = getIndirectDescriptor(level, index, LO_CREAT, &d, nullptr);
  if (e == E_OK) {
    ASSERT_TEXT(d->assignedIndDA.isNULL(), "ibdP->assignedIndDA.isNULL()");
    // The buffer is made valid while the descriptor has no address yet; with the address already
    // set, this would read the new block's old disk content instead of initializing it.
    e = makeIndBufferValid(d);
    if (e == E_OK) {
      d->assignedIndDA = *daP;
      d->setDirty(true);
      d->unlock();
      return E_OK;
    }
    deleteIndirectBlock(d);
  }
  allocMapDealloc(baseAllocP, *daP, 0, 0);
  *daP = fsDiskAddr();
  return e;
}

// On success the level 1 block for blockNum is returned locked. Without LLACC_EXTEND, a number
// beyond the tree or under a missing block gives E_HOLE.
Errno LLOpenFile::accessIndirectBlock(long long blockNum, int flags, indBlockDesc** ibdPP,
                                      LLMsgIndBlockUpdate* msgP)
{
  *ibdPP = nullptr;
  ASSERT(inode().indirectionLevel() >= INDIRECTION_DIRECT);
  for (int nincr = 0; blockNum >= treeCapacity(); nincr++) {
    if (!(flags & LLACC_EXTEND))
      return E_HOLE;
    ASSERT_TEXT(nincr < MAX_LEVEL_RAISES, "nincr < INDIRECTION_INDIRECT_MAX");
    Errno e = increaseIndirectionLevel(msgP);
    if (e != E_OK)
      return e;
  }
  indBlockDesc* d = nullptr;
  Errno e;
  if (flags & LLACC_NOWAIT) {
    // Without waiting, only a cached level 1 block will do: no climb and no descent. In a
    // one-level tree that block is the pseudo block, index 0.
    long long idx = inode().indirectionLevel() == 1 ? 0 : blockNum / dataBlocksPerIndirectBlock;
    e = getIndirectDescriptor(1, idx, LO_NONBLOCK, &d, nullptr);
    if (e != E_OK)
      return E_WOULDBLOCK;
  } else {
    e = accessParentIndBlock(1, blockNum, flags, &d, msgP);
    if (e != E_OK)
      return e;
  }
  if ((flags & LLACC_MAKEVALID) && !d->isValid()) {
    // Making this block valid would mean a disk read, which a caller that must not wait cannot
    // have.
    if ((flags & LLACC_NOWAIT) && d->assignedIndDA.isOK() &&
        (d->bufferP == nullptr || d->hasSharedPoolBuffer())) {
      d->unlock();
      return E_WOULDBLOCK;
    }
    e = makeIndBufferValid(d);
    if (e != E_OK) {
      d->unlock();
      return e;
    }
  }
  if (d->isValid() && d->bufferP != nullptr && !d->hasSharedPoolBuffer())
    d->bufferP->setRecentlyUsed(1);
  *ibdPP = d;
  return E_OK;
}

// Returns, locked, the block at level P that holds the pointer to child c; for P = 1, c is a data
// block number. The block may not be valid yet.
Errno LLOpenFile::accessParentIndBlock(int P, long long c, int flags, indBlockDesc** ibdPP,
                                       LLMsgIndBlockUpdate* msgP)
{
  *ibdPP = nullptr;
  int top = inode().indirectionLevel();
  ASSERT_TEXT(P >= 1 && P <= top, "parentLevel >= 1 && parentLevel <= inodeP->indirectionLevel");
  long long idx[INDIRECTION_INDIRECT_MAX + 2];
  idx[P] = c;
  indBlockDesc* d = nullptr;
  int L = P;
  for (;; L++) {
    // idx[L + 1] is the index of the block at level L. With ifan(1) = 100 and two levels, data
    // block 250 gives idx[1] = 250, idx[2] = 2 and idx[3] = 0, so the top's slot 2 leads to level
    // 1 block 2.
    idx[L + 1] = idx[L] / ifan(L);
    if (L == top)
      idx[L + 1] = 0;
    if (getIndirectDescriptor(L, idx[L + 1], 0, &d, nullptr) == E_OK)
      break;
    // The climb must end at the top at the latest, so the pseudo block's descriptor has to stay
    // cached.
    ASSERT_TEXT(L < top, "err == E_OK && ibdP != NULL");
  }
  while (L > P) {
    Errno e = makeIndBufferValid(d);
    if (e != E_OK) {
      d->unlock();
      return e;
    }
    long long ptrnum = idx[L] - idx[L + 1] * ifan(L);
    ASSERT(ptrnum >= 0 && ptrnum < ifan(L));
    fsDiskAddr next;
    next.getFromArray(slotsOf(d), (int)ptrnum, maxMetaReplicas, sgDescP->diskAddrSize);
    next.setNSubblocks(next.isOK() && !next.isDITTO() ? sgDescP->subblocksPerIndBlock : 0);
    if (next.isNULL() || next.isBroken()) {
      // The parent is unlocked before the child is created, as a thread holds one descriptor lock
      // at a time. It is then looked up again rather than reused, since its lock was dropped.
      d->unlock();
      if (!(flags & LLACC_EXTEND))
        return E_HOLE;
      e = createIndirectBlock(L - 1, idx[L], &next);
      if (e != E_OK)
        return e;
      e = accessParentIndBlock(L, idx[L], 0, &d, nullptr);
      if (e == E_OK) {
        e = makeIndBufferValid(d);
        if (e != E_OK)
          d->unlock();
      }
      if (e != E_OK) {
        indBlockDesc* child = nullptr;
        // The parent could not be reached again, so the unlinked child is undone. Its address and
        // dirty mark are cleared before the descriptor goes, and then the disk space is given
        // back.
        if (getIndirectDescriptor(L - 1, idx[L], 0, &child, nullptr) == E_OK) {
          ASSERT(child->assignedIndDA == next);
          child->assignedIndDA = fsDiskAddr();
          child->setDirty(false);
          deleteIndirectBlock(child);
        }
        allocMapDealloc(baseAllocP, next, 0, 0);
        return e;
      }
      bool changed = false;
      storePointer(d, (int)ptrnum, maxMetaReplicas, next, &changed);
      ASSERT_TEXT(changed, "updatedAddr");
      // The pseudo block's pointers are the inode's, and flushIndirects does not write it, so it
      // gets no dirty mark here.
      if (d != ind.pseudoIbdP)
        d->setDirty(true);
      // The descent runs from high to low levels, so the message keeps the topmost new pointer;
      // new blocks further down do not replace it.
      if (msgP != nullptr && L > msgP->indLevel) {
        msgP->indLevel = L;
        msgP->indIndex = idx[L + 1];
        msgP->nUpdates = 1;
        msgP->update[0].index = (int32_t)ptrnum;
        msgP->update[0].da = next;
      }
    }
    d->unlock();
    e = getIndirectDescriptor(L - 1, idx[L], LO_CREAT, &d, nullptr);
    if (e != E_OK)
      return e;
    // A descriptor that was already cached must agree with the parent's pointer; a new one takes
    // its address from it.
    if (d->assignedIndDA.isOK())
      ASSERT_TEXT(d->assignedIndDA == next && d->assignedIndDA.getNSubblocks() == next.getNSubblocks(),
                  "ibdP->assignedIndDA == nextIndirect");
    else
      d->assignedIndDA = next;
    L--;
  }
  *ibdPP = d;
  return E_OK;
}

// The old top becomes an ordinary block at its level, index 0, with a new buffer and disk address.
// A new top takes over its former buffer and points at it from slot 0. Existing blocks keep their
// level and index, as everything now lies under the first slot.
Errno LLOpenFile::increaseIndirectionLevel(LLMsgIndBlockUpdate* msgP)
{
  Inode ino = inode();
  int level = ino.indirectionLevel();
  ASSERT(level != INDIRECTION_INODE && ind.pseudoIbdP != nullptr);
  if (level == INDIRECTION_INDIRECT_MAX ||
      (level == 2 && sgDescP->curFmtVersion < FMT_VERSION_DEEP_TREES))
    return E_FBIG;
  fsDiskAddr newDA;
  Errno e = allocIndirect(&newDA);
  if (e != E_OK)
    return e;
  indBlockDesc* old = ind.pseudoIbdP;
  int size = sgDescP->indirectBlockSize;
  Buffer* nb = newBuffer(size, btLLIndBlock, STEAL_LL_IND_BLOCK, old, 0);
  if (nb == nullptr) {
    allocMapDealloc(baseAllocP, newDA, 0, 0);
    return E_NOMEM;
  }
  // From here on both ways out must release the reservation of 2.
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc* top = nullptr;
  bool created = false;
  e = getIndirectDescriptor(level + 1, 0, LO_CREAT, &top, &created);
  if (e == E_OK) {
    ASSERT_TEXT(top->bufferP == nullptr, "lev2IbdP->bufferP == NULL");
    // Both tops are locked from here, the new one first, so that the swap of buffers and of
    // pseudoIbdP is made under both locks.
    e = old->lockLx(0);
    if (e != E_OK)
      deleteIndirectBlock(top);
  }
  if (e != E_OK) {
    indBlockDesc::ReleaseDescriptorReservation(2);
    delete nb;
    allocMapDealloc(baseAllocP, newDA, 0, 0);
    return e;
  }
  ASSERT_TEXT(old->isValid(), "lev1IbdP->isValid()");

  char* n = nb->getDataAddr();
  std::memset(n + INDBLOCK_HEADER_SIZE, 0, size - INDBLOCK_HEADER_SIZE);
  std::memcpy(n, old->data(), INDBLOCK_HEADER_SIZE + 12);
  std::memcpy(n + INDBLOCK_HEADER_SIZE, old->data() + INDBLOCK_HEADER_SIZE,
              (size_t)nInodeSlots() * IND_SLOT_STRIDE);
  // The larger block has more slots than the inode; those beyond the copied ones are set to the
  // invalid address, so that they read as holes.
  setIndBlockSlots(n, nInodeSlots(), nIndSlots(), *DiskAddr48::invalidDiskAddrP);

  old->assignedIndDA = newDA;
  top->bufferP = old->bufferP;
  old->bufferP = nb;
  old->setDirty(true);
  ind.pseudoIbdP = top;
  // The old top is written under its new address before the new top is made to point there. The
  // buffers are already swapped, so an error here does not stop the raise; it is returned at the
  // end.
  e = flushIndirect(old);
  old->unlock();
  if (created)
    addPseudoCount(1);
  addPseudoCount(-1);

  ino.setIndirectionLevel(level + 1);
  auto* hb = reinterpret_cast<uint8_t*>(top->data());
  // The header stores the level less one: raising from 1 to 2 stores 1.
  hb[ib_off::levelMinus1] = (uint8_t)level;
  // This buffer still holds the pointers copied to the old top. They are cleared only now, after
  // the copy, and slot 0 then gets the one remaining child.
  setIndBlockSlots(top->data(), 0, nInodeSlots(), *DiskAddr48::invalidDiskAddrP);
  storePointer(top, 0, maxMetaReplicas, newDA, nullptr);
  top->setValid(true);
  top->setDirty(true);
  top->unlock();
  if (msgP != nullptr && msgP->indLevel < level + 1) {
    msgP->indLevel = level + 1;
    msgP->indIndex = 0;
    msgP->nUpdates = 1;
    msgP->update[0].index = 0;
    msgP->update[0].da = newDA;
  }
  indBlockDesc::ReleaseDescriptorReservation(2);
  return e;
}

// The list mutex covers just the iterator's steps, not the wait for a block's lock or its write.
// The iterator's hold on a descriptor is released on each path, also before an error return, which
// ends the flush with later blocks not visited.
Errno LLOpenFile::flushIndirects()
{
  indBlockIterator it;
  indListMutex.acquire();
  it.ibReset(&ind.list, &ind.changeCount);
  indListMutex.release();
  Errno rc = E_OK;
  for (;;) {
    indListMutex.acquire();
    indBlockDesc* d = it.ibNext();
    indListMutex.release();
    if (d == nullptr)
      break;
    if (d == ind.pseudoIbdP) {
      d->setDirty(false);
      indBlockIterator::releaseHold(d);
      continue;
    }
    rc = d->lockLx(0);
    if (rc == E_OK) {
      if (d->isDirty()) {
        rc = flushIndirect(d);
      } else if (d->isValid() && d->assignedIndDA.isNULL()) {
        // A clean block without a disk address must hold no pointers, as they would not be
        // written.
        for (int k = 0; k < nIndSlots(); k++)
          ASSERT_TEXT(slotsOf(d)[k] == *DiskAddr48::invalidDiskAddrP, "dac[k] == NULL_DISKADDR");
      }
      d->unlock();
    }
    indBlockIterator::releaseHold(d);
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

void LLOpenFile::discardIndirects() { indDiscardIndirects(&ind); }

// The address stays null without a descriptor, or in a one-level tree for a block past the inode's
// pointers. Otherwise the block must be valid. With 100 data blocks per indirect block, block 250
// is slot 250 - 2 * 100 = 50 of block 2.
void LLOpenFile::getDataBlockDiskAddr(indBlockDesc* d, long long b, RepDiskAddr* daP)
{
  *daP = *RepDiskAddr::nullRepDA;
  if (d == nullptr || (d == ind.pseudoIbdP && b >= dataPtrsPerInode &&
                       inode().indirectionLevel() == 1))
    return;
  ASSERT(d->isValid() && d->bufferP != nullptr);
  long long ptrnum = d == ind.pseudoIbdP ? b : b - (long long)d->getIndIndex() * dataBlocksPerIndirectBlock;
  // Slots that point at data are grouped by the data replica maximum; pointers to indirect blocks
  // use the metadata maximum.
  daP->getFromArray(slotsOf(d), (int)ptrnum, maxDataReplicas, sgDescP->diskAddrSize);
}

// The block itself must not be locked by the caller, since its parent is locked here. A null
// address unlinks it. The top has no parent, hence the level check.
Errno LLOpenFile::updateChildPointer(int level, long long index, const RepDiskAddr& da)
{
  ASSERT(level < inode().indirectionLevel());
  indBlockDesc* d = nullptr;
  Errno e = accessParentIndBlock(level + 1, index, 0, &d, nullptr);
  if (e != E_OK)
    return e;
  e = makeIndBufferValid(d);
  if (e == E_OK) {
    long long parentIdx = (long long)d->getIndIndex();
    long long ptrnum = index - parentIdx * ifan(level + 1);
    ASSERT_TEXT(ptrnum >= 0 && ptrnum < ifan(level + 1), "ptrnum >= 0 && ptrnum < parentFanout");
    bool changed = false;
    storePointer(d, (int)ptrnum, maxMetaReplicas, da, &changed);
    if (changed && d != ind.pseudoIbdP) {
      ASSERT_TEXT(d->assignedIndDA.isOK(), "ibdP->assignedIndDA.isOK()");
      d->setDirty(true);
    }
  }
  d->unlock();
  return e;
}

// Finds the nearest block of a level at or beyond start in the direction of step, skipping holes;
// E_OK with a null result means there is none. A cached descriptor counts as an existing block
// without a look at its parent.
Errno LLOpenFile::accessNextIndBlock(int level, long long start, int step, indBlockDesc** ibdPP)
{
  *ibdPP = nullptr;
  int top = inode().indirectionLevel();
  if (top == INDIRECTION_INODE)
    return E_OK;
  long long count[INDIRECTION_INDIRECT_MAX + 2];
  count[top] = 1;
  // count[L] is the number of blocks level L can have, which ends the walk when an index leaves
  // its range.
  for (int L = top; L > level; L--)
    count[L - 1] = count[L] * ifan(L);
  // The remembered path: childIdx[k] is the index at level k that the walk
  // went up from, while haveChild[k] holds.
  long long childIdx[INDIRECTION_INDIRECT_MAX + 2];
  bool haveChild[INDIRECTION_INDIRECT_MAX + 2] = {};
  bool foundPtr = false;
  fsDiskAddr found;
  int L = level;
  long long index = start;
  for (;;) {
    if (index < 0 || index >= count[L])
      return E_OK;
    indBlockDesc* d = nullptr;
    if (getIndirectDescriptor(L, index, 0, &d, nullptr) != E_OK) {
      // Not cached and not reached through a pointer, so it may be a hole: go up and let the
      // parent's slots decide, remembering where to resume.
      if (!foundPtr) {
        ASSERT_TEXT(L < top, "err == E_OK && ibdP != NULL");
        childIdx[L] = index;
        haveChild[L] = true;
        index = L + 1 == top ? 0 : index / ifan(L + 1);
        L++;
        continue;
      }
      Errno e = getIndirectDescriptor(L, index, LO_CREAT, &d, nullptr);
      if (e != E_OK)
        return e;
      ASSERT_TEXT(d->assignedIndDA.isNULL() && !d->isValid(),
                  "ibdP->assignedIndDA.isNULL() && !ibdP->isValid()");
      d->assignedIndDA = found;
      d->assignedIndDA.setNSubblocks(found.isDITTO() ? 0 : sgDescP->subblocksPerIndBlock);
    }
    foundPtr = false;
    if (L == level) {
      *ibdPP = d;
      return E_OK;
    }
    Errno e = makeIndBufferValid(d);
    if (e != E_OK) {
      d->unlock();
      return e;
    }
    int fan = ifan(L);
    long long ptr = step > 0 ? 0 : fan - 1;
    bool onPath = haveChild[L - 1] && childIdx[L - 1] / fan == index;
    // On the remembered path the scan resumes at the slot it came up from: with a fan-out of 4,
    // child 5 lies in block 1 at slot 5 - 1 * 4 = 1. Elsewhere it starts at the block's edge.
    if (onPath) {
      ptr = childIdx[L - 1] - index * fan;
      ASSERT_TEXT(ptr >= 0 && ptr < fan, "startingPtrnum >= 0 && startingPtrnum < ifan");
    }
    long long first = ptr;
    for (; ptr >= 0 && ptr < fan; ptr += step) {
      found.getFromArray(slotsOf(d), (int)ptr, maxMetaReplicas, sgDescP->diskAddrSize);
      if (!found.isNULL() && !found.isBroken())
        break;
    }
    d->unlock();
    // Leaving the remembered path forgets what lies below it.
    if (!onPath || ptr != first)
      for (int k = 0; k < L; k++)
        haveChild[k] = false;
    if (ptr >= 0 && ptr < fan) {
      foundPtr = true;
      index = index * fan + ptr;
      L--;
    } else {
      index += step;
    }
  }
}

// Takes a locked descriptor and uses it up. The address and index are saved first; the descriptor
// is deleted before the parent is updated, because that takes the parent's lock.
Errno LLOpenFile::dropIndirect(indBlockDesc* d, int level, LLFreeBatch* freed)
{
  fsDiskAddr kept;
  if (d->assignedIndDA.isOK())
    kept = d->assignedIndDA;
  d->assignedIndDA = fsDiskAddr();
  d->setDirty(false);
  long long index = (long long)d->getIndIndex();
  deleteIndirectBlock(d);
  Errno e = updateChildPointer(level, index, *RepDiskAddr::nullRepDA);
  if (e == E_OK && kept.isALLOC()) {
    if (freed->full())
      e = releaseFreed(freed);
    freed->add(kept);
  }
  return e;
}

// Drops the indirect blocks past the end of the file, lower levels first, while their parents are
// still there to be updated. The top and the tree's height stay. Addresses left in the batch on
// return are the caller's to release.
Errno LLOpenFile::fixIndirects(LLFreeBatch* freed)
{
  Inode ino = inode();
  int top = ino.indirectionLevel();
  if (top == INDIRECTION_INODE)
    return E_OK;
  long long size = ino.fileSize();
  // Subtracting 1 keeps a full last block from counting as the next: with 512-byte blocks, size
  // 1024 gives block 1, not 2. An empty file keeps the path to block 0.
  long long last = size == 0 ? 0 : (size - 1) / dataBytesPerFileBlock;
  long long idx = last / dataBlocksPerIndirectBlock;
  for (int L = 1; L < top; L++) {
    long long from = idx + 1;
    for (;;) {
      indBlockDesc* d = nullptr;
      Errno e = accessNextIndBlock(L, from, 1, &d);
      if (e != E_OK)
        return e;
      if (d == nullptr)
        break;
      // Read before the drop, which deletes the descriptor.
      from = (long long)d->getIndIndex() + 1;
      e = dropIndirect(d, L, freed);
      if (e != E_OK)
        return e;
    }
    idx = idx / ifan(L + 1);
  }
  return E_OK;
}

// Pointer changes of this file reach the disk only with its indirect blocks
// and its inode: the dropped blocks are given back only after both are
// written, so that a crash never leaves a pointer to a freed block.
Errno LLOpenFile::releaseFreed(LLFreeBatch* freed)
{
  if (freed->n == 0)
    return E_OK;
  Errno e = sync();
  // After a failed sync the disk may still hold pointers to these blocks, so none is freed and the
  // batch stays as it is.
  if (e != E_OK)
    return e;
  for (int i = 0; i < freed->n; i++)
    allocMapDealloc(baseAllocP, freed->da[i], 0, 0);
  freed->n = 0;
  return E_OK;
}
