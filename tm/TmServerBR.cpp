// The token server's decision on byte-range requests: the largest part of
// the desired range that contains the required range and meets no other
// holder, or a copyset of the holders that conflict in the required range
// with a transition node over it; the fast track for requests outside an
// open transition; share-exclusive trees; and the byte-range parts of
// multi-acquire and release.
#include <cstring>

#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/BRTree.h"
#include "tm/Copyset.h"
#include "tm/TmRecovery.h"
#include "tm/TmReclaim.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenConflict.h"

namespace {
using BR = BRLockModes;
// The position of the byte-range sub-token in each client's arrays of modes, states and sequence
// numbers.
const int pBR = 5;

bool isWhole(const TmByteRange& r) { return r.start == 0 && r.end == ~0ull; }
bool overlaps(const BRTreeNode* n, const TmByteRange& r) { return n->btnOverlaps(r.start, r.end); }

// A tree with ranges keeps its token in existence by one hold, however many ranges it has; the
// flag records that the hold is taken. Insertions call this each time, and dropTreeHold undoes it
// when the tree empties.
void takeTreeHold(SubToken* stP, Token* tokP)
{
  if (stP->stFlags & stfTreeHold) return;
  stP->stFlags |= stfTreeHold;
  tokP->tHold();
}

void dropTreeHold(TokenClass* tcP, SubToken* stP, Token* tokP)
{
  if (!(stP->stFlags & stfTreeHold)) return;
  stP->stFlags &= ~stfTreeHold;
  tcP->tcLock();
  tokP->tRelease(tcP);
  tcP->tcUnlock();
}

void freeTransitionNode(BRTree* treeP)
{
  if (treeP->btFastTrackP == nullptr) return;
  BRTreeNode::btnDelete(treeP->btFastTrackP);
  treeP->btFastTrackP = nullptr;
}
}  // namespace

Copyset* CheckRange(BRTree* treeP, TmByteRange R, TmByteRange D, int mode, int node, TmByteRange* T)
{
  // The traversal trims D where a conflict lies outside R and collects holders that conflict
  // inside R. With R 100 to 199, D 0 to 999 and another node's xw range at 500 to 599, T becomes 0
  // to 499. If a copyset is returned, *T is not written and the caller owns the copyset.
  ServerPrefetchTraversalInfo_t ti;
  ti.tiMode = mode;
  ti.tiNode = node;
  ti.tiRequired = {R.start, R.end};
  ti.tiDesired = {D.start, D.end};
  ti.tiCopysetP = nullptr;
  treeP->btTraverse(D.start, D.end, btnCheckAndTrimServerRange, &ti, 0);
  if (ti.tiCopysetP != nullptr) return ti.tiCopysetP;
  *T = {ti.tiDesired.start, ti.tiDesired.end};
  return nullptr;
}

// Answers just yes or no for the whole of r, with no trimming and no copyset, for grants that are
// all or nothing.
int CheckRangeConflict(BRTree* treeP, TmByteRange r, int mode, int node)
{
  ServerPrefetchTraversalInfo_t ti;
  ti.tiMode = mode;
  ti.tiNode = node;
  ti.tiRequired = {r.start, r.end};
  ti.tiConflict = 0;
  ti.tiCopysetP = nullptr;
  treeP->btTraverseConflict(r.start, r.end, btnCheckServerRange, &ti, 0);
  return ti.tiConflict ? 1 : 0;
}

void acquireSubTokenBR(TokenClass* tcP, SuperToken* tokP, int a, int b, ClientNode* cliP, int node,
                       uint32_t flags, TmMultiEntry* entP, int64_t s)
{
  BRSubToken* stP = &tokP->stBR;
  BRTree* treeP = stP->stBRTreeP;
  int64_t c = cliP->clSeqNum[pBR];
  entP->mode = BR::nl;
  if (s == 0 || s <= c) return;   // a repeated number gets nothing new
  if (flags & CTM_A_BR_DELETE_OLD_BR) {
    // With a single client all ranges are its own, so the tree can be emptied at once; otherwise
    // just this node's ranges are taken out.
    if (tokP->tClients.size == 1)
      treeP->btDeleteAll(&tcP->tcStats.ServerRanges);
    else
      treeP->btDowngradeRange(0, ~0ull, BR::nl, node, &tcP->tcStats.ServerRanges);
    if (treeP->btNRanges == 0) {
      // cliP is handed over because its record is still used further down; the request handler
      // passes null here and looks its client up again.
      tokP->tClients.clBRCleanupAll(tcP, tokP, cliP);
      dropTreeHold(tcP, stP, tokP);
    } else {
      cliP->clMode[pBR] = 0;
    }
  }
  // An extra range is given only from a stable tree without share-exclusive holders, and not in
  // mode sx; the entry stays nl otherwise.
  if (a == BR::sx || (stP->stFlags & stfShareExcl) || stP->stGetState() != STABLE) return;
  int g = a;
  // An extra range covers the whole file or nothing: a is tried first, then b.
  if (CheckRangeConflict(treeP, zero2infinity, a, node)) {
    if (b == BR::nl || CheckRangeConflict(treeP, zero2infinity, b, node)) return;
    g = b;
  }
  if (treeP->btInsertRange(0, ~0ull, g, node, &tcP->tcStats.ServerRanges) != 0) return;
  stP->stFlags &= ~stfShareExcl;
  takeTreeHold(stP, tokP);
  // Filled in only after the insertion, so a tree without memory for the range leaves the entry at
  // nl.
  entP->mode = (uint8_t)g;
  entP->seqNum = s;
  cliP->clState[pBR] = STABLE;
  cliP->clSeqNum[pBR] = s;
  // For byte ranges this field says just whether the client has any range, 1 or 0; the modes
  // themselves are kept in the tree.
  cliP->clMode[pBR] = 1;
}

void releaseSubTokenBR(TokenClass* tcP, SuperToken* tokP, ClientNode* cliP, int x, int node, int64_t s)
{
  BRSubToken* stP = &tokP->stBR;
  BRTree* treeP = stP->stBRTreeP;
  // A release older than the last grant is ignored, and 0 skips the check.
  if (s != 0 && s < cliP->clSeqNum[pBR]) return;
  if (tokP->tClients.size == 1 && x == BR::nl)
    treeP->btDeleteAll(&tcP->tcStats.ServerRanges);
  else
    treeP->btDowngradeRange(0, ~0ull, x, node, &tcP->tcStats.ServerRanges);
  if (treeP->btNRanges == 0) {
    tokP->tClients.clBRCleanupAll(tcP, tokP, cliP);
    dropTreeHold(tcP, stP, tokP);
  } else if (x == BR::nl) {
    cliP->clMode[pBR] = 0;
  }
}

namespace {
// The state of one byte-range request. R is the range it must have, D the range it would like, and
// T the part of D that is granted. The copyset is owned here and freed by finish.
struct BRState {
  TokenClass* tc;
  SuperToken* tok = nullptr;
  BRSubToken* st = nullptr;
  BRTree* tree = nullptr;
  ClientNode* cli = nullptr;
  Copyset* cs = nullptr;
  int node = 0, mode = 0;
  uint32_t flags = 0;
  int64_t seq = 0;
  TmByteRange R{}, D{}, T{};
  bool fastTrack = false;
};

int finish(BRState& s, int len, bool changeState)
{
  s.tc->tcEndRequest(s.tok, s.st, s.node, changeState);
  delete s.cs;
  return len;
}
int finishRc(BRState& s, int rc, uint8_t* replyP)
{
  if (rc == -1) return finish(s, -1, true);
  return finish(s, tmReplyHead(replyP, rc), true);
}
int replyRange(uint8_t* replyP, int mode, const TmByteRange& r)
{
  return tmEncodeRetRange({0, (int16_t)mode, RETURNABLE_RANGE, -1}, r, replyP);
}

// Step 15: a give-up or exact nl.  The sequence numbers come from the
// requester, so an older one is refused rather than asserted.
int downgrade(BRState& s, uint8_t* replyP)
{
  int64_t c = s.cli->clSeqNum[pBR];
  // This is a holder's downgrade reported by a requester. If the holder has had a newer grant
  // since, the report is out of date: it changes nothing and counts as success, so the request
  // behind it can go on.
  if ((s.flags & CTM_A_SECOND_TELL_REQUEST) && s.seq < c) return finishRc(s, 0, replyP);
  if (s.seq != 0 && s.seq < c) return finishRc(s, E_TM_STALE_REQUEST, replyP);
  s.tree->btDowngradeRange(s.R.start, s.R.end, s.mode, s.node, &s.tc->tcStats.ServerRanges);
  bool exactNl = s.flags & CTM_A_EXACT;
  // Remembering the number makes a delayed older request from this client fail the check for stale
  // ones.
  if (exactNl) s.cli->clSeqNum[pBR] = s.seq;
  if (s.tree->btNRanges == 0) {
    if (!(s.flags & CTM_A_GIVEUP)) s.tok->tClients.clBRCleanupAll(s.tc, s.tok, nullptr);
    dropTreeHold(s.tc, s.st, s.tok);
  } else if (s.mode == BR::nl && isWhole(s.R)) {
    s.tok->tClients.clBRCleanupOne(s.tc, s.tok, s.cli);
  }
  int len = exactNl ? replyRange(replyP, BR::nl, s.R) : tmReplyHead(replyP, 0);
  return finish(s, len, true);
}

// Step 9: the holders' downgrades that the requester reports, each applied
// as that holder's give-up before the request itself is judged.
int applyHolderDowngrades(BRState& s, TmWireRequest* reqP, const uint8_t* bodyP, int bodyLen, bool big)
{
  if (bodyLen <= tmRangeRequestLen) return 0;   // no revokes reported
  TmCopysetEntry* e = (TmCopysetEntry*)tmHeapAlloc(sizeof(TmCopysetEntry) * tmMaxCopysetEntries);
  if (e == nullptr) return E_NOMEM;
  TmRetHead h;
  uint8_t flag;
  int n = 0;
  int rc = tmDecodeCopyset(bodyP + tmRangeRequestLen, bodyLen - tmRangeRequestLen, big, &h, &flag, &n, e);
  if (rc != 0) {
    tmHeapFree(e);
    return E_INVAL;
  }
  // Each downgrade runs through HandleBRTellRequest, which takes the token lock itself. The
  // request's own hold keeps the token in existence meanwhile, but other requests may change the
  // client list, so the caller looks its client up again.
  s.tok->tUnlock();
  for (int i = 0; i < n; i++) {
    // Entries marked as deleted and modes beyond xw are passed over.
    if (e[i].node == 0xFFFF || e[i].mode > BR::xw) continue;
    TmWireRequest r2 = *reqP;
    // The copy speaks for the holder: its node, its number and its range replace those of the
    // requester. As a give-up without a body it ends in downgrade and does not come back here.
    r2.node = (int16_t)e[i].node;
    r2.mode = e[i].mode;
    r2.seqNum = e[i].seqNum;
    r2.range = r2.desired = e[i].range;
    r2.flags = CTM_A_GIVEUP | CTM_A_SECOND_TELL_REQUEST;
    uint8_t rp2[tmReplyBufLen];
    uint8_t* rp2p = rp2;
    (void)s.tc->HandleBRTellRequest(nullptr, nullptr, &r2, nullptr, 0, &rp2p);
    // A give-up is answered with a short head and no copyset, so the reply stays in the local
    // buffer and there is nothing to free.
    ASSERT(rp2p == rp2);
  }
  s.tok->tLock();
  tmHeapFree(e);
  return 0;
}

// Step 10: the range check by the share-exclusive state.
void rangeCheck(BRState& s)
{
  bool sxReq = s.flags & CTM_A_BR_SHARE_EXCL;
  bool sxTree = s.st->stFlags & stfShareExcl;
  s.T = s.D;
  // Share-exclusive holders may overlap one another, so the desired range is granted unchecked.
  if (sxReq && sxTree) return;
  if (sxReq || sxTree) {
    if (s.tree->btNRanges != 0) {
      // A tree is either share-exclusive or not, so a change of kind has to clear it completely.
      // The check is made for xw over the whole file, and under tmReclaimNode instead of the
      // requester, whose own ranges must go as well.
      s.cs = CheckRange(s.tree, zero2infinity, zero2infinity, BR::xw, tmReclaimNode, &s.T);
      // The check may have set T to a part of the whole file, while the request is about D.
      s.T = s.D;
      if (s.cs) s.cs->csMode = BR::xw;
    } else if (sxReq) {
      // With no range in the tree its kind can change without a revoke.
      s.st->stFlags |= stfShareExcl;
    } else {
      s.st->stFlags &= ~stfShareExcl;
    }
    return;
  }
  if (s.mode != BR::nl) {
    s.cs = CheckRange(s.tree, s.R, s.D, s.mode, s.node, &s.T);
    if (s.cs) s.cs->csMode = s.mode;
  }
}
}  // namespace

int TokenClass::HandleBRTellRequest(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                                    int bodyLen, uint8_t** replyPP)
{
  uint8_t* replyP = *replyPP;
  BRState s{this};
  s.node = reqP->node;
  s.mode = reqP->mode;
  s.flags = reqP->flags;
  s.seq = reqP->seqNum;
  s.R = reqP->range;
  s.D = reqP->desired;
  bool big = ncP != nullptr && ncP->bigEndian;
  bool exactNl = s.flags & CTM_A_EXACT;
  // Peer input is checked, not asserted: modes, ranges, the desired range
  // around the required one.
  if ((exactNl && s.mode != BR::nl) || s.mode < 0 || s.mode > BR::xw || s.R.start > s.R.end ||
      s.D.start > s.R.start || s.D.end < s.R.end)
    return tmReplyHead(replyP, E_INVAL);

  if (int rc = tcAdmitTell(s.node, s.flags)) return tmReplyHead(replyP, rc);
  bool recovering = tcIsRecovering(s.node);
  Token* tokP = tcFindToken(&reqP->tid);
  if (tokP != nullptr) {
    if (!tokP->isSuper()) {   // fcntl ranges arrive with the record locks
      tokP->tRelease(this);
      tcUnlock();
      return tmReplyHead(replyP, E_INVAL);
    }
    // Without an open transition the reported downgrades have nothing to refer to, and the request
    // is judged as a first one.
    if (static_cast<SuperToken*>(tokP)->stBR.stGetState() != COPYSET) s.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  } else {
    s.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    if (s.mode == BR::nl) {
      tcUnlock();
      return tmReplyHead(replyP, 0);
    }
    if ((tokP = tcGetToken(&reqP->tid)) == nullptr || !tokP->isSuper()) {
      if (tokP) tokP->tRelease(this);
      tcUnlock();
      return tmReplyHead(replyP, tokP ? E_INVAL : E_NOMEM);
    }
  }
  s.tok = static_cast<SuperToken*>(tokP);
  s.st = &s.tok->stBR;
  s.tree = s.st->stBRTreeP;
  // Counted under the domain lock; later returns go through finish or finishRc, which undo it.
  __atomic_add_fetch(&tcThreads, 1, __ATOMIC_SEQ_CST);
  tcUnlock();
  s.tok->tLock();

  if (recovering) return finishRc(s, 5, replyP);
  Request legacy = {s.mode, (int16_t)s.node, (int)s.flags, s.seq, reqP->tid, bodyP, bodyLen};
  for (;;) {
    const uint32_t noFast = 0x3080F;
    BRTreeNode* ft = s.tree->btFastTrackP;
    // During another request's transition a request may pass if its required range lies outside
    // the transition node and its node is not among the holders being revoked. With a transition
    // over 0 to 4095, a request that needs 8192 to 12287 does not wait.
    s.fastTrack = !(s.flags & noFast) && s.st->stGetState() == COPYSET && s.mode != BR::nl &&
                  !(s.st->stFlags & (stfReclaim | stfShareExcl)) && ft != nullptr && !overlaps(ft, s.R) &&
                  ft->btnGetMode((int16_t)s.node) == 0;
    if (s.fastTrack) {
      tcStats.tryFastTrack++;
    } else if (!(s.flags & CTM_A_GIVEUP) && !exactNl) {
      int r = s.st->stAwaitStable(s.tok, hdrP, ncP, (int16_t)s.node, &legacy, this, (int)s.flags);
      if (r == -1) return finish(s, -1, false);
      if (r != 0) return finishRc(s, r == 5 && s.node != tmOwnNode() ? E_TM_RECOVERING : r, replyP);
    }

    s.cli = s.tok->tClients.clLocate(s.node);
    if (s.cli == nullptr) {
      // A node without a record has no range to lower.
      if (s.flags & CTM_A_GIVEUP) return finishRc(s, 0, replyP);
      if ((s.cli = s.tok->tAddClient(s.node)) == nullptr) return finishRc(s, E_NOMEM, replyP);
    }
    if (s.flags & CTM_A_RESET_STATE) {
      s.cli->clState[pBR] = STABLE;
      if (s.cli->clIsUnused()) s.tok->tClients.clBRCleanupOne(this, s.tok, s.cli);
      s.st->stChangeState(this, s.tok, STABLE, s.node);
      return finish(s, tmReplyHead(replyP, 0), false);
    }
    if ((s.flags & CTM_A_GIVEUP) || exactNl) return downgrade(s, replyP);
    if (s.seq < s.cli->clSeqNum[pBR] || (s.seq == s.cli->clSeqNum[pBR] && !(s.flags & CTM_A_RECOVERY_REQ)))
      return finishRc(s, E_TM_STALE_REQUEST, replyP);
    bool lookAgain = false;
    // The first tell has already removed the old ranges, so the second one does not repeat it.
    if ((s.flags & CTM_A_BR_DELETE_OLD_BR) && !(s.flags & CTM_A_SECOND_TELL_REQUEST)) {
      s.tree->btDowngradeRange(0, ~0ull, BR::nl, s.node, &tcStats.ServerRanges);
      if (s.tree->btNRanges == 0) {
        s.tok->tClients.clBRCleanupAll(this, s.tok, nullptr);
        dropTreeHold(this, s.st, s.tok);
      } else {
        s.tok->tClients.clBRCleanupOne(this, s.tok, s.cli);
      }
      lookAgain = true;
    }
    // The reported downgrades must be in the tree before the range check, or the same holders
    // would conflict again.
    if (s.flags & CTM_A_SECOND_TELL_REQUEST) {
      int rc = applyHolderDowngrades(s, reqP, bodyP, bodyLen, big);
      if (rc != 0) return finishRc(s, rc, replyP);
      lookAgain = true;
    }
    rangeCheck(s);
    // The steps above may have removed or moved the requester's record, so it is found again or
    // created anew.
    if (lookAgain) {
      s.cli = s.tok->tClients.clLocate(s.node);
      if (s.cli == nullptr) {
        if ((s.cli = s.tok->tAddClient(s.node)) == nullptr) return finishRc(s, E_NOMEM, replyP);
      }
    }
    if (s.cs == nullptr || !s.fastTrack) break;
    // A conflict on the fast track: wait like any other request.
    delete s.cs;
    s.cs = nullptr;
    // Once the sub-token is stable the fast track no longer applies, and the loop judges the
    // request again by the ordinary way.
    int r = s.st->stAwaitStable(s.tok, hdrP, ncP, (int16_t)s.node, &legacy, this, (int)s.flags);
    if (r == -1) return finish(s, -1, false);
    if (r != 0) return finishRc(s, r == 5 && s.node != tmOwnNode() ? E_TM_RECOVERING : r, replyP);
  }

  if (s.cs == nullptr) {
    // A query learns that nothing conflicts and is given no range.
    if (s.flags & CTM_A_QUERY) return finishRc(s, 0, replyP);
    if (s.mode != BR::nl) {
      // Share-exclusive holders overlap by design; the tree keeps them as
      // read holders, since a range node has room for one writer only.
      int treeMode = (s.flags & CTM_A_BR_SHARE_EXCL) ? BR::ro : s.mode;
      if (s.tree->btInsertRange(s.T.start, s.T.end, treeMode, s.node, &tcStats.ServerRanges) != 0)
        return finishRc(s, E_NOMEM, replyP);
      takeTreeHold(s.st, s.tok);
      s.cli->clMode[pBR] = 1;
      if (s.flags & CTM_A_BR_SHARE_EXCL)
        s.st->stFlags |= stfShareExcl;
      else
        s.st->stFlags &= ~stfShareExcl;
    }
    if (!(s.st->stFlags & stfReclaim)) {
      s.cli->clState[pBR] = STABLE;
      s.cli->clSeqNum[pBR] = s.seq;
    }
    // The reply names the mode asked for, even where the tree holds the range as ro.
    int len = replyRange(replyP, s.mode, s.T);
    if (s.fastTrack) {
      tcStats.gotFastTrack++;
      // The open transition belongs to another request, so the state and the transition node stay
      // as they are.
      return finish(s, len, true);
    }
    // This grant ends the transition: its node goes first, then the state becomes stable and
    // waiting requests can run.
    freeTransitionNode(s.tree);
    ReclaimIfNeeded(0, false);
    s.st->stChangeState(this, s.tok, STABLE, s.node);
    return finish(s, len, false);
  }

  // Transfers of token state never conflict; one that does is refused.
  if (s.flags & CTM_A_RECOVERY_REQ) {
    tmReportRecoveryConflict(reqP->tid, s.node, s.mode, s.flags, s.seq, s.cs);
    return finishRc(s, E_INVAL, replyP);
  }
  // The node covers the required range and lists the conflicting holders, which is what the
  // fast-track test looks at. The ro only marks them as listed; it is not the mode they hold.
  BRTreeNode* tnP = BRTreeNode::btnNew(s.R.start, s.R.end, BR::nl, -1, 0);
  // No node for the transition: an error with the sub-token left stable.
  if (tnP == nullptr) return finishRc(s, E_NOMEM, replyP);
  for (int i = 0; i < s.cs->csCount; i++) {
    TmCopysetEntry& e = s.cs->csEntry[i];
    if (e.node == 0xFFFF) continue;
    ClientNode* hP = s.tok->tClients.clLocate(e.node);
    ASSERT(hP != __null);
    // The requester sends this number back with the downgrade, and a newer grant to the holder
    // makes that report stale.
    e.seqNum = hP->clSeqNum[pBR];
    tnP->btnAddHolder(BR::ro, e.node);
  }
  int len = tmExportCopyset(s.cs, replyPP);
  // The tree and the states are still untouched, so only the new node has to be given back.
  if (len < 0) {
    BRTreeNode::btnDelete(tnP);
    return finishRc(s, E_NOMEM, replyP);
  }
  // A repeated conflict on a second tell finds the earlier transition node still in place, and it
  // must be freed before its pointer is replaced.
  freeTransitionNode(s.tree);
  s.tree->btFastTrackP = tnP;
  s.cli->clState[pBR] = COPYSET;
  s.st->stChangeState(this, s.tok, COPYSET, s.node);
  return finish(s, len, false);
}
