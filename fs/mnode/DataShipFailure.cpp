// A node's failure or panic seen by data shipping, on every node: the
// coordinator aborts an episode that lost an agent and drops the hints of
// a lost client; a participant whose coordinator is gone goes back to
// direct access with its instances marked stale.
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/mnode/DataShip.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr Errno E_PARTICIPANT_FAILED = 233;

bool hasFailed(StripeGroup* sg, int32_t node, uint32_t count)
{
  return node != myNodeAddr && sg->getNodeFailurePlusSGPanicCount(node) != count;
}

void coordinatorCase(StripeGroup* sg, OpenFile* of)
{
  lockDSMNodeState(of);
  DataShipMetaNodeState* m = dsMNState(of);
  for (int i = 0; m != nullptr && i < m->nParticipants; i++) {
    DsParticipant& p = m->participants[i];
    if (!hasFailed(sg, p.node, p.failCount))
      continue;
    if (p.agent) {
      // Its partitions' unwritten data are gone with it: the episode ends.
      doDSAbortM(of, 1, E_PARTICIPANT_FAILED);
      break;
    }
    m->totalHints -= p.hints;
    m->nHintsRemaining = 0;
    p.hints = 0;
    p.failCount = sg->getNodeFailurePlusSGPanicCount(p.node);
    if (m->totalHints <= 0 && m->mode == inDataShippingMode) {
      stopDS(of);
      break;
    }
  }
  unlockDSMNodeState(of);
}

void participantCase(StripeGroup* sg, OpenFile* of)
{
  int got = 0;
  OpenFile* locked = nullptr;
  if (dsLockFile(sg, dsFileIdOf(of), &locked, &got) != E_OK)
    return;
  OpenInstance* detached = nullptr;
  of->mutex.acquire();
  DataShipOpenFileState& s = of->dsOFState;
  if (dsMNState(of) == nullptr && s.dsMode != notDataShipping &&
      hasFailed(sg, s.word6, (uint32_t)s.word7)) {
    (void)processDSChangeMode(of, notDataShipping, nullptr, &detached);
    for (OpenInstance* oi = of->firstoiP; oi != nullptr; oi = oi->nextP)
      oi->dsOIState.dsStale = 1;
    of->dsCond.broadcast(0);
  }
  of->mutex.release();
  dsUnlockFile(locked, got);
  closeDetachedAgent(detached);
}

}  // namespace

void dsNodeFailureOrPanic(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return;
  forEachHeldFile(fs, [](OpenFile* of) {
    of->mutex.acquire();
    bool coordinator = dsMNState(of) != nullptr;
    bool participant = of->dsOFState.dsMode != notDataShipping || of->dsOFState.dsAgentOiP;
    of->mutex.release();
    if (coordinator)
      coordinatorCase(of->sgP, of);
    else if (participant)
      participantCase(of->sgP, of);
  });
  TRACE_X(TRACE_DS, 1, 0x30C15001, "dsNodeFailureOrPanic done\n");
}
