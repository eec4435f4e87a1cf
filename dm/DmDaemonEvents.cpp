// The events only the daemon sees the cause of: the destruction of a file
// whose last link and last open are gone, and the change of a file's change
// time by the daemon.  Asynchronous: the file operation goes on whatever
// becomes of the event.
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/dmEvent.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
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

// The file's handle: its file system, inode and generation.
dmFileHandle handleOf(FileMetadata* md, StripeGroup* sg)
{
  return dmFileHandle{sg->uid, (uint64_t)(uint32_t)md->inodeNum(), md->inode.h.generation.raw, 0};
}

bool raisesEvents(FileMetadata* md, StripeGroup* sg)
{
  return dmShared() != nullptr && sg != nullptr && sg->dmapiEnabled && md->snapId() == 0 &&
         !dmIsReservedFile(sg, md->inodeNum());
}

// Posts e (its type set) to the session disposed for it, again while the
// session's node is busy, at most three times.  The token is drawn only
// once the event is wanted and disposed, so a file system that wants none
// pays nothing.
void postDaemonEvent(FileMetadata* md, StripeGroup* sg, dmEventElement* e,
                     const char* value = nullptr, int valueLen = 0)
{
  const int type = e->h.type;
  for (int attempt = 1; attempt <= DM_POST_ATTEMPTS; attempt++) {
    if (!(eventsWanted(md, sg) & (1u << (type - 1))))
      return;
    const dmDisp* d = sg->dmRouteDispP;
    if (d == nullptr)
      return;
    const dmDispEntry route = d->e[type];
    if (route.sessionId == 0 || route.node < 0)
      return;
    if (attempt == 1) {
      if (dmGenTokenId(&e->h.token, 2) != E_OK)
        return;
      e->h.sequence = e->h.token;
      e->h.originNodeNo = dmShared()->ownNodeNo;
      dmCountEvent(dmcGenAsync, 1);
    }
    dmCountEvent(dmcPendingAsync, 1);
    const int status = sendEventMsgToSessionNode(
        e, value, valueLen, dmSessionLocator{route.sessionId, route.node, 0}, 0);
    dmCountEvent(dmcPendingAsync, -1);
    if (status == eventPosted)
      return;
    if (status != busyRetry)
      break;
    dmCountEvent(dmcRetries, 1);
  }
  dmCountEvent(dmcFailed, 1);
}

}  // namespace

Errno dmGenerateDestroyEvent(FileMetadata* md)
{
  StripeGroup* sg = md->sgP();
  if (!raisesEvents(md, sg))
    return E_OK;
  dmDestroyEventElement e;
  e.h.type = DM_EVENT_DESTROY;
  e.f.handle = handleOf(md, sg);
  // The value of the attribute the file system names for its destroy
  // events, when the file has it.
  uint32_t enabled = 0;
  SGMgrData::of(sg)->dmGetAttrname(e.f.attrName, &enabled);
  char value[DM_MAX_ATTR_VALUE];
  uint32_t len = 0;
  if (enabled != 1)
    std::memset(e.f.attrName, 0, sizeof e.f.attrName);
  else if (dmGetOneAttr(md, e.f.attrName, &len, sizeof value, value) != E_OK)
    len = 0;
  e.f.copyLen = len;
  postDaemonEvent(md, sg, &e, value, (int)len);
  return E_OK;
}

Errno dmGenerateAttributeEvent(FileMetadata* md)
{
  StripeGroup* sg = md->sgP();
  if (!raisesEvents(md, sg))
    return E_OK;
  dmNamespEventElement e;
  e.h.type = DM_EVENT_ATTRIBUTE;
  e.f.handle1 = handleOf(md, sg);
  e.f.handle2 = dmFileHandle::invalid();
  postDaemonEvent(md, sg, &e);
  return E_OK;
}
