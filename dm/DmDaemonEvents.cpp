// The events only the daemon sees the cause of: the destruction of a file
// whose last link and last open are gone, the change of a file's change
// time by the daemon, and the last close of a file in the whole cluster
// (asked of every node that holds the file's inode token, message 24).
// Asynchronous: the file operation goes on whatever becomes of the event.
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/DmWire.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/OpenFile.h"
#include "fs/mnode/MetanodeMsg.h"
#include "karvd/ConfigSettings.h"
#include "stripe/StripeGroupTable.h"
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

namespace {

// An event of the file itself (its change time, its last close): the
// namespace form with the file's handle first and no names.
Errno fileEvent(FileMetadata* md, int type)
{
  StripeGroup* sg = md->sgP();
  if (!raisesEvents(md, sg))
    return E_OK;
  dmNamespEventElement e;
  e.h.type = type;
  e.f.handle1 = handleOf(md, sg);
  e.f.handle2 = dmFileHandle::invalid();
  postDaemonEvent(md, sg, &e);
  return E_OK;
}

}  // namespace

Errno dmGenerateAttributeEvent(FileMetadata* md)
{
  return fileEvent(md, DM_EVENT_ATTRIBUTE);
}

namespace {

constexpr int DM_MAX_OPEN_ASKED = 1024;

Errno dmGenerateCloseEvent(OpenFile* of)
{
  return fileEvent(&of->metadata, DM_EVENT_CLOSE);
}

// Whether another node that holds the file's inode token has it open
// there; a node that does not answer counts as not having it open.
bool openElsewhere(OpenFile* of)
{
  if (of->inodeLk.eff_token_mode == LkObj::xw)
    return false;
  uint32_t dests[DM_MAX_OPEN_ASKED];
  int n = 0;
  if (of->inodeLk.getTokenDests(dests, &n, 0) != E_OK)
    return true;
  if (n <= 0)
    return false;
  DmWriter w;
  mnPut(w, FileKey::of(of->key));
  auto* reps = new VrcReply[n];
  vrcSendVa(DM_SERVICE_WORD, dmMsgCheckFileOpen, n, reinterpret_cast<int32_t*>(dests), reps,
            w.len(), w.data(), -1);
  bool open = false;
  for (int i = 0; i < n; i++) {
    if (reps[i].status != VrcReply::success)
      continue;
    DmReader r(reps[i].reply_data, reps[i].reply_len, false);
    open = open || r.u32() != 0;
  }
  vrcFreeReplyData(n, reps);
  delete[] reps;
  return open;
}

}  // namespace

Errno KVLdmCloseEvent(OpenFile* of)
{
  if (!multiNode || openElsewhere(of))
    return E_OK;
  if (of->mutex.kAcquire() != E_OK)
    return E_OK;
  if (of->openInstCount <= 1)
    (void)dmGenerateCloseEvent(of);
  of->mutex.release();
  return E_OK;
}

// Message 24: whether the file is open on this node (a file system not
// open here, a file not cached or only compactly cached: not open).
Errno dmHandleCheckFileOpen(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DmReader r(data, len, big);
  FileKey k;
  if (!mnGet(r, &k))
    return E_INVAL;
  DiskUID fsid;
  std::memcpy(fsid.word, k.fsId, 8);
  uint32_t open = 0;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsid, 0, 0, -1) == E_OK) {
    FileHashTab* tab = fileHashTab();
    CacheObj* c = nullptr;
    if (tab != nullptr && sg->isOpen && !sg->panicked &&
        tab->lookupAndHold(&c, k.objKey(), sg, LO_COMPACTOK) == E_OK) {
      if (c->isCompact()) {
        tab->htMutex.release();
      } else {
        open = static_cast<OpenFile*>(c)->openInstCount > 0;
        c->cacheObjReleM();
      }
    }
    sg->EndUse();
  }
  DmWriter w;
  w.u32(open);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}
