// The tell loop of the token client (see ClientTell.h).
#include "tm/ClientTell.h"

#include <cstring>

#include "lockmgr/CacheObj.h"
#include "tm/ClientToken.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TokenClass.h"

// Sends one request to a token server and repeats it until there is an answer the caller can
// interpret. The caller sets build, newAttempt, msgLen and pauseText, calls run() without the
// object mutex, reads head and the reply bytes, and then calls done(). Domain state is read under
// the domain lock and token state changed under the object mutex, and neither is held across the
// send. The server number and its change counter together show whether an answer comes from a
// server that has since been replaced.
TellExchange::TellExchange(CacheObj* c, ClientToken* t, int* sP, uint32_t f, void* argP)
    : cP(c), tokP(t), tcP(get_stcP(c)), serverP(sP), changeCtr(0), pauseText(nullptr), newAttempt(nullptr),
      ownerArgP(argP), build(nullptr), msgLen(0), flags(f), head{0, 0, 0, -1}
{
  // The domain is used at once, so the object must have one. The counter is taken only when the
  // caller aims at the domain's current server; otherwise it stays 0.
  if (*serverP == tcP->tcServerNode) changeCtr = tcP->tcServerChangeCounter;
}

bool TellExchange::serverChanged() const
{
  return tcP->tcServerMovedFrom(*serverP, changeCtr);
}

// A new attempt at the domain's current server: a new request with raised
// sequence numbers and without the previous attempt's copyset.
void TellExchange::reaim()
{
  // newAttempt requires the object mutex. The server and counter are then renewed together, as
  // serverChanged() tests them as a pair.
  cP->mutex.acquire();
  if (tokP->ctState == CL_COPYSET) tokP->ctState = CL_ACQUIRING;
  newAttempt(this);
  flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
  *serverP = tcP->tcServerNode;
  changeCtr = tcP->tcServerChangeCounter;
  cP->mutex.release();
}

// Waits for the end of the domain's recovery; false when it was disabled.
bool TellExchange::awaitRecovery(bool* changedP)
{
  tcP->tcLock();
  tcP->tcAwaitRecovery();
  bool disabled = tcP->tcRecoveryState == tcDisabled;
  *changedP = serverChanged();
  tcP->tcUnlock();
  return !disabled;
}

// Needed after each successful run(): a further run() overwrites replyP without freeing it.
void TellExchange::done()
{
  tmHeapFree(replyP);
  replyP = nullptr;
}

Errno TellExchange::run()
{
  // A recovery request has to go out while recovery is running, so it skips the waits below.
  bool recoveryReq = (flags & CTM_A_RECOVERY_REQ) != 0;
  for (;;) {
    bool changed = false;
    tcP->tcLock();
    bool waitFirst = tcP->tcRecoveryState == tcInRecovery && tcP->tcIsRecovering(*serverP);
    tcP->tcUnlock();
    if (waitFirst && !recoveryReq) {
      if (!awaitRecovery(&changed)) return E_NOENT;
      if (changed) {
        reaim();
        continue;
      }
    }
    uint8_t stackBuf[tmReplyBufLen];
    uint8_t* bufP = msgLen <= (int)sizeof(stackBuf) ? stackBuf : (uint8_t*)tmHeapAlloc((size_t)msgLen);
    if (bufP == nullptr) return E_TM_RECOVERING;
    int len = build(this, bufP, msgLen);
    tcP->tcStats.nTellServers++;
    Errno err = 0;
    Message m(*serverP, 1, len, bufP, bufP == stackBuf ? (int)sizeof(stackBuf) : 0, 0, &err);
    if (err == 0) {
      // A request built on the heap is not handed over as the message's buffer with a capacity, so
      // its bytes are copied in before sending.
      if (bufP != stackBuf) std::memcpy(m.buf(), bufP, (size_t)len);
      err = m.Send(tmMsgTellServer);
    }
    if (bufP != stackBuf) tmHeapFree(bufP);
    if (err == E_TM_RECOVERING && !recoveryReq) {
      if (!awaitRecovery(&changed)) return E_NOENT;
      if (changed) reaim();
      continue;
    }
    if (err != 0) return err;
    // Recovery may have begun while the request was under way; the answer is then dropped and the
    // tell repeated after the wait.
    tcP->tcLock();
    bool recovering = tcP->tcRecoveryState == tcInRecovery && tcP->tcIsRecovering(*serverP);
    tcP->tcUnlock();
    if (recovering && !recoveryReq) {
      if (!awaitRecovery(&changed)) return E_NOENT;
      if (changed) reaim();
      continue;
    }
    replyBig = m.rpNodeChar != nullptr && m.rpNodeChar->bigEndian;
    // An undecodable reply becomes an E_INVAL result. For an ordinary request run() still returns
    // 0, so callers must look at head.result too.
    if (tmDecodeRetHead(m.rpData, m.rpLen, replyBig, &head) != 0) head = {E_INVAL, 0, 0, -1};
    if (recoveryReq) {
      if (!(head.result == 0 || head.result == 3)) return head.result;
    } else if (head.result == E_TM_RECOVERING) {
      if (!awaitRecovery(&changed)) return E_NOENT;
      if (changed) {
        reaim();
      } else {
        cP->mutex.acquire();
        newAttempt(this);
        flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
        cP->mutex.release();
      }
      continue;
    } else if (head.result == E_TM_STALE_REQUEST) {
      cP->mutex.acquire();
      if (tokP->ctState == CL_COPYSET) tokP->ctState = CL_ACQUIRING;
      newAttempt(this);
      cP->mutex.release();
      continue;
    } else if (head.result == E_TM_NOT_SERVER) {
      // With no newer server known, the same one is asked again after a pause; without it this
      // would be a busy loop.
      if (serverChanged())
        reaim();
      else
        tmDelayFor(1.0, pauseText);
      continue;
    }
    if (!recoveryReq && serverChanged()) {
      reaim();
      continue;
    }
    replyLen = m.rpLen;
    // At least one byte is requested, so an empty reply cannot be mistaken for a failed
    // allocation. The copy is needed because the message ends with this pass.
    replyP = (uint8_t*)tmHeapAlloc((size_t)(replyLen > 0 ? replyLen : 1));
    if (replyP == nullptr) return E_NOMEM;
    if (replyLen > 0) std::memcpy(replyP, m.rpData, (size_t)replyLen);
    return 0;
  }
}
