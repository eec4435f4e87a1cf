// Acquiring whole-object tokens from the token server: the tell cycle with
// its copyset answers, the revoke of the conflicting holders, the grant with
// a multi-acquire's extra tokens, and the multi-release.
#include <cstring>

#include "classes/basic/EnumNames.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/LockModes.h"
#include "stripe/SGLockCalls.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/ClientTell.h"
#include "tm/ClientToken.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TokenClass.h"
#include "tm/Token.h"
#include "tm/TokenConflict.h"

namespace {

// Equal modes do not count as stronger, and neither does a mode of 10 or more, which is refused
// before it can index the table.
bool stronger(int a, int b)
{
  return a != b && a < 10 && b < 10 && lmStrictlyStrongerOrEqual[a][b];
}

// Whether a multi-acquire may take the range token in for mode m.
bool rangeTakesIn(ClientRangeToken* rP, int m)
{
  // Mode 1 for the whole file is taken in when no byte range is held yet. Mode 2 may also cover
  // weaker holdings, but not a tree that is already whole-file xw or mixed. multiGrant repeats
  // this test when the answer arrives.
  int st = rP->crtGetTreeState();
  return rP->ctState == CL_STABLE &&
         ((m == 1 && st == TREE_NO_BR) || (m == 2 && st != TREE_WHOLE_XW && st != TREE_MIXED));
}

// Null when the domain has no option list; the loops over a row then do nothing. The modulo keeps
// the option number inside the list.
const OptReqTriple* optRow(TokenClass* tcP, uint32_t flags)
{
  return tcP->opt_list != nullptr ? tcP->opt_list[ctmOptionOf(flags) % tmNReqOptions] : nullptr;
}

}  // namespace

// Finds the token by adding the type's registered offset to the object's address, so the type must
// be registered for this object's class. Type 0, as in an unused row item, gives null, as does a
// type of another class; callers skip those.
ClientToken* ctTokenOf(CacheObj* cP, int type)
{
  if (type <= 0 || type >= objTypeMax || ObjTypeClassTab[type] != cP->getObjClass()) return nullptr;
  return (ClientToken*)((char*)cP + ObjTypeOffsetTab[type]);
}

// Every token of an object carries the same four key words and differs by type. The memset comes
// first so that bytes not assigned below are zero and not stack content.
TokenID_t ctTokenId(const CacheObj* cP, int type)
{
  TokenID_t t;
  std::memset(&t, 0, sizeof(t));
  for (int i = 0; i < 4; i++) t.key[i] = cP->key.w[i];
  t.tokType = (uint8_t)type;
  t.tidSetTypes((uint8_t)type);
  return t;
}

// Starts a new attempt. A multi-acquire loses its extra tokens here: their marks are cleared and
// the block zeroed, so multiGrant will pass them over even if the next answer names them. This
// token then gets a fresh sequence number, its waiters are woken and a parked revoke is disposed
// of.
void ClientToken::ctIncSeqNumAll(CacheObj* cP, int64_t* seqBlockP, uint32_t flags)
{
  TokenClass* tcP = get_stcP(cP);
  const OptReqTriple* row = tcP ? optRow(tcP, flags) : nullptr;
  if ((flags & CTM_A_MULTIACQUIRE) && seqBlockP != nullptr && row != nullptr) {
    for (int i = 0; i < ctNSeqItems; i++) {
      if (ClientToken* tP = ctTokenOf(cP, row[i].type)) tP->ctFlags &= (uint8_t)~CTF_MULTIACQUIRE;
      seqBlockP[i] = 0;
    }
  }
  ctSeqNum++;
  // A range token is not an LkObj, so it must leave before the cast below.
  if (ObjTypeIsBRTab[ctTokenType]) return;
  LkObj* loP = static_cast<LkObj*>(this);
  if (loP->hasWaiters()) loP->lockCond.broadcast(0);
  loP->disposeParkedRevoke();
}

// Step 2 of the acquire: take the object's other tokens of the request
// option in, giving each its new sequence number in the block.
static void multiTakeIn(ClientToken* selfP, CacheObj* cP, TokenClass* tcP, uint32_t flags, int64_t* block)
{
  const OptReqTriple* row = optRow(tcP, flags);
  tcP->tcStats.optUsed[ctmOptionOf(flags) % tmNReqOptions]++;
  cP->cacheObjFlags |= cofTokenClient;
  for (int i = 0; row != nullptr && i < ctNSeqItems; i++) {
    // Items skipped from here on keep 0 in the block, which is how the request shows that no
    // sequence number was assigned to them.
    if (row[i].mode == 0) continue;
    block[i] = 0;
    ClientToken* tP = ctTokenOf(cP, row[i].type);
    if (tP == nullptr) continue;
    if (tP == selfP) {
      block[i] = selfP->ctSeqNum;
      continue;
    }
    // A whole-object token joins when it is stable and the row's mode is at least as strong as the
    // one it holds. A token in transition belongs to another operation and is left alone.
    bool take = ObjTypeIsBRTab[row[i].type]
                    ? rangeTakesIn(static_cast<ClientRangeToken*>(tP), row[i].mode)
                    : tP->ctState == CL_STABLE && row[i].mode < 10 && tP->ctMode < 10 &&
                          lmStrictlyStrongerOrEqual[row[i].mode][tP->ctMode];
    if (!take) continue;
    // The mark is what multiGrant relies on later. The object mutex is released during the tell,
    // and a token whose mark has gone by then does not receive its extra grant.
    tP->ctFlags |= CTF_MULTIACQUIRE;
    tP->ctSeqNum++;
    block[i] = tP->ctSeqNum;
  }
}

// Step 9: the modes a multi-acquire answer granted beyond this token.
static void multiGrant(ClientToken* selfP, CacheObj* cP, TokenClass* tcP, uint32_t flags,
                       const ReturnableMultiAcquire& rma, int* grantedP)
{
  // Item i of the answer belongs to item i of the option's row, so the row must be looked up with
  // the same option bits as in multiTakeIn.
  const OptReqTriple* row = optRow(tcP, flags);
  for (int i = 0; row != nullptr && i < ctNSeqItems; i++) {
    if (row[i].mode == 0) continue;
    int rec = rma.rmaModes[i].mode;
    ClientToken* tP = ctTokenOf(cP, row[i].type);
    if (tP == nullptr) continue;
    if (tP == selfP) {
      // The server may grant this token more than was asked. The stronger mode goes into
      // *grantedP, not ctMode, because ctAcquire stores the mode after this call.
      if (stronger(rec, *grantedP)) {
        selfP->ctIncPrefetchStats(tcP, rec, ctmOptionOf(flags));
        *grantedP = rec;
      }
    } else if (!ObjTypeIsBRTab[row[i].type]) {
      // Still marked, the token has had neither a revoke nor an acquire of
      // its own since it was taken in (both end the take-in).
      if (!(tP->ctFlags & CTF_MULTIACQUIRE)) continue;
      ASSERT(tP->ctState == 0);
      // Extra grants only raise a mode: a token held in ro and granted xw moves to xw, while an
      // equal grant changes nothing.
      if (stronger(rec, tP->ctMode)) {
        tP->ctIncPrefetchStats(tcP, rec, ctmOptionOf(flags));
        tP->ctMode = (uint8_t)rec;
      }
    } else {
      ClientRangeToken* rP = static_cast<ClientRangeToken*>(tP);
      if (!(rP->ctFlags & CTF_MULTIACQUIRE) || rec == 0 || (cP->cacheObjFlags & cofBRNoTree)) continue;
      int st = rP->crtGetTreeState();
      // The tree may have changed while the mutex was released for the tell, so the take-in
      // condition is tested again before the whole file is inserted.
      if (!((rec == 1 && st == TREE_NO_BR) || (rec == 2 && st != TREE_WHOLE_XW && st != TREE_MIXED))) continue;
      // The tree is created on first need. If it cannot be allocated the loop ends, and the
      // remaining items of the row get no extra grant.
      if (rP->crtTreeP == nullptr && (rP->crtTreeP = new (1) BRTree(1)) == nullptr) break;
      rP->crtTreeP->btInsertRange(0, ByteRange::infinity, rec, tmOwnNode(), &tcP->tcStats.ClientRanges);
      rP->crtIncPrefetchStats(tcP, 1, rec, ctmOptionOf(flags));
      ASSERT(rma.rmaModes[i].seqNum > 0);
    }
  }
}

// Undoes multiTakeIn: clears the object's cofTokenClient, so that another multi-acquire can start,
// and the marks of all the row's tokens, including those that got no grant.
static void multiEnd(CacheObj* cP, TokenClass* tcP, uint32_t flags)
{
  cP->cacheObjFlags &= (uint8_t)~cofTokenClient;
  const OptReqTriple* row = optRow(tcP, flags);
  for (int i = 0; row != nullptr && i < ctNSeqItems; i++)
    if (ClientToken* tP = ctTokenOf(cP, row[i].type)) tP->ctFlags &= (uint8_t)~CTF_MULTIACQUIRE;
}

// The CTM_A_RESET_STATE tell after a failed acquire (object mutex held).
static Errno resetState(ClientToken* tokP, CacheObj* cP)
{
  // Reports the mode still held. ctAcquire has not yet stored a new ctMode when it calls this, so
  // the server hears the mode from before the failed request.
  TokenClass* tcP = get_stcP(cP);
  int server = tcP->tcServerNode;
  int m = tokP->ctMode;
  CopysetRevoke* noneP = nullptr;
  cP->mutex.release();
  Errno e = tokP->ctTellServer(cP, &m, &server, &noneP, CTM_A_RESET_STATE, tokP->ctSeqNum, nullptr, nullptr);
  cP->mutex.acquire();
  return e;
}

// Asks the server in a loop. Answer 0 is a grant; answer 3 brings a copyset whose holders are
// revoked before the next tell, which carries their results. The mutex is released around each
// message, so ctState is set away from CL_STABLE first to show other threads that a transition is
// under way.
Errno ClientToken::ctAcquire(CacheObj* cP, int mode, int* gotP, uint32_t flags, RevokeReq* rrP, int nodeAddr)
{
  if (flags & CTM_A_RELINQUISH) return ctRelinquish(cP, mode, gotP, flags, rrP);
  TokenClass* tcP = get_stcP(cP);
  bool giveBack = (flags & CTM_A_EXACT) && mode == 0;
  if (tcP == nullptr) {
    // No token server (a single node): nothing is held, nothing to ask.
    if (gotP) *gotP = 0;
    return giveBack ? E_OK : E_NOSYS;
  }
  int upgrade = UpgradeTest(mode, ctMode);
  // An exact request must reach the server even when it lowers the mode, which UpgradeTest alone
  // would not ask for.
  if ((flags & CTM_A_EXACT) && mode != ctMode) upgrade = 1;
  int64_t block[ctNSeqItems] = {0, 0, 0, 0, 0, 0};
  if (flags & CTM_A_MULTIACQUIRE) {
    // One multi-acquire at a time per object, as the marks and cofTokenClient are shared by its
    // tokens. It also falls back to a plain acquire when nothing needs asking or the domain has no
    // options.
    if ((cP->cacheObjFlags & cofTokenClient) || !upgrade || tcP->opt_list == nullptr)
      flags &= ~(uint32_t)CTM_A_MULTIACQUIRE;
    else
      multiTakeIn(this, cP, tcP, flags, block);
  }
  bool multi = (flags & CTM_A_MULTIACQUIRE) != 0;
  if (!multi) ctFlags &= (uint8_t)~CTF_MULTIACQUIRE;
  tcP->tcStats.acquires++;
  // These are declared ahead of the first goto, since C++ does not allow a jump past an
  // initialised variable that is still in scope at the label.
  Errno rc = 0;
  int granted = mode;
  CopysetRevoke* csP = nullptr;
  ReturnableMultiAcquire rma;
  std::memset(&rma, 0, sizeof(rma));

  // The take-in may already have happened, so this leaves through the end label, where multiEnd
  // undoes it. Giving a token back is still allowed after a panic.
  if (sgIsPanicked(cP->sgP) && !giveBack) {
    rc = E_PANIC;
    goto end;
  }
  if (ctState != CL_STABLE) {
    tmDprintf("ctAcquire: state %s flags 0x%X mode %s\n", stateToString(ctState), ctFlags,
              lockmodeToString(ctMode));
    ASSERT((ctState == CL_STABLE));
  }
  // No message is needed here. *gotP receives the requested mode, while ctMode keeps the mode
  // actually held.
  if (!upgrade) {
    ctIncUseStats(tcP, mode);
  } else {
    if (flags & CTM_A_EXACT)
      ctIncRelinquishStats(tcP, mode);
    else
      ctFlags &= (uint8_t)~(CTF_PREFETCH_MODE | CTF_PREFETCH_HIT);
    ctState = CL_ACQUIRING;
    ctSeqNum++;
    // The object's note is handed to the server as a request flag and cleared. It has to be
    // cleared before the answer, because multiGrant refuses a range grant while it is set.
    if (multi && (cP->cacheObjFlags & cofBRNoTree)) {
      flags |= CTM_A_BR_DELETE_OLD_BR;
      cP->cacheObjFlags &= (uint8_t)~cofBRNoTree;
    }
    int cycles = 0;
    for (;;) {
      int server = tcP->tcServerNode;
      uint32_t ctr = 0;
      int got = mode;
      cP->mutex.release();
      rc = ctTellServer(cP, &got, &server, &csP, flags, ctSeqNum, multi ? &rma : nullptr,
                        multi ? block : nullptr, &ctr);
      // Set after the first tell, so that a following tell includes the copyset with the holders'
      // revoke results.
      flags |= CTM_A_SECOND_TELL_REQUEST;
      cP->mutex.acquire();
      if (rc == 0) {
        // The grant is taken only from the server that the domain still
        // has: one that it has left since the tell saw its answer rebuilt
        // its table from what this node held without the grant.
        if (!ObjTypeIsBRTab[ctTokenType]) static_cast<LkObj*>(this)->waitForTokenRevoke();
        if (tcP->tcServerMovedFrom(server, ctr)) {
          ctIncSeqNumAll(cP, multi ? block : nullptr, flags);
          // An answer without a multi part does not write rma, so the discarded server's grants
          // would otherwise be applied at step 9.
          std::memset(&rma, 0, sizeof(rma));
          ctState = CL_ACQUIRING;
          flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
          continue;
        }
        granted = got;
        break;
      }
      if (rc == 3) {
        ctState = CL_COPYSET;
        if (csP == nullptr) ASSERT_FAIL("ClientToken::Acquire no copyset");
        // Noted before the mutex is released; the comparison after the revoke needs the values
        // from before it.
        int notedServer = tcP->tcServerNode;
        uint32_t notedCtr = tcP->tcServerChangeCounter;
        cP->mutex.release();
        Errno rrc = ctRevokeFromClients(cP, mode, notedServer, csP, flags, nodeAddr);
        cP->mutex.acquire();
        if (rrc != 0) {
          // After an error the entries are not reported. If the error is then forgiven, as 302 is,
          // the loop repeats as a first tell, and ctTellServer frees the copyset without sending
          // it.
          flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
          if (rrc == 302) rrc = 0;
        }
        if (tcP->tcServerMovedFrom(notedServer, notedCtr)) {
          // The server changed while the holders were revoked: start over.
          ctIncSeqNumAll(cP, multi ? block : nullptr, flags);
          ctState = CL_ACQUIRING;
          delete csP;
          csP = nullptr;
          flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
          continue;
        }
        if (rrc == E_IO && tcP->tcRecoveryState != tcDisabled) rrc = 0;
        if (rrc != 0) {
          // Step 8: the revoke cycle failed.
          rc = rrc;
          delete csP;
          csP = nullptr;
          if (tcP->tcRecoveryState == tcDisabled) {
            rc = E_IO;
          } else {
            Errno r2 = resetState(this, cP);
            if (r2 != 0) rc = r2;
          }
          break;
        }
        // Counts completed revoke rounds, not restarts after a server change. The first ten repeat
        // at once; from the eleventh on each waits a second with the mutex released.
        if (++cycles > 10) {
          cP->mutex.release();
          tmDelayFor(1.0, "ClientToken::Acquire pause 1 sec");
          cP->mutex.acquire();
        }
        continue;
      }
      // The reset's own result is dropped, so the caller sees the error of the tell.
      if (rc != E_NOENT) (void)resetState(this, cP);
      delete csP;
      csP = nullptr;
      break;
    }
    if (rc != 0) {
      if (giveBack) {
        // A give-back ends at nl whatever the server said.
        ctIncRelinquishStats(tcP, mode);
        ctMode = 0;
        granted = 0;
        rc = 0;
      }
      // Reached on success of a give-back and on failure alike, so that waiters are not left
      // behind a token in transition. On failure *gotP stays untouched.
      ctState = CL_STABLE;
      ctTransitionWake();
      if (rc == 0 && gotP) *gotP = 0;
      goto end;
    }
  }
  // Step 9: the grant.
  if (!ObjTypeIsBRTab[ctTokenType]) static_cast<LkObj*>(this)->waitForTokenRevoke();
  ctState = CL_STABLE;
  // Must precede the store of ctMode, since it can raise granted. With ro asked and xw in this
  // token's item, both ctMode and *gotP end as xw.
  if (multi && rma.rmaHead.kind == RETURNABLE_MULTIACQUIRE) multiGrant(this, cP, tcP, flags, rma, &granted);
  if (upgrade) ctMode = (uint8_t)granted;
  ctTransitionWake();
  if (gotP) *gotP = granted;
  rc = 0;
end:
  if (multi) multiEnd(cP, tcP, flags);
  return rc;
}

namespace {

// What the two callbacks below share across the attempts of one exchange. blockP and csP are
// borrowed: the block is ctAcquire's array, and ctTellServer frees the copyset.
struct WholeTell {
  TmWireRequest r;
  bool prefetch;
  int64_t* blockP;
  CopysetRevoke* csP;
};

// Encodes the message afresh from the exchange's present flags and block. A copyset, if sent,
// follows directly after the plain or the prefetch form, whichever was written.
int buildWholeTell(TellExchange* xP, uint8_t* buf, int)
{
  WholeTell* wP = (WholeTell*)xP->ownerArgP;
  wP->r.flags = xP->flags;
  if (wP->blockP != nullptr)
    for (int i = 0; i < ctNSeqItems; i++) wP->r.prefSeq[i] = wP->blockP[i];
  tmEncodeRequest(wP->r, buf);
  int len = tmRequestLen;
  if (wP->prefetch) {
    tmEncodePrefetchPart(wP->r, buf);
    len = tmPrefetchRequestLen;
  }
  if (wP->csP != nullptr && (xP->flags & CTM_A_SECOND_TELL_REQUEST)) len += wP->csP->csrExport(buf + len);
  return len;
}

// The block is cleared in place through blockP, but the request holds a copy of the sequence
// number, which has to be refreshed.
void wholeNewAttempt(TellExchange* xP)
{
  WholeTell* wP = (WholeTell*)xP->ownerArgP;
  xP->tokP->ctIncSeqNumAll(xP->cP, wP->blockP, xP->flags);
  wP->r.seqNum = xP->tokP->ctSeqNum;
}

}  // namespace

// Takes over *csPP at once and sets it to null, so a non-null value on return is a new copyset
// that the caller owns.
Errno ClientToken::ctTellServer(CacheObj* cP, int* modeP, int* serverP, CopysetRevoke** csPP, uint32_t flags,
                                int64_t seq, ReturnableMultiAcquire* multiP, int64_t* seqBlockP, uint32_t* ctrP)
{
  TokenClass* tcP = get_stcP(cP);
  CopysetRevoke* inP = csPP ? *csPP : nullptr;
  if (csPP) *csPP = nullptr;
  if (tcP->tcRecoveryState == tcInRecovery && (tcP->tcFlags & 1) && (flags & CTM_A_MULTIRELEASE)) {
    delete inP;
    return 0;
  }
  WholeTell w;
  std::memset(&w.r, 0, sizeof(w.r));
  std::memcpy(w.r.domainId, tcP->tcDomainId, 8);
  w.r.tid = ctTokenId(cP, ctTokenType);
  w.r.mode = (int16_t)*modeP;
  w.r.node = (int16_t)tmOwnNode();
  w.r.seqNum = seq;
  w.prefetch = (flags & CTM_A_MULTIACQUIRE) && seqBlockP != nullptr;
  w.blockP = seqBlockP;
  w.csP = (flags & CTM_A_SECOND_TELL_REQUEST) ? inP : nullptr;
  TellExchange x(cP, this, serverP, flags, &w);
  x.pauseText = "ClientToken::TellServer pause 1 sec";
  x.newAttempt = wholeNewAttempt;
  x.build = buildWholeTell;
  // Room for the larger, prefetch form even when the plain one is sent, plus the copyset's export.
  x.msgLen = tmPrefetchRequestLen + (w.csP ? w.csP->csrExportLen() : 0);
  Errno rc = x.run();
  // Freed after the run, because building the message reads the copyset through w.csP.
  delete inP;
  if (ctrP != nullptr) *ctrP = x.changeCtr;
  if (rc != 0) return rc;
  rc = x.head.result;
  if (rc == 0) {
    *modeP = x.head.mode;
    // If the extra grants cannot be decoded, the kind is set back to a plain answer. The mode for
    // this token still counts, and ctAcquire skips multiGrant.
    if (multiP != nullptr && x.head.kind == RETURNABLE_MULTIACQUIRE &&
        tmDecodeRetMultiAcquire(x.replyP, x.replyLen, x.replyBig, &multiP->rmaHead, multiP->rmaModes) != 0)
      multiP->rmaHead.kind = RETURNABLE_OBJECT;
  } else if (rc == 3) {
    CopysetRevoke* outP = csPP ? new CopysetRevoke : nullptr;
    if (outP == nullptr) {
      rc = E_NOMEM;
    } else if (outP->csrImportCopyset(x.replyP, x.replyLen, x.replyBig) != 0) {
      delete outP;
      rc = E_INVAL;
    } else {
      *csPP = outP;
    }
  }
  x.done();
  return rc;
}

// Sends one message to all holders and writes each outcome into its entry of csP, which the next
// tell reports to the server.
Errno ClientToken::ctRevokeFromClients(CacheObj* cP, int mode, int server, CopysetRevoke* csP, uint32_t flags,
                                       int nodeAddr)
{
  if (csP->csrCount < 1) ASSERT_FAIL("ctRevokeFromClients empty copyset");
  TokenClass* tcP = get_stcP(cP);
  uint32_t ctr = tcP->tcServerChangeCounter;
  int n = csP->csrCount;
  // Only holders with a node get the message; idx maps replies to entries.
  int* idx = (int*)tmHeapAlloc(sizeof(int) * (size_t)n);
  if (idx == nullptr) return E_BUSY;
  int nDest = 0;
  // With three entries whose second has node 0xFFFF, idx is {0, 2} and nDest is 2, so reply 1
  // belongs to entry 2. The message body still lists all three.
  for (int i = 0; i < n; i++)
    if (csP->csrEntry[i].node != 0xFFFF) idx[nDest++] = i;
  // A move is meant for nodeAddr alone: one other destination among the holders clears every flag
  // of the revoke.
  if ((flags & CTM_A_MOVE))
    for (int k = 0; k < nDest; k++)
      if (csP->csrEntry[idx[k]].node != nodeAddr) flags = 0;
  int len = tmRequestLen + tmRevokeEntryLen * n;
  Errno err = 0;
  Message m(-1, nDest, len, nullptr, 0, 0, &err);
  if (err != 0) {
    tmHeapFree(idx);
    return E_BUSY;
  }
  TmWireRequest r;
  std::memset(&r, 0, sizeof(r));
  std::memcpy(r.domainId, tcP->tcDomainId, 8);
  r.tid = ctTokenId(cP, ctTokenType);
  r.mode = (int16_t)mode;
  r.node = (int16_t)tmOwnNode();
  r.flags = flags;
  r.count = (uint32_t)n;
  uint8_t* p = m.buf();
  tmEncodeRequest(r, p);
  for (int i = 0; i < n; i++) {
    const TmCopysetRevokeEntry& e = csP->csrEntry[i];
    tmEncodeRevokeEntry({e.node, e.mode, e.revokeSeq[0]}, p + tmRequestLen + tmRevokeEntryLen * i);
  }
  // The destination node numbers, four bytes each, follow the body at offset len.
  for (int k = 0; k < nDest; k++) {
    int32_t d = csP->csrEntry[idx[k]].node;
    std::memcpy(p + len + 4 * k, &d, 4);
  }
  Errno rc = nDest > 0 ? m.SendRevoke(tmMsgRevoke) : 0;
  if (rc == E_TM_RECOVERING) {
    tcP->tcLock();
    tcP->tcAwaitRecovery();
    bool disabled = tcP->tcRecoveryState == tcDisabled;
    bool changed = tcP->tcServerMovedFrom(server, ctr);
    tcP->tcUnlock();
    // Returning 0 after a server change is enough, as ctAcquire compares the server itself and
    // starts over. A disabled domain gives E_NOENT, which ctAcquire turns into E_IO.
    if (disabled || changed) {
      tmHeapFree(idx);
      return disabled ? E_NOENT : 0;
    }
  }
  Errno first = 0;
  bool busy = false, saw708 = false;
  for (int k = 0; k < nDest; k++) {
    TmCopysetRevokeEntry& e = csP->csrEntry[idx[k]];
    const VrcReply& rp = m.replyP[k];
    int code;
    if (rp.status == VrcReply::node_failed) {
      code = E_NODE_FAILED;
    } else if (rp.status != VrcReply::success || rp.reply_data == nullptr) {
      // A holder's error answer fails the revoke with its error.
      e.relOption = 0;
      for (int i = 0; i < 6; i++) e.revokeSeq[i] = 0;
      code = rp.err ? rp.err : E_INVAL;
    } else {
      TmRetHead h;
      bool big = rp.nodeCharP != nullptr && rp.nodeCharP->bigEndian;
      int64_t seq[6];
      uint8_t opt;
      if (tmDecodeRetSeq((const uint8_t*)rp.reply_data, (int)rp.reply_len, big, &h, seq, &opt) != 0)
        h.result = E_INVAL;
      // The holder has complied: the entry now tells the mode it kept, its release option and its
      // six sequence numbers.
      if (h.result == ctRevokeDoneWord) {
        e.mode = (uint8_t)h.mode;
        e.relOption = opt;
        for (int i = 0; i < 6; i++) e.revokeSeq[i] = seq[i];
        continue;
      }
      e.relOption = 0;
      for (int i = 0; i < 6; i++) e.revokeSeq[i] = 0;
      code = h.result;
    }
    // A failed or recovering holder does not fail the revoke, and its entry keeps the recorded
    // mode. Busy and conditional answers are remembered, so that the other holders' replies are
    // still processed.
    switch (code) {
    case E_TM_RECOVERING:
    case E_NODE_FAILED:
      continue;
    case E_CONDITIONAL_OK:
      saw708 = true;
      continue;
    case E_NOENT:
      e.mode = 0;   // the holder has nothing
      continue;
    case E_BUSY:
      busy = true;
      continue;
    default:
      break;
    }
    // The holder's node goes into the upper half: node 7 with code 5 becomes 0x70005.
    if (flags & CTM_A_MOVE) code |= (int)e.node << 16;
    if (code == 13 || code == 254 || code == 318) {
      tmHeapFree(idx);
      return code;
    }
    // The first error stands; a later holder's success does not hide it.
    if (first == 0) first = code;
  }
  tmHeapFree(idx);
  // A real error outranks a conditional answer, which outranks busy.
  if (first != 0) return first;
  if (saw708) return E_CONDITIONAL_OK;
  return busy ? E_BUSY : 0;
}

Errno ClientToken::ctReleaseTokens(CacheObj* cP, int option, int tellServer)
{
  TokenClass* tcP = get_stcP(cP);
  if (tcP == nullptr) return 0;
  // The option travels in the top byte of the flags: option 2 gives 0x02000000 before the release
  // flag is added.
  uint32_t flags = ((uint32_t)option << 24) | CTM_A_MULTIRELEASE;
  const RelPair* row = tcP->req_list != nullptr ? tcP->req_list[option % 6] : nullptr;
  for (int i = 0; row != nullptr && i < ctNSeqItems; i++) {
    // Mode 9 in a row means that this token is left as it is.
    if (row[i].mode == 9) continue;
    ClientToken* tP = ctTokenOf(cP, row[i].type);
    if (tP == nullptr) continue;
    if (!ObjTypeIsBRTab[row[i].type]) {
      // Tokens in transition or taken in by a multi-acquire are skipped. The others are lowered
      // here without a message each; the single tell below speaks for the whole object.
      if (tP->ctIsStable()) {
        tP->ctMode = row[i].mode;
        tP->ctFlags &= (uint8_t)~(CTF_PREFETCH_MODE | CTF_PREFETCH_HIT);
      }
      continue;
    }
    ClientRangeToken* rP = static_cast<ClientRangeToken*>(tP);
    if (rP->ctIsStable() && rP->crtTreeP != nullptr) {
      rP->crtTreeP->btDowngradeRange(0, ByteRange::infinity, row[i].mode, tmOwnNode(), &tcP->tcStats.ClientRanges);
      if (rP->crtGetTreeState() == TREE_NO_BR) rP->crtCleanup(cP);
      rP->crtIncRelinquishStats(tcP, row[i].mode);
    }
  }
  // The local modes are already lowered at this point, and the tell's result does not bring them
  // back. Without tellServer the change stays local.
  if (tellServer) {
    int server = tcP->tcServerNode;
    int m = 0;
    CopysetRevoke* noneP = nullptr;
    cP->mutex.release();
    (void)ctTellServer(cP, &m, &server, &noneP, flags, 0, nullptr, nullptr);
    cP->mutex.acquire();
    cP->cacheObjFlags &= (uint8_t)~cofBRNoTree;
  }
  return 0;
}
