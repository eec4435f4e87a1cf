// Holder queries (who holds a token, with their modes) and cleanup
// requests (forget what a node held in a domain) at the token server.
#include <cstring>

#include "lockmgr/LockModes.h"
#include "tm/BRTree.h"
#include "tm/Copyset.h"
#include "tm/TmRecovery.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"

// Answers holder queries and cleanup requests at the token server, and holds the client call that
// asks for holders. The two interface functions find the domain's TokenClass, refuse when it is
// disabled, run the matching handler and release the class again. Handlers write the reply into
// replyP and return its length. The query handlers use the class lock to find and release a token
// and the token lock to read its holders, never holding both at once. QueryHolders sends the
// query, waits out a recovery and appends the decoded holders to the caller's set.
Copyset* CheckRange(BRTree* treeP, TmByteRange R, TmByteRange D, int mode, int node, TmByteRange* T);

int TokenClass::HandleQueryRequest(TmWireRequest* reqP, uint8_t* replyP)
{
  int type = reqP->tid.tokType;
  // type serves as an index, so its bound is tested before the table is read.
  if (type >= tmNObjTypes || SubTokTypeToIndex[type] == noSubToken) return tmReplyHead(replyP, E_INVAL);
  tcLock();
  if (tcIsRecovering(reqP->node)) {
    tcUnlock();
    return tmReplyHead(replyP, 5);
  }
  Token* tokP = tcFindToken(&reqP->tid);
  if (tokP == nullptr) {
    tcUnlock();
    // A token that is not found has no holders: result 0 with no copyset, which QueryHolders takes
    // as success with nothing to add.
    return tmReplyHead(replyP, 0);
  }
  tcUnlock();
  tokP->tLock();
  int p = subTokIndex(type);
  Copyset* csP = new Copyset;
  if (csP != nullptr) {
    // Collects the clients whose mode at this sub-token position is not nl, under the token lock
    // so that the list stays put during the walk.
    ClientNodeListTraversal trav(&tokP->tClients);
    for (ClientNode* h; (h = trav.traverseNext()) != nullptr;)
      if (h->clMode[p] != LockModes::nl) csP->csAddClient(h, type);
  }
  tokP->tUnlock();
  tcLock();
  // Gives back the token from tcFindToken. tRelease is called under the class lock, here and in
  // HandleBRQueryRequest.
  tokP->tRelease(this);
  tcUnlock();
  // The handler's reply buffer has room for every holder.
  int len = csP != nullptr && csP->csCount > 0 ? csP->csExport(replyP) : tmReplyHead(replyP, 0);
  delete csP;
  return len;
}

int TokenClass::HandleBRQueryRequest(TmWireRequest* reqP, uint8_t* replyP)
{
  tcLock();
  if (tcIsRecovering(reqP->node)) {
    tcUnlock();
    return tmReplyHead(replyP, 5);
  }
  Token* tokP = tcFindToken(&reqP->tid);
  if (tokP == nullptr || !tokP->isSuper()) {
    if (tokP) tokP->tRelease(this);
    tcUnlock();
    return tmReplyHead(replyP, 0);
  }
  tcUnlock();
  // The cast is valid only because isSuper was tested above.
  BRSubToken* stP = &static_cast<SuperToken*>(tokP)->stBR;
  tokP->tLock();
  int mode = reqP->mode;
  // If the request and the sub-token differ in the share-exclusive flag, the requested mode is
  // dropped and the range is checked as xw.
  if (((reqP->flags & CTM_A_BR_SHARE_EXCL) != 0) != ((stP->stFlags & stfShareExcl) != 0)) mode = BRLockModes::xw;
  TmByteRange T;
  // The queried range is passed as both the required and the desired one. A mode outside 0 to xw
  // skips the check and is answered with result 0, like a null copyset.
  Copyset* csP = mode < 0 || mode > BRLockModes::xw
                   ? nullptr
                   : CheckRange(stP->stBRTreeP, reqP->range, reqP->range, mode, reqP->node, &T);
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  int len = csP != nullptr ? csP->csExport(replyP) : tmReplyHead(replyP, 0);
  delete csP;
  return len;
}

int HandleQueryRequestInterface(TmWireRequest* reqP, uint8_t* replyP)
{
  TokenClass* tcP = Domain2TClass(reqP->domainId);
  if (tcP == nullptr) return tmReplyHead(replyP, 2);
  int len;
  if (tcP->tcRecoveryState == tcDisabled)
    len = tmReplyHead(replyP, E_TM_RECOVERING);
  else if (reqP->tid.tokType == OT_BR || reqP->tid.tokType == OT_Fcntl)
    len = tcP->HandleBRQueryRequest(reqP, replyP);
  else
    len = tcP->HandleQueryRequest(reqP, replyP);
  // Pairs with Domain2TClass; every path that found a class comes through here.
  tcReleaseEntry(tcP);
  return len;
}

// Runs the block phase and then the cleanup-done phase for this one node. Their results are
// dropped, so the reply is 0 either way.
int TokenClass::HandleCleanupRequest(TmWireRequest* reqP, uint8_t* replyP)
{
  int node = reqP->node;
  (void)FailureCleanup(TM_PHASE_BLOCK, &node, 1);
  (void)FailureCleanup(TM_PHASE_CLEANUP_DONE, &node, 1);
  return tmReplyHead(replyP, 0);
}

int HandleCleanupRequestInterface(TmWireRequest* reqP, uint8_t* replyP)
{
  TokenClass* tcP = Domain2TClass(reqP->domainId);
  if (tcP == nullptr) return tmReplyHead(replyP, 2);
  int len = tcP->tcRecoveryState == tcDisabled ? tmReplyHead(replyP, E_TM_RECOVERING) : tcP->HandleCleanupRequest(reqP, replyP);
  tcReleaseEntry(tcP);
  return len;
}

// ---- The asking side ---------------------------------------------------------

#include "tm/TmMsg.h"

// Appends to setP without resetting it, so the caller sets count beforehand. Byte-range types are
// refused, since the request built here carries no range.
Errno QueryHolders(TokenClass* tcP, const TokenID_t& tid, HolderSet* setP)
{
  if (tid.tokType == OT_BR || tid.tokType == OT_Fcntl) return E_INVAL;
  uint8_t buf[tmRangeRequestLen + 8];
  Errno err;
  Message msg(tcP->tcServerNode, 1, tmRangeRequestLen, buf, sizeof buf, 0, &err);
  if (err != 0) return E_NOMEM;
  TmWireRequest r{};
  std::memcpy(r.domainId, tcP->tcDomainId, 8);
  r.tid = tid;
  r.tid.tidSetTypes(tid.tokType);
  r.node = (int16_t)tmOwnNode();
  // The message is 120 bytes long but tmEncodeRequest fills only 56, so the rest is zeroed here.
  std::memset(msg.buf(), 0, tmRangeRequestLen);
  tmEncodeRequest(r, msg.buf());
  // Only E_TM_RECOVERING repeats the query. The server is read again under the lock after the
  // wait, as it may have changed, and a domain that ended up disabled gives 5.
  for (;;) {
    err = msg.Send(tmMsgQueryServer);
    if (err != E_TM_RECOVERING) break;
    tcP->tcLock();
    tcP->tcAwaitRecovery();
    bool disabled = tcP->tcRecoveryState == tcDisabled;
    int server = tcP->tcServerNode;
    tcP->tcUnlock();
    if (disabled) return 5;
    msg.setDest(server);
  }
  if (err != 0) return err;
  // Without a node description the reply is read as little-endian.
  bool big = msg.rpNodeChar != nullptr && msg.rpNodeChar->bigEndian;
  TmRetHead h;
  if (tmDecodeRetHead(msg.rpData, msg.rpLen, big, &h) != 0) return E_INVAL;
  // Result 0 means no holders and 3 announces a copyset; other results are refused.
  if (h.result == 0) return 0;
  if (h.result != 3) return E_INVAL;
  // The decoder may write up to tmMaxCopysetEntries entries, so the array has full size whatever
  // the reply holds.
  TmCopysetEntry* e = (TmCopysetEntry*)tmHeapAlloc(sizeof(TmCopysetEntry) * tmMaxCopysetEntries);
  if (e == nullptr) return E_NOMEM;
  uint8_t flag;
  int n = 0;
  err = tmDecodeCopyset(msg.rpData, msg.rpLen, big, &h, &flag, &n, e);
  // Deleted entries are skipped, and copying stops once setP is full. After a decode error nothing
  // is added.
  for (int i = 0; err == 0 && i < n && setP->count < tmMaxCopysetEntries; i++)
    if (e[i].node != 0xFFFF) setP->entry[setP->count++] = {e[i].node, e[i].mode};
  tmHeapFree(e);
  return err;
}
