// Byte-range lock slots: the global pool, a file's own slots, the unlock,
// the granule arithmetic, statistics and dumps.
#include <atomic>

#include "lockmgr/BRLock.h"
#include "tasking/SharedSeg.h"
#ifdef KARV_KERNEL
#include "platform/host/Cxi.h"
#else
#include "karvd/ConfigSettings.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/Cleanup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#endif

// Keeps the slots that record byte-range locks: four inside each lock list, and a global pool laid
// over a field of the shared segment, which is why its size is checked here. Free and held slots
// hang on linked lists, one per mode, and the nl list serves as the free list. An unlock takes the
// slot off its held list, returns it to where it came from and wakes both slot waiters and
// conflicting lockers. The file's mutex guards its own lists; the pool's mutex is taken inside it.
static_assert(sizeof(BRLockGlobal) <= sizeof(SharedSeg::brLockState));

#ifdef KARV_KERNEL
const BRFileOps* brKernelFileOps = nullptr;

BRLockGlobal& brGlobal()
{
  SharedSeg* seg = lockSegment();
  ASSERT(seg != nullptr);
  return *(BRLockGlobal*)seg->brLockState;
}

int32_t brMyTid() { return cxiGetThreadId(); }
#else
namespace {
BRLockGlobal privateGlobal;
// Daemon ids start above the kernel threads' so that both can share a file.
std::atomic<int32_t> nextTid{0x8000};
thread_local int32_t myTid = 0;
}

// With no segment mapped, the pool's anchor is the one private to this process.
BRLockGlobal& brGlobal()
{
  SharedSeg* seg = lockSegment();
  return seg ? *(BRLockGlobal*)seg->brLockState : privateGlobal;
}

int32_t brMyTid()
{
  // Zero marks a thread that has no id yet; it gets one on its first call and keeps it.
  if (myTid == 0)
    myTid = nextTid++;
  return myTid;
}
#endif

const char* BRLock::lockModeToString(int m)
{
  static const char* const names[] = {"nl", "ro", "xw", "sx"};
  return (m >= 0 && m <= 3) ? names[m] : "??";
}

#ifndef KARV_KERNEL
Errno BRLock::brClassInit()
{
  BRLockGlobal& g = brGlobal();
  Errno err = E_OK;
  g.slotsP = (BRLock*)shAlloc(nGlobalBRLocks * sizeof(BRLock), 2, 0, &err, "Global BRLocks");
  if (g.slotsP == nullptr)
    return E_NOMEM;
  // Plain records: the anchor lives and dies with its segment, so it joins
  // no list of this process.
  g.mutex.BaseMutexClass::init(mtxBRLockClassMutex);
  g.cond.BaseCondvarClass::init(&g.mutex, cvBRLockFreeList);
  g.freeListP = nullptr;
  // Runs from the last slot down, so the finished list starts at slot 0. The 1 marks a slot as
  // global, which freeSlot relies on to return it here.
  for (int i = nGlobalBRLocks - 1; i >= 0; i--) {
    BRLock* bP = &g.slotsP[i];
    *bP = BRLock{g.freeListP, nullptr, {0, 0}, 0, 1, BRLock::nl};
    g.freeListP = bP;
  }
  g.stats.resetCounts();
  return E_OK;
}

StaticThMutex BRL::classMutex;
StaticThCond BRL::revokeCond;

void BRL::classInit()
{
  static bool ready = [] {
    classMutex.init(mtxBRLRevoke);
    revokeCond.init(&classMutex, cvBRLRevoke);
    return true;
  }();
  (void)ready;
}

Errno BRL::Initialize()
{
  classInit();
  // The :: picks the global flag; the class has a member of the same name, which the constructor
  // sets to true.
  if (::multiNode)
    Thread::changeThreadPoolSize(ThPoolRangeRevokeWorkers, 20);
  return E_OK;
}
#endif

void BRLockList::locksInit()
{
  for (int i = 0; i < 4; i++) {
    locks[i] = BRLock{i < 3 ? &locks[i + 1] : nullptr, nullptr, {0, 0}, 0, 0, BRLock::nl};
    heldListHeadPP[i] = nullptr;
  }
  heldListHeadPP[BRLock::nl] = &locks[0];
  nSlotWaiters = 0;
}

// A granule size of all ones means not set yet: until it is, stretch accepts only the range from 0
// to infinity.
BRL::BRL(CacheObj* fileP, const BRFileOps* ops)
    : ofP(fileP), tokenDomainP(nullptr), nRevokes(0), nXLocksOrRelinquishes(0),
      fetchRange{0, 0}, fetchingThread(0), cond(&fileP->mutex, cvByteRangeLock2), opsP(ops),
      granul(0xFFFFFFFFu), roFetchRequired(0), multiNode(true)
{
  ASSERT(fileP != nullptr);
  ll.locksInit();
}

void BRL::InitBRL(CacheObj* fileP, void* domainP)
{
  ASSERT(fileP == ofP);
  tokenDomainP = domainP;
  nRevokes = 0;
}

// Once the daemon's end has begun, a locker may have left for good in the
// middle: a module thread whose wait failed with 307 when the daemon left
// the module (its fetch mark, slot wait or lock stays), or a daemon thread
// parked mid-fetch.  An unmount that still runs then cleans the file over
// what they left, which no one will use again.
static bool lockersMayHaveLeft()
{
#ifdef KARV_KERNEL
  return false;
#else
  return DaemonShuttingDown || DaemonPrecleaning;
#endif
}

void BRL::CleanBRL()
{
  tokenDomainP = nullptr;
  if (lockersMayHaveLeft())
    return;
  ASSERT(fetchingThread == 0);
  for (int m = BRLock::ro; m <= BRLock::sx; m++)
    ASSERT(ll.heldListHeadPP[m] == nullptr);
  ASSERT(ll.nSlotWaiters == 0);
}

// Needs the file's mutex held. False means that the pool's mutex could not be taken: nobody was
// woken, and a global slot is then on no list, while an own slot is already free.
bool BRL::freeSlot(BRLock* bP)
{
  BRLockGlobal& g = brGlobal();
  if (bP->isGlobal) {
    if (g.mutex.kAcquire() != E_OK)
      return false;
    bP->nextP = g.freeListP;
    g.freeListP = bP;
    g.cond.broadcast(E_OK);
    g.mutex.release();
  } else {
    bP->nextP = ll.heldListHeadPP[BRLock::nl];
    ll.heldListHeadPP[BRLock::nl] = bP;
    // Slot waiters sleep on the pool's condition even when an own slot would serve them, so
    // freeing one must broadcast there too. Without waiters the pool's mutex is left alone.
    if (ll.nSlotWaiters > 0) {
      if (g.mutex.kAcquire() != E_OK)
        return false;
      g.cond.broadcast(E_OK);
      g.mutex.release();
    }
  }
  return true;
}

// The caller holds the file's mutex, and the locking thread itself must unlock. Range and mode
// must equal those recorded in the slot: a revoke lock asked for 8192-8300 but recorded as
// 4096-16383 is unlocked with the latter.
void BRL::brUnlockM(const ByteRange& range, int lm, void* handle)
{
  BRLock* bP = (BRLock*)handle;
  ASSERT(lm != BRLock::nl && lm == bP->brlm);
  ASSERT(range.start == bP->range.start && range.end == bP->range.end);
  ASSERT(bP->tid == brMyTid());
  // A null prevP means the slot heads its list, so the head pointer must move instead of a
  // neighbour's link.
  if (bP->prevP == nullptr) {
    ASSERT(ll.heldListHeadPP[lm] == bP);
    ll.heldListHeadPP[lm] = bP->nextP;
  } else {
    bP->prevP->nextP = bP->nextP;
  }
  if (bP->nextP != nullptr)
    bP->nextP->prevP = bP->prevP;
  bP->prevP = nullptr;
  // With the mode back at nl, a second unlock through the same handle trips the mode assertion
  // while the slot is free.
  bP->brlm = BRLock::nl;
  if (freeSlot(bP))   // during shutdown nobody is woken
    cond.broadcast(E_OK);
}

void BRL::brUnlock(const ByteRange& range, int lm, void* handle)
{
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  brUnlockM(range, lm, handle);
  ofP->mutex.release();
}

// Rounds outwards to whole granules: with 4096, 5000-6000 becomes 4096-8191. A start of 0 and an
// infinite end are kept as they are.
ByteRange BRL::stretch(const ByteRange& r) const
{
  uint64_t g = getGranul();
  ByteRange s = r;
  if (r.start != 0) {
    ASSERT(g != 0xFFFFFFFFu);   // granul != -1
    s.start = r.start / g * g;
  }
  if (r.end != ByteRange::infinity) {
    ASSERT(g != 0xFFFFFFFFu);
    s.end = (r.end / g + 1) * g - 1;
  }
  return s;
}

ByteRange BRL::adjustRange(ByteRange r, unsigned forward, unsigned reverse) const
{
  ASSERT(!(forward && reverse));
  // An end below the start counts as a single byte: 9000-100 becomes 9000-9000, then 8192-12287
  // with granules of 4096.
  if (r.end < r.start)
    r.end = r.start;
  uint64_t g = getGranul();
  // Forward rounds both ends down: 5000-9000 becomes 4096-8191. An end that already closes a
  // granule stays, and one inside the first granule goes up to that granule's end, so 10-20
  // becomes 0-4095.
  if (forward) {
    r.start = r.start / g * g;
    if (r.end != ByteRange::infinity && (r.end + 1) % g != 0)
      r.end = (r.end < g) ? g - 1 : r.end / g * g - 1;
  } else if (reverse) {
    // Reverse rounds both ends up: 5000-9000 becomes 8192-12287.
    if (r.end != ByteRange::infinity)
      r.end = (r.end / g + 1) * g - 1;
    if (r.start % g != 0)
      r.start = (r.start / g + 1) * g;
  } else {
    r = stretch(r);
  }
  return r;
}

Errno BRL::flushMappedPages(ByteRange r)
{
  // The flush routine is optional; a file whose table leaves it null, as brTokenOps does, has
  // nothing to flush and succeeds.
  return ops()->flushMapped ? ops()->flushMapped(this, r) : E_OK;
}

#ifndef KARV_KERNEL
void BRLockStats::resetCounts() { *this = BRLockStats{}; }

void BRLockStats::dumpStatistics() const
{
  dprintf("\nByte range lock statistics:\n  ro locks: %u\n  xw locks: %u\n  sx locks: %u\n"
          "     total: %u\n", nLocks[1], nLocks[2], nLocks[3], nLocks[1] + nLocks[2] + nLocks[3]);
  dprintf("  nLocalSlotsUsed %u nGlobalSlotsUsed %u nSlotAllocWaits %u\n"
          "  nLockFetchPendingWaits %u\n  nRevokeFetchPendingWaits %u\n"
          "  nLockConflictWaits %u\n  nTokenFetches %u\n  nNonBlockingLockFailures %u\n",
          nLocalSlotsUsed, nGlobalSlotsUsed, nSlotAllocWaits, nLockFetchPendingWaits,
          nRevokeFetchPendingWaits, nLockConflictWaits, nTokenFetches, nNonBlockingLockFailures);
}

void BRLock::brDump() const
{
  dprintf("    0x%lX: 0x%llX-0x%llX tid %d gbl %d mode %s\n", (unsigned long)this,
          (unsigned long long)range.start, (unsigned long long)range.end, tid, isGlobal,
          lockModeToString(brlm));
}

void BRLockList::brDumpList() const
{
  // Starts at ro because the nl list holds the free slots.
  for (int m = BRLock::ro; m <= BRLock::sx; m++) {
    if (heldListHeadPP[m] == nullptr)
      continue;
    dprintf("  locks held in mode %s:\n", BRLock::lockModeToString(m));
    for (BRLock* bP = heldListHeadPP[m]; bP; bP = bP->nextP)
      bP->brDump();
  }
}

void BRL::xcdb() const
{
  ll.brDumpList();
  if (fetchingThread != 0)
    dprintf("  fetch in progress for range 0x%llX-0x%llX by thread 0x%08X\n",
            (unsigned long long)fetchRange.start, (unsigned long long)fetchRange.end,
            (unsigned)fetchingThread);
  dprintf("  nRevokes %u nSlotWaiters %d\n", nRevokes, ll.nSlotWaiters);
  dprintf("  nXLocksOrRelinquishes %u\n", nXLocksOrRelinquishes);
}
#endif
