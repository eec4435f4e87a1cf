// An application's start and stop of data shipping on one open instance:
// the hint goes to the daemon, then the caller waits for the file's mode
// to reach (or to leave) shipping in that episode.  A failed start takes
// the instance out again and has the daemon abort what it began.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/DataShipParms.h"
#include "kernext/Hints.h"
#include "kernext/KernelRequest.h"

namespace {

constexpr Errno E_START_NO_MNODE = 233;

void resetInstance(OpenInstance* oi)
{
  OpenFile* of = oi->ofP;
  bool locked = of->mutex.kAcquire() == E_OK;
  oi->dsOIState.dsInstanceType = dsNonDS;
  oi->dsOIState.localDataShipID = 0;
  oi->dsOIState.dsResultRC = -1;
  if (locked)
    of->mutex.release();
}

Errno sendStart(KernelOperation* kop, OpenInstance* oi, int nInstances, const char* map,
                uint64_t* idP)
{
  KernelRequest req;
  Errno e = req.take(kop, MBDataShipStartHint);
  if (e != E_OK)
    return e;
  auto* p = req.parms<MBDataShipStartHintParms>();
  p->ofP = oi->ofP;
  p->openFlags = (uint32_t)oi->openFlags;
  p->nInstances = nInstances;
  if (map != nullptr) {
    const auto* b = reinterpret_cast<const unsigned char*>(map);
    p->partitionSize = (int32_t)getLE32(b + 8);
    p->nAgents = (int32_t)getLE32(b + 12);
    p->agentListP =
        static_cast<int32_t*>(req.buffer(4 * p->nAgents, "DS agent list", &e));
    if (p->agentListP == nullptr)
      return e;
    for (int i = 0; i < p->nAgents; i++)
      p->agentListP[i] = (int32_t)getLE32(b + 16 + 4 * i);
  }
  if ((e = req.send()) == E_OK)
    e = p->result;
  if (e == E_NO_MNODE)
    e = E_START_NO_MNODE;
  *idP = p->dsId;
  return e;
}

// The wait for the episode to begin here.  Until the vote reaches this
// node its file shows no mode of the episode; a result recorded for the
// instance (an abort's) ends the wait.
Errno waitForBegin(OpenInstance* oi, uint64_t id)
{
  OpenFile* of = oi->ofP;
  Errno e = of->mutex.kAcquire();
  if (e != E_OK)
    return e;
  bool interrupted = false;
  for (;;) {
    const DataShipOpenFileState& s = of->dsOFState;
    bool ours = s.dataShipID == id;
    if (s.dsMode == inDataShippingMode && ours)
      break;
    bool before = (s.dsMode == enteringP1DataShipping && ours) ||
                  (s.dsMode == notDataShipping && oi->dsOIState.dsResultRC == -1);
    if (before && interrupted) {
      of->dsOFState.dsInterrupted = 1;
      e = E_INTR;
      break;
    }
    if (before) {
      Errno w = of->dsCond.kInterruptibleWait(wrWaitingForAllDsStartHintsToBeIssued,
                                              "waiting for all ds start hints to be issued.");
      if (w == E_INTR)
        interrupted = true;
      else if (w != E_OK) {
        e = w;
        break;
      }
      continue;
    }
    if (s.dsMode == enteringP2DataShipping && ours) {
      e = of->dsCond.kWait(wrWaitingForConfirmationToBeginDataShipping,
                           "waiting for confirmation to begin data shipping.");
      if (e != E_OK)
        break;
      continue;
    }
    e = oi->dsOIState.dsResultRC > 0 ? oi->dsOIState.dsResultRC : E_NOT_MOUNTED;
    break;
  }
  if (e != E_DAEMON_DEATH)
    of->mutex.release();
  return e;
}

}  // namespace

Errno dataShipStartDirective(KernelOperation* kop, zeltVfsData_t*, cxiNode_t*, OpenInstance* oi,
                             int nInstances, const char* mapRecord)
{
  // Direct I/O would go around the agents' caches.
  if (oi->dsOIState.dsInstanceType != dsNonDS || (oi->flags & OIF_OPEND_DIRECT))
    return E_INVAL;
  oi->dsOIState.dsInstanceType = dsClient;
  oi->dsOIState.dsResultRC = -1;
  uint64_t id = 0;
  Errno e = sendStart(kop, oi, nInstances, mapRecord, &id);
  bool accepted = e == E_OK;
  if (accepted) {
    oi->dsOIState.localDataShipID = id;
    e = waitForBegin(oi, id);
  }
  if (e != E_OK && accepted) {
    KernelRequest req;
    if (req.take(kop, MBDataShipAbort) == E_OK) {
      auto* p = req.parms<MBDataShipAbortParms>();
      p->ofP = oi->ofP;
      p->dsId = id;
      (void)req.sendOneWay();
    }
  }
  if (e != E_OK)
    resetInstance(oi);
  return e;
}

namespace {

// The instance's stop hint to the daemon, answered once the metanode has it;
// 116 when the file is no longer in the instance's episode.
Errno sendStop(KernelOperation* kop, OpenInstance* oi)
{
  OpenFile* of = oi->ofP;
  uint64_t id = oi->dsOIState.localDataShipID;
  Errno e = of->mutex.kAcquire();
  if (e != E_OK)
    return e;
  bool inEpisode = of->dsOFState.dsMode == inDataShippingMode && of->dsOFState.dataShipID == id;
  int32_t coordinator = of->dsOFState.word6;
  of->mutex.release();
  if (!inEpisode)
    return E_NOT_MOUNTED;
  KernelRequest req;
  e = req.take(kop, MBDataShipStopHint);
  if (e == E_OK) {
    auto* p = req.parms<MBDataShipStopHintParms>();
    p->ofP = of;
    p->dsId = id;
    p->coordinator = coordinator;
    if ((e = req.send()) == E_OK)
      e = p->result;
  }
  return e;
}

}  // namespace

void dataShipCloseStop(KernelOperation* kop, OpenInstance* oi)
{
  if (oi->dsOIState.dsInstanceType != dsClient)
    return;
  (void)sendStop(kop, oi);
  resetInstance(oi);
}

Errno dataShipStopDirective(KernelOperation* kop, zeltVfsData_t*, cxiNode_t*, OpenInstance* oi)
{
  if (oi->dsOIState.dsInstanceType != dsClient)
    return E_INVAL;
  OpenFile* of = oi->ofP;
  uint64_t id = oi->dsOIState.localDataShipID;
  Errno e = sendStop(kop, oi);
  if (e == E_NOT_MOUNTED) {
    resetInstance(oi);
    return e;
  }
  bool interrupted = false;
  if (e == E_OK && (e = of->mutex.kAcquire()) == E_OK) {
    while ((of->dsOFState.dsMode == inDataShippingMode || of->dsOFState.dsMode == exitingDataShipping) &&
           of->dsOFState.dataShipID == id && !interrupted) {
      Errno w = of->dsCond.kInterruptibleWait(wrWaitingForConfirmationToStopDataShipping,
                                              "waiting for confirmation to stop data shipping.");
      if (w == E_INTR)
        interrupted = true;
      else if (w != E_OK) {
        e = w;
        break;
      }
    }
    if (e == E_OK)
      e = interrupted                         ? E_INTR
          : oi->dsOIState.dsResultRC != -1    ? Errno(oi->dsOIState.dsResultRC)
                                              : E_NOT_MOUNTED;
    if (e != E_DAEMON_DEATH)
      of->mutex.release();
  }
  resetInstance(oi);
  return e;
}
