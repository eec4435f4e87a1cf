// Prefetch by a data-shipping agent: the agent's model of the blocks it
// holds for its clients (pending prefetches and pending releases ordered by
// reference), giving buffers back when it holds more than its budget, and
// switching a file's instances into and out of data-shipping prefetch.  All
// under the prefetch-list mutex, which dsRetirePrefetchSpecM drops for the
// descriptor look-up.
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/BufferDesc.h"
#include "fs/mnode/DataShipMapping.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchBudget.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"

namespace {
constexpr int32_t DS_MODE_IN_DATA_SHIPPING = 3;

bool isAgentInstance(const OpenInstance* oiP)
{
  return oiP->dsOIState.dsInstanceType == DS_AGENT && oiP->pre.accPattern == accDSAgent;
}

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

void OpenInstance::doLocalDSPrefetchM(long long blk)
{
  const auto* mapP = static_cast<const DataShipMapping*>(ofP->dsOFState.dsAgentMapP);
  const int bs = ofP->metadata.dataBytesPerFileBlock;
  ASSERT_TEXT(active && isAgentInstance(this) && pre.prefetchStrategy == preUserDefined,
              "active agent instance, dsAgent, user-defined");
  ASSERT_TEXT(mapP != nullptr && mapP->agentOfBlock(blk, bs).value() == myNodeAddr,
              "this node is the block's agent");
  unsigned found = 0;
  if (dsBufCacheUpdateM(blk, 1, &found) != E_OK || found)
    return;
  FileSystem* fsP = ofP->fsP;
  if (pendingPrefetchList.getNPrefetchSpecs() > 1 && !enoughBuffersForAnotherPrefetchM(fsP))
    return;   // dropped: enough is under way
  PrefetchSpec* specP = nullptr;
  if (PrefetchSpec::allocPrefetchSpecM(&specP) != E_OK)
    return;
  specP->blk = blk;
  specP->len = bs;
  specP->firstRefNum = specP->lastRefNum = uint32_t(dsOIState.refnum);
  prefetchRequested = 1;
  pendingPrefetchList.preEnqueueM(specP);
  // Activation leaves a user-defined instance without requests ineligible
  // for the file's end: its first request makes it eligible too.
  if (whichInstList == ineligibleInstList &&
      (ineligibilityReason == inelNoPrefetchSpecs || ineligibilityReason == inelFileEOF)) {
    unlinkInstM();
    enqueueByRoomM(fsP);
  }
}

Errno OpenInstance::dsBufCacheUpdateM(long long blk, unsigned isPrefetchRequest, unsigned* found)
{
  ASSERT_TEXT(isAgentInstance(this), "agent instance, dsAgent");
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
  ASSERT_TEXT(isAgentInstance(this), "agent instance, dsAgent");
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

void OpenInstance::initPrefetchForDataShippingM()
{
  if (active) {
    ASSERT_TEXT(nPrefetchedBuffers == 0 && nWritebehindBuffers == 0 &&
                    nWaitingFetchThreads == 0 && nBuffersAssignedToFetchThreads == 0 &&
                    nBuffersClaimedByFetchThreads == 0,
                "an active instance entering data shipping owns no buffers");
    deactivateM();
  } else {
    ASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
  }
  clearDSPrefetchesM();
  pre.initForDataShippingM();
}

void OpenFile::initPrefetchForDataShippingM()
{
  ASSERT_TEXT(dsOFState.dsMode == DS_MODE_IN_DATA_SHIPPING, "dsMode == inDataShipping");
  for (auto* bdP = static_cast<BufferDesc*>(firstBufP); bdP != nullptr;
       bdP = bdP->nextBgOnOpenFileP)
    bdP->breakInstanceOwnershipM(0);
  for (OpenInstance* oiP = firstoiP; oiP != nullptr; oiP = oiP->nextP)
    oiP->initPrefetchForDataShippingM();
  if (auto* agentP = static_cast<OpenInstance*>(dsOFState.dsAgentOiP)) {
    agentP->pre.setAccDSAgentM(agentP);
    HiResTime now = HiResTime::now();
    agentP->changeActiveM(&now, 0, PREFETCH_NO_LIMIT);
  }
}

void OpenFile::termPrefetchForDataShippingM()
{
  for (auto* bdP = static_cast<BufferDesc*>(firstBufP); bdP != nullptr;
       bdP = bdP->nextBgOnOpenFileP)
    if (bdP->dspbsP != nullptr)
      bdP->deleteAllDSBlocksM();
}
