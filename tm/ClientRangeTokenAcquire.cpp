// Acquiring byte ranges from the token server (tell cycle, copyset, range
// revokes to the holders, second tell), the holder's range downgrade for a
// revoke or a voluntary give-back, and the fcntl range limit.
#include <cstring>

#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "stripe/SGLockCalls.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/ClientTell.h"
#include "tm/TmReclaim.h"
#include "tm/Copyset.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TokenClass.h"

// Gets byte ranges from the token server and gives them up again. crtAcquire loops over
// crtTellServer: result 0 is a grant, which goes into the tree, while 3 brings a copyset of
// holders. crtRevokeFromClients asks those to downgrade and notes their answers in the copyset,
// which the next turn sends back as the second tell. On a holder, crtRelinquish does the downgrade
// and replies. The file mutex is released around messages, so ctState holds off other acquires
// until it is stable again and the waiters are woken.
TokenID_t ctTokenId(const CacheObj* cP, int type);

// The record locks' give-back of fcntl ranges that no lock uses.
void RecLockReclaim(CacheObj* cP, const ByteRange& r);

namespace {

constexpr uint64_t INF = ByteRange::infinity;
constexpr uint32_t ctmFcntlAddrWord = 3;   // the node address in the fcntl data

void fillRangeRequest(TmWireRequest* r, TokenClass* tcP, const CacheObj* cP, int type, int mode, uint32_t flags,
                      int64_t seq, const ByteRange& req, const ByteRange& des, const void* fcntlP, int fcntlLen)
{
  std::memset(r, 0, sizeof(*r));
  std::memcpy(r->domainId, tcP->tcDomainId, 8);
  r->tid = ctTokenId(cP, type);
  r->mode = (int16_t)mode;
  r->node = (int16_t)tmOwnNode();
  r->flags = flags;
  r->seqNum = seq;
  r->range = {req.start, req.end};
  r->desired = {des.start, des.end};
  // No length check is made here: crtAcquire has already limited the data to 32 bytes. Only
  // revokes carry it, as crtTellServer passes none.
  if (fcntlP != nullptr && fcntlLen > 0) std::memcpy(r->revoker, fcntlP, (size_t)fcntlLen);
}

struct RangeTell {
  TmWireRequest r;
  Copyset* csP;
};

int buildRangeTell(TellExchange* xP, uint8_t* buf, int)
{
  RangeTell* tP = (RangeTell*)xP->ownerArgP;
  // The flags are taken from the exchange at each build, and they also decide below whether the
  // copyset follows the request.
  tP->r.flags = xP->flags;
  tmEncodeRequest(tP->r, buf);
  tmEncodeRangePart(tP->r, buf);
  int len = tmRangeRequestLen;
  if (tP->csP != nullptr && (xP->flags & CTM_A_SECOND_TELL_REQUEST)) len += tP->csP->csExport(buf + len);
  return len;
}

void rangeNewAttempt(TellExchange* xP)
{
  RangeTell* tP = (RangeTell*)xP->ownerArgP;
  ClientRangeToken* rP = static_cast<ClientRangeToken*>(xP->tokP);
  // The request was filled in before the exchange began, so the new sequence number must be copied
  // into it or a fresh attempt would go out under the old one.
  rP->crtUpSeq(xP->cP);
  tP->r.seqNum = rP->ctSeqNum;
}

// A new tell cycle at the domain's current server (object mutex held).
void startOver(ClientRangeToken* rP, CacheObj* cP, TokenClass* tcP, int* serverP, uint32_t* ctrP,
               uint32_t* flagsP, Copyset** csPP)
{
  // The copyset came from the former server and means nothing to the new one. Dropping it together
  // with the second-tell flag makes the next turn a first tell again.
  rP->crtUpSeq(cP);
  *serverP = tcP->tcServerNode;
  *ctrP = tcP->tcServerChangeCounter;
  rP->ctState = CL_ACQUIRING;
  *flagsP &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
  delete *csPP;
  *csPP = nullptr;
}

// 0 when the domain came out of recovery usable, 2 when it was disabled.
Errno awaitRecovery(TokenClass* tcP)
{
  tcP->tcLock();
  tcP->tcAwaitRecovery();
  bool disabled = tcP->tcRecoveryState == tcDisabled;
  tcP->tcUnlock();
  return disabled ? E_NOENT : 0;
}

void dropRecovering(TokenClass* tcP, Copyset* csP)
{
  tcP->tcLock();
  for (int i = 0; i < tcP->tcNRecovering; i++) csP->csDel(tcP->tcRecovering[i]);
  tcP->tcUnlock();
}

}  // namespace

void ClientRangeToken::crtUpSeq(CacheObj* cP)
{
  // The number moves before the wake, so that a waiter comparing it sees that a new attempt has
  // begun.
  ctSeqNum++;
  crtWakeRangeWaiters(cP, this);
}

void ClientRangeToken::crtWaitSeqNo(int64_t n, const ByteRange&, int)
{
  while ((ctState == CL_ACQUIRING || ctState == CL_COPYSET) && ctSeqNum == n) ctTransitionWait();
}

Errno ClientRangeToken::crtInsertGranted(TokenClass* tcP, const ByteRange& r, int mode)
{
  if (crtTreeP == nullptr && (crtTreeP = new (1) BRTree(1)) == nullptr) return E_NOMEM;
  return crtTreeP->btInsertRange(r.start, r.end, mode, tmOwnNode(), &tcP->tcStats.ClientRanges);
}

// Tells the server to reset its state for this node over the whole file, whatever range was being
// asked for. The mutex is released during the tell, so callers must not rely on what they read
// before it.
Errno ClientRangeToken::crtResetState(CacheObj* cP)
{
  TokenClass* tcP = get_stcP(cP);
  int server = tcP->tcServerNode;
  int m = 0;
  Copyset* noneP = nullptr;
  ByteRange whole = {0, INF};
  cP->mutex.release();
  Errno e = crtTellServer(cP, &m, whole, whole, nullptr, &server, &noneP, CTM_A_RESET_STATE, ctSeqNum);
  cP->mutex.acquire();
  return e;
}

Errno ClientRangeToken::crtAcquire(CacheObj* cP, int mode, int* gotP, uint32_t flags, const ByteRange& req,
                                   const ByteRange& des, ByteRange* grantedP, const void* fcntlP, int fcntlLen,
                                   RevokeReq* rrP)
{
  TokenClass* tcP = get_stcP(cP);
  ctFlags &= (uint8_t)~CTF_MULTIACQUIRE;
  if (tcP != nullptr && !(flags & CTM_A_RELINQUISH)) tcP->tcStats.acquires++;
  // Shared-exclusive goes to the server as ro plus a flag. A caller asking for 3 thus sends mode
  // 1, and gets 3 back in gotP once the range is granted.
  if (mode == BR_SX) {
    mode = BR_RO;
    flags |= CTM_A_BR_SHARE_EXCL;
  }
  // The desired range must contain the required one: for required 100-199, desired 0-999 passes
  // and 150-999 is refused.
  if (mode < 0 || mode > BR_SX || req.end < req.start || des.end < des.start || des.start > req.start ||
      des.end < req.end || (fcntlP != nullptr && fcntlLen > crtMaxFcntlData))
    return E_INVAL;
  // The tree was dropped as mixed, so the server may still record ranges this node no longer
  // knows. The flag covers those old ranges, and clearing the bit lets only this call carry it.
  uint8_t dropped = ctTokenType == 8 ? cofFcntlNoTree : cofBRNoTree;
  if (cP->cacheObjFlags & dropped) {
    flags |= CTM_A_BR_DELETE_OLD_BR;
    cP->cacheObjFlags &= (uint8_t)~dropped;
  }
  bool giveBack = (flags & CTM_A_EXACT) && mode == BR_NL;
  bool relinquish = (flags & (CTM_A_RELINQUISH | CTM_A_NO_RELINQUISH)) != 0;
  // Downgrades and give-backs do not wait here. This node's own acquire may be waiting for the
  // very node that sent the revoke, and waiting for it in turn could block both.
  if (!relinquish && !giveBack)
    while (ctState != CL_STABLE) ctTransitionWait();
  if (relinquish && !(flags & CTM_A_VOLUNTARY_RELINQUISH) && rrP == nullptr) return 0;
  if (flags & CTM_A_NO_RELINQUISH) {
    // The holder declines: the revoker gets E_BUSY and the tree stays as it is, yet this call
    // itself succeeds.
    if (rrP != nullptr) {
      cP->mutex.release();
      replyRevokeReq(rrP, E_BUSY);
      cP->mutex.acquire();
    }
    return 0;
  }
  if (flags & CTM_A_RELINQUISH) return crtRelinquish(cP, mode, gotP, flags, req, rrP);
  // With no token class there is no server to tell, so a give-back counts as done and any other
  // request fails.
  if (tcP == nullptr) {
    if (gotP) *gotP = BR_NL;
    return giveBack ? E_OK : E_NOSYS;
  }
  if (sgIsPanicked(cP->sgP)) return E_PANIC;
  if (crtTreeP == nullptr && (crtTreeP = new (1) BRTree(1)) == nullptr) return E_NOMEM;
  if (flags & CTM_A_EXACT)
    crtIncRelinquishStats(tcP, mode);
  else
    ctFlags &= (uint8_t)~(CTF_PREFETCH_MODE | CTF_PREFETCH_HIT);
  ctState = CL_ACQUIRING;
  crtUpSeq(cP);
  int server = tcP->tcServerNode;
  uint32_t ctr = tcP->tcServerChangeCounter;
  Copyset* csP = nullptr;
  int cycles = 0;
  for (;;) {
    // Both are set afresh on each turn because crtTellServer writes its answer over them.
    int got = mode;
    ByteRange gr = req;
    cP->mutex.release();
    uint32_t answeredCtr = 0;
    Errno rc = crtTellServer(cP, &got, req, des, &gr, &server, &csP, flags, ctSeqNum, &answeredCtr);
    cP->mutex.acquire();
    // From now on the tell is a second one, carrying the copyset. It is set ahead of the server
    // check because startOver has to clear it again.
    if (!(flags & CTM_A_DONT_MULTICAST)) flags |= CTM_A_SECOND_TELL_REQUEST;
    // An answer of a server that the domain has left since the tell saw it:
    // the new server rebuilt its table from what this node held without it,
    // so the range is asked of it again.
    if (rc == 0 && tcP->tcServerMovedFrom(server, answeredCtr)) {
      startOver(this, cP, tcP, &server, &ctr, &flags, &csP);
      continue;
    }
    if (rc == 0) {
      int reported = got;
      if (!(flags & CTM_A_QUERY)) {
        // An exact request may lower what is held. With 0-99 held xw and an exact ro granted, the
        // tree is first brought down to ro; for nl this step alone removes the range.
        if ((flags & CTM_A_EXACT) && crtTreeP != nullptr)
          crtTreeP->btDowngradeRange(gr.start, gr.end, got, tmOwnNode(), &tcP->tcStats.ClientRanges);
        if (got != BR_NL) {
          if (crtInsertGranted(tcP, gr, got) == E_NOMEM && crtTreeP == nullptr) {
            ctState = CL_STABLE;
            ctTransitionWake();
            return E_NOMEM;
          }
          if (flags & CTM_A_BR_SHARE_EXCL) {
            ctFlags |= CTF_BR_SHARE_EXCL;
            reported = BR_SX;
          } else {
            ctFlags &= (uint8_t)~CTF_BR_SHARE_EXCL;
          }
        }
        // At the default limit 200 ranges pass and 201 do not. The token is made stable and its
        // waiters woken before the record locks give back unused ranges, because the mutex is let
        // go there; the count is then read again.
        if (ctTokenType == 8 && !(flags & CTM_A_EXACT) && crtGetNRanges() > maxFcntlRangesPerFile) {
          ctState = CL_STABLE;
          ctTransitionWake();
          if (gotP) *gotP = reported;
          cP->mutex.release();
          RecLockReclaim(cP, gr);
          cP->mutex.acquire();
          // Still over the limit, so the range just granted is returned to the server. gotP is
          // already filled in by now, so the caller must go by the return code.
          if (crtGetNRanges() > maxFcntlRangesPerFile) {
            ctState = CL_ACQUIRING;
            int m = BR_NL;
            Copyset* noneP = nullptr;
            int srv = tcP->tcServerNode;
            cP->mutex.release();
            Errno e = crtTellServer(cP, &m, gr, gr, nullptr, &srv, &noneP, CTM_A_GIVEUP, ctSeqNum);
            cP->mutex.acquire();
            // Given back to the server, so no longer held here either.
            if (e == 0 && crtTreeP != nullptr)
              crtTreeP->btDowngradeRange(gr.start, gr.end, BR_NL, tmOwnNode(), &tcP->tcStats.ClientRanges);
            ctState = CL_STABLE;
            ctTransitionWake();
            return e != 0 ? e : E_FCNTL_RANGES;
          }
        }
      }
      ctState = CL_STABLE;
      ctTransitionWake();
      ReclaimIfNeeded(0, 1);
      // The granted range may be wider than the required one, up to the desired one. A query
      // leaves grantedP alone and reports only the mode.
      if (grantedP != nullptr && !(flags & CTM_A_QUERY)) *grantedP = gr;
      if (gotP) *gotP = reported;
      return 0;
    }
    if (rc == 3) {
      ctState = CL_COPYSET;
      if (csP == nullptr) ASSERT_FAIL("crtAcquire no copyset");
      // A copyset marked 2 makes the holders give way as for an exclusive request, even when this
      // caller asked only for ro.
      int revokeMode = csP->csMode == 2 ? BR_XW : mode;
      cP->mutex.release();
      Errno rrc = crtRevokeFromClients(cP, revokeMode, csP, req, des, server, flags, fcntlP, fcntlLen);
      cP->mutex.acquire();
      // A failed round leaves the copyset useless, so the next tell starts from the beginning.
      // Code 302 asks for just that and is not an error to the caller.
      if (rrc != 0) {
        flags &= ~(uint32_t)CTM_A_SECOND_TELL_REQUEST;
        delete csP;
        csP = nullptr;
        if (rrc == 302) rrc = 0;
      }
      // This comes before the revoke's result is judged, since a server change makes that result
      // irrelevant.
      if (tcP->tcServerMovedFrom(server, ctr)) {
        startOver(this, cP, tcP, &server, &ctr, &flags, &csP);
        continue;
      }
      // While the domain is not disabled, an I/O error only means another turn, now without a
      // copyset.
      if (rrc == E_IO && tcP->tcRecoveryState != tcDisabled) rrc = 0;
      // A query ends after one round even when the revokes worked. The server is told to reset its
      // state unless the domain is disabled, when there is none to tell.
      if (rrc != 0 || (flags & CTM_A_QUERY)) {
        delete csP;
        csP = nullptr;
        if (tcP->tcRecoveryState == tcDisabled)
          rrc = E_IO;
        else
          (void)crtResetState(cP);
        ctState = CL_STABLE;
        ctTransitionWake();
        return rrc;
      }
      // Ten rounds may follow each other at once; from the eleventh on, each waits a second with
      // the mutex released so that others can get on.
      if (++cycles > 10) {
        cP->mutex.release();
        tmDelayFor(1.0, "ClientRangeToken::Acquire pause 1 sec");
        cP->mutex.acquire();
      }
      continue;
    }
    if (rc != E_NOENT) (void)crtResetState(cP);
    // A give-back succeeds locally even when the server refused or could not be reached: the range
    // leaves the tree and the caller sees 0.
    if (giveBack) {
      if (crtTreeP != nullptr)
        crtTreeP->btDowngradeRange(req.start, req.end, BR_NL, tmOwnNode(), &tcP->tcStats.ClientRanges);
      if (grantedP != nullptr) *grantedP = req;
      if (gotP) *gotP = BR_NL;
      rc = 0;
    }
    ctState = CL_STABLE;
    ctTransitionWake();
    delete csP;
    return rc;
  }
}

Errno ClientRangeToken::crtRelinquish(CacheObj* cP, int mode, int* gotP, uint32_t flags, ByteRange range,
                                      RevokeReq* rrP)
{
  TokenClass* tcP = rrP != nullptr ? rrP->tcP : get_stcP(cP);
  // Marks still set here mean that a prefetched mode was never used before it was taken away.
  if (ctFlags & (CTF_PREFETCH_MODE | CTF_PREFETCH_HIT)) tcP->tcStats.typeRevokesBeforeUse[ctTokenType % tmNObjTypes]++;
  crtIncRelinquishStats(tcP, mode);
  // A revoke can arrive in the middle of this node's own acquire. The state then belongs to that
  // acquire and must stay as it is, or others would take the token for stable too early.
  bool ownAcq = ctState == CL_ACQUIRING || ctState == CL_COPYSET;
  if (!ownAcq) ctState = CL_RELINQUISHING;
  // The single ranges are not known any more, so the whole file is given up whatever the revoke
  // asked for.
  if (flags & CTM_A_BR_DELETE_OLD_BR) {
    range = {0, INF};
    mode = BR_NL;
  }
  // Here the holder itself tells the server, and does so before touching the tree: on failure it
  // still holds the range at both ends. In the other case the revoker passes the outcome on in its
  // second tell.
  if ((flags & CTM_A_DONT_MULTICAST) || rrP == nullptr) {
    int m = mode;
    int server = tcP->tcServerNode;
    Copyset* noneP = nullptr;
    cP->mutex.release();
    Errno e = crtTellServer(cP, &m, range, range, nullptr, &server, &noneP, CTM_A_GIVEUP, ctSeqNum);
    cP->mutex.acquire();
    if (e != 0) {
      if (rrP != nullptr) {
        cP->mutex.release();
        replyRevokeReq(rrP, e);
        cP->mutex.acquire();
      }
      if (!ownAcq) ctState = CL_STABLE;
      ctTransitionWake();
      return e;
    }
  }
  if (crtTreeP != nullptr)
    crtTreeP->btDowngradeRange(range.start, range.end, mode, tmOwnNode(), &tcP->tcStats.ClientRanges);
  if (!ownAcq) ctState = CL_STABLE;
  if (rrP != nullptr) {
    if (!(flags & CTM_A_DONT_MULTICAST)) {
      uint8_t buf[tmRetRangeRevokeLen];
      if (flags & CTM_A_BR_DELETE_OLD_BR) ASSERT(crtGetTreeState() == TREE_NO_BR);
      // The answer states what was done, for example mode 1 on 0-99, and rangeHolderAnswer copies
      // it into the revoker's copyset entry. The request is removed and freed below, so rrP must
      // not be used afterwards.
      int len = tmEncodeRetRangeRevoke({ctRevokeDoneWord, (int16_t)mode, RETURNABLE_RANGE_REVOKE, -1},
                                       {range.start, range.end}, ctSeqNum, buf);
      cP->mutex.release();
      rrP->reply(buf, len);
      rrP->Remove(tcP);
      cP->mutex.acquire();
      tmHeapFree(rrP);
    } else {
      cP->mutex.release();
      replyRevokeReq(rrP, 0);
      cP->mutex.acquire();
    }
  }
  ctTransitionWake();
  if (gotP) *gotP = mode;
  return 0;
}

// Takes over the copyset in *csPP: the pointer is cleared at once and the object deleted after the
// exchange. On result 3 a new copyset is stored there, which the caller must delete; otherwise it
// stays null.
Errno ClientRangeToken::crtTellServer(CacheObj* cP, int* modeP, const ByteRange& req, const ByteRange& des,
                                      ByteRange* grantedP, int* serverP, Copyset** csPP, uint32_t flags, int64_t seq,
                                      uint32_t* ctrP)
{
  TokenClass* tcP = get_stcP(cP);
  Copyset* inP = csPP ? *csPP : nullptr;
  if (csPP) *csPP = nullptr;
  bool giveBack = (flags & CTM_A_EXACT) && *modeP == BR_NL;
  if (giveBack && ctTokenType == 8 && tcP->tcRecoveryState == tcInRecovery && (tcP->tcFlags & 1)) {
    delete inP;
    return 0;
  }
  RangeTell t;
  fillRangeRequest(&t.r, tcP, cP, ctTokenType, *modeP, flags, seq, req, des, nullptr, 0);
  t.csP = (flags & CTM_A_SECOND_TELL_REQUEST) ? inP : nullptr;
  TellExchange x(cP, this, serverP, flags, &t);
  x.pauseText = "crtTellServer: pause 1 sec";
  x.newAttempt = rangeNewAttempt;
  x.build = buildRangeTell;
  // This must agree with what buildRangeTell writes, so the copyset's length is added under the
  // same flag.
  x.msgLen = tmRangeRequestLen + (t.csP ? t.csP->csExportLen() : 0);
  Errno rc = x.run();
  // The build callback reads the copyset during the run, so it cannot be freed sooner.
  delete inP;
  if (ctrP != nullptr) *ctrP = x.changeCtr;
  if (rc != 0) return rc;
  rc = x.head.result;
  if (rc == 0) {
    *modeP = x.head.mode;
    if (grantedP != nullptr) {
      // A reply without a range of its own grants exactly the required range.
      TmRetHead h;
      TmByteRange r;
      if (x.head.kind == RETURNABLE_RANGE && tmDecodeRetRange(x.replyP, x.replyLen, x.replyBig, &h, &r) == 0)
        *grantedP = {r.start, r.end};
      else
        *grantedP = req;
    }
  } else if (rc == 3) {
    ASSERT(!(flags & 0x000040));
    Copyset* outP = csPP ? new Copyset : nullptr;
    if (csPP == nullptr) {
      rc = E_INVAL;
    } else if (outP == nullptr) {
      rc = E_NOMEM;
    } else {
      TmRetHead h;
      uint8_t flag = 0;
      int n = 0;
      if (tmDecodeCopyset(x.replyP, x.replyLen, x.replyBig, &h, &flag, &n, outP->csEntry) != 0) {
        delete outP;
        rc = E_INVAL;
      } else {
        outP->csMode = flag;
        // The count includes entries marked 0xFFFF, which name no node; only real nodes go into
        // the node set.
        outP->csCount = n;
        for (int i = 0; i < n; i++)
          if (outP->csEntry[i].node != 0xFFFF) outP->csNodes.hbAdd(outP->csEntry[i].node);
        *csPP = outP;
      }
    }
  }
  x.done();
  return rc;
}

namespace {

// The reply of one range holder: 0 when it downgraded (its entry then holds
// what it has now), or its code.
int rangeHolderAnswer(const VrcReply& rp, TmCopysetEntry* eP)
{
  if (rp.status == VrcReply::node_failed) return E_NODE_FAILED;
  if (rp.status != VrcReply::success || rp.reply_data == nullptr) return E_NODE_FAILED;
  TmRetHead h;
  TmByteRange r;
  int64_t seq;
  // The reply is in the byte order of the node that sent it.
  bool big = rp.nodeCharP != nullptr && rp.nodeCharP->bigEndian;
  if (tmDecodeRetRangeRevoke((const uint8_t*)rp.reply_data, (int)rp.reply_len, big, &h, &r, &seq) != 0)
    return E_INVAL;
  // Only a completed downgrade changes the entry. With any other result it keeps what the server
  // reported, and the caller decides what becomes of it.
  if (h.result == ctRevokeDoneWord) {
    eP->range = r;
    eP->mode = (uint8_t)h.mode;
    eP->seqNum = seq;
    return 0;
  }
  return h.result;
}

}  // namespace

Errno ClientRangeToken::crtRevokeFromClients(CacheObj* cP, int mode, Copyset* csP, const ByteRange& req,
                                             const ByteRange& des, int server, uint32_t flags, const void* fcntlP,
                                             int fcntlLen)
{
  if (csP->csCount == 0) return E_INVAL;
  TokenClass* tcP = get_stcP(cP);
  uint32_t ctr = tcP->tcServerChangeCounter;
  uint32_t fcntlWords[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (fcntlP != nullptr && fcntlLen > 0) std::memcpy(fcntlWords, fcntlP, (size_t)fcntlLen);
  // These requests go to one holder after another, so that the first refusal stops the round
  // before the rest are disturbed.
  if (flags & (CTM_A_DONT_MULTICAST | CTM_A_MOVE)) {
    for (int i = 0; i < csP->csCount; i++) {
      uint32_t f = flags;
      // The move is meant for the one node named in the fcntl data; the other holders get an
      // ordinary revoke.
      if ((f & CTM_A_MOVE) && csP->csEntry[i].node != fcntlWords[ctmFcntlAddrWord]) f &= ~(uint32_t)CTM_A_MOVE;
      // Repeated for each holder, as more nodes may have begun recovering while the last message
      // was out.
      dropRecovering(tcP, csP);
      // Returning 0 is enough: crtAcquire makes the same check and starts over at the new server.
      if (tcP->tcServerMovedFrom(server, ctr)) return 0;
      TmCopysetEntry& e = csP->csEntry[i];
      if (e.node == 0xFFFF) continue;
      TmWireRequest r;
      fillRangeRequest(&r, tcP, cP, ctTokenType, mode, f, e.seqNum, req, des, fcntlP, fcntlLen);
      Errno err = 0;
      Message m(e.node, 1, tmRangeRequestLen, nullptr, 0, 0, &err);
      if (err != 0) return E_NOMEM;
      tmEncodeRequest(r, m.buf());
      tmEncodeRangePart(r, m.buf());
      err = m.Send(tmMsgRevoke);
      int code = err;
      if (err == 0) code = rangeHolderAnswer(m.replyP[0], &e);
      // After the wait the loop goes on to the next holder; this one is not asked again in this
      // round, and its entry is unchanged.
      if (code == E_TM_RECOVERING || code == E_NOENT) {
        if (awaitRecovery(tcP) != 0) return E_NOENT;
        continue;
      }
      if (err == E_IO) {
        if (tcP->tcRecoveryState == tcDisabled) return E_IO;
        continue;
      }
      if (err != 0) return err;
      if (code == 0) continue;
      // The holder that refused is put in the upper half of the code, so node 5 gives 0x50000 |
      // E_BUSY.
      if (code == E_BUSY && (flags & CTM_A_MOVE)) return (int)e.node << 16 | E_BUSY;
      return code;
    }
    return 0;
  }
  // One message to every holder at once.
  int n = csP->csCount;
  // The message is the request followed by one entry for each copyset slot, and the destination
  // list is written right behind it, at offset len.
  int len = tmRangeRequestLen + tmRevokeEntryLen * n;
  Errno err = 0;
  Message m(-1, n, len, nullptr, 0, 0, &err);
  if (err != 0) return E_NOMEM;
  TmWireRequest r;
  fillRangeRequest(&r, tcP, cP, ctTokenType, mode, flags, 0, req, des, fcntlP, fcntlLen);
  dropRecovering(tcP, csP);
  r.count = (uint32_t)n;
  uint8_t* p = m.buf();
  tmEncodeRequest(r, p);
  tmEncodeRangePart(r, p);
  int nDest = 0;
  // Replies come in destination order, so idx leads back to the copyset. With nodes 3, 0xFFFF and
  // 7 all three entries are encoded, but idx is {0, 2} and nDest is 2.
  int* idx = (int*)tmHeapAlloc(sizeof(int) * (size_t)n);
  if (idx == nullptr) return E_NOMEM;
  for (int i = 0; i < n; i++) {
    const TmCopysetEntry& e = csP->csEntry[i];
    tmEncodeRevokeEntry({e.node, e.mode, e.seqNum}, p + tmRangeRequestLen + tmRevokeEntryLen * i);
    if (e.node != 0xFFFF) idx[nDest++] = i;
  }
  for (int k = 0; k < nDest; k++) {
    int32_t d = csP->csEntry[idx[k]].node;
    std::memcpy(p + len + 4 * k, &d, 4);
  }
  m.nDest = nDest;
  // With no destination left nothing is sent, and the reply loop below does not run either.
  err = nDest > 0 ? m.SendRevoke(tmMsgRevoke) : 0;
  if (err == E_TM_RECOVERING) {
    if (awaitRecovery(tcP) != 0) {
      tmHeapFree(idx);
      return E_NOENT;
    }
  } else if (err == E_IO && tcP->tcRecoveryState == tcDisabled) {
    tmHeapFree(idx);
    return E_IO;
  } else if (err != 0) {
    tmHeapFree(idx);
    return err;
  }
  Errno rc = 0;
  for (int k = 0; k < nDest && rc == 0; k++) {
    TmCopysetEntry& e = csP->csEntry[idx[k]];
    int code = rangeHolderAnswer(m.replyP[k], &e);
    // The holder knows nothing of the token, so its entry becomes nl on the whole file, which
    // tells the server that it holds nothing.
    if (code == E_NOENT) {
      e.range = {0, INF};
      e.mode = BR_NL;
      e.seqNum = 0;
    } else if (code != 0) {
      // No usable answer: the entry is taken out by its node number. A failed node does not end
      // the round, nor does a recovering one if its domain comes back usable.
      e.range = {0, 0};
      e.seqNum = 0;
      e.node = 0xFFFF;
    }
    if (code == 0 || code == E_NOENT || code == E_NODE_FAILED) continue;
    if (code == E_TM_RECOVERING) {
      if (awaitRecovery(tcP) != 0) rc = E_NOENT;
      continue;
    }
    // The first real refusal ends the loop. Later entries stay as they were, which does no harm
    // because crtAcquire discards the copyset on an error.
    rc = code;
  }
  tmHeapFree(idx);
  return rc;
}
