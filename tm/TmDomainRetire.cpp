// Retiring a token domain: quiesce (disable, wake every sub-token so that
// waiting requests run again and fail), trash (clean every server token
// and its holders), and delete (both, then tell the token server that this
// node no longer uses the file system).
#include <cstring>

#include "logger/Assert.h"
#include "tm/ClientRecords.h"
#include "tm/TmMsg.h"
#include "tm/TmRecovery.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

namespace {
void forEachSubToken(TokenClass* tcP, Token* tokP, bool clean)
{
  SubToken* subs[6] = {&tokP->tSubToken};
  int n = 1;
  if (tokP->isSuper()) {
    SuperToken* sP = static_cast<SuperToken*>(tokP);
    SubToken* more[5] = {&sP->stMnode, &sP->stBR, &sP->stDmapi, &sP->stSmbOpen, &sP->stSmbOplk};
    for (SubToken* m : more) subs[n++] = m;
  }
  for (int i = 0; i < n; i++) {
    if (!clean)
      subs[i]->wakeToken(tcP, tokP);
    else if (subs[i]->stGetType() == OT_BR)
      subs[i]->cleanTokenBR(tcP, tokP);
    else
      subs[i]->cleanToken(tcP, tokP);
  }
}
}  // namespace

// Walks the domain's tokens with the domain lock held, each token locked
// without it; returns the number of tokens seen.
int walkTokens(TokenClass* tcP, bool clean)
{
  int seen = 0;
  TokenHashTable* t = tcP->tcTableP;
  Token* tokP = t->FirstTrash(0);
  if (tokP == nullptr) tokP = t->NextTrash();   // bucket 0 may be empty
  for (; tokP != nullptr; tokP = t->NextTrash()) {
    seen++;
    tokP->tHold();
    tcP->tcUnlock();
    tokP->tLock();
    forEachSubToken(tcP, tokP, clean);
    int removed = clean ? tokP->tClients.clEmptyList() : 0;
    tokP->tUnlock();
    tcP->tcLock();
    for (int i = 0; i < removed; i++) tokP->tRelease(tcP);
    tokP->tRelease(tcP);
  }
  t->LastTrash();
  return seen;
}

int TokenClass::Trash_Domain(int flags, int pass)
{
  if (flags & 1) {
    tcLock();
    tcRecoveryState = tcDisabled;
    tcCond.broadcast(E_OK);
    walkTokens(this, false);
    tcUnlock();
    tmAnswerParkedRevokes(this);
    EmptyGlobalWaitQueue();
    return 0;
  }
  for (;; pass++) {
    if (tcEntryP == nullptr || !tcEntryP->lock.tryExclusive()) return 11;
    tcLock();
    tcNRecovering = 0;
    walkTokens(this, true);
    GlobalClassTableMutex.acquire();
    while (tmMsgQElement_t* eP = tmDequeue(&tcRecoveryQueue)) AppendGlobalWaitQueue(eP);
    GlobalClassTableMutex.release();
    int left = 0;
    for (int b = 0; b < tcTableP->thtNBuckets; b++)
      if (tcTableP->thtBucketsPP[b] != nullptr) left++;
    if (left != 0 && pass >= 30) ASSERT_FAIL("!\"Trash_Domain\"");
    nTokens = left != 0 ? nTokens : 0;
    tcStats.ServerRanges = 0;
    tcUnlock();
    tcEntryP->lock.releaseExclusive();
    EmptyGlobalWaitQueue();
    if (left == 0) return 0;
    tmDelayFor(1.0, "TokenClass::Delete_Domain pause 1 sec");
  }
}

int TokenClass::DisableDomain()
{
  tcLock();
  bool already = tcRecoveryState == tcDisabled;
  tcRecoveryState = tcDisabled;
  tcUnlock();
  if (!already) Trash_Domain(1);
  return 0;
}

Errno TokenClass::DeleteDomain()
{
  tcLock();
  tcRecoveryState = tcDisabled;
  tcUnlock();
  Trash_Domain(1);
  int rc = Trash_Domain(0);
  for (int i = 0; rc == 11 && i < 30; i++) {
    tmDelayFor(1.0, "DeleteDomain pause 1 sec");
    Trash_Domain(1);
    rc = Trash_Domain(0);
  }
  uint8_t buf[tmRequestLen + 8];
  Errno err;
  Message msg(tcServerNode, 1, tmRequestLen, buf, sizeof buf, 0, &err);
  if (err != 0) return E_NOMEM;
  TmWireRequest r{};
  std::memcpy(r.domainId, tcDomainId, 8);
  r.node = (int16_t)tmOwnNode();
  r.flags = tcFlags;
  tmEncodeRequest(r, msg.buf());
  if (msg.Send(tmMsgCleanup) != 0) return rc;
  TmRetHead h;
  if (tmDecodeRetHead(msg.rpData, msg.rpLen, msg.rpNodeChar && msg.rpNodeChar->bigEndian, &h) != 0) return E_INVAL;
  return h.result;
}
