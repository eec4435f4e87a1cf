// The buffer queues of the page pool: free, cold, hot, prefetch, noSteal and
// done, each a per-size queue, a whole-pool queue or both.  Compiled into the
// daemon and into the kernel module, which moves buffers on the same
// shared-segment object under the same pool mutex; the module never puts a
// buffer on the hot queue, so it never reaches the steal history.
#include "bufmgr/PageAllocator.h"
#include "classes/basic/CpuStripes.h"
#include "logger/Assert.h"


// Queue operations trace at level 13 of the page-pool class, in either build.
const int PoolTraceClass = 27;
#ifdef KARV_KERNEL
#include "kernext/KTrace.h"
#define QUEUE_TRACE(hook, n, ...) KTRACE(PoolTraceClass, 13, hook, n, __VA_ARGS__)
#else
#include "tasking/Trace.h"
static_assert(PoolTraceClass == TRACE_PGALLOC);
#define QUEUE_TRACE(hook, n, ...) TRACE_S(TRACE_PGALLOC, 13, hook, n, 250, __VA_ARGS__)
#endif

#define BUF_WORD(b) (unsigned)(uintptr_t)(b)

namespace {

bool usesSizeQueue(int q)
{
  return q == Buffer::onFreeQueue || q == Buffer::onColdQueue || q == Buffer::onHotQueue ||
         q == Buffer::onPrefetchQueue || q == Buffer::onDoneQueue;
}
bool usesPoolQueue(int q)
{
  return q == Buffer::onHotQueue || q == Buffer::onPrefetchQueue || q == Buffer::onNoStealQueue;
}

Buffer* bufferOfSizeLink(DLink_t* l) { return DLINK_OWNER(l, Buffer, LRUSizeQueue); }
Buffer* bufferOfPoolLink(DLink_t* l) { return DLINK_OWNER(l, Buffer, LRUQueue); }

}  // namespace

PageAllocator* PagePoolP = nullptr;

void Buffer::init(unsigned int full)
{
  LRUQueue.init();
  LRUSizeQueue.init();
  uint32_t keep = flags & (full ? 0xFFC00000u : 0xFFFC1F00u);   // reserved (+ memory) bits
  flags = keep | btFree;
  reaccessKey = 0;
  ioUseCount = 0;
  memStateWaiters = 0;
  inUse = 0;
  objP = nullptr;
  if (full) {
    iob.dataLen = -1;
    iob.pinCount = 0;
    iob.dataAddr = nullptr;
    iob.kernelIOBufferDescP = nullptr;
    iob.memoryDescP = nullptr;
    setSizeIndex(NoSizeIndex);
  } else {
    iob.dataLen = 0;
  }
}

int Buffer::getMemoryLen() const
{
  return iob.memoryDescP ? iob.memoryDescP->bytes() : 0;
}

DLink_t* PageAllocator::sizeQueueOf(Buffer::BufferQueue_t q, int index)
{
  ASSERT(index >= 0 && index < 9);
  switch (q) {
    case Buffer::onFreeQueue: return &freeSizeQueue[index];
    case Buffer::onColdQueue: return &coldSizeQueue[index];
    case Buffer::onHotQueue: return &hotSizeQueue[index];
    case Buffer::onPrefetchQueue: return &prefetchSizeQueue[index];
    case Buffer::onDoneQueue: return &doneSizeQueue[index];
    default: ASSERT_FAIL("0"); return nullptr;
  }
}

static DLink_t* poolQueueOf(PageAllocator* pa, int q)
{
  if (q == Buffer::onHotQueue)
    return &pa->hotQueue;
  if (q == Buffer::onPrefetchQueue)
    return &pa->prefetchQueue;
  return &pa->noStealQueue;
}

static void countPages(PageAllocator* pa, Buffer* bufP, int q, int sign)
{
  int pages = sign * bufP->getMemoryLen() / PoolPageSize;
  if (q == Buffer::onHotQueue)
    pa->curHotListPages += pages;
  else if (q == Buffer::onPrefetchQueue)
    pa->curPrefetchPages += pages;
}

static void enqueueAt(PageAllocator* pa, Buffer* bufP, Buffer::BufferQueue_t q, bool mostRecent)
{
  ASSERT(q > Buffer::onNoQueue && q <= Buffer::onDoneQueue);
  ASSERT(bufP->getOnQueue() == Buffer::onNoQueue);
  ASSERT(bufP->getBeingStolen() == 0);
  ASSERT(bufP->LRUQueue.isEmpty() == 1);
  ASSERT(bufP->LRUSizeQueue.isEmpty() == 1);
  QUEUE_TRACE(0x30712501, 4, BUF_WORD(bufP), (unsigned)q, (unsigned)mostRecent,
              (unsigned)bufP->getSizeIndex());
  bufP->setOnQueue(q);
  if (usesSizeQueue(q)) {
    DLink_t* head = pa->sizeQueueOf(q, bufP->getSizeIndex());
    mostRecent ? bufP->LRUSizeQueue.addMostRecent(head) : bufP->LRUSizeQueue.addLeastRecent(head);
  }
  if (usesPoolQueue(q)) {
    DLink_t* head = poolQueueOf(pa, q);
    mostRecent ? bufP->LRUQueue.addMostRecent(head) : bufP->LRUQueue.addLeastRecent(head);
  }
  countPages(pa, bufP, q, 1);
}

void PageAllocator::enqueueMostRecent(Buffer* bufP, Buffer::BufferQueue_t q)
{
  enqueueAt(this, bufP, q, true);
}

void PageAllocator::enqueueLeastRecent(Buffer* bufP, Buffer::BufferQueue_t q)
{
  enqueueAt(this, bufP, q, false);
}

// Unlinks a buffer from the lists of its queue, checking the link states.
static void unlinkFromQueue(PageAllocator* pa, Buffer* bufP)
{
  int q = bufP->getOnQueue();
  QUEUE_TRACE(0x30712502, 2, BUF_WORD(bufP), (unsigned)q);
  ASSERT(q > Buffer::onNoQueue && q <= Buffer::onDoneQueue);
  ASSERT(bufP->LRUSizeQueue.isEmpty() == !usesSizeQueue(q));
  ASSERT(bufP->LRUQueue.isEmpty() == !usesPoolQueue(q));
  if (usesSizeQueue(q))
    bufP->LRUSizeQueue.unlink();
  if (usesPoolQueue(q))
    bufP->LRUQueue.unlink();
  countPages(pa, bufP, q, -1);
  bufP->setOnQueue(Buffer::onNoQueue);
}

void PageAllocator::dequeueLeastRecent(Buffer* bufP)
{
  ASSERT(bufP->getBeingStolen() == 0);
  unlinkFromQueue(this, bufP);
}

Buffer* PageAllocator::dequeueLeastRecent(int index, Buffer::BufferQueue_t q)
{
  ASSERT(q != Buffer::onNoStealQueue && q != Buffer::onNoQueue);
  DLink_t* head = sizeQueueOf(q, index);
  ASSERT(head->isEmpty() == 0);
  Buffer* bufP = bufferOfSizeLink(head->prev);
  ASSERT(bufP->getBeingStolen() == 0);
  ASSERT(bufP->getOnQueue() == q);
  unlinkFromQueue(this, bufP);
  return bufP;
}

void PageAllocator::requeueMostRecent(Buffer* bufP)
{
  int q = bufP->getOnQueue();
  QUEUE_TRACE(0x30712503, 2, BUF_WORD(bufP), (unsigned)q);
  ASSERT(q != Buffer::onNoQueue);
  if (usesSizeQueue(q)) {
    DLink_t* head = sizeQueueOf(Buffer::BufferQueue_t(q), bufP->getSizeIndex());
    if (head->next != &bufP->LRUSizeQueue) {
      bufP->LRUSizeQueue.unlink();
      bufP->LRUSizeQueue.addMostRecent(head);
    }
  }
  if (usesPoolQueue(q)) {
    DLink_t* head = poolQueueOf(this, q);
    if (head->next != &bufP->LRUQueue) {
      bufP->LRUQueue.unlink();
      bufP->LRUQueue.addMostRecent(head);
    }
  }
}

void PageAllocator::enqueueMostRecentMax(Buffer* bufP, Buffer::BufferQueue_t q)
{
  ASSERT(q == Buffer::onHotQueue || q == Buffer::onPrefetchQueue);
  enqueueMostRecent(bufP, q);
  bool hot = q == Buffer::onHotQueue;
  DLink_t* head = hot ? &hotQueue : &prefetchQueue;
  int32_t* cur = hot ? &curHotListPages : &curPrefetchPages;
  int32_t* max = hot ? &maxHotListPages : &maxPrefetchPages;
  if (*cur > *max) {
    if (hot)
      ASSERT(hotQueue.isEmpty() == 0);
    else
      ASSERT(prefetchQueue.isEmpty() == 0);
  }
  // Walk from the least-recent end; a buffer being stolen is passed over.
  DLink_t* l = head->prev;
  while (*cur > *max && l != head) {
    Buffer* b = bufferOfPoolLink(l);
    l = l->prev;
    if (!b->getBeingStolen()) {
      dequeueLeastRecent(b);
      if (hot)
        enqueueMostRecent(b, Buffer::onColdQueue);
      else
        enqueueLeastRecent(b, Buffer::onColdQueue);
    }
#ifndef KARV_KERNEL
    if (hot && b->reaccessKey != 0)
      forgetKey(b->reaccessKey);
#endif
  }
}

void PageAllocator::setQueue(Buffer* bufP, Buffer::BufferQueue_t to, unsigned int haveLock)
{
  // kAcquire is the form both builds have; it fails only once the daemon
  // has died, when the queues no longer matter.
  if (!haveLock && mutex.kAcquire() != E_OK)
    return;
  ASSERT(to != Buffer::onNoQueue && to != Buffer::onNoStealQueue);
  int onQueue = bufP->getOnQueue();
  QUEUE_TRACE(0x30712504, 3, BUF_WORD(bufP), (unsigned)onQueue, (unsigned)to);
  ASSERT(onQueue != Buffer::onFreeQueue);
  if (!bufP->getBeingStolen() && onQueue != Buffer::onNoQueue &&
      onQueue != Buffer::onNoStealQueue && onQueue != to) {
    dequeueLeastRecent(bufP);
    if (to == Buffer::onHotQueue || to == Buffer::onPrefetchQueue)
      enqueueMostRecentMax(bufP, to);
    else
      enqueueMostRecent(bufP, to);
  }
  if (!haveLock)
    mutex.release();
}

static void moveOnOrOff(Buffer* bufP, unsigned int on, Buffer::BufferQueue_t q)
{
  ASSERT(PagePoolP != nullptr);
  bool isOn = bufP->getOnQueue() == q;
  if (bool(on) == isOn)
    return;
  PagePoolP->setQueue(bufP, on ? q : Buffer::onColdQueue, 0);
}

void Buffer::setPrefetch(unsigned int on) { moveOnOrOff(this, on, onPrefetchQueue); }
void Buffer::setDone(unsigned int on) { moveOnOrOff(this, on, onDoneQueue); }

void PageAllocator::setPrefetch(Buffer** bufferP, unsigned int on)
{
  if (mutex.kAcquire() != E_OK)
    return;
  Buffer* bufP = __atomic_load_n(bufferP, __ATOMIC_ACQUIRE);
  if (bufP != nullptr)
    setQueue(bufP, on ? Buffer::onPrefetchQueue : Buffer::onColdQueue, 1);
  mutex.release();
}

void PageAllocator::setDone(Buffer** bufferP, unsigned int on)
{
  if (mutex.kAcquire() != E_OK)
    return;
  Buffer* bufP = __atomic_load_n(bufferP, __ATOMIC_ACQUIRE);
  if (bufP != nullptr && bool(on) != (bufP->getOnQueue() == Buffer::onDoneQueue))
    setQueue(bufP, on ? Buffer::onDoneQueue : Buffer::onColdQueue, 1);
  mutex.release();
}

void PageAllocator::setRecentlyUsed(Buffer* bufP, unsigned int mostRecent, unsigned int haveLock)
{
  // kAcquire is the form both builds have; it fails only once the daemon
  // has died, when the queues no longer matter.
  if (!haveLock && mutex.kAcquire() != E_OK)
    return;
  int q = bufP->getOnQueue();
  ASSERT(q != Buffer::onFreeQueue);
  if (!bufP->getBeingStolen() && (q == Buffer::onColdQueue || q == Buffer::onHotQueue)) {
    if (mostRecent) {
      requeueMostRecent(bufP);
    } else {
      dequeueLeastRecent(bufP);
      enqueueLeastRecent(bufP, Buffer::BufferQueue_t(q));
    }
  }
  if (!haveLock)
    mutex.release();
}

namespace {

DLink_t* loadLink(DLink_t* const* linkP) { return __atomic_load_n(linkP, __ATOMIC_RELAXED); }

void warmLink(const DLink_t* l) { prefetchLinesForWrite(l, sizeof *l); }

// A link and its two neighbours, which an unlink and a re-link write.
void warmNeighbours(DLink_t* l)
{
  warmLink(l);
  warmLink(loadLink(&l->next));
  warmLink(loadLink(&l->prev));
}

// Every read of a cached block moves its buffer under the pool mutex, which
// every CPU takes, and the links the move writes (the buffer's, its
// neighbours', its queue's head and most recent buffer's) were most often
// written last on other CPUs: asked for before the mutex is taken, they
// arrive together instead of one after the other while it is held.
// Nothing read here is relied on; the move reads the links again under the
// mutex.
void warmRequeue(PageAllocator* pa, Buffer* bufP, int q)
{
  int index = bufP->getSizeIndex();
  if (index >= NumSizeClasses)
    return;
  DLink_t* head = q == Buffer::onHotQueue ? &pa->hotSizeQueue[index] : &pa->coldSizeQueue[index];
  warmNeighbours(&bufP->LRUSizeQueue);
  warmNeighbours(head);
  if (q == Buffer::onHotQueue) {
    warmNeighbours(&bufP->LRUQueue);
    warmNeighbours(&pa->hotQueue);
  }
}

}  // namespace

void Buffer::setRecentlyUsed(unsigned int mostRecent)
{
  ASSERT(PagePoolP != nullptr);
  int q = getOnQueue();
  if (q == onNoQueue || q == onNoStealQueue || q == onPrefetchQueue || q == onDoneQueue)
    return;
  warmRequeue(PagePoolP, this, q);
  PagePoolP->setRecentlyUsed(this, mostRecent, 0);
}
