// Wait queues of requests that found a sub-token in transition (see
// TmRequest.h).
#include "tm/TmRequest.h"

#include <new>

#include "tm/TmInterim.h"

static tmMsgQueue_t globalWaitQueue;

tmMsgQElement_t::~tmMsgQElement_t() { tmHeapFree(reqP); }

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

Errno EnqueueMsg(VrcMsgHeader*, NodeChar*, Request* reqP, tmMsgQueue_t* qP, Token* tokP, SubToken* stP)
{
  void* mem = tmHeapAlloc(sizeof(tmMsgQElement_t));
  Request* copyP = (Request*)tmHeapAlloc(sizeof(Request));
  if (mem == nullptr || copyP == nullptr) {
    tmHeapFree(mem);
    tmHeapFree(copyP);
    return E_NOMEM;
  }
  *copyP = *reqP;
  tmMsgQElement_t* eP = new (mem) tmMsgQElement_t{nullptr, copyP, tokP, stP};
  qP->tmAppend(eP);
  return 0;
}

void AppendGlobalWaitQueue(tmMsgQElement_t* eP) { globalWaitQueue.tmAppend(eP); }
tmMsgQueue_t* GlobalWaitQueue() { return &globalWaitQueue; }
