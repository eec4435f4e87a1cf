// The sessions of this node: create and resume, destroy, delivery of an
// event into a session's queue, the abort of a recovery elsewhere, the
// clean-up countdown and the recovery of sessions after a restart.  The
// session manager's half is in DmSessionMgr.cpp.
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "dm/DmSessionRecords.h"
#include "dm/DmWire.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/GlobalFS.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// Holds this node's own sessions in a list under the DM Session mutex and keeps the module's copy
// in step with it. Creating and destroying mark the record with a passing status, ask the session
// manager with the mutex released, then find the record again and settle or undo the change.
// Events go into a session's queue under its own qMutex, taken inside the session mutex, and wait
// while a resume is under way. After a restart dmGetSessRecoveryInfo rebuilds the list from the
// module and the session manager.
dmSessInfoLocal* localHead = nullptr;
int nLocal = 0;

// The caller holds the session mutex. The record starts zeroed, so the shortened text stays
// terminated.
dmSessInfoLocal* newLocal(dm_sessid_t sid, const char* info, int status)
{
  auto* s = new dmSessInfoLocal{};
  s->status = status;
  s->sid = sid;
  std::strncpy(s->info, info, DM_SESSINFO_LEN - 1);
  s->node = myNodeAddr;
  s->cleanupTicks = dmShared()->cleanupTicks + 1;   // inactive
  s->qMutex.init(mtxDMAPIEventQueueMutex);
  s->qCond.init(&s->qMutex, cvWaitWhileDMAPIEventQueueIsEmpty);
  s->next = localHead;
  if (localHead)
    localHead->prev = s;
  localHead = s;
  nLocal++;
  return s;
}

// Needs the session mutex, an empty queue and no waiters: the delete takes qMutex and qCond with
// it, and a thread still in the wait would be left on freed memory.
void removeLocal(dmSessInfoLocal* s)
{
  ASSERT(s->q.nElems == 0 && s->waiters == 0);
  if (s->prev)
    s->prev->next = s->next;
  else
    localHead = s->next;
  if (s->next)
    s->next->prev = s->prev;
  nLocal--;
  delete s;
}

// The module keeps its own list of this node's sessions, which outlives a
// daemon; each change is passed on.
void kernelListUpdate(const dmSessInfoLocal* s, bool remove)
{
  if (remove) {
    kxDmRemoveSession((long)s->sid);
    return;
  }
  dmRecoverySessInfo r{};
  r.sid = s->sid;
  std::memcpy(r.info, s->info, DM_SESSINFO_LEN);
  r.regForMount = s->regForMount;
  r.cleanupTicks = s->cleanupTicks;
  r.status = s->status;
  kxDmUpdateSessions((long)&r, 1, DM_UPDATE_MERGE);
}

}  // namespace

StaticThMutex& dmSessionMutex() { return gblFS()->dmSessionMutex; }
StaticThCond& dmSessionCond() { return gblFS()->dmSessionCond; }

// fn must not remove the session it is given, because the next link is read after it returns.
void dmForEachLocalSession(void (*fn)(dmSessInfoLocal*, void*), void* arg)
{
  for (dmSessInfoLocal* s = localHead; s; s = s->next)
    fn(s, arg);
}

dmSessInfoLocal* dmFindLocal(dm_sessid_t id, int status)
{
  for (dmSessInfoLocal* s = localHead; s; s = s->next)
    if (s->sid == id && (status == dmsAny || s->status == status))
      return s;
  return nullptr;
}

Errno KVLdmCreateSession(dm_sessid_t oldId, char* info, unsigned keepInfo, dm_sessid_t* newId,
                         unsigned* registered)
{
  int prov = oldId ? dmsResuming : dmsCreated;
  bool wasValid = false;
  *registered = 0;
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = oldId ? dmFindLocal(oldId, dmsAny) : nullptr;
  if (s == nullptr) {
    // A placeholder: a new session has id 0 and status created until the manager assigns the id,
    // while a resumed one unknown here carries the old id and status resuming.
    s = newLocal(oldId, info, prov);
  } else if (s->status == dmsRecover) {
    s->status = prov = dmsRecovering;
  } else if (s->status == dmsValid) {
    wasValid = true;
    *newId = oldId;
    *registered = s->regForMount;
    // Already valid here and no text to replace, so the manager is not asked.
    if (keepInfo) {
      dmSessionMutex().release();
      return E_OK;
    }
  } else {
    dmSessionMutex().release();
    return E_INVAL;
  }
  dmSessionMutex().release();

  unsigned reg = 0, resumed = 0;
  dm_sessid_t id = 0;
  Errno e = dmAddSession(info, keepInfo, &id, oldId, &reg, &resumed);

  dmSessionMutex().acquire();
  // The record is looked up again because the mutex was released for the call. Parallel creates
  // may swap their placeholders, which share id 0 and status created; the text is copied anew
  // below, so either one serves.
  s = dmFindLocal(oldId, wasValid ? dmsValid : prov);
  ASSERT(s != nullptr);
  if (e == E_OK) {
    std::strncpy(s->info, info, DM_SESSINFO_LEN - 1);
    if (!wasValid) {
      s->sid = id;
      s->status = dmsValid;
      s->cleanupTicks = dmShared()->cleanupTicks + 1;
      s->regForMount = resumed ? reg : 0;
      *registered = s->regForMount;
    }
    *newId = s->sid;
    kernelListUpdate(s, false);
  } else if (!wasValid) {
    if (prov == dmsRecovering)
      s->status = dmsRecover;
    else
      removeLocal(s);
  }
  // Wakes the callers waiting in AddEventToSessionNodeQueue, on failure too, so that they find the
  // session valid, back in recover or gone.
  if (prov == dmsResuming || prov == dmsRecovering)
    dmSessionCond().broadcast(0);
  dmSessionMutex().release();
  if (e == E_OK && oldId != 0 && !wasValid)
    dmRecoveryResendEvents(*newId, myNodeAddr);
  return e;
}

Errno KVLdmDestroySession(dm_sessid_t id)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(id, dmsAny);
  if (s == nullptr) {
    dmSessionMutex().release();
    return E_INVAL;
  }
  // A session being created, resumed or destroyed is busy: saying that
  // nothing happened is better than a success that destroyed nothing.
  if (s->status != dmsValid && s->status != dmsRecover) {
    dmSessionMutex().release();
    return E_BUSY;
  }
  s->qMutex.acquire();
  bool busy = s->q.nElems != 0 || s->waiters != 0;
  s->qMutex.release();
  if (busy) {
    dmSessionMutex().release();
    return E_BUSY;
  }
  int before = s->status;
  // From here AddEventToSessionNodeQueue refuses new events, so the queue just found empty is
  // still empty when removeLocal checks it. The saved status is put back if the manager reports an
  // error.
  s->status = dmsDeleted;
  dmSessionMutex().release();

  Errno e = dmRemoveSession(id);

  dmSessionMutex().acquire();
  s = dmFindLocal(id, dmsDeleted);
  if (s == nullptr) {
    dmSessionMutex().release();
    return E_INVAL;
  }
  if (e == E_OK) {
    // Must come before removeLocal, as the id is read from the record that it frees.
    kernelListUpdate(s, true);
    removeLocal(s);
  } else {
    s->status = before;
  }
  dmSessionMutex().release();
  return e;
}

Errno KVLdmGetAllSessions(dm_sessid_t* ids, unsigned capacity, unsigned* number)
{
  return dmGetAllSessions(ids, capacity, number);
}

Errno KVLdmGetSessLocAndInfo(dm_sessid_t id, dmSessionLocatorAndInfo* out)
{
  GlobalFS* g = gblFS();
  Errno e = E_INVAL;
  dmSessionMutex().acquire();
  // Searches the table of known sessions, not this node's list. A null out just asks whether the
  // id exists.
  auto* a = static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
  for (int i = 0; a && i < g->sessionsKnown; i++)
    if (a[i].sid == id) {
      if (out)
        *out = a[i];
      e = E_OK;
      break;
    }
  dmSessionMutex().release();
  return e;
}

Errno dmLocalSetMountDisp(dm_sessid_t id, unsigned reg)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(id, dmsValid);
  if (s) {
    s->regForMount = reg;
    kernelListUpdate(s, false);
  }
  dmSessionMutex().release();
  return s ? E_OK : E_INVAL;
}

Errno AddEventToSessionNodeQueue(dm_sessid_t id, unsigned resend, dmEventElement* elem,
                                 const char* data, int32_t sender, int status)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s;
  for (;;) {
    // Found anew after each wait: a failed resume may have deleted the record meanwhile.
    s = dmFindLocal(id, dmsAny);
    if (s == nullptr || s->status == dmsDeleted) {
      dmSessionMutex().release();
      return E_INVAL;
    }
    if (s->status != dmsResuming && s->status != dmsRecovering)
      break;
    dmSessionCond().wait(0, "wait for resume session to end");
  }
  // qMutex is acquired before the session mutex is released, so a destroy cannot free the record
  // in between; once the event is queued, it finds the session busy.
  s->qMutex.acquire();
  dmSessionMutex().release();
  Errno e = E_OK;
  // A resent event is dropped with E_OK when its token is already queued in any status, which 4
  // asks for; a first posting is not checked.
  if (!(resend && s->q.GetEventQueueElement(elem->h.token, 4) != nullptr)) {
    e = s->q.AddElementToQ(elem, data, sender, status, resend);
    if (e == E_OK && s->q.nInactive >= 1)
      s->qCond.broadcast(0);
  }
  s->qMutex.release();
  return e;
}

Errno dmHandleAbortRecovery(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DmReader r(data, len, big);
  dm_sessid_t id = r.u64();
  if (!r.ok())
    return E_INVAL;
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(id, dmsRecover);
  if (s && s->q.nElems == 0 && s->waiters == 0) {
    kernelListUpdate(s, true);
    removeLocal(s);
  }
  dmSessionMutex().release();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

void dmHandleSessionCleanupTimeoutTick()
{
  DmSharedBlock* b = dmShared();
  GlobalFS* g = gblFS();
  dmSessionMutex().acquire();
  // The count stops at 0 and the session stays: its removal comes with the abort message from the
  // session manager.
  for (dmSessInfoLocal* s = localHead; s; s = s->next)
    if (s->cleanupTicks != b->cleanupTicks + 1 && s->cleanupTicks > 0) {
      s->cleanupTicks--;
      kernelListUpdate(s, false);
    }
  auto* a = static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
  for (int i = 0; a && i < g->sessionsKnown; i++)
    if (a[i].cleanupTicks != b->cleanupTicks + 1 && a[i].cleanupTicks > 0)
      a[i].cleanupTicks--;
  dmSessionMutex().release();
  // Called after the session mutex is released, because it may send an abort message to this very
  // node, whose handler needs that mutex.
  if (theClusterCfg && theClusterCfg->ccMgr == myNodeAddr)
    handleSessionMgrCleanupTimeoutTick();
}

// Installs a session that survived a restart of this daemon as recover.
static void dmInstallRecoverSession(const dmRecoverySessInfo& r)
{
  dmSessionMutex().acquire();
  if (dmFindLocal(r.sid, dmsAny) == nullptr) {
    dmSessInfoLocal* s = newLocal(r.sid, r.info, dmsRecover);
    s->regForMount = r.regForMount;
    s->cleanupTicks = r.cleanupTicks;
  }
  dmSessionMutex().release();
}

void dmSessionsDump()
{
  // Indexed by status, so the order must follow the status values.
  static const char* st[] = {"valid", "deleted", "created", "down", "failed", "recover",
                             "resuming", "recovering"};
  dmSessionMutex().acquire();
  dprintf("\n  DM sessions:  %d\n", nLocal);
  if (nLocal)
    dprintf("     node address        id (hex)     regformount  status  cleanupTicks info\n");
  for (dmSessInfoLocal* s = localHead; s; s = s->next) {
    char node[32], ticks[16];
    std::snprintf(node, sizeof node, "%d", s->node);
    if (s->cleanupTicks == dmShared()->cleanupTicks + 1)
      std::strcpy(ticks, "inactive");
    else
      std::snprintf(ticks, sizeof ticks, "%d", s->cleanupTicks);
    dprintf("     %-15s %016llx %11s  %-7s %-12s %s\n", node, (unsigned long long)s->sid,
            s->regForMount ? "y" : "n", st[s->status], ticks, s->info);
    dprintf("     DMAPI event queue:\n");
    dprintf("       Number of events on queue (total/inactive/outstanding): %d/%d/%d\n",
            s->q.nElems, s->q.nInactive, s->q.nOutstanding);
  }
  dmSessionMutex().release();
}

// At start-up, once the configuration manager is known: the sessions the
// module kept from this node's last daemon come back as recover, with what
// the session manager knows of them, and the known-session list is taken
// from it.
Errno dmGetSessRecoveryInfo()
{
  dmList* kx = nullptr;
  int len = 0, n = 0;
  // A failed call or a length that does not match the count is treated as an empty list; the
  // session manager is still asked.
  if (kxDmGetSessions((long)&kx, (long)&len, (long)&n) != 0 || len != n * (int)sizeof(dmList))
    n = 0;
  DmWriter w;
  w.u32(1);
  w.u32((uint32_t)n);
  for (int i = 0; i < n; i++) {
    w.u64(kx[i].sid);
    w.u32(kx[i].regForMount);
    w.bytes(kx[i].partialInfo, 12);
    w.u32((uint32_t)kx[i].cleanupTicks);
    w.u32((uint32_t)kx[i].status);
    w.bytes(kx[i].kept, 16);
  }
  if (kx)
    shFree(kx, 0);
  int32_t mgr = theClusterCfg ? theClusterCfg->ccMgr : -1;
  if (mgr < 0)
    return E_DM_NO_CC;
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, ccMsgDmGetSessByFlag, 1, &mgr, &rep, w.len(), w.data(), -1);
  if (rep.status != VrcReply::success) {
    vrcFreeReplyData(1, &rep);
    return rep.err ? rep.err : E_NODE_FAILED;
  }
  DmReader r(rep.reply_data, rep.reply_len, false);
  int32_t nRec = r.i32();
  r.u32();   // added
  // A record takes 280 bytes: 8 for the id, 260 for the text and 12 for three words. The checks
  // come before the count sizes the array.
  if (!r.ok() || nRec < 0 || nRec > DM_MAX_KX_SESSIONS || !r.has(280u * (uint32_t)nRec)) {
    vrcFreeReplyData(1, &rep);
    return E_INVAL;
  }
  auto* recs = new dmRecoverySessInfo[nRec ? nRec : 1];
  for (int i = 0; i < nRec; i++) {
    recs[i].sid = r.u64();
    r.bytes(recs[i].info, DM_SESSINFO_LEN);
    recs[i].info[DM_SESSINFO_LEN - 1] = 0;
    recs[i].regForMount = r.u32();
    recs[i].cleanupTicks = r.i32();
    recs[i].status = dmsRecover;
    r.u32();
    dmInstallRecoverSession(recs[i]);
  }
  // The replacement also clears: if the module held two sessions and the manager returns none,
  // zero records replace the two. With none on either side the call is skipped.
  if (nRec > 0 || n > 0)
    kxDmUpdateSessions((long)recs, nRec, DM_UPDATE_REPLACE);
  delete[] recs;
  int32_t total = r.i32(), reg = r.i32();
  Errno e = E_OK;
  // A locator takes 40 bytes, and the registered ones come first: with total 5 and reg 2, entries
  // 0 and 1 go to the registered list and 2 to 4 to the other.
  if (r.ok() && total >= 0 && reg >= 0 && reg <= total && r.has(40u * (uint32_t)total)) {
    auto* locs = new dmSessionLocatorAndInfo[total ? total : 1];
    for (int i = 0; i < total; i++)
      locs[i] = r.locInfo();
    e = dmUpdateRegForMountList(1, reg, locs, 0);
    if (e == E_OK)
      e = dmUpdateRegForMountList(0, total - reg, locs + reg, 0);
    delete[] locs;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}
