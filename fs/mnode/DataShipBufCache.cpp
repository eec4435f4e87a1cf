// A data-shipping agent's model of the blocks it keeps for its clients
// (pending prefetches and pending releases ordered by reference), giving
// buffers back when it holds more than its budget.  The daemon's agent and
// the module's local chunks both keep it, under the prefetch-list mutex,
// which dsRetirePrefetchSpecM drops for the descriptor look-up.
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchBudget.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"

namespace {

// A new record of the block on pending releases, for an access.
Errno recordAccess(OpenInstance* oiP, long long blk, uint32_t refnum)
{
  PrefetchSpec* specP = nullptr;
  Errno e = PrefetchSpec::allocPrefetchSpecM(&specP);
  if (e != E_OK)
    return e;
  specP->blk = blk;
  specP->len = oiP->ofP->metadata.dataBytesPerFileBlock;
  specP->flags = PSPEC_USED;
  specP->firstRefNum = specP->lastRefNum = refnum;
  oiP->prefetchRequested = 1;
  oiP->pendingReleaseList.preEnqueueM(specP);
  return E_OK;
}
}  // namespace

Errno OpenInstance::dsBufCacheUpdateM(long long blk, unsigned isPrefetchRequest, unsigned* found)
{
  ASSERT_TEXT(isDSAgentInstance(), "agent instance, dsAgent");
  const uint32_t refnum = uint32_t(++dsOIState.refnum);
  PrefetchSpecList& pending = pendingPrefetchList;
  PrefetchSpecList& releases = pendingReleaseList;
  *found = 1;
  if (PrefetchSpec* p = pending.preFindBlockM(blk)) {
    p->lastRefNum = refnum;
    if (!isPrefetchRequest) {
      p->flags |= PSPEC_USED;
      pending.preRemoveM(p);
      releases.preEnqueueM(p);
    }
    return E_OK;
  }
  if (PrefetchSpec* p = releases.preFindBlockM(blk)) {
    if (!isPrefetchRequest)
      p->flags |= PSPEC_USED;
    releases.preRemoveM(p);
    p->lastRefNum = refnum;
    releases.preEnqueueM(p);
    return E_OK;
  }
  *found = 0;
  FileSystem* fsP = ofP->fsP;
  int target = getTargetMaxBuffersM(fsP);
  const int limit = target < pre.nBuffersCouldUse ? target : pre.nBuffersCouldUse;
  auto retireHead = [&]() -> Errno {
    PrefetchSpec* h = releases.preHeadP;
    releases.preRemoveM(h);
    return dsRetirePrefetchSpecM(h);
  };
  // Over budget: the least recently referenced blocks go first.
  while (releases.getNPrefetchSpecs() > limit && getCurrentBufferUsage() > limit + 3)
    if (Errno e = retireHead(); e != E_OK)
      return e;
  while (releases.getNPrefetchSpecs() >= 3 &&
         releases.preHeadP->lastRefNum + 3u * uint32_t(limit) < refnum)
    if (Errno e = retireHead(); e != E_OK)
      return e;
  PrefetchSpec* p = releases.preHeadP;
  while (p != nullptr && p != releases.preTailP && releases.getNPrefetchSpecs() > limit / 2) {
    if (p->lastRefNum >= releases.preTailP->firstRefNum)
      break;
    if (!(p->flags & PSPEC_USED)) {
      p = p->nextP;
      continue;
    }
    releases.preRemoveM(p);
    if (Errno e = dsRetirePrefetchSpecM(p); e != E_OK)
      return e;
    p = releases.preHeadP;
  }
  if (isPrefetchRequest)
    return E_OK;
  return recordAccess(this, blk, refnum);
}

Errno OpenInstance::dsRetirePrefetchSpecM(PrefetchSpec* specP)
{
  ASSERT_TEXT(isDSAgentInstance(), "agent instance, dsAgent");
  GlobalFS* g = gblFS();
  ThMutex& listMutex = g->prefetchListMutex;
  // The descriptor's mutex is never waited for under the list mutex.
  listMutex.release();
  CacheObj* c = nullptr;
  bool found = g->BufferHTP->lookupAndHold(&c, bufferKey(ofP, specP->blk), ofP->sgP, 0) == E_OK;
  if (found)
    c->mutex.release();
  auto* bdP = static_cast<BufferDesc*>(c);
  Errno e = listMutex.kAcquire();
  if (e != E_OK) {
    if (found && bdP->mutex.kAcquire() == E_OK)
      bdP->cacheObjReleM();
    return e;
  }
  if (found) {
    doneWithBufferM(bdP, (long long)lockSegment()->seqdiscardthreshhold + 1);
    listMutex.release();
    if (bdP->mutex.kAcquire() == E_OK)
      bdP->cacheObjReleM();
    if ((e = listMutex.kAcquire()) != E_OK)
      return e;
  }
  specP->deallocPrefetchSpecM();
  return E_OK;
}

