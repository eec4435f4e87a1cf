// Deallocation function shipping: the frees that the block allocator's
// queue hands over wait per segment in a dealloc chain, and are then
// performed on this node or sent to the segment's owner.  A free whose
// shipping fails is performed here: the segment's token brings the record
// to this node, so no free is lost to a failed exchange.
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

struct DeallocChainBlock {
  static constexpr int capacity = 96;
  int32_t count;
  DeallocChainBlock* next;   // the next older block
  deallocFuncshipElement elements[capacity];
};

namespace {

const unsigned HOOK_PUSH = 0x30811201;
const unsigned HOOK_PUSH_NOMEM = 0x30811202;
const unsigned HOOK_SHIP = 0x30811203;
const unsigned HOOK_CHAIN = 0x30811204;
const unsigned HOOK_CHAIN_ELEM = 0x30811205;
const unsigned HOOK_SHIP_FAILED = 0x30811206;

constexpr int localBatch = 256;
constexpr int unrecoverableExit = 116;
constexpr int hopOwned = 2;
constexpr int hopNoInfo = 3;

// A copy the shipping cannot do without: the daemon ends as after any
// unrecoverable error.
template <typename T>
T* allocOrShutdown(size_t n)
{
  void* p = std::malloc(sizeof(T) * (n > 0 ? n : 1));
  if (p == nullptr)
    logShutdownCalled(0, __FILE__, __LINE__, unrecoverableExit, E_NOMEM, 0);
  return static_cast<T*>(p);
}

}  // namespace

Errno AllocMgr::pushDeallocFuncshipChain(short diskIndex, int position, int nSubblocks)
{
  AllocMgrServer* sv = server();
  ASSERT(sv != nullptr);
  for (int attempt = 0;; attempt++) {
    sv->sgP->almServerMutex.acquire();
    clientMutex.acquire();
    DeallocChainBlock* b = deallocChainP;
    if (b == nullptr || b->count >= DeallocChainBlock::capacity) {
      b = static_cast<DeallocChainBlock*>(std::malloc(sizeof(DeallocChainBlock)));
      if (b != nullptr) {
        b->count = 0;
        b->next = deallocChainP;
        deallocChainP = b;
      }
    }
    if (b == nullptr) {
      clientMutex.release();
      sv->sgP->almServerMutex.release();
      TRACE_X(TRACE_ALLOCMGR, 1, HOOK_PUSH_NOMEM, "pushDeallocFuncshipChain: no memory, try %d\n",
              attempt);
      if (attempt > 0)
        return E_NOMEM;
      sv->deallocFuncship();
      continue;
    }
    b->elements[b->count++] = deallocFuncshipElement{diskIndex, nSubblocks, position};
    Errno e = E_OK;
    if (++nSegDeallocFuncship == 1)
      e = sv->add_to_dealloc_segments(segP->segNo, segP->regNo);
    sv->update_nTotDeallocFuncship_count(1, 1);
    clientMutex.release();
    sv->sgP->almServerMutex.release();
    TRACE_X(TRACE_ALLOCMGR, 4, HOOK_PUSH, "pushDeallocFuncshipChain: seg %d/%d disk %d pos %d n %d\n",
            segP->segNo, segP->regNo, (int)diskIndex, position, nSubblocks);
    return e;
  }
}

int AllocMgr::takeChain(deallocFuncshipElement* out)
{
  int n = 0;
  while (deallocChainP != nullptr) {
    DeallocChainBlock* b = deallocChainP;
    std::memcpy(out + n, b->elements, sizeof(deallocFuncshipElement) * (size_t)b->count);
    n += b->count;
    nSegDeallocFuncship -= b->count;
    deallocChainP = b->next;
    std::free(b);
  }
  ASSERT_TEXT(nSegDeallocFuncship == 0, "nSegDeallocFuncship == 0");
  return n;
}

Errno AllocMgr::deallocLocal(deallocFuncshipElement* elements, int n, int hop)
{
  AllocMgrServer* sv = server();
  if (sv != nullptr) {
    auto stat = AllocMgrServer::Stat(AllocMgrServer::statFree2Hops + hop);
    __atomic_add_fetch(&sv->statChange[stat], n, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sv->statTotal[stat], n, __ATOMIC_RELAXED);
  }
  Errno first = E_OK;
  for (int done = 0; done < n;) {
    int batch = n - done < localBatch ? n - done : localBatch;
    deallocFuncshipElement* p = elements + done;
    // The batch marks an element it could not free; one it skipped for its
    // disk's state is no failure.
    int32_t wanted[localBatch];
    for (int k = 0; k < batch; k++)
      wanted[k] = p[k].diskIndex;
    Errno e = segP->deallocMultiple(p, batch);
    if (e != E_OK && e != E_PANIC)
      requeue(p, batch);   // nothing of the batch was done: keep it for later
    for (int k = 0; k < batch && e == E_OK; k++) {
      bool skipped = !diskGetsSuballocator(segP->sgP->sgDesc.diskDataPP[wanted[k]]->status);
      if (p[k].diskIndex == -1 && !skipped)
        e = E_INVAL;
      p[k].diskIndex = wanted[k];
    }
    if (e != E_OK && first == E_OK)
      first = e;
    done += batch;
  }
  return first;
}

void AllocMgr::requeue(const deallocFuncshipElement* elements, int n)
{
  for (int k = 0; k < n; k++)
    pushDeallocFuncshipChain((short)elements[k].diskIndex, elements[k].subblock,
                             elements[k].nSubblocks);
}

void AllocMgr::printChain() const
{
  TRACE_X(TRACE_ALLOCMGR, 1, HOOK_CHAIN, "dealloc chain of seg %d/%d: %d elements\n",
          segP->segNo, segP->regNo, nSegDeallocFuncship);
  for (const DeallocChainBlock* b = deallocChainP; b != nullptr; b = b->next)
    for (int k = 0; k < b->count; k++)
      TRACE_X(TRACE_ALLOCMGR, 1, HOOK_CHAIN_ELEM, "  disk %d pos %d n %d\n",
              b->elements[k].diskIndex, b->elements[k].subblock, b->elements[k].nSubblocks);
}

void AllocMgrServer::update_nTotDeallocFuncship_count(int delta, unsigned holdsLock)
{
  if (!holdsLock)
    lock();
  int32_t now = __atomic_add_fetch(&nTotDeallocFuncship, delta, __ATOMIC_SEQ_CST);
  ASSERT_TEXT(now >= 0, "nTotDeallocFuncship >= 0");
  if (!holdsLock)
    unlock();
}

Errno AllocMgrServer::add_to_dealloc_segments(int s, int r)
{
  return add_to_interesting_list(s, r, &deallocSegsP, &deallocSegsCap, &num_dealloc_segs, 1);
}

void AllocMgrServer::rm_from_dealloc_segments(int s, int r, AllocMgr* almP)
{
  ASSERT_TEXT(almP->nSegDeallocFuncship == 0, "almP->nSegDeallocFuncship == 0");
  for (int i = 0; i < num_dealloc_segs; i++) {
    if (deallocSegsP[i].s == s && deallocSegsP[i].r == r) {
      deallocSegsP[i] = deallocSegsP[--num_dealloc_segs];
      break;
    }
  }
  if (num_dealloc_segs == 0)
    ASSERT_TEXT(nTotDeallocFuncship == 0, "nTotDeallocFuncship == 0");
}

// Under the manager mutex and the segment's client mutex: the segment's
// chain moved out whole (malloc'd, *nP elements) and the segment off the
// deallocation-segments list; none when the chain is empty.
deallocFuncshipElement* AllocMgrServer::detachChainLocked(AllocMgr* a, int* nP)
{
  *nP = 0;
  int n = a->nSegDeallocFuncship;
  if (n == 0)
    return nullptr;
  deallocFuncshipElement* elems = allocOrShutdown<deallocFuncshipElement>((size_t)n);
  *nP = a->takeChain(elems);
  update_nTotDeallocFuncship_count(-*nP, 1);
  rm_from_dealloc_segments(a->segP->segNo, a->segP->regNo, a);
  return elems;
}

deallocFuncshipElement* AllocMgrServer::detachChain(AllocMgr* a, int* nP)
{
  lock();
  a->clientMutex.acquire();
  deallocFuncshipElement* elems = detachChainLocked(a, nP);
  a->clientMutex.release();
  unlock();
  return elems;
}

// One segment of the copied list: its chain taken whole, then performed
// here or shipped.
Errno AllocMgrServer::shipSegment(const imodified_segs& ds)
{
  // The segment's client state, through the map's segment table.
  if (allocMapP == nullptr || ds.r < 0 || ds.r >= allocMapP->nRegions() || ds.s < 0 ||
      ds.s >= allocMapP->nSegments())
    return E_INVAL;
  AllocMgr* a = &allocMapP->segment(ds.r, ds.s)->alm;
  lock();
  a->clientMutex.acquire();
  int n = a->nSegDeallocFuncship;
  if (n == 0) {
    a->clientMutex.release();
    unlock();
    return E_OK;
  }
  int hop = hopNoInfo;
  int32_t target = myNodeAddr;
  if (a->csi.state == OTHER)
    target = a->csi.owner;
  else if (a->csi.state == OWNED)
    hop = hopOwned;
  int moved = 0;
  deallocFuncshipElement* elems = detachChainLocked(a, &moved);
  a->clientMutex.release();
  unlock();

  Errno e = E_OK;
  bool local = target == myNodeAddr;
  if (!local) {
    VrcReply reply;
    almSendOwnerDealloc(this, target, ds.s, ds.r, elems, moved, &reply);
    TRACE_X(TRACE_ALLOCMGR, 3, HOOK_SHIP, "deallocFuncship: seg %d/%d to node %d: status %d err %d\n",
            ds.s, ds.r, target, reply.status, reply.err);
    // An owner whose file system panicked (as it is while that node
    // unmounts) frees nothing either: left undone here, the space would
    // stay allocated and owned by no file.
    if (reply.status != VrcReply::success)
      local = true;   // the owner declined, could not be reached or panicked
  }
  if (local) {
    e = a->deallocLocal(elems, moved, hop);
    if (e != E_OK)
      TRACE_X(TRACE_ALLOCMGR, 1, HOOK_SHIP_FAILED, "deallocFuncship: seg %d/%d: err %d\n", ds.s,
              ds.r, e);
  }
  std::free(elems);
  return e;
}

Errno AllocMgrServer::deallocFuncship()
{
  lock();
  if (num_dealloc_segs == 0) {
    ASSERT_TEXT(nTotDeallocFuncship == 0, "nTotDeallocFuncship == 0");
    unlock();
    return E_OK;
  }
  int n = num_dealloc_segs;
  imodified_segs* copy = allocOrShutdown<imodified_segs>((size_t)n);
  std::memcpy(copy, deallocSegsP, sizeof(imodified_segs) * (size_t)n);
  unlock();
  Errno first = E_OK;
  for (int i = 0; i < n; i++) {
    Errno e = shipSegment(copy[i]);
    if (first == E_OK)
      first = e;
  }
  std::free(copy);
  return first;
}
