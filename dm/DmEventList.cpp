// The event list of a file system: the data-management word of its
// descriptor, changed only on the file system's manager (and from there
// written and broadcast with the descriptor), read from the descriptor's
// copy on a mounting node, and reached through the session manager from a
// node that does not mount it (messages 6 and 14).
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmWire.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

constexpr uint32_t DM_SG_EVENTS = 23;   // the elements a file system's list reports

// On the manager: the descriptor's word set, written and broadcast.
Errno setOnManager(StripeGroup* sg, dmEventList list)
{
  SGMgrData* m = SGMgrData::of(sg);
  if (m->isPanicked())
    return E_PANIC;
  if (!m->iAmMgr())
    return E_NOT_MANAGER;
  if (!sg->isOpen)
    return E_BADF;
  if (!sg->dmapiEnabled)
    return E_PERM;
  sg->sgMutex.acquire();
  sg->sgDesc.dmSGEventList = list;
  sg->sgMutex.release();
  return sgWriteSGDescAndBcast(sg, 0);
}

Errno readDescList(StripeGroup* sg, dmEventList* listP)
{
  if (!sg->dmapiEnabled)
    return E_PERM;
  sg->sgMutex.acquire();
  *listP = sg->sgDesc.dmSGEventList;
  sg->sgMutex.release();
  return E_OK;
}

DmWriter eventListMsg(unsigned set, DiskUID fsId, dmEventList list)
{
  DmWriter w;
  w.u32(set);
  w.uid(fsId);
  w.u32(list);
  return w;
}

// Message 6 to a manager, or 14 to the session manager; a get's list from
// the reply.
Errno sendEventListMsg(int32_t to, int type, unsigned set, DiskUID fsId, dmEventList* listP)
{
  DmWriter w = eventListMsg(set, fsId, *listP);
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, type, 1, &to, &rep, w.len(), w.data(), -1);
  Errno e = dmReplyStatus(rep);
  if (e == E_OK && !set) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    *listP = r.u32();
    if (!r.ok())
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

Errno askManager(int32_t mgr, unsigned set, DiskUID fsId, dmEventList* listP)
{
  return sendEventListMsg(mgr, sgmMsgDmSetSGEventlist, set, fsId, listP);
}

// The manager found (and asked again after a failure) by the manager data
// of a file system this node has.
Errno dmSendSGEventList(StripeGroup* sg, unsigned set, dmEventList* listP)
{
  SGMgrData* m = SGMgrData::of(sg);
  Errno prev = E_OK;
  for (;;) {
    int32_t mgr = -1;
    if (Errno e = dmSgMgrOf(m, prev, &mgr))
      return e;
    if (mgr == myNodeAddr) {
      prev = set ? setOnManager(sg, *listP) : readDescList(sg, listP);
      if (prev == E_OK || prev == E_PERM || prev == E_BADF || prev == E_PANIC)
        return prev;
      continue;
    }
    prev = askManager(mgr, set, sg->uid, listP);
    if (dmManagerAnswered(prev))
      return prev;
  }
}

// Through the session manager, for a file system this node does not have.
Errno viaSessionMgr(unsigned set, DiskUID fsId, dmEventList* listP)
{
  int32_t cc = theClusterCfg ? theClusterCfg->ccMgr : -1;
  if (cc < 0)
    return E_DM_NO_CC;
  return sendEventListMsg(cc, ccMsgDmSetOrGetEventlist, set, fsId, listP);
}

// A request's fields, and the reply (the list for a get).
bool readEventListMsg(char* data, uint32_t len, bool big, unsigned* setP, DiskUID* fsIdP,
                      dmEventList* listP)
{
  DmReader r(data, len, big);
  *setP = r.u32();
  *fsIdP = r.uid();
  *listP = r.u32();
  return r.ok();
}

Errno replyEventList(RpcContext* ctx, unsigned set, dmEventList list)
{
  DmWriter w;
  if (!set)
    w.u32(list);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno setOrGet(unsigned set, DiskUID fsId, dmEventList* listP)
{
  StripeGroup* sg = dmOpenSgHere(fsId);
  if (sg == nullptr)
    return viaSessionMgr(set, fsId, listP);
  Errno e = set ? dmSendSGEventList(sg, 1, listP) : readDescList(sg, listP);
  sg->EndUse();
  return e;
}

}  // namespace

Errno KVLdmSetSGEventlist(dm_sessid_t, DiskUID fsId, dmEventList* listP, dm_scalar128)
{
  *listP &= DM_ALL_EVENTS;
  return setOrGet(1, fsId, listP);
}

Errno KVLdmGetSGEventlist(dm_sessid_t, DiskUID fsId, dmEventList* listP, dm_scalar128,
                          uint32_t* nelemp)
{
  Errno e = setOrGet(0, fsId, listP);
  if (e == E_OK)
    *nelemp = DM_SG_EVENTS;
  return e;
}

// Message 6 on the file system's manager.
Errno dmHandleSetSGEventlist(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  unsigned set;
  DiskUID fsId;
  dmEventList list;
  if (!readEventListMsg(data, len, big, &set, &fsId, &list))
    return E_INVAL;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsId, 0, 0, -1) != E_OK)
    return E_BADF;
  Errno e = !SGMgrData::of(sg)->iAmMgr() ? E_NOT_MANAGER
            : set                      ? setOnManager(sg, list & DM_ALL_EVENTS)
                                       : readDescList(sg, &list);
  sg->EndUse();
  return e != E_OK ? e : replyEventList(ctx, set, list);
}

Errno dmSgMgrOf(SGMgrData* m, Errno prev, int32_t* mgrP)
{
  uint32_t count = 0;
  m->clientMutex.acquire();
  Errno e = m->sgm_rpc_start(mgrP, &count, prev, 0);
  m->clientMutex.release();
  return e;
}

StripeGroup* dmOpenSgHere(DiskUID fsId)
{
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsId, 0, 0, -1) != E_OK)
    return nullptr;
  if (!sg->isOpen) {
    sg->EndUse();
    return nullptr;
  }
  return sg;
}

Errno dmReplyStatus(const VrcReply& rep)
{
  if (rep.status == VrcReply::success)
    return E_OK;
  return rep.status == VrcReply::node_failed ? E_NODE_FAILED : rep.err ? rep.err : E_IO;
}

int32_t dmKnownSgMgr(DiskUID fsId)
{
  ClusterConfiguration* cc = theClusterCfg;
  cc->cfgMutex.acquire();
  SGInfo* sgi = cc->findSGInfo(nullptr, &fsId, 0);
  int32_t mgr = sgi != nullptr ? sgi->sgMgr : -1;
  cc->cfgMutex.release();
  return mgr;
}

// Message 14 on the session manager: on to the file system's manager.
Errno dmHandleSetOrGetEventlist(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  if (theClusterCfg == nullptr)
    return E_DM_NO_CC_OBJECT;
  unsigned set;
  DiskUID fsId;
  dmEventList list;
  if (!readEventListMsg(data, len, big, &set, &fsId, &list))
    return E_INVAL;
  int32_t mgr = dmKnownSgMgr(fsId);
  if (mgr < 0)
    return E_BADF;
  Errno e = askManager(mgr, set, fsId, &list);
  return e != E_OK ? e : replyEventList(ctx, set, list);
}
