// The indirect-block header, the descriptor cache with its limit, stealing
// and recycling, descriptor reservations, buffer steals and list walks (see
// IndBlock.h).
#include "fs/meta/IndBlock.h"

#include <ctime>
#include <cstring>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/basic/HiResTime.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/ThMutex.h"

// inUse and pseudo are changed with atomicAdd and read with atomicRead, since the routines that
// move them hold no common mutex; limit and tabP are set by IndBlockCacheInit.
IndBlockCacheState indBlockCache;

namespace {

StaticThMutex classMutex;
StaticThCond descRsvCond;
int nDescRsvCur;

// Pacing of stealDescriptor: passes 1 to 4 repeat at once, passes 5 to 99 are each followed by a
// 50 ms sleep (95 sleeps, about 4.75 s), and later ones by a sleep of one second, with the give-up
// time checked before it.
constexpr int STEAL_QUICK_PASSES = 5;
constexpr int STEAL_SHORT_SLEEP_PASSES = 99;
constexpr long STEAL_SHORT_SLEEP_NS = 50L * 1000 * 1000;
constexpr long STEAL_GIVE_UP_SECONDS = 1320;   // 22 minutes

void sleepNs(long ns)
{
  struct timespec t{ns / 1000000000L, ns % 1000000000L};
  nanosleep(&t, nullptr);
}

void atomicAdd(int32_t* p, int d) { __atomic_add_fetch(p, d, __ATOMIC_ACQ_REL); }

int32_t atomicRead(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

bool sgPanicked(const StripeGroup* sgP) { return sgP != nullptr && sgP->isPanicked(); }

CacheObj* newIndBlockEntry(SharedHashTab*)
{
  void* p = shAlloc(sizeof(indBlockDesc), 1, 0, nullptr, "indBlockDesc");
  return p == nullptr ? nullptr : new (p) indBlockDesc;
}

// Mirrors newIndBlockEntry: the object was built by placement new in shared memory, so the
// destructor is called by hand and the memory goes back through shFree, not delete.
void deleteIndBlockEntry(SharedHashTab*, CacheObj* cP)
{
  auto* d = static_cast<indBlockDesc*>(cP);
  d->~indBlockDesc();
  shFree(d, 0);
}

Errno fetchIndBlock(SharedHashTab*, CacheObj*, unsigned short, int, int, void*, int)
{
  ASSERT_FAIL("IndBlockHashTab::fetch called");
  return E_INVAL;
}

const SharedHashTabOps indBlockOps = {fetchIndBlock, sharedHashTabCompactObject,
                                      newIndBlockEntry, deleteIndBlockEntry,
                                      sharedHashTabNewCompact};

}  // namespace

int pseudoIndirectBlockSize(const StripeGroupDesc* d)
{
  return pseudoIndBlockSize(d->diskAddrSize, d->diskAddrsPerInode);
}

Errno ValidateIndBlock(const char* block, void* expected)
{
  const auto* e = static_cast<const IndBlockExpected*>(expected);
  const auto* b = reinterpret_cast<const uint8_t*>(block);
  // The level is stored less one in a single byte, so level 1 is compared with 0. The index and
  // inode number are big-endian on disk.
  if (b[ib_off::levelMinus1] != (uint8_t)(e->level - 1) ||
      getBE64(b + ib_off::blockIndex) != e->index || getBE32(b + ib_off::inodeNum) != e->inodeNum)
    return E_VALIDATE;
  return E_OK;
}

// Leaves a usable empty list but no identity: hashKey1, inodeNum and snapId must be filled in
// before a look-up. writeIndirect is called without a null test when a dirty block is recycled or
// stolen, so it must be set before then; pinsLevel1 and dirtyCountP may stay null.
void IndBlockOwner::init(StripeGroup* sg, ThMutex* mutex, uint8_t isLowLevel, void* file)
{
  list.initEmpty();
  changeCount = stealCount = 0;
  pseudoIbdP = nullptr;
  mutexP = mutex;
  sgP = sg;
  hashKey1 = 0;
  inodeNum = 0;
  snapId = 0;
  lowLevel = isLowLevel;
  fileP = file;
  writeIndirect = nullptr;
  pinsLevel1 = nullptr;
  dirtyCountP = nullptr;
}

indBlockDesc::indBlockDesc()
    : CacheObj(mtxIndBlockCacheObj), lk(this, otIndBlock), indLockMode(LkObj::nl),
      links{nullptr, nullptr}, ownerP(nullptr),
      updateLogger(&indBlockDesc::writeIndForLogWrap, this, cvUpdateLoggerInstanceCondVar),
      indDirty(0), beingFlushed(0), beingDestroyed(0), bufferP(nullptr)
{
  setClassByte(ocIndBlock, lruNoList);
  lk.status = LkObj::invalid;
}

indBlockDesc::~indBlockDesc()
{
  ASSERT(getObjList() == lruNoList);
  delete bufferP;
}

bool indBlockDesc::setDirty(bool on)
{
  uint32_t old = __atomic_load_n(&indDirty, __ATOMIC_ACQUIRE);
  for (;;) {
    uint32_t want = on ? (old | 1) : (old & ~1u);
    if (want == old)
      return false;
    // A failed exchange reloads old, and the loop works out want afresh. The thread that really
    // flips the bit is the one that adjusts the count, so two callers setting the same state count
    // once.
    if (__atomic_compare_exchange_n(&indDirty, &old, want, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      // Adding ~0u is minus one in unsigned arithmetic: a count of 3 wraps round to 2.
      if (ownerP != nullptr && ownerP->dirtyCountP != nullptr)
        __atomic_add_fetch(ownerP->dirtyCountP, on ? 1u : ~0u, __ATOMIC_ACQ_REL);
      return true;
    }
  }
}

Errno indBlockDesc::lockLx(int flags)
{
  mutex.acquire();
  int got = LkObj::nl;
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, flags & LO_NONBLOCK, 0);
  mutex.release();
  if (e == E_OK)
    indLockMode = LkObj::lx;
  return e;
}

void indBlockDesc::unlock()
{
  ASSERT_TEXT(indLockMode != LkObj::nl, "indLockMode != LkObj::nl");
  // The mode is saved and cleared while the lock is still ours; once it is given back, the next
  // holder may set indLockMode itself.
  int m = indLockMode;
  indLockMode = LkObj::nl;
  lk.unlock_pelor(this, m);
}

void addPseudoCount(int delta) { atomicAdd(&indBlockCache.pseudo, delta); }

Errno IndBlockCacheInit(int maxFilesToCache)
{
  classMutex.init(mtxIndBlockDescClassMutex);
  descRsvCond.init(&classMutex, cvWaitForIndBlockDescReservation);
  nDescRsvCur = 0;
  // Built just to measure the offset of lk within a descriptor, which the registration below
  // needs.
  indBlockDesc probe;
  SharedHashTab::registerObjType(ocIndBlock, otIndBlock,
                                 (int)((char*)&probe.lk - (char*)&probe), 0);
  // With maxFilesToCache 200 the limit is 512 and the table is asked for 1024; with 4000 they are
  // 4000 and 8000.
  indBlockCache.limit = maxFilesToCache > IND_DESC_MIN_LIMIT ? maxFilesToCache : IND_DESC_MIN_LIMIT;
  indBlockCache.inUse = 0;
  indBlockCache.pseudo = 0;
  indBlockCache.tabP = new SharedHashTab(&indBlockOps, ocIndBlock, 0, 2 * indBlockCache.limit,
                                         32, 0);
  BufferStealingFunctionsArray[STEAL_IND_BLOCK] = StealIndBlockBufferCallback;
  BufferStealingFunctionsArray[STEAL_LL_IND_BLOCK] = StealIndBlockBufferCallback;
  return E_OK;
}

void IndBlockCacheTerm()
{
  if (indBlockCache.tabP != nullptr) {
    indBlockCache.tabP->destroy();
    delete indBlockCache.tabP;
    indBlockCache.tabP = nullptr;
  }
}

Errno getIndirectDescriptor(IndBlockOwner* o, int level, uint64_t index, int flags,
                            indBlockDesc** ibdPP, bool* createdP)
{
  // Level and index share 64 bits of the key, 8 for the level and 56 for the index, as getIndLevel
  // and getIndIndex take them apart. A larger value would run into the other field.
  ASSERT(level >= 1 && level <= 255);
  ASSERT(index < (1ULL << 56));
  *ibdPP = nullptr;
  if (createdP)
    *createdP = false;
  CacheObj* cP = nullptr;
  Errno e = indBlockCache.tabP->lookupAndHold(&cP, indBlockKey(o, level, index), o->sgP,
                                             flags & LO_CREAT);
  if (e != E_OK)
    return e;
  auto* d = static_cast<indBlockDesc*>(cP);
  int got = LkObj::nl;
  e = d->lk.lock_pelor_m(d, LkObj::lx, &got, flags & LO_NONBLOCK, 0);
  d->cacheObjReleM();   // the look-up's hold; the lock keeps its own
  if (e != E_OK)
    return e;
  d->indLockMode = LkObj::lx;
  if (d->isLinked()) {
    ASSERT(d->ownerP == o);
    *ibdPP = d;
    return E_OK;
  }
  // A recycled descriptor can still be in the table though it belongs to no file's list; to a
  // caller that does not create, it is as good as absent.
  if (!(flags & LO_CREAT)) {
    d->unlock();
    return E_NOENT;
  }
  if (createdP)
    *createdP = true;
  // Counted before the test, so that concurrent creators see one another. With limit 512 and 3
  // pseudo descriptors, the 515th passes and the 516th must steal. Pseudo descriptors raise the
  // bound because recycling passes over them.
  atomicAdd(&indBlockCache.inUse, 1);
  if (atomicRead(&indBlockCache.inUse) > indBlockCache.limit + atomicRead(&indBlockCache.pseudo)) {
    // The new descriptor is not linked yet, so the search cannot pick it as its own victim.
    e = indBlockDesc::stealDescriptor();
    if (e != E_OK) {
      atomicAdd(&indBlockCache.inUse, -1);
      d->unlock();
      return e;
    }
  }
  d->ownerP = o;
  // Links at the tail. The owner's mutex is taken before the descriptor's, the same order as in
  // cleanIndBlockDesc; reversing it in one place could deadlock. The raised changeCount makes a
  // walk in progress start over.
  o->mutexP->acquire();
  d->links.nextP = &o->list;
  d->links.prevP = o->list.prevP;
  o->list.prevP->nextP = &d->links;
  o->list.prevP = &d->links;
  o->changeCount++;
  d->mutex.acquire();
  d->cacheObjHoldM();   // the list's hold
  d->cached = 1;
  d->mutex.release();
  o->mutexP->release();
  *ibdPP = d;
  return E_OK;
}

void deleteIndirectDescriptor(indBlockDesc* ibdP)
{
  ASSERT(ibdP->indLockMode != LkObj::nl);
  ASSERT(ibdP->assignedIndDA.isNULL());
  IndBlockOwner* o = ibdP->ownerP;
  // Must be found out before the cleaning, which sets ownerP to null.
  bool pseudo = o != nullptr && o->pseudoIbdP == ibdP;
  ibdP->cleanIndBlockDesc(1);
  if (pseudo) {
    o->pseudoIbdP = nullptr;
    addPseudoCount(-1);
  }
  ibdP->unlock();
}

Errno indBlockDesc::stealDescriptor()
{
  SharedHashTab* htP = indBlockCache.tabP;
  HiResTime start = HiResTime::now();
  htP->htMutex.acquire();
  for (int pass = 0;;) {
    int n = atomicRead(&indBlockCache.inUse);
    // One pass tries at most as many entries as were in use at its start, so a list full of busy
    // descriptors cannot hold it here for ever.
    for (int i = 0; i < n; i++) {
      BaseCacheObj* head = &htP->lruListHead[0];
      BaseCacheObj* p = head->lruNextP;
      if (p == head)
        break;
      // The oldest entry goes to the tail before it is tried, so a descriptor that cannot be
      // recycled does not block the ones behind it.
      htP->removeLRU(p);
      htP->appendLRU(p, 0);
      auto* d = static_cast<indBlockDesc*>(static_cast<CacheObj*>(p));
      if (d->isLinked()) {
        d->mutex.acquire();
        // The hold keeps the descriptor in being while htMutex is dropped; recycling may write to
        // disk and takes other mutexes.
        d->cacheObjHoldM();
        d->mutex.release();
        htP->htMutex.release();
        d->recycleIndBlockDesc();
        d->mutex.acquire();
        d->cacheObjReleM();
        htP->htMutex.acquire();
      }
      // Success is judged by the count, not by what this thread recycled: a descriptor dropped by
      // another thread serves as well.
      if (atomicRead(&indBlockCache.inUse) <= indBlockCache.limit + atomicRead(&indBlockCache.pseudo)) {
        htP->htMutex.release();
        return E_OK;
      }
    }
    pass++;
    if (pass > STEAL_QUICK_PASSES && htP->lruListHead[0].lruNextP == &htP->lruListHead[0]) {
      htP->htMutex.release();
      return E_NOMEM;
    }
    // Goes round with htMutex still held, as the loop expects; the sleeping path below drops it
    // and takes it again.
    if (pass < STEAL_QUICK_PASSES)
      continue;
    htP->htMutex.release();
    if (pass <= STEAL_SHORT_SLEEP_PASSES) {
      sleepNs(STEAL_SHORT_SLEEP_NS);
    } else {
      ASSERT_TEXT(HiResTime::now().seconds - start.seconds <= STEAL_GIVE_UP_SECONDS,
                  "More than 22 minutes searching for an indirect block descriptor to steal");
      sleepNs(1000L * 1000 * 1000);
    }
    htP->htMutex.acquire();
  }
}

void indBlockDesc::recycleIndBlockDesc()
{
  // Never waits: a descriptor in use is left alone, and stealDescriptor learns the outcome from
  // inUse.
  if (lockLx(LO_NONBLOCK) != E_OK)
    return;
  if (!isLinked() || beingFlushed || hasSharedPoolBuffer() || isPseudo()) {
    unlock();
    return;
  }
  if (isDirty()) {
    ASSERT(assignedIndDA.isALLOC());
    // A failed write leaves the descriptor linked and dirty, so the changes are not lost and a
    // later attempt can write them.
    if (ownerP->writeIndirect(ownerP->fileP, this, 0) != E_OK) {
      unlock();
      return;
    }
    setDirty(false);
  }
  cleanIndBlockDesc(0);
  unlock();
}

// Only a file's indirect blocks are on the log's logged-update list: a
// low-level file's block is changed under updates that log no record of
// their own.  A missed replica is recorded in the inode, which the log
// still covers, so that 217 counts as written.
Errno indBlockDesc::writeIndForLogWrap(void* argP, Buffer*)
{
  auto* d = static_cast<indBlockDesc*>(argP);
  ASSERT_TEXT(d->isValid() && d->isDirty() && d->assignedIndDA.isALLOC(),
              "ibdP valid, dirty and allocated");
  IndBlockOwner* o = d->ownerP;
  ASSERT_TEXT(!o->lowLevel, "!ownerP->lowLevel");
  Errno e = o->sgP->writeFSDA(d->assignedIndDA, *d->bufferP, 0);
  // Both errors are recorded in the inode, but E_NO_USABLE_REPLICA is still returned and the block
  // stays dirty.
  if (e == E_DISK_UNAVAIL || e == E_NO_USABLE_REPLICA) {
    Errno m = logMissingUpdate(&static_cast<OpenFile*>(o->fileP)->metadata, MIF_METAUPDATEMISS, 1);
    ASSERT_TEXT(m == E_OK || m == E_PANIC, "err == E_OK || err == E_PANIC");
    if (m != E_OK)
      return m;
    if (e == E_DISK_UNAVAIL)
      e = E_OK;
  }
  if (e == E_OK)
    d->setDirty(false);
  return e;
}

void indBlockDesc::cleanIndBlockDesc(unsigned flag)
{
  StripeGroup* sg = ownerP != nullptr ? ownerP->sgP : sgP;
  ASSERT_TEXT(!isDirty() || sgPanicked(sg), "!indDirty || llfileP->sgP->isPanicked()");
  if (sg != nullptr && sg->lfP != nullptr && !sg->isPanicked())
    updateLogger.doneUpdate(flag);
  setValid(false);
  // Has to come before ownerP is cleared, or the owner's count of dirty buffers would not be
  // lowered.
  setDirty(false);
  beingFlushed = beingDestroyed = 0;
  assignedIndDA = fsDiskAddr();
  updateLogger.cleanup(sgPanicked(sg));
  delete bufferP;
  bufferP = nullptr;
  // A descriptor that was never linked, or is already unlinked, has no list hold and no share in
  // inUse to give back.
  if (!isLinked())
    return;
  IndBlockOwner* o = ownerP;
  o->mutexP->acquire();
  ASSERT(links.nextP != nullptr);
  links.prevP->nextP = links.nextP;
  links.nextP->prevP = links.prevP;
  links.nextP = links.prevP = nullptr;
  o->changeCount++;
  ownerP = nullptr;
  mutex.acquire();
  cached = 0;
  mutex.release();
  o->mutexP->release();
  atomicAdd(&indBlockCache.inUse, -1);
  // cacheObjReleM is entered with the mutex held and no release follows it, here or elsewhere in
  // this file, unlike cacheObjHoldM.
  mutex.acquire();
  cacheObjReleM();   // the list's hold
}

// The steal history's key of an indirect block: its file system and file,
// with the level above the index, so that it never meets a data block's.
// (The generation does not enter a key.)
static uint32_t indReaccessKey(const IndBlockOwner* o, int level, uint64_t index)
{
  // Level 2, index 5 gives 0x0200000000000005.
  return ReaccessKey(o->sgP != nullptr ? o->sgP->mountId : 0, GenNum(GenNum::any),
                     (int)o->inodeNum, (unsigned long long)level << 56 | index);
}

Errno indBlockDesc::stealIndirect(Buffer* bufP, int cleanOnly, int ignoreHistory,
                                  unsigned short* historyOut)
{
  if (beingFlushed)
    return E_WOULDBLOCK;
  Errno e = lockLx(LO_NONBLOCK);
  if (e != E_OK)
    return e;
  // The steal engine let the pool mutex go before this call: the block may
  // have given this buffer back (or taken another) meanwhile.  The engine
  // counts a buffer given back as stolen.
  if (bufP != bufferP) {
    unlock();
    return E_BUSY;
  }
  // beingFlushed is tested again because a flush may have begun between the first test and the
  // lock.
  if (beingFlushed || isPseudo() ||
      (getIndLevel() == 1 && ownerP != nullptr && ownerP->pinsLevel1 != nullptr &&
       ownerP->pinsLevel1(ownerP->fileP))) {
    unlock();
    return E_WOULDBLOCK;
  }
  if (cleanOnly && isDirty()) {
    unlock();
    return E_BUSY;
  }
  if (ownerP != nullptr)
    bufP->reaccessKey = indReaccessKey(ownerP, getIndLevel(), getIndIndex());
  if (!ignoreHistory && ownerP != nullptr && PagePoolP != nullptr &&
      PagePoolP->keyHistoryP != nullptr) {
    // Read again soon after its last steal: keep it.  The steal engine
    // drops the pool mutex around this callback.
    PagePoolP->mutex.acquire();
    int seen = PagePoolP->keyHistoryP->find(bufP->reaccessKey, 0, historyOut);
    PagePoolP->mutex.release();
    if (seen == 1) {
      unlock();
      return E_BUSY;
    }
  }
  if (isDirty()) {
    ASSERT(assignedIndDA.isALLOC());
    e = ownerP->writeIndirect(ownerP->fileP, this, 0);
    if (e != E_OK && e != E_PANIC) {
      if (cleanOnly) {
        unlock();
        return e;
      }
      ownerP->sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    }
    setDirty(false);
  }
  // The buffer is not deleted here, as the steal engine has it now. The descriptor stays linked
  // with its disk address and still counts in inUse; it is just no longer valid.
  bufferP = nullptr;
  setValid(false);
  if (ownerP != nullptr && ownerP->lowLevel)
    atomicAdd(&ownerP->stealCount, 1);
  unlock();
  return E_OK;
}

Errno StealIndBlockBufferCallback(Buffer* bufP, void* ownerP, int cleanOnly, int ignoreHistory,
                                  unsigned short* historyOut)
{
  return static_cast<indBlockDesc*>(ownerP)->stealIndirect(bufP, cleanOnly, ignoreHistory,
                                                           historyOut);
}

void indBlockDesc::GetDescriptorReservation(int n)
{
  classMutex.acquire();
  // Tested again after each wake-up, since another waiter may have taken the room. With 250
  // reserved, a request for 10 waits until at least 4 are returned. A request above 256 could
  // never be met.
  while (nDescRsvCur + n > IND_DESC_MAX_RESERVED)
    descRsvCond.wait(wrWaitingForIndBlockDescReservation, "waiting for ind block desc reservation");
  nDescRsvCur += n;
  classMutex.release();
}

void indBlockDesc::ReleaseDescriptorReservation(int n)
{
  classMutex.acquire();
  ASSERT(nDescRsvCur >= n);
  nDescRsvCur -= n;
  // Wakes all waiters, as they may want different numbers and a smaller request may fit where a
  // larger one does not.
  descRsvCond.broadcast(0);
  classMutex.release();
}

int indBlockDesc::descriptorsReserved() { return nDescRsvCur; }

int indBlockDesc::reservationWaiters() { return descRsvCond.waitCount; }

void indBlockIterator::ibReset(IndBlockLinks* anchor, int32_t* changeCount)
{
  anchorP = anchor;
  currIbdP = anchor->nextP;
  changeCountP = changeCount;
  seenCount = *changeCount;
}

indBlockDesc* indBlockIterator::ibNext()
{
  ASSERT(currIbdP != nullptr);
  // After an insertion or removal the saved position may be off the list, so the walk restarts at
  // the head and can return a descriptor a second time. Call with the owner's mutex held.
  if (*changeCountP != seenCount) {
    currIbdP = anchorP->nextP;
    seenCount = *changeCountP;
  }
  if (currIbdP == anchorP)
    return nullptr;
  indBlockDesc* d = indBlockDesc::ofLinks(currIbdP);
  currIbdP = currIbdP->nextP;
  // The hold is taken while the owner's mutex still keeps the descriptor on the list, so it stays
  // in being after the caller drops that mutex.
  d->mutex.acquire();
  d->cacheObjHoldM();
  d->mutex.release();
  return d;
}

void indBlockIterator::releaseHold(indBlockDesc* ibdP)
{
  ibdP->mutex.acquire();
  ibdP->cacheObjReleM();
}
