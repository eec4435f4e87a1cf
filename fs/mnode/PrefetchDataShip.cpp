// Prefetch by a data-shipping agent: the blocks its clients ask it to read
// ahead, and switching a file's instances into and out of data-shipping
// prefetch, under the prefetch-list mutex.  The agent's model of the blocks
// it keeps is DataShipBufCache.cpp.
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
}  // namespace

void OpenInstance::doLocalDSPrefetchM(long long blk)
{
  const auto* mapP = static_cast<const DataShipMapping*>(ofP->dsOFState.dsAgentMapP);
  const int bs = ofP->metadata.dataBytesPerFileBlock;
  ASSERT_TEXT(active && isDSAgentInstance() && pre.prefetchStrategy == preUserDefined,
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
