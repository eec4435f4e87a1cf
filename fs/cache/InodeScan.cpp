// The inode scans' read-ahead behind the kernel's GetInodeBlock requests:
// one instance per scan with 16 slots (block b in slot b mod 16), prefetch
// threads that read the blocks ahead, and the page pool's steal of the
// buffers they hold.  One class mutex guards every instance; it is let go
// during each disk read, which the slot's fetching state marks.
#include "fs/cache/InodeScan.h"

#include <new>

#include "bufmgr/Buffer.h"
#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/alloc/SegmentTableOps.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/ThMutex.h"
#include "tasking/Thread.h"

namespace {

// Guards the instance list, every slot's state and the prefetch thread count. getInstance returns
// with it held and releaseInstance lets it go, so a request owns it throughout except while
// readBlock reads or a condition wait sleeps; busy keeps other requests off the instance in those
// gaps.
StaticThMutex ibsMutex;
// One condition serves both waits, for an idle instance and for a finished prefetch, so a wakeup
// may concern something else and each waiter tests its own state again.
StaticThCond ibsCond;
InodeScanInstance* isiListP = nullptr;
bool classReady = false;

// Allocated by startPrefetch and freed by the worker, or by startPrefetch itself when no thread
// could be made.
struct PrefetchRequest {
  InodeScanInstance* isP;
  int64_t block;
};

double secondsSince(const HiResTime& t) { return (double)(HiResTime::now() - t); }

}  // namespace

int InodeScanInstance::maxPrefetchDepth = 8;
int InodeScanInstance::maxPrefetchThreads = 16;
int InodeScanInstance::nPrefetchThreads = 0;
double InodeScanInstance::maxThinkTime = 0.01;
double InodeScanInstance::maxIdleTime = 300.0;
int32_t InodeScanInstance::nStart, InodeScanInstance::nReset, InodeScanInstance::nFastFetch,
    InodeScanInstance::nSlowFetch, InodeScanInstance::nPrefetch, InodeScanInstance::nFetchSync,
    InodeScanInstance::nFetchWait, InodeScanInstance::nFetchReady, InodeScanInstance::nStealCalls,
    InodeScanInstance::nStolen;

void InodeScanInstance::ClassInit()
{
  // The mutex and condition are set up once, while the limits below return to their defaults on
  // every call.
  if (!classReady) {
    ibsMutex.init(mtxInodeScanInstanceMutex);
    ibsCond.init(&ibsMutex, cvInodeScanInstanceCond);
    classReady = true;
  }
  maxThinkTime = 0.01;
  maxIdleTime = 300.0;
  nPrefetchThreads = 0;
  SetPrefetch(8, -1);
  BufferStealingFunctionsArray[StealIndexIScan] = StealIScanBufferCallback;
}

void InodeScanInstance::SetPrefetch(int depth, int threads)
{
  // A depth above NSlots would map two blocks ahead to one slot. For example, (20, -1) gives depth
  // 16 and 32 threads; a thread limit of 0 turns the read-ahead off.
  maxPrefetchDepth = depth < NSlots ? depth : NSlots;
  maxPrefetchThreads = threads >= 0 ? threads : 2 * maxPrefetchDepth;
}

void InodeScanInstance::ResetStats()
{
  // nPrefetchThreads is left out because it is the live thread count that the limit is tested
  // against, not a statistic.
  nStart = nReset = nFastFetch = nSlowFetch = nPrefetch = 0;
  nFetchSync = nFetchWait = nFetchReady = nStealCalls = nStolen = 0;
}

// The block count is taken once, rounded down, and not refreshed later. The division relies on
// getInstance having refused a block size of 0 or less.
InodeScanInstance::InodeScanInstance(StripeGroup* sg, int snap, int64_t scanId, LLOpenFile* f)
    : id(scanId), sgP(sg), snapId(snap), inodeFileP(f), nextBlock(0),
      fileSizeInBlocks(f->inode().fileSize() / f->dataBytesPerFileBlock)
{
}

// Frees the buffers still waiting in slots. No slot may be fetching here, since its worker would
// write into freed memory; both callers see to that first.
InodeScanInstance::~InodeScanInstance()
{
  for (InodeBlock& s : slots)
    delete s.bufP;
}

int InodeScanInstance::slotOf(int64_t b) const
{
  int s = (int)(b % NSlots);   // the remainder keeps the sign of b
  return s < 0 ? -s : s;
}

Errno InodeScanInstance::getInstance(StripeGroup* sgP, int snapId, long long id,
                                     InodeScanInstance** isPP)
{
  *isPP = nullptr;
  ibsMutex.acquire();
  for (;;) {
    // The search restarts at the list head after each wait, because the instance waited for may
    // have been freed meanwhile.
    InodeScanInstance* p = isiListP;
    while (p != nullptr && !(p->sgP == sgP && p->snapId == snapId && p->id == id))
      p = p->nextP;
    if (p == nullptr)
      break;
    if (!p->busy) {
      p->busy = true;
      *isPP = p;
      // Success returns with the class mutex held; the error returns below release it first, so a
      // caller must not call releaseInstance after a failure.
      return E_OK;
    }
    ibsCond.wait(wrWaitingForInodeScanInstance, "waiting for inode scan instance");
  }
  LLOpenFile* f = sgP->getSnapshotFileP(snapId);
  if (f == nullptr || f->dataBytesPerFileBlock <= 0) {
    ibsMutex.release();
    return E_NOENT;
  }
  InodeScanInstance* p = new (std::nothrow) InodeScanInstance(sgP, snapId, id, f);
  if (p == nullptr) {
    ibsMutex.release();
    return E_NOMEM;
  }
  p->busy = true;
  p->nextP = isiListP;
  isiListP = p;
  nStart++;
  *isPP = p;
  return E_OK;
}

// Reads block b into its slot, which the caller marked fetching; the class
// mutex is let go during the read.
void InodeScanInstance::readBlock(int64_t b, InodeBlock& slot)
{
  ASSERT(&slot == &slots[slotOf(b)] && slot.ibStatus == ibsFetching);
  // From here until the mutex is taken again, the fetching state alone reserves the slot: reset
  // waits for it, recycling skips the instance and a steal refuses it.
  ibsMutex.release();
  int size = inodeFileP->dataBytesPerFileBlock;
  Buffer* bufP = newBuffer(size, btIScanBuf, StealIndexIScan, reinterpret_cast<CacheObj*>(this),
                           0);
  Errno e = bufP != nullptr ? inodeFileP->readBlock(b, bufP, LLREAD_INODE_VALIDATE, nullptr,
                                                    nullptr)
                            : E_NOMEM;
  // A failed read leaves a ready slot with an error and no buffer, so the error reaches the
  // request that asks for this block.
  if (e != E_OK && bufP != nullptr) {
    delete bufP;
    bufP = nullptr;
  }
  ibsMutex.acquire();
  ASSERT(slot.ibStatus == ibsFetching);
  // Until this store no slot points to the buffer, so a steal attempt during the read finds no
  // match and gets E_BUSY.
  slot.bufP = bufP;
  slot.err = e;
  slot.ibStatus = ibsReady;
}

void InodeScanInstance::fetchBlock()
{
  InodeBlock& slot = slots[slotOf(nextBlock)];
  // Three cases: read the block in this thread, wait for the worker already reading it, or use
  // what is ready. Each ends with the slot ready, possibly holding an error.
  if (slot.ibStatus == ibsEmpty) {
    nFetchSync++;
    slot.ibStatus = ibsFetching;
    readBlock(nextBlock, slot);
  } else if (slot.ibStatus == ibsFetching) {
    nFetchWait++;
    while (slot.ibStatus == ibsFetching)
      ibsCond.wait(wrWaitingForInodeScanPrefetch, "waiting for inode scan prefetch");
  } else {
    nFetchReady++;
  }
  ASSERT(slot.ibStatus == ibsReady);
}

Errno InodeScanInstance::getNextBlock(long long block, Buffer** bufPP, int* lengthP)
{
  ASSERT(busy);
  // After blocks 0, 1 and 2 nextBlock is 3, so a request for 10 drops the slots and the depth, and
  // block 10 is then read directly.
  if (block != nextBlock) {
    resetPrefetch(block);
    nReset++;
  }
  fetchBlock();
  InodeBlock& slot = slots[slotOf(nextBlock)];
  Errno e = slot.err;
  *bufPP = slot.bufP;
  *lengthP = slot.bufP != nullptr ? inodeFileP->dataBytesPerFileBlock : 0;
  if (e == E_HOLE)
    e = E_OK;   // past the end, or not allocated: the scanner sees no block
  // The buffer now belongs to the caller, so the slot must forget it or the destructor would free
  // it again. The slot must also be empty before the prefetch loop, as block + 16 maps to it.
  slot = InodeBlock{};
  // The position advances after an error too, so asking for the same block again counts as a
  // reset.
  nextBlock++;
  // A zero lastFetch marks a new or reset scan, whose first request is slow. Fast requests add one
  // up to the limit; slow ones halve the depth, 8 to 4 to 2.
  if (lastFetch != 0u && secondsSince(lastFetch) <= maxThinkTime) {
    nFastFetch++;
    if (prefetchDepth < maxPrefetchDepth)
      prefetchDepth++;
  } else {
    nSlowFetch++;
    prefetchDepth /= 2;
  }
  for (int i = 0; i < prefetchDepth && nPrefetchThreads < maxPrefetchThreads &&
                  nextBlock + i < fileSizeInBlocks;
       i++)
    startPrefetch(nextBlock + i);
  lastFetch = HiResTime::now();
  return e;
}

void InodeScanInstance::startPrefetch(int64_t b)
{
  InodeBlock& slot = slots[slotOf(b)];
  // Blocks already ready or in flight from earlier requests are skipped, so at a steady depth only
  // the newest block ahead needs a thread.
  if (slot.ibStatus != ibsEmpty)
    return;
  auto* req = new (std::nothrow) PrefetchRequest{this, b};
  if (req == nullptr)
    return;
  // The use count is raised before the thread exists, since the worker drops it at its end; a
  // failed start undoes it together with the slot state.
  sgP->BeginUse();
  slot.ibStatus = ibsFetching;
  if (newThread(thnInodeScanPrefetchWorker, WorkerThreadBody, req, ThPoolNone) == nullptr) {
    delete req;
    slot.ibStatus = ibsEmpty;
    sgP->EndUse();
    return;
  }
  // The new worker needs the class mutex, held here, before it can lower this count, so counting
  // after the start cannot be overtaken.
  nPrefetchThreads++;
  nPrefetch++;
}

void InodeScanInstance::WorkerThreadBody(void* request)
{
  auto* req = static_cast<PrefetchRequest*>(request);
  // Copied now because the instance may be freed once the mutex is released below; until then the
  // slot's fetching state keeps it alive.
  StripeGroup* sg = req->isP->sgP;
  ibsMutex.acquire();
  req->isP->readBlock(req->block, req->isP->slots[req->isP->slotOf(req->block)]);
  ibsCond.broadcast(E_OK);
  nPrefetchThreads--;
  ibsMutex.release();
  delete req;
  sg->EndUse();
}

void InodeScanInstance::resetPrefetch(int64_t b)
{
  ASSERT(busy);
  for (InodeBlock& s : slots) {
    // The wait lets go of the mutex, but busy keeps other requests from filling slots already
    // cleared.
    while (s.ibStatus == ibsFetching)
      ibsCond.wait(wrWaitingForInodeScanPrefetch, "waiting for inode scan prefetch");
    if (s.ibStatus == ibsReady)
      delete s.bufP;
    s = InodeBlock{};
  }
  nextBlock = b;
  prefetchDepth = 0;
  lastFetch = HiResTime();
}

void InodeScanInstance::releaseInstance()
{
  ASSERT(busy);
  // Only the request for the block behind the last one ends the scan.
  if (nextBlock > fileSizeInBlocks) {
    // Waits out the running workers before the instance is freed. The list is walked only
    // afterwards, because it may change during that wait.
    resetPrefetch(nextBlock);
    InodeScanInstance** pp = &isiListP;
    while (*pp != this)
      pp = &(*pp)->nextP;
    *pp = nextP;
    delete this;
  } else {
    busy = false;
  }
  // Only class members may be touched from here on, as the instance may be gone. Waiters then take
  // the idle instance or make a new one.
  ibsCond.broadcast(E_OK);
  ibsMutex.release();
}

void InodeScanInstance::RecycleStaleInstances()
{
  if (!classReady)
    return;
  ibsMutex.acquire();
  InodeScanInstance** pp = &isiListP;
  while (*pp != nullptr) {
    InodeScanInstance* p = *pp;
    bool fetching = false;
    for (const InodeBlock& s : p->slots)
      fetching |= s.ibStatus == ibsFetching;
    // An idle instance can still have workers running, because releaseInstance does not wait for
    // them while the scan goes on.
    if (p->busy || fetching || secondsSince(p->lastFetch) <= maxIdleTime) {
      pp = &p->nextP;
      continue;
    }
    p->busy = true;
    *pp = p->nextP;
    delete p;
  }
  ibsMutex.release();
}

Errno InodeScanInstance::StealCallback(Buffer* bufP, int force, unsigned short* keyP)
{
  nStealCalls++;
  ibsMutex.acquire();
  for (InodeScanInstance* p = isiListP; p != nullptr; p = p->nextP) {
    for (int i = 0; i < NSlots; i++) {
      InodeBlock& s = p->slots[i];
      if (s.bufP != bufP)
        continue;
      // The slots cover nextBlock .. nextBlock + 15.
      int64_t b = p->nextBlock + ((i - p->slotOf(p->nextBlock) + NSlots) % NSlots);
      // The block number is derived from the slot's distance to the next one: with nextBlock 35 in
      // slot 3, slot 1 is 14 ahead and holds block 49.
      uint32_t key = ReaccessKey(p->sgP->mountId, p->inodeFileP->inode().generation(),
                                 p->inodeFileP->inodeNum, (unsigned long long)b);
      Errno e = E_BUSY;
      // A busy request may be waiting for just this slot; taking the buffer before it wakes would
      // leave the slot empty where fetchBlock expects it ready.
      bool needed = p->busy && i == p->slotOf(p->nextBlock);
      // The page pool's mutex is taken inside ours, never the other way.
      if (s.ibStatus == ibsReady && !needed && !keptAsReaccessed(bufP, key, force, keyP)) {
        // The slot is emptied without deleting the buffer, which passes to the page pool.
        s = InodeBlock{};
        nStolen++;
        e = E_OK;
      }
      ibsMutex.release();
      return e;
    }
  }
  ibsMutex.release();
  // No slot holds the buffer: it was handed to a caller or its read has not been published yet.
  return E_BUSY;
}

Errno StealIScanBufferCallback(Buffer* bufP, void*, int, int force, unsigned short* keyP)
{
  // The owner pointer is not used; the buffer is looked up in the instance list under the mutex
  // instead.
  return InodeScanInstance::StealCallback(bufP, force, keyP);
}

int InodeScanInstance::countInstances()
{
  ibsMutex.acquire();
  int n = 0;
  for (InodeScanInstance* p = isiListP; p != nullptr; p = p->nextP)
    n++;
  ibsMutex.release();
  return n;
}

void InodeScanInstance::dump() const
{
  char when[32];
  // The 64-bit id is printed as its upper and lower halves, so 0x100000007 appears as 1:7.
  dprintf("StripeGroup %s snapId %d id %d:%d busy %d lastFetch %s\n",
          sgP->nameP != nullptr ? sgP->nameP : "", snapId, (int)(id >> 32), (int)id, busy ? 1 : 0,
          lastFetch.asString(when, sizeof when));
  dprintf("  nextBlockNo %lld fileSizeInBlocks %lld prefetchDepth %d\n", (long long)nextBlock,
          (long long)fileSizeInBlocks, prefetchDepth);
  for (int i = 0; i < NSlots; i++) {
    const InodeBlock& s = slots[i];
    if (s.ibStatus == ibsEmpty)
      continue;
    int64_t b = nextBlock + ((i - slotOf(nextBlock) + NSlots) % NSlots);
    dprintf("  slot %2d  block %6lld status %d buf 0x%lX err %d\n", i, (long long)b, s.ibStatus,
            (unsigned long)s.bufP, (int)s.err);
  }
}

void InodeScanInstance::DumpAll()
{
  dprintf("\nInodeScanInstance dump\n");
  dprintf("config: maxPrefetchDepth %d maxPrefetchThreads %d maxThinkTime %5.3f\n",
          maxPrefetchDepth, maxPrefetchThreads, maxThinkTime);
  dprintf("state: isiListP 0x%lX nPrefetchThreads %d\n", (unsigned long)isiListP,
          nPrefetchThreads);
  dprintf("stats: nStart %d nReset %d nFastFetch %d nSlowFetch %d nPrefetch %d\n", nStart, nReset,
          nFastFetch, nSlowFetch, nPrefetch);
  dprintf("       nFetch Sync %d Wait %d Ready %d nStealCalls %d nStolen %d\n", nFetchSync,
          nFetchWait, nFetchReady, nStealCalls, nStolen);
  // Before ClassInit the mutex is not set up, so only the plain values above can be printed.
  if (!classReady)
    return;
  ibsMutex.acquire();
  for (InodeScanInstance* p = isiListP; p != nullptr; p = p->nextP)
    p->dump();
  ibsMutex.release();
}

// What the layer's start-up and the console's test subcommand call.
void inodeScanClassInit() { InodeScanInstance::ClassInit(); }
void InodeScanSetPrefetch(int n, int m) { InodeScanInstance::SetPrefetch(n, m); }
void InodeScanDumpAll() { InodeScanInstance::DumpAll(); }
