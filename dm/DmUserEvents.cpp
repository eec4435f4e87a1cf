// The events an application makes and moves itself: a user event created
// outstanding in its own session (its token then serves the rights calls
// until it is answered), and an outstanding event moved from one session
// of this node to another with its token and rights.
#include "classes/vrcomm/Vrc.h"
#include "dm/Dm.h"
#include "dm/DmRights.h"
#include "dm/DmSessionRecords.h"
#include "dm/dmEvent.h"

Errno KVLdmCreateUserevent(dm_sessid_t id, const char* msg, uint32_t msglen, dm_scalar128* token)
{
  if (msglen > (uint32_t)DM_MAX_USER_VARDATA || (msglen > 0 && msg == nullptr))
    return E_INVAL;
  dmUserEventElement e;
  // An even sequence: the event waits for its answer.
  if (dmGenTokenId(&e.h.token, 1) != E_OK)
    return E_NOMEM;
  e.h.type = DM_EVENT_USER;
  e.h.sequence = e.h.token;
  e.h.originNodeNo = dmShared()->ownNodeNo;
  e.f.dataLen = msglen;
  Errno rc = AddEventToSessionNodeQueue(id, 0, &e, msg, myNodeAddr, EV_VALID);
  if (rc == E_OK)
    *token = e.h.token;
  return rc;
}

namespace {

// Both sessions of this node with their mutexes, in the order of their ids;
// 22 when either is missing or being deleted.
Errno lockBoth(dm_sessid_t src, dm_sessid_t dst, dmSessInfoLocal** sP, dmSessInfoLocal** tP)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(src, dmsAny);
  dmSessInfoLocal* t = dmFindLocal(dst, dmsAny);
  if (s == nullptr || t == nullptr || s->status == dmsDeleted || t->status == dmsDeleted) {
    dmSessionMutex().release();
    return E_INVAL;
  }
  dmSessInfoLocal* first = src < dst ? s : t;
  first->qMutex.acquire();
  if (s != t)
    (first == s ? t : s)->qMutex.acquire();
  dmSessionMutex().release();
  *sP = s;
  *tP = t;
  return E_OK;
}

void unlockBoth(dmSessInfoLocal* s, dmSessInfoLocal* t)
{
  if (s != t)
    t->qMutex.release();
  s->qMutex.release();
}

}  // namespace

Errno KVLdmMoveEvent(dm_sessid_t src, dm_scalar128 token, dm_sessid_t dst, dm_scalar128* rtoken)
{
  dmSessInfoLocal *s, *t;
  dmEventQueueElement* q;
  for (;;) {
    Errno e = lockBoth(src, dst, &s, &t);
    if (e != E_OK)
      return e;
    q = s->q.GetEventQueueElement(token, EV_VALID);
    if (q == nullptr) {
      unlockBoth(s, t);
      return E_NOENT;
    }
    if (!q->rights.bcastInProgress)
      break;
    // The broadcast's end is waited for with the source's mutex only; both
    // are taken again in their order.
    if (s != t)
      t->qMutex.release();
    (void)s->qCond.wait(0, "waiting for broadcast to end");
    s->qMutex.release();
  }
  *rtoken = token;
  if (s == t) {
    unlockBoth(s, t);
    return E_OK;
  }
  s->q.RemoveThisElementFromQ(q);
  s->q.totMovedOut++;
  t->q.MoveElementToQ(q);
  if (t->q.nInactive > 0)
    t->qCond.broadcast(0);
  s->qMutex.release();
  // Rights cached on other nodes name the old session: they are dropped
  // there and fetched again under the new one.
  if (q->rights.nCachedNodes > 0)
    dmForgetCachedRights(src, t, q);
  else
    t->qMutex.release();
  return E_OK;
}
