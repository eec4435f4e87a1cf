// The events only the daemon sees the cause of: the destruction of a file
// whose last link and last open are gone.  Asynchronous: the file's
// destruction goes on whatever becomes of the event.
#include "cfgmgr/ClusterConfig.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/dmEvent.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/XAttrFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int DM_POST_ATTEMPTS = 3;

void dmCountEvent(int counter, int delta)
{
  if (DmSharedBlock* b = dmShared())
    __atomic_add_fetch(&b->counters[counter], (uint32_t)delta, __ATOMIC_SEQ_CST);
}

// The events wanted of the file: its own list when it has one, else its
// file system's.
dmEventList eventsWanted(FileMetadata* md, StripeGroup* sg)
{
  dmEventList list = 0;
  uint32_t has = 0;
  if (dmEffectiveEventList(sg, md->inodeNum(), xattrInodeBits(md), &list, &has) == E_OK && has)
    return list;
  sg->sgMutex.acquire();
  list = sg->sgDesc.dmSGEventList;
  sg->sgMutex.release();
  return list;
}

}  // namespace

Errno dmGenerateDestroyEvent(FileMetadata* md)
{
  StripeGroup* sg = md->sgP();
  if (dmShared() == nullptr || sg == nullptr || !sg->dmapiEnabled || md->snapId() != 0 ||
      dmIsReservedFile(sg, md->inodeNum()))
    return E_OK;
  dmDestroyEventElement e;
  e.f.handle = dmFileHandle{sg->uid, (uint64_t)(uint32_t)md->inodeNum(),
                            md->inode.h.generation.raw, 0};
  for (int attempt = 1; attempt <= DM_POST_ATTEMPTS; attempt++) {
    if (!(eventsWanted(md, sg) & (1u << (DM_EVENT_DESTROY - 1))))
      return E_OK;
    const dmDisp* d = sg->dmRouteDispP;
    if (d == nullptr)
      return E_OK;
    const dmDispEntry route = d->e[DM_EVENT_DESTROY];
    if (route.sessionId == 0 || route.node < 0)
      return E_OK;
    if (attempt == 1) {
      if (dmGenTokenId(&e.h.token, 2) != E_OK)
        return E_OK;
      e.h.type = DM_EVENT_DESTROY;
      e.h.sequence = e.h.token;
      e.h.originNodeNo = dmShared()->ownNodeNo;
      dmCountEvent(dmcGenAsync, 1);
    }
    dmCountEvent(dmcPendingAsync, 1);
    const int status = sendEventMsgToSessionNode(
        &e, nullptr, 0, dmSessionLocator{route.sessionId, route.node, 0}, 0);
    dmCountEvent(dmcPendingAsync, -1);
    if (status == eventPosted)
      return E_OK;
    if (status != busyRetry)
      break;
    dmCountEvent(dmcRetries, 1);
  }
  dmCountEvent(dmcFailed, 1);
  return E_OK;
}
