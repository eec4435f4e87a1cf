// Wait queues of requests that found a sub-token in transition (see
// TmRequest.h).
#include "tm/TmRequest.h"

#include <cstring>
#include <new>

#include "tm/TmServices.h"

static tmMsgQueue_t globalWaitQueue;

// reqP->bodyP is the same pointer as bodyP, so the body is freed once, through the element's own
// field.
tmMsgQElement_t::~tmMsgQElement_t()
{
  tmHeapFree(reqP);
  tmHeapFree(bodyP);
}

// The element was built by placement new in memory from tmHeapAlloc, so its destructor is run by
// hand and the memory goes back through tmHeapFree, not delete.
void tmFreeElement(tmMsgQElement_t* eP)
{
  eP->~tmMsgQElement_t();
  tmHeapFree(eP);
}

tmMsgQElement_t* tmDequeue(tmMsgQueue_t* qP)
{
  tmMsgQElement_t* eP = qP->headP;
  if (eP == nullptr) return nullptr;
  qP->headP = eP->nextP;
  // Without this an emptied queue would keep a tail that has already left, and the next append
  // would link behind it while headP stayed null.
  if (qP->headP == nullptr) qP->tailP = nullptr;
  eP->nextP = nullptr;
  return eP;
}

void tmMsgQueue_t::tmAppend(tmMsgQElement_t* eP)
{
  eP->nextP = nullptr;
  if (tailP != nullptr)
    tailP->nextP = eP;
  else
    headP = eP;
  tailP = eP;
}

tmMsgQElement_t* tmMsgQueue_t::tmDequeueFirstMatch(Token* tokP, SubToken* stP)
{
  tmMsgQElement_t* prevP = nullptr;
  for (tmMsgQElement_t* eP = headP; eP != nullptr; prevP = eP, eP = eP->nextP) {
    if (eP->tokP != tokP || eP->stP != stP) continue;
    if (prevP != nullptr)
      prevP->nextP = eP->nextP;
    else
      headP = eP->nextP;
    // When the last element leaves, its predecessor becomes the tail; for a sole element prevP is
    // null and the queue ends up empty.
    if (tailP == eP) tailP = prevP;
    eP->nextP = nullptr;
    return eP;
  }
  return nullptr;
}

int tmMsgQueue_t::tmCount() const
{
  int n = 0;
  for (tmMsgQElement_t* eP = headP; eP != nullptr; eP = eP->nextP) n++;
  return n;
}

Errno EnqueueMsg(VrcMsgHeader* hdrP, NodeChar* ncP, Request* reqP, tmMsgQueue_t* qP, Token* tokP,
                 SubToken* stP)
{
  // All three blocks are obtained before anything is linked, so a failure leaves the queue
  // unchanged.
  void* mem = tmHeapAlloc(sizeof(tmMsgQElement_t));
  Request* copyP = (Request*)tmHeapAlloc(sizeof(Request));
  uint8_t* bodyP = reqP->bodyLen > 0 ? (uint8_t*)tmHeapAlloc((size_t)reqP->bodyLen) : nullptr;
  if (mem == nullptr || copyP == nullptr || (reqP->bodyLen > 0 && bodyP == nullptr)) {
    tmHeapFree(mem);
    tmHeapFree(copyP);
    tmHeapFree(bodyP);
    return E_NOMEM;
  }
  *copyP = *reqP;
  if (bodyP != nullptr) memcpy(bodyP, reqP->bodyP, (size_t)reqP->bodyLen);
  // The structure copy brought along the caller's body pointer; the queued request must use its
  // own copy, as it may run after the caller's buffer is gone.
  copyP->bodyP = bodyP;
  tmMsgQElement_t* eP = new (mem) tmMsgQElement_t{nullptr, copyP, tokP, stP, VrcMsgHeader(), NodeChar(), bodyP};
  if (hdrP != nullptr) eP->hdr = *hdrP;
  eP->nc = ncP != nullptr ? *ncP : myNodeChar;
  qP->tmAppend(eP);
  return 0;
}

void AppendGlobalWaitQueue(tmMsgQElement_t* eP) { globalWaitQueue.tmAppend(eP); }
tmMsgQueue_t* GlobalWaitQueue() { return &globalWaitQueue; }
