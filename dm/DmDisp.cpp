// Event dispositions: the table of a file system (which session takes each
// event type), dm_set_disp and dm_getall_disp of this node, the copies of
// the table on the file system's manager and its mounting nodes, and the
// node's known-session list with the mount-event registrations.
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/DmSessionRecords.h"
#include "dm/DmWire.h"
#include "fs/cache/GlobalFS.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"

// Event type t is bit t-1 of the list, so events 0x5 gives the session types 1 and 3. A set bit
// takes the type from whichever session had it; a clear bit frees the type only if this session
// held it, so other sessions keep theirs. Slot 0 of the table stays unused.
void dmDispUpdate(dmDisp* d, dm_sessid_t id, int32_t node, dmEventList events)
{
  for (int t = 1; t < DM_EVENT_MAX; t++) {
    if (events & (1u << (t - 1)))
      d->e[t] = {id, node, 0};
    else if (d->e[t].sessionId == id)
      d->e[t] = {0, -1, 0};
  }
}

dmEventList dmDispEventsForSid(const dmDisp* d, dm_sessid_t id)
{
  dmEventList l = 0;
  for (int t = 1; t < DM_EVENT_MAX; t++)
    if (d->e[t].sessionId == id)
      l |= 1u << (t - 1);
  return l;
}

// True tells the caller that the table really changed. A freed slot gets session 0 and node -1,
// the same empty form dmDispUpdate writes.
bool dmDispRemoveSess(dmDisp* d, dm_sessid_t id)
{
  bool changed = false;
  for (int t = 1; t < DM_EVENT_MAX; t++)
    if (d->e[t].sessionId == id) {
      d->e[t] = {0, -1, 0};
      changed = true;
    }
  return changed;
}

bool dmDispChangeNode(dmDisp* d, dm_sessid_t id, int32_t node)
{
  bool changed = false;
  for (int t = 1; t < DM_EVENT_MAX; t++)
    if (d->e[t].sessionId == id && d->e[t].node != node) {
      d->e[t].node = node;
      changed = true;
    }
  return changed;
}

Errno KVLdmSetDisp(dm_sessid_t id, dmFileHandle* h, dmEventList* events, dm_scalar128,
                   unsigned sessionKnown)
{
  // On the global handle only the mount bit counts; other bits in the list are ignored. This
  // node's own record follows only once dmSetMountDisp has succeeded, so a failed call leaves it
  // as it was.
  if (h->isGlobal()) {
    unsigned reg = (*events & (1u << (DM_EVENT_MOUNT - 1))) != 0;
    Errno e = dmSetMountDisp(id, reg);
    if (e == E_OK)
      dmLocalSetMountDisp(id, reg);
    return e;
  }
  // Only a file-system handle names a file system (the module checks it).
  if (!h->isFsHandle())
    return E_INVAL;
  // A caller that has already looked the session up passes sessionKnown and saves the lookup;
  // otherwise an unknown session ends the call before any table changes.
  if (!sessionKnown) {
    Errno e = KVLdmGetSessLocAndInfo(id, nullptr);
    if (e != E_OK)
      return e;
  }
  return dmSetDisp(id, h->fsid, events);
}

Errno KVLdmGetAllDisp(dm_sessid_t id, char* buf, uint64_t buflen, uint64_t* rlen)
{
  return dmGetAllDisp(id, buf, buflen, rlen);
}

void dmSetDispOf(StripeGroup* sg, const dmDisp* d)
{
  SGMgrData* m = SGMgrData::of(sg);
  if (m->dmDispP == nullptr)
    return;
  // Entries are copied one by one under dispMutex, so a reader holding it sees the old table or
  // the new one, not a mix.
  m->dispMutex.acquire();
  for (int t = 1; t < DM_EVENT_MAX; t++)
    m->dmDispP->e[t] = d->e[t];
  m->dispMutex.release();
}

void dmSendToMountNodes(SGMgrData* m, int type, const DmWriter& w)
{
  int32_t dests[1024];
  int n = 0;
  m->getMountDests(dests, &n);
  if (n == 0)
    return;
  VrcReply* reps = new VrcReply[n];
  vrcSendVa(DM_SERVICE_WORD, type, n, dests, reps, w.len(), w.data(), -1);
  vrcFreeReplyData(n, reps);
  delete[] reps;
}

Errno dmUpdateSgmgrDisp(StripeGroup* sg, const dmDisp* d)
{
  SGMgrData* m = SGMgrData::of(sg);
  Errno e = m->acquireMgrMutex();
  // The mutex is given back on these two errors as well. A node that is not the manager, or whose
  // file system has panicked, has nothing to update, and that counts as success.
  if (e == E_PANIC || e == E_NOT_MANAGER) {
    m->releaseMgrMutex();
    return E_OK;
  }
  dmSetDispOf(sg, d);
  // The manager mutex is released before the broadcast, so it is not held while waiting for other
  // nodes.
  m->releaseMgrMutex();
  DmWriter w;
  // Each entry goes out as session, node and a zero word. Unlike the loops over event types, this
  // one includes slot 0, so a reader of the message must count it too.
  for (const auto& x : d->e) {
    w.u64(x.sessionId);
    w.u32((uint32_t)x.node);
    w.u32(0);
  }
  w.uid(sg->uid);
  dmSendToMountNodes(m, mountMsgDmSetDisp, w);
  return E_OK;
}

namespace {

// Slots in the known-session table, used or not; read and changed under the session mutex.
int32_t numAllocated = 0;

dmSessionLocatorAndInfo* knownList(GlobalFS* g)
{
  return static_cast<dmSessionLocatorAndInfo*>(g->sessionTabP);
}

void clearWaitFlag()
{
  int32_t one = 1;
  __atomic_compare_exchange_n(&dmShared()->dmWaitFlag, &one, 0, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  ASSERT(dmShared()->dmWaitFlag == 0);
}

// Makes room for at least num more entries, rounded up past the next multiple of five: num 7 adds
// 10, and num 5 also adds 10. If the allocation fails, the old table and its count stay untouched.
Errno grow(GlobalFS* g, int num)
{
  int add = (num / 5 + 1) * 5;
  Errno e = 0;
  auto* a = static_cast<dmSessionLocatorAndInfo*>(
      shAlloc((numAllocated + add) * (int)sizeof(dmSessionLocatorAndInfo), 3, 0, &e,
              "dmUpdateRegForMountList dmSessionLocatorAndInfo"));
  if (a == nullptr)
    return E_NOMEM;
  std::memset(static_cast<void*>(a), 0, (numAllocated + add) * sizeof *a);
  if (g->sessionTabP) {
    std::memcpy(static_cast<void*>(a), g->sessionTabP, g->sessionsKnown * sizeof *a);
    shFree(g->sessionTabP, 0);
  }
  g->sessionTabP = a;
  numAllocated += add;
  return E_OK;
}

// Keeps the table in two runs: entries 0 to nReg-1 are registered for mount events, nReg to
// nSess-1 are not. Every change below moves entries so that both runs stay without gaps. The
// caller holds the session mutex and has made room for a new entry.
void applyOne(GlobalFS* g, int isSet, const dmSessionLocatorAndInfo& in, unsigned remove)
{
  dmSessionLocatorAndInfo* a = knownList(g);
  int& nSess = g->sessionsKnown;
  int& nReg = g->mountEventSessions;
  int i = 0;
  while (i < nSess && a[i].sid != in.sid)
    i++;
  bool found = i < nSess;
  if (found && !remove) {
    // Compared before the node is overwritten: tokens cached for the session are dropped when it
    // has moved to another node.
    if (a[i].node != in.node)
      dmCacheDropSession(&a[i].cachedTokensP);
    a[i].node = in.node;
    std::memcpy(a[i].partialInfo, in.partialInfo, 12);
    a[i].cleanupTicks = in.cleanupTicks;
    if (isSet && i >= nReg) {
      // The entry trades places with the first unregistered one, and raising nReg then takes it
      // into the registered run. A swap, not a copy, keeps each entry's cached tokens with it.
      std::swap(a[i], a[nReg]);
      nReg++;
      clearWaitFlag();
    } else if (!isSet && i < nReg) {
      std::swap(a[i], a[nReg - 1]);
      nReg--;
    }
  } else if (found) {
    dmCacheDropSession(&a[i].cachedTokensP);
    if (i >= nReg) {
      a[i] = a[nSess - 1];
    } else {
      // Two moves close the gap: the last registered entry fills the hole, and the last entry of
      // all fills the slot that one left. With A B registered and C D not, removing A gives B
      // registered, then D C.
      a[i] = a[nReg - 1];
      a[nReg - 1] = a[nSess - 1];
      nReg--;
    }
    nSess--;
  } else if (!remove) {
    dmSessionLocatorAndInfo e = in;
    // The incoming pointer is not taken over; a new session starts with no cached tokens.
    e.cachedTokensP = nullptr;
    if (isSet) {
      // The first unregistered entry moves to the end to free the slot at the border for the new
      // one.
      a[nSess] = a[nReg];
      a[nReg] = e;
      nReg++;
      clearWaitFlag();
    } else {
      a[nSess] = e;
    }
    nSess++;
  }
}

}  // namespace

Errno dmUpdateRegForMountList(int isSet, int num, const dmSessionLocatorAndInfo* list,
                              unsigned removeSess)
{
  if (num == 0)
    return E_OK;
  GlobalFS* g = gblFS();
  dmSessionMutex().acquire();
  // Room is made as if all num sessions were new, before the first is applied, so the list is
  // applied whole or not at all. A removal needs no room.
  if (!removeSess && numAllocated < g->sessionsKnown + num && grow(g, num) != E_OK) {
    dmSessionMutex().release();
    return E_NOMEM;
  }
  for (int k = 0; k < num; k++)
    applyOne(g, isSet, list[k], removeSess);
  dmSessionMutex().release();
  return E_OK;
}

Errno SendNewMountDisp(int registered, int total, const dmSessionLocatorAndInfo* list,
                       unsigned removeSess)
{
  DmWriter w;
  w.u32((uint32_t)registered);
  w.u32((uint32_t)total);
  for (int i = 0; i < total; i++)
    w.locInfo(list[i]);
  w.u32(removeSess);
  dmSendToAllNodes(dmMsgBcastMountDisp, w);
  return E_OK;
}

void dmSendToAllNodes(int type, const DmWriter& w)
{
  int32_t dests[1024];
  int n = 0;
  theClusterCfg->getBcastDests(dests, &n);
  if (n > 1023)
    n = 1023;
  // The cap of 1023 above leaves one slot for this node, which gets the message like the others.
  dests[n++] = myNodeAddr;
  VrcReply* reps = new VrcReply[n];
  vrcSendVa(DM_SERVICE_WORD, type, n, dests, reps, w.len(), w.data(), -1);
  vrcFreeReplyData(n, reps);
  delete[] reps;
}

void dmKnownSessionsDump()
{
  GlobalFS* g = gblFS();
  dmSessionMutex().acquire();
  dmSessionLocatorAndInfo* a = knownList(g);
  if (g->sessionsKnown == 0) {
    dprintf("  No sessions known at this node\n");
  } else {
    dprintf("  Sessions known at this node:\n");
    dprintf("    Sessions registered for mount: %d\n", g->mountEventSessions);
    for (int i = 0; i < g->sessionsKnown; i++) {
      if (i == g->mountEventSessions)
        dprintf("    Sessions not registered for mount: %d\n",
                g->sessionsKnown - g->mountEventSessions);
      // One byte more than the 12 copied, so that the text ends in a zero even when all 12 are
      // used.
      char info[13] = {};
      std::memcpy(info, a[i].partialInfo, 12);
      char ticks[16];
      if (a[i].cleanupTicks == dmShared()->cleanupTicks + 1)
        std::strcpy(ticks, "inactive");
      else
        std::snprintf(ticks, sizeof ticks, "%d", a[i].cleanupTicks);
      dprintf("      sessid: %llX\n          Node:%d, partial_info:%s, CleanupTicks:%s\n",
              (unsigned long long)a[i].sid, a[i].node, info, ticks);
      dmCacheDump(a[i].cachedTokensP);
    }
    // The loop prints this heading only on reaching an unregistered entry, so when all are
    // registered it is printed here.
    if (g->mountEventSessions == g->sessionsKnown)
      dprintf("    Sessions not registered for mount: 0\n");
  }
  dmSessionMutex().release();
}
