// The attribute whose value a destroy event carries, kept per file system
// in the manager data: set on the file system's manager (message 12) and
// sent from there to every node that mounts it (message 13); a node that
// does not have the file system asks through the session manager (message
// 15).
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmWire.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// Messages 12 and 13 put the file system's id last; 15 puts it first.
DmWriter attrnameMsg(const char name[8], uint32_t enable, DiskUID fsId, int type)
{
  DmWriter w;
  if (type == ccMsgDmSetReturnOnDestroy)
    w.uid(fsId);
  w.bytes(name, 8);
  w.u32(enable);
  if (type != ccMsgDmSetReturnOnDestroy)
    w.uid(fsId);
  return w;
}

bool readAttrnameMsg(char* data, uint32_t len, bool big, int type, char name[8],
                     uint32_t* enableP, DiskUID* fsIdP)
{
  DmReader r(data, len, big);
  if (type == ccMsgDmSetReturnOnDestroy)
    *fsIdP = r.uid();
  bool ok = r.bytes(name, 8);
  *enableP = r.u32();
  if (type != ccMsgDmSetReturnOnDestroy)
    *fsIdP = r.uid();
  return ok && r.ok();
}

Errno sendAttrname(int32_t to, int type, const char name[8], uint32_t enable, DiskUID fsId)
{
  DmWriter w = attrnameMsg(name, enable, fsId, type);
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, type, 1, &to, &rep, w.len(), w.data(), -1);
  Errno e = dmReplyStatus(rep);
  vrcFreeReplyData(1, &rep);
  return e;
}

// On the manager: stored, then sent to the other mounting nodes, whose
// answers change nothing.  A node no longer the manager stores nothing.
Errno dmUpdateSgmgrAttrname(StripeGroup* sg, const char name[8], uint32_t enable)
{
  SGMgrData* m = SGMgrData::of(sg);
  Errno e = m->acquireMgrMutex();
  if (e != E_OK) {
    m->releaseMgrMutex();
    return E_OK;
  }
  m->dmSetAttrname(name, enable);
  m->releaseMgrMutex();
  dmSendToMountNodes(m, mountMsgDmSetAttrname,
                     attrnameMsg(name, enable, sg->uid, mountMsgDmSetAttrname));
  return E_OK;
}

// The manager found (and asked again after a failure) by this node's
// manager data.
Errno dmSendAttrname(StripeGroup* sg, const char name[8], uint32_t enable)
{
  SGMgrData* m = SGMgrData::of(sg);
  Errno prev = E_OK;
  for (;;) {
    int32_t mgr = -1;
    if (Errno e = dmSgMgrOf(m, prev, &mgr))
      return e;
    if (mgr == myNodeAddr)
      return m->isPanicked() ? E_PANIC : dmUpdateSgmgrAttrname(sg, name, enable);
    prev = sendAttrname(mgr, sgmMsgDmSetAttrname, name, enable, sg->uid);
    if (dmManagerAnswered(prev))
      return prev;
  }
}

}  // namespace

Errno KVLdmSetReturnOnDestroy(dm_sessid_t, dmFileHandle fsHandle, const char name[8],
                              uint32_t enable)
{
  if (enable > 1)
    return E_INVAL;
  StripeGroup* sg = dmOpenSgHere(fsHandle.fsid);
  if (sg == nullptr) {
    int32_t cc = theClusterCfg ? theClusterCfg->ccMgr : -1;
    return cc < 0 ? E_DM_NO_CC
                  : sendAttrname(cc, ccMsgDmSetReturnOnDestroy, name, enable, fsHandle.fsid);
  }
  Errno e = sg->dmapiEnabled ? dmSendAttrname(sg, name, enable) : E_PERM;
  sg->EndUse();
  return e;
}

// Messages 12 (on the manager), 13 (on a mounting node) and 15 (on the
// session manager, on to the manager).
Errno dmHandleSetAttrname(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  char name[8];
  uint32_t enable;
  DiskUID fsId;
  const int type = ctx->msgP->msg_type;
  if (!readAttrnameMsg(data, len, big, type, name, &enable, &fsId) || enable > 1)
    return E_INVAL;
  if (type == ccMsgDmSetReturnOnDestroy) {
    int32_t mgr = dmKnownSgMgr(fsId);
    if (mgr < 0)
      return E_BADF;
    Errno e = sendAttrname(mgr, sgmMsgDmSetAttrname, name, enable, fsId);
    if (e == E_OK)
      vrcSendReplyVa(ctx, -1);
    return e;
  }
  StripeGroup* sg = dmOpenSgHere(fsId);
  if (sg == nullptr)
    return E_BADF;
  SGMgrData* m = SGMgrData::of(sg);
  Errno e = !sg->dmapiEnabled ? E_PERM : E_OK;
  if (e == E_OK && type == sgmMsgDmSetAttrname)
    e = m->iAmMgr() ? dmUpdateSgmgrAttrname(sg, name, enable) : E_NOT_MANAGER;
  else if (e == E_OK && !m->iAmMgr())
    m->dmSetAttrname(name, enable);
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}
