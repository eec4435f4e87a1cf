// The page pool object: its construction, buffer allocation with the
// never-failing wait, the release of buffers, buffer headers, the I/O states
// of buffer memory and buffers whose data lies outside the page pool.
#include "bufmgr/PageAllocator.h"

#include <new>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/MountList.h"
#include "bufmgr/PoolPlatform.h"
#include "logger/Assert.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"

// Resets the header with init(0), where newBufferHeader and freeBufferHeader use init(1). release
// calls it for a buffer that goes to the free queue together with its memory.
void Buffer::makeFree()
{
  init(0);
}

PageAllocator::PageAllocator(char* lowerBoundary, char* upperBoundary, int poolKB, int minKB,
                             int prefetchPct, int hotListPct, int stealHistLen,
                             StoragePool* storageP, cxiMemoryMapping_t* mappings)
{
  mutex.init(mtxPageAllocator);
  DLink_t* heads[] = {inactiveList, noStealList, hotSizeQueue, coldSizeQueue,
                      prefetchSizeQueue, freeSizeQueue, doneSizeQueue};
  for (DLink_t* h : heads)
    for (int i = 0; i < NumSizeClasses; i++)
      h[i].init();
  outsideList.init();
  hotQueue.init();
  prefetchQueue.init();
  noStealQueue.init();
  for (auto& c : memStateCond)
    c.init(&mutex, cvBufferMemStateChanging);
  // allocatePoolMemory, called further down, expects the mutex to be held.
  mutex.acquire();
  bufferSubpool.spInit(sizeof(Buffer), "Buffer", storageP, muFsBuffer);
  descSubpool.spInit(sizeof(cxiMemoryDesc_t), "cxiMemoryDesc_t", storageP, muMemoryDesc);
  mappingsP = mappings;
  for (int i = 0; i < NumSizeClasses; i++) {
    reaccessSeq[i] = 0;
    mountCount[i] = 0;
  }
  mountListP = new MountList(nullptr);
  numDataBuffers = 0;
  headDescP = nullptr;
  // Rounds the lower end up and the upper end down to 4096 bytes, so that only whole pages inside
  // the range are used: 0x10010 becomes 0x11000 and 0x2FFFF becomes 0x2F000.
  lowerMapBoundary = (reinterpret_cast<uintptr_t>(lowerBoundary) + 4095) & ~uintptr_t(4095);
  currentMapBoundary = lowerMapBoundary;
  upperMapBoundary = reinterpret_cast<uintptr_t>(upperBoundary) & ~uintptr_t(4095);
  nextPrimaryBuddyNum = 1;
  // KB divided by 4 gives pages of 4 KB. A pool of 16384 KB has 4096 pages, and a prefetchPct of
  // 20 then allows 819 of them for prefetch. The limits follow from the size reached, not from the
  // size asked for.
  totalPages = allocatePoolMemory(poolKB, PrimaryDescAllocBytes, 8) / 4;
  minPages = minKB / 4;
  ASSERT(totalPages >= minPages);
  maxPrefetchPages = totalPages * prefetchPct / 100;
  curPrefetchPages = 0;
  curPrefetchPct = prefetchPct;
  maxHotListPages = totalPages * hotListPct / 100;
  curHotListPages = 0;
  curHotListPct = hotListPct;
  PoolPlatformP->setNPagesAvailable(totalPages / 2);
  nBytesPinned = 0;
  helperThreadP = nullptr;
  resetCounters();
  resetReaccessStats(1);
  lastStarvationReport = HiResTime();
  Errno err = E_OK;
  keyHistoryP = new KeyHistory(uint16_t(stealHistLen), uint16_t(stealHistLen / 4 - 1), &err);
  // The pool also starts without a key history, so users of keyHistoryP must expect null.
  if (err != E_OK) {
    delete keyHistoryP;
    keyHistoryP = nullptr;
  }
  mutex.release();
}

void PageAllocator::resetCounters()
{
  bufferAllocs = waitsAfterAllQueuesExamined = consecutiveSyncsWithWaits = 0;
  for (int i = 0; i < NumStealIndices; i++)
    stolenCount[i] = stealRefusedCount[i] = 0;
}

Buffer* newBuffer(int dataBytes, BufferType type, BufferStealFunctionIndex stealIndex,
                  CacheObj* objP, int stealMode)
{
  return PagePoolP->newBuffer(dataBytes, type, stealIndex, objP, stealMode);
}

Buffer* PageAllocator::newBuffer(int dataBytes, BufferType type,
                                 BufferStealFunctionIndex stealIndex, CacheObj* objP,
                                 int stealMode)
{
  // Steal indices 0 to 2 ask for memory that is not to be stolen; higher ones lead to the cold
  // queue.
  unsigned int noSteal = stealIndex <= 2;
  mutex.acquire();
  bufferAllocs++;
  Buffer* bufP = nullptr;
  // Runs until a buffer is found, so the caller gets no null but may block for long. After every
  // third pass the thread sleeps 50 ms with the mutex free, because other threads need it to
  // release their buffers.
  for (int pass = 0; bufP == nullptr; pass++) {
    bufP = stealEngine(stealMode, dataBytes, noSteal, pass);
    if (bufP == nullptr && pass % 3 == 2) {
      // Nothing anywhere: wait for owners to give buffers back.
      releaseAndUnpin();
      PoolPlatformP->delayMs(50, "stealEngine loop wrapping");
      mutex.acquire();
      // After the first wait, a request with steal index 1 settles for ordinary memory, and its
      // buffer is then queued as cold.
      if (stealIndex == 1)
        noSteal = 0;
      // Counts a request once, at its first wait, however many more waits follow.
      if (pass == 2)
        waitsAfterAllQueuesExamined++;
    }
  }
  if (isDataBufferType(type))
    numDataBuffers++;
  bufP->inUse++;
  bufP->setType(type);
  bufP->setStealIndex(stealIndex);
  bufP->objP = objP;
  int memoryBytes = bufP->getMemoryLen();
  ASSERT(memoryBytes >= dataBytes);
  ASSERT(dataBytes == bufP->getDataLen());
  enqueueMostRecent(bufP, noSteal ? Buffer::onNoStealQueue : Buffer::onColdQueue);
  if (helperThreadP == nullptr)
    newHelperThread(1);
  TRACE_X(TRACE_PGALLOC, 1, 0x30712002, "newBuffer: %d bytes type %d steal %d -> 0x%lX\n",
          dataBytes, (int)type, stealIndex, (unsigned long)bufP);
  releaseAndUnpin();
  return bufP;
}

// Goes by the type still in the header, so callers count before they reinitialise it.
void PageAllocator::countDataBuffer(Buffer* bufP, int delta)
{
  if (isDataBufferType(bufP->getType()))
    numDataBuffers += delta;
}

// Drops one hold and returns how many are left; at 0 the caller must not touch the buffer again.
// With haveLock set, unpins deferred here stay pending until this thread next calls
// releaseAndUnpin.
int PageAllocator::release(Buffer* bufP, unsigned int haveLock)
{
  if (!haveLock)
    mutex.acquire();
  else
    ASSERT(mutex.isLockedBySelfOrEnded());
  int left = --bufP->inUse;
  if (left == 0) {
    ASSERT(bufP->ioUseCount == 0);
    int queue = bufP->getOnQueue();
    if (bufP->getBeingStolen()) {
      // The stealer finds no holds left and takes the buffer.
      ASSERT(queue != Buffer::onNoQueue && queue != Buffer::onNoStealQueue &&
             bufP->getMemoryDesc() != nullptr);
    } else {
      // Must come first, as unassignBufferHeader asserts that the buffer is on no queue.
      if (queue != Buffer::onNoQueue)
        dequeueLeastRecent(bufP);
      if (bufP->reaccessKey != 0)
        forgetKey(bufP->reaccessKey);
      // A no-steal buffer is taken apart: the header is freed and the memory returns to the
      // no-steal partition. If that partition can then supply a descriptor of index 8, the index
      // the constructor passes for primary descriptors, it moves to the general partition.
      if (queue == Buffer::onNoStealQueue) {
        putInactiveDesc(unassignBufferHeader(bufP), 1);
        cxiMemoryDesc_t* wholeP = getInactiveDesc(8, 1);
        if (wholeP != nullptr)
          putInactiveDesc(wholeP, 0);
      } else if (bufP->getMemoryDesc() != nullptr) {
        // The descriptor is neither detached nor unpinned here, so the buffer waits on the free
        // queue with its memory.
        countDataBuffer(bufP, -1);
        bufP->makeFree();
        enqueueMostRecent(bufP, Buffer::onFreeQueue);
      } else {
        // Without a descriptor the data lay outside the pool and must be gone by now; operator
        // delete calls freeOutsideData before release for this reason.
        ASSERT(bufP->getDataAddr() == nullptr);
        freeBufferHeader(bufP);
      }
    }
  }
  if (!haveLock)
    releaseAndUnpin();
  return left;
}

void PageAllocator::putReservedBuffer(Buffer* bufP)
{
  TRACE_X(TRACE_PGALLOC, 2, 0x30712003, "putReservedBuffer: 0x%lX\n", (unsigned long)bufP);
  ASSERT_FAIL("0");
}

// As a destroying delete it receives the object without a destructor having run, and the pool
// decides what becomes of header and memory. The caller must own the last hold, or the assertion
// on count fails.
void Buffer::operator delete(Buffer* bufP, std::destroying_delete_t)
{
  bufP->freeOutsideData();
  if (bufP->getStealIndex() == 2) {
    PagePoolP->putReservedBuffer(bufP);
    return;
  }
  int count = PagePoolP->release(bufP, 0);
  ASSERT(count == 0);
}

Buffer* PageAllocator::newBufferHeader(int dataBytes, int sizeIndex, Buffer::MemState_t state,
                                       Buffer::MemArea_t area, cxiMemoryDesc_t* descP)
{
  ASSERT(bufferSubpool.objSize >= (int)sizeof(Buffer));
  void* obj = nullptr;
  // On failure the mutex has not been let go and descP is unchanged, so the caller still has to
  // place the descriptor.
  if (bufferSubpool.spAllocE(&obj) != E_OK)
    return nullptr;
  Buffer* bufP = static_cast<Buffer*>(obj);
  // Memory from the subpool gets no constructor call, so the fields are set by hand.
  bufP->flags = 0;
  bufP->init(1);
  bufP->iob.dataAddr = cxiMapMemoryDesc(mappingsP, descP);
  bufP->iob.memoryDescP = descP;
  bufP->iob.dataLen = dataBytes;
  bufP->setSizeIndex(sizeIndex);
  bufP->setMemState(state);
  bufP->setMemArea(area);
  // The descriptor must be off the inactive lists and have no buffer yet. klength is in KB: a
  // value of 64 holds at most 65536 data bytes.
  ASSERT(descP->inactive.isEmpty() == 1);
  ASSERT(dataBytes <= (descP->klength * 1024));
  ASSERT(descP->bufP == nullptr);
  descP->bufP = bufP;
  // The pin is a call to the kernel module, which may have to wait for a
  // processor: made without the pool mutex.  Meanwhile the header is on no
  // queue, so no steal or join takes its memory.
  mutex.release();
  cxiAllocKernelIOBuffer(&bufP->iob);
  // The mutex was free during the pin, so callers must recheck pool state they read before this
  // call.
  mutex.acquire();
  return bufP;
}

// Separates a buffer from its memory and frees the header. The returned descriptor has no buffer,
// and the caller must put it on a list or use it.
cxiMemoryDesc_t* PageAllocator::unassignBufferHeader(Buffer* bufP)
{
  ASSERT(bufP->LRUQueue.isEmpty() && bufP->LRUSizeQueue.isEmpty());
  ASSERT(bufP->ioUseCount == 0 && bufP->inUse == 0);
  cxiMemoryDesc_t* descP = bufP->getMemoryDesc();
  ASSERT(descP != nullptr);
  unpinBuffer(bufP, 1);
  deferKernelIOBufferFree(&bufP->iob);
  // Cleared before freeBufferHeader, which asserts that no descriptor is attached.
  bufP->iob.memoryDescP = nullptr;
  descP->bufP = nullptr;
  freeBufferHeader(bufP);
  return descP;
}

void PageAllocator::freeBufferHeader(Buffer* bufP)
{
  ASSERT(bufP->getMemoryDesc() == nullptr);
  countDataBuffer(bufP, -1);
  bufP->init(1);
  bufferSubpool.spFree(bufP);
}

void PageAllocator::startIO(Buffer* bufP)
{
  // Counted before the state is examined, since unpinBuffer refuses a buffer with I/O in progress.
  // A pinned buffer then needs no mutex at all.
  __atomic_add_fetch(&bufP->ioUseCount, 1, __ATOMIC_ACQ_REL);
  if (bufP->getMemState() == Buffer::memPinned)
    return;
  mutex.acquire();
  ASSERT(bufP->getMemState() != Buffer::memBeingUnpinned);
  if (bufP->getMemState() == Buffer::memBeingPinned)
    waitForMemState(bufP);
  if (bufP->getMemState() != Buffer::memPinned) {
    Errno err = pinBuffer(bufP, 1);
    ASSERT(err == E_OK);
  }
  mutex.release();
}

// Lowers only the count; the memory stays pinned, so the next startIO can take the short path.
void PageAllocator::endIO(Buffer* bufP)
{
  ASSERT(bufP->getMemState() == Buffer::memPinned);
  __atomic_sub_fetch(&bufP->ioUseCount, 1, __ATOMIC_ACQ_REL);
}

// Polls in steps of 1 ms, letting the mutex go each time so that the state can change. It returns
// with the mutex held, but other pool state may have changed meanwhile.
void PageAllocator::waitForMemState(Buffer* bufP)
{
  StaticThCond& c = memStateCond[(reinterpret_cast<uintptr_t>(bufP) >> 6) & 7];
  while (bufP->getMemState() == Buffer::memBeingPinned) {
    bufP->memStateWaiters++;
    mutex.release();
    PoolPlatformP->delayMs(1, "wait for buffer memState change");
    mutex.acquire();
    (void)c;
    bufP->memStateWaiters--;
  }
}

// Does only the bookkeeping, state and byte count; the kernel's pin is made by
// cxiAllocKernelIOBuffer.
Errno PageAllocator::pinBuffer(Buffer* bufP, unsigned int flag)
{
  ASSERT(mutex.isLockedBySelfOrEnded());
  ASSERT(bufP->getMemState() == Buffer::memAssigned);
  nBytesPinned += bufP->getMemoryLen();
  bufP->setMemState(Buffer::memPinned);
  ASSERT(bufP->memStateWaiters == 0);
  return E_OK;
}

void PageAllocator::unpinBuffer(Buffer* bufP, unsigned int force)
{
  ASSERT(mutex.isLockedBySelfOrEnded());
  ASSERT(bufP->memStateWaiters == 0);
  Buffer::MemState_t s = bufP->getMemState();
  // Without force an unpinned buffer is left alone. With force it still has to pass the checks
  // below, but nBytesPinned changes only for a buffer that was pinned.
  if (s == Buffer::memAssigned && !force)
    return;
  ASSERT(s == Buffer::memPinned || s == Buffer::memAssigned);
  ASSERT(!bufP->getBeingStolen() && bufP->ioUseCount == 0);
  if (s == Buffer::memPinned) {
    bufP->setMemState(Buffer::memBeingUnpinned);
    nBytesPinned -= bufP->getMemoryLen();
  }
  bufP->setMemState(Buffer::memAssigned);
}

void cxiAllocKernelIOBuffer(cxiIOBuffer_t* iobP)
{
  ASSERT(iobP->pinCount == 0);
  ASSERT(iobP->kernelIOBufferDescP == nullptr);
  void* pinnedP = nullptr;
  int rc = PoolPlatformP->pinKernelIOBuffer(iobP->dataAddr, iobP->memoryDescP->bytes(), &pinnedP);
  // E_DAEMON_DEATH is accepted like success; a handle is demanded only with E_OK.
  ASSERT(rc == E_OK || rc == E_DAEMON_DEATH);
  if (rc == E_OK)
    ASSERT(pinnedP != NULL);
  iobP->pinCount = 1;
  iobP->kernelIOBufferDescP = pinnedP;
}

namespace {

// Unpins (kernel call 45) that wait for the pool mutex to be let go: the
// call may wait for a processor, and the module's record is all it ends
// (the memory stays locked).  Past the limit the unpin is made at once.
constexpr int kMaxDeferredUnpins = 32;
// Per thread, so no lock is needed, but only the thread that deferred an unpin can carry it out.
thread_local void* deferredUnpins[kMaxDeferredUnpins];
thread_local int nDeferredUnpins;

void unpinHandle(void* pinned)
{
  int rc = PoolPlatformP->unpinKernelIOBuffer(pinned);
  ASSERT(rc == E_OK || rc == E_DAEMON_DEATH);
}

}  // namespace

void deferKernelIOBufferFree(cxiIOBuffer_t* iobP)
{
  ASSERT(iobP->pinCount == 1);
  ASSERT(iobP->kernelIOBufferDescP != nullptr);
  // The first 32 handles wait; a 33rd is unpinned right here, with the pool mutex still held.
  if (nDeferredUnpins < kMaxDeferredUnpins)
    deferredUnpins[nDeferredUnpins++] = iobP->kernelIOBufferDescP;
  else
    unpinHandle(iobP->kernelIOBufferDescP);
  // The record is cleared although the kernel call may be pending. The handle lives on in the
  // array, so the header can be freed and reused at once.
  iobP->pinCount = 0;
  iobP->kernelIOBufferDescP = nullptr;
}

void PageAllocator::releaseAndUnpin()
{
  mutex.release();
  // Runs after the release so that a slow kernel call does not hold up other users of the pool.
  // With nothing deferred it is a plain release.
  while (nDeferredUnpins > 0)
    unpinHandle(deferredUnpins[--nDeferredUnpins]);
}

void cxiFreeKernelIOBuffer(cxiIOBuffer_t* iobP)
{
  ASSERT(iobP->pinCount == 1);
  ASSERT(iobP->kernelIOBufferDescP != nullptr);
  int rc = PoolPlatformP->unpinKernelIOBuffer(iobP->kernelIOBufferDescP);
  ASSERT(rc == E_OK || rc == E_DAEMON_DEATH);
  iobP->pinCount = 0;
  iobP->kernelIOBufferDescP = nullptr;
}
