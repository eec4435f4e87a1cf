// Growing a file's block tree on its metanode: a new indirect block, a new
// block for a null entry met on the way down, one more level, and a moved
// child.  Each change is made inside an update bracket of the changed
// block's logger with its record spooled, so that the block cannot reach
// the disk before its record and a failed node's log can redo it.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileLogRecords.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

// Shares one order among the functions below: log space is reserved, the descriptor of the block
// to change is obtained, a FileUpdate is opened on that block's logger, the record is appended,
// and the update ends with the record's LSN. The top block, ind.pseudoIbdP, is logged as part of
// the inode, so a change to it goes through inodeLogger and raises objectVersion; lower blocks use
// their own updateLogger. createChildBlock builds on createIndirectBlock, while
// increaseIndirectionLevel gathers all resources and leaves the change itself to raiseInto.
TriggerPoint IndirectChildPtrForceAndKill(
    "IndirectChildPtrForceAndKill",
    "Force log and kill daemon after spooling indirect block pointer update records");

// Tested only at level 2: a file system with an older format cannot take a tree from level 2 to
// level 3.
constexpr int FMT_VERSION_DEEP_TREES = 8;
// The highest level that may still be raised, so that L + 1 stays within INDIRECTION_INDIRECT_MAX.
constexpr int RAISE_LEVEL_MAX = INDIRECTION_INDIRECT_MAX - 1;

// Gives back a block that nothing points at yet. The LSN is 0 because no log record has to reach
// the disk before this free, and no quota is credited because allocIndirect charges none.
void freeAtOnce(FileMetadata* m, const fsDiskAddr& da)
{
  BaseAllocMap* mapP = fsBlockAllocMapP(m->ofP->fsP);
  if (mapP != nullptr && da.isALLOC())
    allocMapDealloc(mapP, da, 0, 0);
}

int sectorsPerInd(FileMetadata* m) { return m->sgP()->sgDesc.sectorsPerIndBlock; }

}  // namespace

// Makes block (level, index) and returns its address. The parent's entry is left to the caller,
// which must hold the flush flag.
Errno FileMetadata::createIndirectBlock(int level, int64_t index, fsDiskAddr* newAddrP)
{
  ASSERT(ofP->holdsFlushFlag());
  Errno e = allocIndirect(newAddrP);
  if (e != E_OK)
    return e;
  LogFile* lf = sgP()->lfP;
  FileLogReservation res(lf);
  indBlockDesc* d = nullptr;
  e = res.reserve(lrtSnapIndirectCreate, 1);
  if (e == E_OK)
    e = getIndirectDescriptor(level, (uint64_t)index, LO_CREAT, &d, nullptr);
  if (e == E_OK) {
    // A descriptor may already exist for a null or ditto entry. The new address is withheld until
    // the buffer is valid, since nothing has been written there yet.
    ASSERT(d->assignedIndDA.isNULL() || d->assignedIndDA.isDITTO());
    d->assignedIndDA = fsDiskAddr();
    e = makeIndBufferValid(d);
    if (e != E_OK)
      deleteIndirectBlock(d);
  }
  if (e != E_OK) {
    // On failure the space goes back and the caller gets a null address, so it cannot store a
    // pointer to a block that was not made.
    freeAtOnce(this, *newAddrP);
    *newAddrP = fsDiskAddr();
    return e;
  }
  d->assignedIndDA = *newAddrP;
  FileUpdate u(lf, &d->updateLogger);
  e = u.beginIndirect(this, &d->assignedIndDA, 0);
  ASSERT(e == E_OK);
  d->setDirty(true);
  if (snapId() != 0)
    ASSERT(inodeRecAddr(this)->isALLOC());
  long long lsn = 0;
  e = res.append(lrtSnapIndirectCreate, SingleLogRec, &lsn, newAddrP, sectorsPerInd(this),
                 inodeNum(), snapId(), inodeRecAddr(this), (int)inode.h.generation.raw, level,
                 (long long)index);
  if (e == E_OK)
    u.end(lsn, lsn, 0);
  d->unlock();
  return e;
}

// The parent stays locked while its child is made, so that its entry is
// set without reading it again; the child's descriptor is another one.
Errno FileMetadata::createChildBlock(indBlockDesc* b, int l, int ptrnum, fsDiskAddr* newAddrP)
{
  LogFile* lf = sgP()->lfP;
  FileLogReservation res(lf);
  // Which record is needed depends on whether the parent is the top block, so both are reserved.
  // This comes before the child is made, so that a lack of log space cannot leave a child without
  // a parent entry.
  Errno e = res.reserve(lrtFilePtrChange2, 1);
  if (e == E_OK)
    e = res.reserve(lrtSnapIndirectPtrChange2, 1);
  if (e != E_OK)
    return e;
  BlockTreeShape s = treeShape();
  // With a fan-out of 100, entry 7 of parent block 2 leads to child 2 * 100 + 7 = 207 one level
  // down.
  int64_t childIndex = (int64_t)b->getIndIndex() * s.fan(l) + ptrnum;
  e = createIndirectBlock(l - 1, childIndex, newAddrP);
  if (e != E_OK)
    return e;
  const int nMeta = inode.h.maxMetadataReplicas();
  const bool pseudo = b == ind.pseudoIbdP;
  FileUpdate u(lf, pseudo ? &inodeLogger : &b->updateLogger);
  long long lsn = 0;
  if (pseudo) {
    ASSERT(inode.h.maxDataReplicas() >= 1 && inode.h.maxDataReplicas() <= 2);
    e = u.beginInode(this, 0);
    if (e == E_OK) {
      inode.h.objectVersion++;
      e = res.append(lrtFilePtrChange2, SingleLogRec, &lsn, inodeRecAddr(this),
                     inodeRecSectors(this), (long long)inode.h.objectVersion, ptrnum, nMeta,
                     static_cast<const RepDiskAddr*>(newAddrP));
    }
  } else {
    // The record names the parent by its disk address, so a parent below the top must already have
    // one.
    ASSERT(b->assignedIndDA.isALLOC());
    e = u.beginIndirect(this, &b->assignedIndDA, 0);
    if (e == E_OK)
      e = res.append(lrtSnapIndirectPtrChange2, SingleLogRec, &lsn, &b->assignedIndDA,
                     sectorsPerInd(this), inodeNum(), snapId(), inodeRecAddr(this), l,
                     (long long)b->getIndIndex(), ptrnum, nMeta,
                     static_cast<const RepDiskAddr*>(newAddrP));
  }
  if (e != E_OK)
    return e;
  bool changed = newAddrP->putIntoArray(indSlotsOf(b), ptrnum, nMeta, sgP()->sgDesc.diskAddrSize);
  ASSERT_TEXT(changed, "updatedAddr");
  b->setDirty(true);
  setInodeDirtyAndVerify(0);
  u.end(lsn, lsn, 1);
  return E_OK;
}

// Adds a level above the present top. Log space, disk block, buffer, descriptors and lock are all
// obtained first, because raiseInto only asserts on errors and has no way to back out.
Errno FileMetadata::increaseIndirectionLevel()
{
  const int L = inode.h.indirectionLevel();
  ASSERT(ofP->holdsFlushFlag() && L != 0 && ind.pseudoIbdP != nullptr &&
         ind.pseudoIbdP->isValid() && snapId() == 0);
  StripeGroup* sg = sgP();
  const StripeGroupDesc& sd = sg->sgDesc;
  if (L > RAISE_LEVEL_MAX || (L == 2 && sd.curFmtVersion < FMT_VERSION_DEEP_TREES))
    return E_FBIG;
  // At level 1 the top's entries point at data blocks and hold the data replica maximum; above
  // that they point at indirect blocks and hold the metadata one. The new top's entry points at an
  // indirect block, hence nMeta.
  const int n = L > 1 ? inode.h.maxMetadataReplicas() : inode.h.maxDataReplicas();
  const int nMeta = inode.h.maxMetadataReplicas();
  const int fanL = treeShape().fan(L);
  indBlockDesc* old = ind.pseudoIbdP;
  // raiseInto logs one record for each allocated entry, so three allocated entries out of ten
  // reserve three records.
  int k = 0;
  for (int i = 0; i < fanL; i++) {
    RepDiskAddr a;
    a.getFromArray(indSlotsOf(old), i, n, sd.diskAddrSize);
    k += a.isALLOC() ? 1 : 0;
  }
  LogFile* lf = sg->lfP;
  FileLogReservation res(lf);
  Errno e = res.reserve(lrtIndirectCreate, 1);
  if (e == E_OK)
    e = res.reserve(lrtFileIndLevelChange, 1);
  if (e == E_OK)
    e = res.reserve(lrtSnapIndirectPtrChange2, k);
  if (e != E_OK)
    return e;
  fsDiskAddr newDA;
  e = allocIndirect(&newDA);
  if (e != E_OK)
    return e;
  const int size = sd.indirectBlockSize;
  Buffer* nb = newBuffer(size, btIndBlock, STEAL_IND_BLOCK, old, 0);
  if (nb == nullptr) {
    freeAtOnce(this, newDA);
    return E_NOMEM;
  }
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc* top = nullptr;
  bool created = false;
  e = getIndirectDescriptor(L + 1, 0, LO_CREAT, &top, &created);
  if (e == E_OK) {
    // The new top must come without a buffer, as raiseInto hands it the old top's.
    ASSERT(top->bufferP == nullptr);
    e = old->lockLx(0);
    if (e != E_OK)
      deleteIndirectBlock(top);
  }
  if (e != E_OK) {
    indBlockDesc::ReleaseDescriptorReservation(2);
    delete nb;
    freeAtOnce(this, newDA);
    return e;
  }
  ASSERT(old->isValid());
  raiseInto(old, top, nb, newDA, n, fanL, nMeta, &res);
  if (created)
    addPseudoCount(1);
  addPseudoCount(-1);
  top->unlock();
  indBlockDesc::ReleaseDescriptorReservation(2);
  return E_OK;
}

// The body of a raise, with both descriptors locked and the space in hand:
// the old top becomes block (L, 0) at newDA in the full-size buffer nb,
// the new top keeps one entry pointing at it.
void FileMetadata::raiseInto(indBlockDesc* old, indBlockDesc* top, Buffer* nb,
                             const fsDiskAddr& newDA, int n, int fanL, int nMeta,
                             FileLogReservation* res)
{
  // L stays the old level throughout, even after the inode's own level is raised below.
  const int L = inode.h.indirectionLevel();
  const StripeGroupDesc& sd = sgP()->sgDesc;
  const int inodeSlots = sd.diskAddrsPerInode;
  char* p = nb->getDataAddr();
  // The old top has only diskAddrsPerInode slots, fewer than a full block. With 12 slots in the
  // inode and 600 in a block, slots 0 to 11 are copied and 12 to 599 are set to the invalid
  // address.
  std::memset(p + INDBLOCK_HEADER_SIZE, 0, (size_t)(sd.indirectBlockSize - INDBLOCK_HEADER_SIZE));
  std::memcpy(p, old->data(), INDBLOCK_HEADER_SIZE + 12);
  std::memcpy(p + INDBLOCK_HEADER_SIZE, old->data() + INDBLOCK_HEADER_SIZE,
              (size_t)inodeSlots * IND_SLOT_STRIDE);
  setIndBlockSlots(p, inodeSlots, sd.diskAddrsPerIndBlock, *DiskAddr48::invalidDiskAddrP);
  old->assignedIndDA = newDA;

  LogFile* lf = sgP()->lfP;
  FileUpdate blockU(lf, &old->updateLogger), inodeU(lf, &inodeLogger);
  Errno e = blockU.beginIndirect(this, &old->assignedIndDA, 0);
  ASSERT(e == E_OK);
  e = inodeU.beginInode(this, 0);
  ASSERT(e == E_OK);
  long long lsn30 = 0, lsn = 0;
  e = res->append(lrtIndirectCreate, SingleLogRec, &lsn30, &newDA, sd.sectorsPerIndBlock,
                  inodeNum(), inodeRecAddr(this), (int)inode.h.generation.raw, L, 0LL);
  ASSERT(e == E_OK);
  // The create record carries no entries, so each allocated one is logged separately against the
  // new address.
  for (int i = 0; i < fanL; i++) {
    RepDiskAddr a;
    a.getFromArray(indSlotsOf(old), i, n, sd.diskAddrSize);
    if (!a.isALLOC())
      continue;
    e = res->append(lrtSnapIndirectPtrChange2, SingleLogRec, &lsn, &newDA, sd.sectorsPerIndBlock,
                    inodeNum(), 0, inodeRecAddr(this), L, 0LL, i, n, &a);
    ASSERT(e == E_OK);
  }
  ASSERT(res->left(lrtSnapIndirectPtrChange2) == 0 || lf == nullptr);

  // The top takes over the small buffer and the old block moves to the full-size one. The entries
  // have been copied by now, so the small buffer can be reused.
  top->bufferP = old->bufferP;
  old->bufferP = nb;
  old->setDirty(true);
  blockU.end(lsn30, lsn30, 0);
  old->unlock();
  ind.pseudoIbdP = top;

  inode.h.objectVersion++;
  inode.h.setIndirectionLevel(L + 1);
  long long lsn36 = 0;
  e = res->append(lrtFileIndLevelChange, SingleLogRec, &lsn36, inodeRecAddr(this),
                  inodeRecSectors(this), (long long)inode.h.objectVersion, L + 1, nMeta, &newDA);
  ASSERT(e == E_OK);
  // The header stores the level less one: a raise from level 1 to level 2 stores 1.
  reinterpret_cast<uint8_t*>(top->data())[ib_off::levelMinus1] = (uint8_t)L;
  // The buffer still holds the old top's pointers, which now belong to block (L, 0). They are
  // cleared before entry 0 is set, or the same blocks would be reachable twice.
  setIndBlockSlots(top->data(), 0, inodeSlots, *DiskAddr48::invalidDiskAddrP);
  newDA.putIntoArray(indSlotsOf(top), 0, nMeta, sd.diskAddrSize);
  top->setValid(true);
  top->setDirty(true);
  setInodeDirtyAndVerify(0);
  inodeU.end(lsn30, lsn36, 1);
}

// Points the parent's entry for block (level, index) at newAddr. If the entry already holds that
// address, nothing is logged or marked dirty and the result is E_OK.
Errno FileMetadata::updateChildPointer(int level, int64_t index, const RepDiskAddr& newAddr)
{
  LogFile* lf = sgP()->lfP;
  FileLogReservation res(lf);
  Errno e = res.reserve(lrtFilePtrChange2, 1);
  if (e == E_OK)
    e = res.reserve(lrtSnapIndirectPtrChange2, 1);
  if (e != E_OK)
    return e;
  // The top block has no parent entry to change, so the level must lie below it.
  ASSERT(level < inode.h.indirectionLevel());
  indBlockDesc* d = nullptr;
  e = accessParentIndBlock(level + 1, index, 0, &d);
  if (e != E_OK)
    return e;
  e = makeIndBufferValid(d);
  if (e != E_OK) {
    d->unlock();
    return e;
  }
  const int32_t fan = treeShape().fan(level + 1);
  // The remainder of index by the fan-out, the reverse of the index computed in createChildBlock:
  // 207 with a fan-out of 100 gives entry 7.
  const int ptrnum = (int)(index - (index / fan) * fan);
  ASSERT_TEXT(ptrnum >= 0 && ptrnum < fan, "ptrnum >= 0 && ptrnum < parentFanout");
  const bool pseudo = d == ind.pseudoIbdP;
  const int nMeta = inode.h.maxMetadataReplicas();
  FileUpdate u(lf, pseudo ? &inodeLogger : &d->updateLogger);
  e = pseudo ? u.beginInode(this, 0) : u.beginIndirect(this, &d->assignedIndDA, 0);
  if (e == E_OK && newAddr.putIntoArray(indSlotsOf(d), ptrnum, nMeta, sgP()->sgDesc.diskAddrSize)) {
    setInodeDirtyAndVerify(0);
    long long lsn = 0;
    if (pseudo) {
      inode.h.objectVersion++;
      e = res.append(lrtFilePtrChange2, SingleLogRec, &lsn, inodeRecAddr(this),
                     inodeRecSectors(this), (long long)inode.h.objectVersion, ptrnum, nMeta,
                     &newAddr);
    } else {
      d->setDirty(true);
      ASSERT(d->assignedIndDA.isALLOC());
      e = res.append(lrtSnapIndirectPtrChange2, SingleLogRec, &lsn, &d->assignedIndDA,
                     sectorsPerInd(this), inodeNum(), snapId(), inodeRecAddr(this), level + 1,
                     (long long)d->getIndIndex(), ptrnum, nMeta, &newAddr);
    }
    if (e == E_OK) {
      u.end(lsn, lsn, 1);
      // For testing recovery: the record is forced to the log, under the log's lock, before the
      // abort, so that a restart finds it there.
      if (IndirectChildPtrForceAndKill.fires()) {
        lf->acquire();
        lf->forceHaveLock(lsn);
        lf->release();
        TRIGGER_ABORT(IndirectChildPtrForceAndKill);
      }
    }
  }
  d->unlock();
  return e;
}
