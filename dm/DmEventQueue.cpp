// The event queue of a session of this node: receiving a posted event,
// dm_get_events with its undo, dm_find_eventmsg, dm_respond_event (the
// answer goes back to the node that raised the event) and the token list.
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmSessionRecords.h"
#include "dm/DmWire.h"
#include "logger/Assert.h"

Errno dmEventQueue::AddElementToQ(const dmEventElement* wire, const char* vardata, int32_t source,
                                  int status, unsigned repost)
{
  dmEventElement* e = dmEventElement::make(wire->h.type);
  if (e == nullptr)
    return E_NOMEM;
  // The wire and queue forms are one class per kind: copy the fields, then
  // take the names.
  switch (e->kind()) {
    case ekNamesp:
      static_cast<dmNamespEventElement*>(e)->f = static_cast<const dmNamespEventElement*>(wire)->f;
      break;
    case ekMount:
      static_cast<dmMountEventElement*>(e)->f = static_cast<const dmMountEventElement*>(wire)->f;
      break;
    case ekData:
      static_cast<dmDataEventElement*>(e)->f = static_cast<const dmDataEventElement*>(wire)->f;
      break;
    case ekDestroy:
      static_cast<dmDestroyEventElement*>(e)->f =
          static_cast<const dmDestroyEventElement*>(wire)->f;
      break;
    case ekUser:
      static_cast<dmUserEventElement*>(e)->f = static_cast<const dmUserEventElement*>(wire)->f;
      break;
    default: break;
  }
  e->h = wire->h;
  // An asynchronous event is never answered: its copy carries no token (a
  // user event is asynchronous by its token's odd sequence).
  if (!isSync(e->h.type, e->h.token))
    e->h.token = _dmInvalidToken;
  if (!e->copyVarData(vardata)) {
    delete e;
    return E_NOMEM;
  }
  auto* q = new dmEventQueueElement{e, status, source, repost, nullptr, nullptr, {}};
  linkAndCount(q);
  totUser += e->h.type == DM_EVENT_USER;
  if (repost)
    totRepost++;
  return E_OK;
}

// A mount event goes first, every other one last.
void dmEventQueue::linkAndCount(dmEventQueueElement* q)
{
  if (q->elem->h.type == DM_EVENT_MOUNT) {
    q->prev = nullptr;
    q->next = head;
    if (head)
      head->prev = q;
    else
      tail = q;
    head = q;
  } else {
    q->next = nullptr;
    q->prev = tail;
    if (tail)
      tail->next = q;
    else
      head = q;
    tail = q;
  }
  nElems++;
  nInactive += q->status == EV_INACTIVE;
  nOutstanding += q->status == EV_VALID;
  if (isSync(q->elem->h.type, q->elem->h.token)) {
    nSync++;
    totSyncAdded++;
  }
  totAdded++;
  nRepost += q->repost != 0;
}

void dmEventQueue::MoveElementToQ(dmEventQueueElement* q)
{
  linkAndCount(q);
  totMovedIn++;
}

void dmEventQueue::RemoveThisElementFromQ(dmEventQueueElement* q)
{
  if (q->prev)
    q->prev->next = q->next;
  else
    head = q->next;
  if (q->next)
    q->next->prev = q->prev;
  else
    tail = q->prev;
  nElems--;
  nInactive -= q->status == EV_INACTIVE;
  nOutstanding -= q->status == EV_VALID;
  nSync -= isSync(q->elem->h.type, q->elem->h.token);
  nRepost -= q->repost != 0;
  q->next = q->prev = nullptr;
}

dmEventQueueElement* dmEventQueue::GetEventQueueElement(dm_scalar128 token, int status) const
{
  for (dmEventQueueElement* q = head; q; q = q->next)
    if (q->elem->h.token == token && (status == EV_ANY || q->status == status))
      return q;
  return nullptr;
}

unsigned dmEventQueue::GetGetEventsLen(unsigned maxmsgs, unsigned buflen, unsigned* rlen) const
{
  unsigned count = 0, total = 0;
  int align = 0;
  for (dmEventQueueElement* q = head; q; q = q->next) {
    if (q->status != EV_INACTIVE)
      continue;
    int a = align;
    unsigned len = q->elem->GetLenForGetEvents(&a);
    if (maxmsgs == 0 && total + len > buflen && count > 0)
      break;
    total += len;
    align = a;
    count++;
    if ((maxmsgs != 0 && count == maxmsgs) || (maxmsgs == 0 && total > buflen))
      break;
  }
  *rlen = total;
  return count;
}

void dmEventQueue::FillGetEventsBuf(unsigned count, char* buf)
{
  char* cur = buf;
  int align = 0;
  dmEventQueueElement* q = head;
  for (unsigned i = 0; i < count && q;) {
    dmEventQueueElement* next = q->next;
    if (q->status != EV_INACTIVE) {
      q = next;
      continue;
    }
    i++;
    bool last = i == count;
    if (!last) {
      dmEventQueueElement* n = next;
      while (n && n->status != EV_INACTIVE)
        n = n->next;
      last = n == nullptr;
    }
    q->elem->FillGetEventsBuf(&cur, last, &align);
    nInactive--;
    totReceived++;
    // An asynchronous event needs no answer, but it stays until the caller
    // has it: a caller gone meanwhile must not take it from the next one.
    if (isSync(q->elem->h.type, q->elem->h.token)) {
      q->status = EV_VALID;
      nOutstanding++;
    } else {
      q->status = EV_HANDED;
      q->handedTo = buf;
    }
    q = next;
  }
}

void dmEventQueue::clear()
{
  while (head) {
    dmEventQueueElement* q = head;
    RemoveThisElementFromQ(q);
    delete q->elem;
    delete q;
  }
}

namespace {

// The session, with its mutex taken; 22 when it is not here or being deleted.
Errno lockSession(dm_sessid_t id, dmSessInfoLocal** sP)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(id, dmsAny);
  if (s == nullptr || s->status == dmsDeleted) {
    dmSessionMutex().release();
    return E_INVAL;
  }
  s->qMutex.acquire();
  dmSessionMutex().release();
  *sP = s;
  return E_OK;
}

uint32_t varCap(int type)
{
  switch (dmKindOf(type)) {
    case ekNamesp: return DM_MAX_NAMESP_VARDATA;
    case ekMount: return DM_MAX_MOUNT_VARDATA;
    case ekDestroy: return DM_MAX_ATTR_VALUE;
    case ekUser: return DM_MAX_USER_VARDATA;
    default: return 0;
  }
}

}  // namespace

Errno dmHandlePostEventMsg(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DmReader r(data, len, big);
  dm_sessid_t sid = r.u64();
  int32_t type = r.i32();
  unsigned repost = r.u32() != 0;
  if (!r.ok())
    return E_INVAL;
  dmEventElement* e = dmEventElement::make(type);
  if (e == nullptr)
    return E_DM_BAD_EVENT;
  uint32_t rest = r.remaining();
  // A short or oversized message from a peer is refused, never trusted.
  if (rest < (uint32_t)e->getExpSize()) {
    delete e;
    return E_INVAL;
  }
  e->importData((const char*)r.rest(), big);
  const char* var = (const char*)r.rest() + e->getExpSize();
  uint32_t varLen = rest - (uint32_t)e->getExpSize();
  Errno err = E_OK;
  if (varLen < e->varLen() || e->varLen() > varCap(type))
    err = E_INVAL;
  else if (e->h.type != type)
    err = E_DM_BAD_EVENT;
  else if (e->h.token == _dmNoToken || e->h.token == _dmInvalidToken)
    err = E_DM_BAD_TOKEN;
  else if (e->h.originNodeNo != dmNodeNoOf(ctx->incarnationP->node))
    err = E_DM_BAD_ORIGIN;
  if (err == E_OK)
    err = AddEventToSessionNodeQueue(sid, repost, e, var, ctx->incarnationP->node, EV_INACTIVE);
  delete e;
  if (err != E_OK)
    return err;
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno KVLdmGetEvents(dm_sessid_t id, unsigned maxmsgs, unsigned flags, unsigned buflen, char* buf,
                     unsigned* rlen)
{
  dmSessInfoLocal* s;
  Errno e = lockSession(id, &s);
  if (e != E_OK)
    return e;
  while (s->q.nInactive == 0) {
    if (!(flags & DM_EV_WAIT)) {
      s->qMutex.release();
      return E_AGAIN;
    }
    s->waiters++;
    Errno w = s->qCond.wait(0, "waiting for events");
    s->waiters--;
    if (w != E_OK || s->status == dmsDeleted) {
      s->qMutex.release();
      return w != E_OK ? w : E_INVAL;
    }
  }
  unsigned count = s->q.GetGetEventsLen(maxmsgs, buflen, rlen);
  if (*rlen <= buflen)
    s->q.FillGetEventsBuf(count, buf);
  s->qMutex.release();
  return E_OK;
}

// The asynchronous events of one fetch: done once the caller has them,
// else inactive again.
void dmEventQueue::SettleHanded(const char* buf, bool reached)
{
  for (dmEventQueueElement* q = head; q != nullptr;) {
    dmEventQueueElement* next = q->next;
    if (q->status == EV_HANDED && q->handedTo == buf) {
      if (reached) {
        RemoveThisElementFromQ(q);
        delete q->elem;
        delete q;
      } else {
        q->status = EV_INACTIVE;
        q->handedTo = nullptr;
        nInactive++;
      }
    }
    q = next;
  }
}

Errno KVLdmUndoGetEvents(dm_sessid_t id, char* buf, uint32_t buflen, unsigned how)
{
  dmSessInfoLocal* s;
  if (lockSession(id, &s) != E_OK)
    return E_OK;
  s->q.SettleHanded(buf, how == DM_UNDO_DELIVERED);
  // The synchronous events of the buffer wait for their answers, or go
  // back (unless one holds rights or is being broadcast: then its fetch
  // stands).  The records' links are the module's: the walk keeps to the
  // buffer.
  for (uint32_t off = 0; how != DM_UNDO_DELIVERED && off + DM_GETEVENTS_HEADER_LEN <= buflen;) {
    const char* rec = buf + off;
    dm_scalar128 tok;
    std::memcpy(&tok, rec + 12, 16);
    dmEventQueueElement* q = s->q.GetEventQueueElement(tok, EV_VALID);
    if (q != nullptr && q->rights.count == 0 && q->rights.bcastInProgress == 0) {
      q->status = EV_INACTIVE;
      s->q.nInactive++;
      s->q.nOutstanding--;
    }
    uint64_t link;
    std::memcpy(&link, rec, 8);
    if (link == 0 || link > buflen - off)
      break;
    off += (uint32_t)link;
  }
  if (s->q.nInactive)
    s->qCond.broadcast(0);
  s->qMutex.release();
  return E_OK;
}

Errno KVLdmFindEventmsg(dm_sessid_t id, unsigned buflen, char* buf, unsigned* rlen,
                        dm_scalar128 token)
{
  dmSessInfoLocal* s;
  Errno e = lockSession(id, &s);
  if (e != E_OK)
    return e;
  dmEventQueueElement* q = s->q.GetEventQueueElement(token, EV_ANY);
  if (q == nullptr)
    e = E_INVAL;
  else if (q->status != EV_VALID)
    e = Errno(3);
  else {
    *rlen = q->elem->recordLen();
    if (*rlen <= buflen)
      q->elem->fillRecord(buf, 0);
  }
  s->qMutex.release();
  return e;
}

Errno KVLdmRespondEvent(dm_sessid_t id, dm_scalar128 token, int response, int reterror)
{
  dmSessInfoLocal* s;
  Errno e = lockSession(id, &s);
  if (e != E_OK)
    return e;
  // An event answered already (or never fetched) is not answered again.
  dmEventQueueElement* q;
  e = dmValidElementAfterBcast(s, token, &q);
  if (e != E_OK) {
    s->qMutex.release();
    return e;
  }
  q->status = EV_ISRESPONDED;
  s->q.nOutstanding--;
  DmWriter w;
  w.token(token);
  w.u32((uint32_t)response);
  w.u32((uint32_t)reterror);
  w.u32(0);
  w.u32(0);
  int32_t to = q->source;
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, dmMsgDmRespondEvent, 1, &to, &rep, w.len(), w.data(), -1);
  vrcFreeReplyData(1, &rep);
  s->q.totResponded++;
  q->status = EV_INVALID;
  // Unlinked as an invalid element: the counts of outstanding were taken above.
  s->q.RemoveThisElementFromQ(q);
  s->qMutex.release();
  dmReleaseAllOfAnsweredEvent(id, q);
  delete q->elem;
  delete q;
  return E_OK;
}

Errno KVLdmGetAllTokens(dm_scalar128* buf, dm_sessid_t id, unsigned nelem, unsigned* nelemp)
{
  dmSessInfoLocal* s;
  Errno e = lockSession(id, &s);
  if (e != E_OK)
    return e;
  unsigned n = 0;
  for (dmEventQueueElement* q = s->q.head; q; q = q->next)
    if (q->status == EV_VALID) {
      if (n < nelem)
        buf[n] = q->elem->h.token;
      n++;
    }
  *nelemp = n;
  s->qMutex.release();
  return E_OK;
}
