// The session manager (the configuration manager): the list of all sessions
// of the cluster, the authoritative dispositions of every file system, the
// client calls that reach it from any node, and its handlers of service 14;
// with the handler of the tables that the file-system manager and the
// mounting nodes receive.
#include <unistd.h>

#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/Dm.h"
#include "dm/DmRights.h"
#include "dm/DmWire.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// Keeps the cluster's session list in the memory of the configuration manager's node and lets any
// node change or read it by message. Client calls go through sendToSessionMgr, and
// CCHandleDmapiMsg on the manager picks the handler. The list and the tables change under
// cfgMutex; tables and announcements are sent under sessMutex with cfgMutex released, and cfgMutex
// is not acquired while sessMutex is held. A session whose node fails goes from valid to failed,
// to recover when that node asks for its sessions, and to valid on resume, unless its countdown
// ends first and removes it.
struct SMSess {
  dm_sessid_t sid;
  char info[DM_SESSINFO_LEN];
  int32_t node;
  uint32_t reg;
  int32_t cleanupTicks;
  int32_t status;
  SMSess* next;
};
SMSess* smHead = nullptr;   // under the configuration manager's main mutex

// Needs cfgMutex held by the caller; the pointer is good only until the release, after which
// another message or the countdown may delete the record.
SMSess* smFind(dm_sessid_t id)
{
  for (SMSess* s = smHead; s; s = s->next)
    if (s->sid == id)
      return s;
  return nullptr;
}

// Frees the record, so whatever is still needed of it, the next link included, must be read before
// the call.
void smRemove(SMSess* s)
{
  for (SMSess** pp = &smHead; *pp; pp = &(*pp)->next)
    if (*pp == s) {
      *pp = s->next;
      delete s;
      return;
    }
}

// The value that marks a countdown as not running. It lies one above the configured start, so a
// running countdown cannot equal it: with cleanupTicks at 10, a started one runs 10, 9, 8 and so
// on, and 11 means inactive.
int32_t inactiveTicks() { return dmShared()->cleanupTicks + 1; }

// A copy by value, so a session can be announced after cfgMutex is released or its record is gone.
// The registration flag is not in it and travels separately.
dmSessionLocatorAndInfo locatorOf(const SMSess* s)
{
  dmSessionLocatorAndInfo l{};
  l.sid = s->sid;
  l.node = s->node;
  // The first 8 characters of the information, zero-padded.
  size_t n = strnlen(s->info, 8);
  std::memcpy(l.partialInfo, s->info, n);
  l.cleanupTicks = s->cleanupTicks;
  return l;
}

bool big(RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }

// The client send loop: to the configuration manager, again to the next one
// when it failed before answering.
Errno sendToSessionMgr(int type, const DmWriter& w, VrcReply* rep)
{
  for (int tries = 0;; tries++) {
    // Looked up anew on each pass, so that a change of manager is followed. Only node_failed is
    // tried again, for 61 sends at most with a second between them. The caller frees the last
    // reply, on failure too.
    int32_t mgr = theClusterCfg ? theClusterCfg->ccMgr : -1;
    if (mgr < 0)
      return E_DM_NO_CC;
    *rep = VrcReply{};
    vrcSendVa(DM_SERVICE_WORD, type, 1, &mgr, rep, w.len(), w.data(), -1);
    if (rep->status != VrcReply::node_failed || tries >= 60)
      break;
    vrcFreeReplyData(1, rep);
    sleep(1);
  }
  if (rep->status == VrcReply::success)
    return E_OK;
  return rep->err ? rep->err : E_NODE_FAILED;
}

Errno simpleCall(int type, const DmWriter& w)
{
  VrcReply rep;
  Errno e = sendToSessionMgr(type, w, &rep);
  vrcFreeReplyData(1, &rep);
  return e;
}

// Sends a changed table to the file system's manager (sgmMsgDmSetDisp).
void sendDisp(SGInfo* sgi)
{
  // The caller holds sessMutex and has raised sgiHold, which keeps sgi usable while cfgMutex is
  // released.
  if (sgi->dispositions == nullptr || sgi->sgMgr < 0)
    return;
  DmWriter w;
  const dmDisp* d = sgi->dispositions;
  // An entry takes 16 bytes, 8 for the session, 4 for the node and 4 of padding, so the name
  // starts at byte 384. SGMHandleDmapiMsg reads the same layout.
  for (int i = 0; i < 24; i++) {
    w.u64(d->e[i].sessionId);
    w.u32((uint32_t)d->e[i].node);
    w.u32(0);
  }
  w.name(sgi->name);
  int32_t mgr = sgi->sgMgr;
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, sgmMsgDmSetDisp, 1, &mgr, &rep, w.len(), w.data(), -1);
  vrcFreeReplyData(1, &rep);
}

// Every file system's table without (or with a moved) session; the changed
// tables are sent with the main mutex released.
void forEachTableSend(dm_sessid_t id, int32_t newNode, bool remove)
{
  SGInfo* changed[MAX_STRIPE_GROUPS];
  int n = 0;
  theClusterCfg->cfgMutex.acquire();
  for (SGInfo* s = theClusterCfg->sgiListP; s && n < MAX_STRIPE_GROUPS; s = s->next) {
    if (s->dispositions == nullptr)
      continue;
    bool c = remove ? dmDispRemoveSess(s->dispositions, id)
                    : dmDispChangeNode(s->dispositions, id, newNode);
    if (c) {
      // The hold keeps the SGInfo from going away while cfgMutex is released for the sending; it
      // is dropped under cfgMutex again.
      s->sgiHold++;
      changed[n++] = s;
    }
  }
  theClusterCfg->cfgMutex.release();
  theClusterCfg->sessMutex.acquire();
  for (int i = 0; i < n; i++)
    sendDisp(changed[i]);
  theClusterCfg->sessMutex.release();
  theClusterCfg->cfgMutex.acquire();
  for (int i = 0; i < n; i++)
    theClusterCfg->dropHold(changed[i]);
  theClusterCfg->cfgMutex.release();
}

Errno handleCreate(RpcContext* ctx, DmReader& r)
{
  r.u32();   // the node the sender names: the sender itself is the requester
  int32_t node = ctx->incarnationP->node;
  dm_sessid_t oldId = r.u64();
  unsigned keep = r.boolean();
  const char* info = r.cstr();
  if (!r.ok() || info == nullptr)
    return E_INVAL;
  ClusterConfiguration* cc = theClusterCfg;
  DmWriter w;
  cc->cfgMutex.acquire();
  if (oldId != 0) {
    SMSess* s = smFind(oldId);
    // A session that is down, failed or in recovery can be resumed from any node, a valid one only
    // from the node it is on, which is how its text gets replaced.
    bool ok = s && (s->status == dmsDown || s->status == dmsFailed || s->status == dmsRecover ||
                    (s->status == dmsValid && s->node == node));
    if (!ok) {
      cc->cfgMutex.release();
      // A refused resume is still a successful message: the zero flag after the id tells
      // dmAddSession, which turns it into E_INVAL.
      w.u64(oldId);
      w.u32(0);
      vrcSendReplyVa(ctx, w.len(), w.data(), -1);
      return E_OK;
    }
    int32_t oldNode = s->node;
    // Worked out before status and node are overwritten below. The old node may still hold its own
    // recover record, which dmMsgAbortRecovery lets it drop.
    bool abortAt = s->status == dmsRecover && oldNode != node;
    s->status = dmsValid;
    s->cleanupTicks = inactiveTicks();
    s->node = node;
    if (!keep)
      std::strncpy(s->info, info, DM_SESSINFO_LEN - 1);
    dmSessionLocatorAndInfo l = locatorOf(s);
    unsigned reg = s->reg;
    char stored[DM_SESSINFO_LEN];
    std::memcpy(stored, s->info, DM_SESSINFO_LEN);
    cc->cfgMutex.release();
    // Only a move makes the tables stale, as each entry holds the node beside the session.
    if (oldNode != node)
      forEachTableSend(oldId, node, false);
    cc->sessMutex.acquire();
    SendNewMountDisp(reg ? 1 : 0, 1, &l, 0);
    cc->sessMutex.release();
    w.u64(oldId);
    w.u32(1);
    w.u32(reg);
    w.cstr(stored);
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
    if (abortAt) {
      DmWriter a;
      a.u64(oldId);
      VrcReply rep;
      vrcSendVa(DM_SERVICE_WORD, dmMsgAbortRecovery, 1, &oldNode, &rep, a.len(), a.data(), -1);
      vrcFreeReplyData(1, &rep);
    }
    return E_OK;
  }
  uint32_t seq;
  dmGenUniqueSeqNum32(&seq, 2);
  auto* s = new SMSess{};
  // The sequence number fills the upper half and this node's number the lower: sequence 5 on node
  // 3 gives 0x0000000500000003.
  s->sid = ((uint64_t)seq << 32) | (uint32_t)dmShared()->ownNodeNo;
  std::strncpy(s->info, info, DM_SESSINFO_LEN - 1);
  s->node = node;
  s->cleanupTicks = inactiveTicks();
  s->status = dmsValid;
  s->next = smHead;
  smHead = s;
  dmSessionLocatorAndInfo l = locatorOf(s);
  // sessMutex is taken before cfgMutex is let go, so two changes made this way are announced in
  // the order in which they were made.
  cc->sessMutex.acquire();
  cc->cfgMutex.release();
  SendNewMountDisp(0, 1, &l, 0);
  cc->sessMutex.release();
  w.u64(l.sid);
  w.u32(0);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno handleDestroy(RpcContext* ctx, DmReader& r)
{
  dm_sessid_t id = r.u64();
  int32_t node = ctx->incarnationP->node;
  ClusterConfiguration* cc = theClusterCfg;
  cc->cfgMutex.acquire();
  SMSess* s = r.ok() ? smFind(id) : nullptr;
  if (s == nullptr || s->node != node) {
    cc->cfgMutex.release();
    return E_INVAL;
  }
  dmSessionLocatorAndInfo l = locatorOf(s);
  smRemove(s);
  cc->cfgMutex.release();
  // The session has left the list before the tables are cleaned, so handleSetDisp can no longer
  // find it and enter it in a table again.
  forEachTableSend(id, -1, true);
  cc->sessMutex.acquire();
  SendNewMountDisp(0, 1, &l, 1);
  cc->sessMutex.release();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno handleSetDisp(RpcContext* ctx, DmReader& r)
{
  dm_sessid_t id = r.u64();
  DiskUID fsid = r.uid();
  dmEventList ev = r.u32();
  if (!r.ok())
    return E_INVAL;
  ClusterConfiguration* cc = theClusterCfg;
  cc->cfgMutex.acquire();
  SMSess* s = smFind(id);
  if (s == nullptr || s->status != dmsValid) {
    cc->cfgMutex.release();
    return E_INVAL;
  }
  SGInfo* sgi = cc->findSGInfo(nullptr, &fsid, 0);
  if (sgi == nullptr || sgi->dispositions == nullptr) {
    cc->cfgMutex.release();
    return E_BADF;
  }
  dmDispUpdate(sgi->dispositions, id, s->node, ev);
  sgi->sgiHold++;
  cc->sessMutex.acquire();
  cc->cfgMutex.release();
  sendDisp(sgi);
  cc->sessMutex.release();
  cc->cfgMutex.acquire();
  cc->dropHold(sgi);
  cc->cfgMutex.release();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno handleSetMountDisp(RpcContext* ctx, DmReader& r)
{
  dm_sessid_t id = r.u64();
  unsigned reg = r.boolean();
  int32_t node = ctx->incarnationP->node;
  ClusterConfiguration* cc = theClusterCfg;
  cc->cfgMutex.acquire();
  SMSess* s = r.ok() ? smFind(id) : nullptr;
  if (s == nullptr || s->node != node || s->status != dmsValid) {
    cc->cfgMutex.release();
    return E_INVAL;
  }
  s->reg = reg;
  dmSessionLocatorAndInfo l = locatorOf(s);
  cc->sessMutex.acquire();
  cc->cfgMutex.release();
  SendNewMountDisp(reg ? 1 : 0, 1, &l, 0);
  cc->sessMutex.release();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno handleGetAllDisp(RpcContext* ctx, DmReader& r)
{
  dm_sessid_t id = r.u64();
  uint64_t buflen = r.u64();
  if (!r.ok())
    return E_INVAL;
  DmWriter recs;
  uint64_t total = 0;
  theClusterCfg->cfgMutex.acquire();
  for (SGInfo* s = theClusterCfg->sgiListP; s; s = s->next) {
    if (s->dispositions == nullptr)
      continue;
    // A record has 40 bytes: 8 for the distance to the next one, three words, the 8-byte
    // file-system id, 8 more and a last word. The id thus starts at byte 20, and 20 bytes remain
    // from there to the end.
    total += 40;
    recs.u64(s->next ? 40 : 0);
    recs.u32(20);
    recs.u32(20);
    recs.u32(dmDispEventsForSid(s->dispositions, id));
    recs.uid(s->uid);
    recs.u64(0);
    recs.u32(~0u);
  }
  theClusterCfg->cfgMutex.release();
  DmWriter w;
  w.u64(total);
  // The total is sent even when the records do not fit: three file systems make 120, and a caller
  // with 100 bytes gets the number alone and can ask again with more room.
  if (total <= buflen)
    w.bytes(recs.data(), (size_t)recs.len());
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno handleGetAllSessions(RpcContext* ctx, DmReader& r)
{
  uint32_t cap = r.u32();
  DmWriter ids;
  int32_t n = 0;
  theClusterCfg->cfgMutex.acquire();
  // n counts each session, while the ids stop at the caller's capacity: with five sessions and
  // room for two, the reply says 5 and dmGetAllSessions leaves the caller's array untouched.
  for (SMSess* s = smHead; s; s = s->next, n++)
    if ((uint32_t)n < cap && (uint32_t)n < DM_MAX_SESSION_IDS)
      ids.u64(s->sid);
  theClusterCfg->cfgMutex.release();
  DmWriter w;
  w.u32((uint32_t)n);
  w.bytes(ids.data(), (size_t)ids.len());
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

// Flag 0: the registered sessions; flag 1: a restarted node's recovery.
Errno handleGetSessByFlag(RpcContext* ctx, DmReader& r)
{
  uint32_t flag = r.u32();
  int32_t node = ctx->incarnationP->node;
  DmWriter w;
  if (flag == 0) {
    DmWriter locs;
    int32_t n = 0;
    theClusterCfg->cfgMutex.acquire();
    for (SMSess* s = smHead; s; s = s->next)
      if (s->status == dmsValid && s->reg) {
        locs.u64(s->sid);
        locs.u32((uint32_t)s->node);
        locs.u32(0);
        n++;
      }
    theClusterCfg->cfgMutex.release();
    w.u32((uint32_t)n);
    w.bytes(locs.data(), (size_t)locs.len());
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
    return E_OK;
  }
  if (flag != 1)
    return E_INVAL;
  int32_t nk = r.i32();
  // An entry takes 48 bytes as dmGetSessRecoveryInfo packs it: 8 + 4 + 12 + 4 + 4 + 16. Sign and
  // limit are checked before the multiplication.
  if (!r.ok() || nk < 0 || nk > DM_MAX_KX_SESSIONS || !r.has(48u * (uint32_t)nk))
    return E_INVAL;
  DmWriter recs, reg, unreg;
  int32_t nRec = 0, nReg = 0, nAll = 0;
  unsigned added = 0;
  theClusterCfg->cfgMutex.acquire();
  for (SMSess* s = smHead; s; s = s->next)
    if (s->node == node && (s->status == dmsDown || s->status == dmsFailed))
      s->status = dmsRecover;
  // Settled before the loop and not changed in it. If the manager already has recover sessions for
  // the node, the module's entries are read but not used; if it has none, each entry whose id is
  // unknown here is added.
  bool any = false;
  for (SMSess* s = smHead; s; s = s->next)
    any |= s->node == node && s->status == dmsRecover;
  for (int32_t i = 0; i < nk; i++) {
    dmList k{};
    k.sid = r.u64();
    k.regForMount = r.u32();
    r.bytes(k.partialInfo, 12);
    k.cleanupTicks = r.i32();
    k.status = r.i32();
    r.skip(16);
    if (!any && smFind(k.sid) == nullptr) {
      auto* s = new SMSess{};
      s->sid = k.sid;
      std::memcpy(s->info, k.partialInfo, 12);
      s->info[12] = 0;
      s->node = node;
      s->reg = k.regForMount;
      // An inactive countdown is started, one already running goes on: with the setting at 10, a
      // stored 11 becomes 10 and a stored 4 stays 4.
      s->cleanupTicks = k.cleanupTicks == inactiveTicks() ? dmShared()->cleanupTicks
                                                          : k.cleanupTicks;
      s->status = dmsRecover;
      s->next = smHead;
      smHead = s;
      added = 1;
    }
  }
  // One pass serves both parts of the reply: full records of the asking node's recover sessions,
  // and locators of the whole list. Registered locators are sent ahead of the others, so the
  // receiver needs only nReg to split them.
  for (SMSess* s = smHead; s; s = s->next) {
    if (s->node == node && s->status == dmsRecover) {
      recs.u64(s->sid);
      recs.bytes(s->info, DM_SESSINFO_LEN);
      recs.u32(s->reg);
      recs.u32((uint32_t)s->cleanupTicks);
      recs.u32((uint32_t)s->status);
      nRec++;
    }
    DmWriter& to = s->reg ? reg : unreg;
    to.locInfo(locatorOf(s));
    nAll++;
    nReg += s->reg ? 1 : 0;
  }
  theClusterCfg->cfgMutex.release();
  w.u32((uint32_t)nRec);
  w.u32(added);
  w.bytes(recs.data(), (size_t)recs.len());
  w.u32((uint32_t)nAll);
  w.u32((uint32_t)nReg);
  w.bytes(reg.data(), (size_t)reg.len());
  w.bytes(unreg.data(), (size_t)unreg.len());
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

}  // namespace

Errno CCHandleDmapiMsg(RpcContext* ctx, char* data)
{
  if (theClusterCfg->ccMgr != myNodeAddr)
    return E_NOT_CC_MGR;
  DmReader r(data, ctx->msgP->msg_len, big(ctx));
  // Each handler sends its own reply before it returns E_OK; on an error it returns without having
  // sent one.
  switch (ctx->msgP->msg_type) {
    case ccMsgDmCreateSession: return handleCreate(ctx, r);
    case ccMsgDmDestroySession: return handleDestroy(ctx, r);
    case ccMsgDmSetDisp: return handleSetDisp(ctx, r);
    case ccMsgDmSetMountDisp: return handleSetMountDisp(ctx, r);
    case ccMsgDmGetAllDisp: return handleGetAllDisp(ctx, r);
    case ccMsgDmGetAllSessions: return handleGetAllSessions(ctx, r);
    case ccMsgDmGetSessByFlag: return handleGetSessByFlag(ctx, r);
    default: return E_INVAL;
  }
}

Errno SGMHandleDmapiMsg(RpcContext* ctx, char* data)
{
  DmReader r(data, ctx->msgP->msg_len, big(ctx));
  dmDisp d;
  // Both kinds of message begin with the whole table and differ in what names the file system
  // after it. The r.ok() check after that last read covers the table too.
  for (auto& x : d.e) {
    x.sessionId = r.u64();
    x.node = r.i32();
    r.u32();
  }
  StripeGroup* sg = nullptr;
  if (ctx->msgP->msg_type == sgmMsgDmSetDisp) {
    const char* name = r.cstr();
    if (!r.ok() || name == nullptr)
      return E_INVAL;
    StripeGroupCfg::SGTableMutex.acquire();
    sg = StripeGroupCfg::getStripeGroup(name);
    StripeGroupCfg::SGTableMutex.release();
    if (sg == nullptr)
      return E_NOT_MANAGER;
    Errno e = dmUpdateSgmgrDisp(sg, &d);
    if (e != E_OK)
      return e;
  } else {
    DiskUID id = r.uid();
    if (!r.ok())
      return E_INVAL;
    StripeGroupCfg::SGTableMutex.acquire();
    sg = StripeGroupCfg::getStripeGroup(id);
    StripeGroupCfg::SGTableMutex.release();
    // A table for the manager itself, or for a file system gone here, is
    // dropped: the manager's own copy is already current.
    if (sg != nullptr && !sg->isMgr)
      dmSetDispOf(sg, &d);
  }
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno dmAddSession(char* info, unsigned keepInfo, dm_sessid_t* newId, dm_sessid_t oldId,
                   unsigned* registered, unsigned* resumed)
{
  DmWriter w;
  w.u32((uint32_t)myNodeAddr);
  w.u64(oldId);
  w.u32(keepInfo);
  w.cstr(info);
  VrcReply rep;
  Errno e = sendToSessionMgr(ccMsgDmCreateSession, w, &rep);
  if (e == E_OK) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    *newId = r.u64();
    *resumed = r.u32();
    if (*resumed) {
      *registered = r.u32();
      // strncpy pads with zeros up to 257 bytes, so with keepInfo set the caller's buffer must
      // hold that many even for a short text.
      const char* stored = r.cstr();
      if (stored && keepInfo)
        std::strncpy(info, stored, 257);
    }
    if (!r.ok())
      e = E_INVAL;
    else if (oldId != 0 && !*resumed)
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

Errno dmRemoveSession(dm_sessid_t id)
{
  DmWriter w;
  w.u64(id);
  return simpleCall(ccMsgDmDestroySession, w);
}

Errno dmSetDisp(dm_sessid_t id, DiskUID fsid, dmEventList* events)
{
  DmWriter w;
  w.u64(id);
  w.uid(fsid);
  w.u32(*events);
  return simpleCall(ccMsgDmSetDisp, w);
}

Errno dmSetMountDisp(dm_sessid_t id, unsigned reg)
{
  DmWriter w;
  w.u64(id);
  w.u32(reg);
  return simpleCall(ccMsgDmSetMountDisp, w);
}

Errno dmGetAllDisp(dm_sessid_t id, char* buf, uint64_t len, uint64_t* total)
{
  DmWriter w;
  w.u64(id);
  w.u64(len);
  VrcReply rep;
  Errno e = sendToSessionMgr(ccMsgDmGetAllDisp, w, &rep);
  if (e == E_OK) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    *total = r.u64();
    if (*total <= len && *total > 0 && !r.bytes(buf, (uint32_t)*total))
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

Errno dmGetAllSessions(dm_sessid_t* ids, unsigned capacity, unsigned* count)
{
  DmWriter w;
  w.u32(capacity);
  VrcReply rep;
  Errno e = sendToSessionMgr(ccMsgDmGetAllSessions, w, &rep);
  if (e == E_OK) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    *count = r.u32();
    if (*count <= capacity)
      for (unsigned i = 0; i < *count; i++)
        ids[i] = r.u64();
    if (!r.ok())
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

void handleSessionMgrCleanupTimeoutTick()
{
  dm_sessid_t gone[64];
  dmSessionLocatorAndInfo locs[64];
  int n = 0;
  theClusterCfg->cfgMutex.acquire();
  for (SMSess* s = smHead; s;) {
    SMSess* next = s->next;
    // Only a started countdown is decremented: 2 becomes 1 and the session stays, 1 becomes 0 and
    // it goes. If more than 64 end in one tick, the rest are taken on a later one.
    if (s->cleanupTicks != inactiveTicks() && --s->cleanupTicks < 1 && n < 64) {
      locs[n] = locatorOf(s);
      gone[n++] = s->sid;
      smRemove(s);
    }
    s = next;
  }
  theClusterCfg->cfgMutex.release();
  for (int i = 0; i < n; i++)
    forEachTableSend(gone[i], -1, true);
  if (n == 0)
    return;
  theClusterCfg->sessMutex.acquire();
  SendNewMountDisp(0, n, locs, 1);
  theClusterCfg->sessMutex.release();
  for (int i = 0; i < n; i++) {
    DmWriter a;
    a.u64(gone[i]);
    int32_t to = locs[i].node;
    VrcReply rep;
    vrcSendVa(DM_SERVICE_WORD, dmMsgAbortRecovery, 1, &to, &rep, a.len(), a.data(), -1);
    vrcFreeReplyData(1, &rep);
  }
}

void dmNodeFailed(int32_t node)
{
  if (!dmEnabledHere() || dmShared() == nullptr)
    return;
  if (theClusterCfg && theClusterCfg->ccMgr == myNodeAddr) {
    theClusterCfg->cfgMutex.acquire();
    for (SMSess* s = smHead; s; s = s->next)
      if (s->node == node && s->status == dmsValid) {
        // The session is kept for a resume from any node while its countdown runs; handleCreate
        // sets that back to inactive.
        s->status = dmsFailed;
        if (s->cleanupTicks == inactiveTicks())
          s->cleanupTicks = dmShared()->cleanupTicks;
      }
    theClusterCfg->cfgMutex.release();
  }
  dmCacheDropNode(node);
  dmActivateClientEventRecovery(10, 0, node, DiskUID{{0, 0}});
}

// Asks the nodes to post the events of a resumed session again. KVLdmCreateSession calls it once
// the session is valid, because until then arriving events wait in AddEventToSessionNodeQueue.
void dmRecoveryResendEvents(dm_sessid_t id, int32_t node)
{
  DmWriter w;
  w.u32(5);   // repostBySession
  w.u64(id);
  w.u32((uint32_t)node);
  w.uid(DiskUID{{0, 0}});
  dmSendToAllNodes(dmMsgRecoverEvents, w);
}

void dmActivateClientEventRecovery(int mode, dm_sessid_t id, int32_t node, DiskUID fsid)
{
  EventRecoveryStruct s{mode, id, node, fsid};
  DmHandleEventRecovery(&s);
}

void dmSessionMgrDump()
{
  if (theClusterCfg == nullptr || theClusterCfg->ccMgr < 0) {
    dprintf("  There is no session manager\n");
    return;
  }
  bool here = theClusterCfg->ccMgr == myNodeAddr;
  dprintf("  Session manager is %d (%s node)\n", theClusterCfg->ccMgr, here ? "this" : "other");
  if (!here)
    return;
  dprintf("  Sessions known at session manager (this node):\n");
  theClusterCfg->cfgMutex.acquire();
  for (SMSess* s = smHead; s; s = s->next)
    dprintf("      sessid: %llX node %d status %d regformount %u info %s\n",
            (unsigned long long)s->sid, s->node, s->status, s->reg, s->info);
  theClusterCfg->cfgMutex.release();
}
