// The token server's decision on whole-object requests: grant (possibly
// weaker, possibly with more sub-tokens of the file), a copyset of the
// conflicting holders, a queued answer behind a transition, or an error;
// the application of a second tell's revoke results, multi-acquire and
// multi-release, and the transfer of token state to a new server.
#include <cstring>

#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/Copyset.h"
#include "tm/TmReclaim.h"
#include "tm/TmRecovery.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenConflict.h"

namespace {
using LM = LockModes;

bool isShare(int m) { return m >= LM::firstShareMode && m <= LM::lastShareMode; }
// a is weaker than or equal to b.
bool weakerOrEqual(int a, int b)
{
  // Share modes are bit masks, so a is covered by b when it adds no bit to it: 01 or 11 gives 11,
  // so 01 is weaker than 11. Ordinary modes use the table below, and a mode outside it compares as
  // not weaker.
  if (isShare(a) || isShare(b)) return (a | b) == b;
  if (a < 0 || a >= LM::nModes || b < 0 || b >= LM::nModes) return false;
  return lmStrictlyWeakerOrEqual[a][b] != 0;
}
bool validMode(int m) { return (m >= 0 && m < LM::nModes) || isShare(m); }

// getSubToken picks the sub-token by a token ID, so a blank ID with just the type filled in is
// enough to ask for one.
SubToken* subTokOfType(Token* tokP, int type)
{
  TokenID_t t{};
  t.tokType = (uint8_t)type;
  return getSubToken(tokP, &t);
}

// Drops the requester's record when it holds nothing, with its hold.
void dropIfUnused(TokenClass* tcP, Token* tokP, ClientNode* cliP)
{
  // The caller holds the token lock; the domain lock is taken inside it for the release of the
  // hold. After a drop the caller must not use cliP again and has to look the client up anew.
  if (cliP == nullptr || !cliP->clIsUnused()) return;
  tokP->tClients.clRemoveNoReorg(cliP);
  tokP->tClients.clResize();
  tcP->tcLock();
  tokP->tRelease(tcP);
  tcP->tcUnlock();
}

}  // namespace

// Puts an exported copyset in the reply, in a larger heap buffer when the
// caller's does not hold it; 12 when none can be had.
int tmExportCopyset(const Copyset* csP, uint8_t** replyPP)
{
  // Returns the encoded length or a negative E_NOMEM. When *replyPP has been changed, the caller
  // owns the new heap buffer and must free it, which it can tell by comparing the pointer with its
  // own buffer.
  int len = csP->csExportLen();
  if (len > tmReplyBufLen) {
    uint8_t* bigP = (uint8_t*)tmHeapAlloc((size_t)len);
    if (bigP == nullptr) return -E_NOMEM;
    *replyPP = bigP;
  }
  return csP->csExport(*replyPP);
}

int Copyset::csAdd(int node)
{
  // A node that is already a member is left alone, so a node has at most one live entry.
  if (csContains(node)) return 1;
  ASSERT(csCount < tmMaxCopysetEntries);
  csEntry[csCount++] = {(uint16_t)node, 0, -1, {0, 0}};
  return csNodes.hbAdd(node);
}

// Room and absence of the node are preconditions here, asserted rather than reported. The entry
// records the mode and sequence number the client has at this sub-token's position, which the
// requester needs for its revokes.
void Copyset::csAddClient(const ClientNode* cliP, int stType)
{
  ASSERT(csCount < tmMaxCopysetEntries);
  ASSERT(!csContains(cliP->cliNode));
  int p = subTokIndex(stType);
  csEntry[csCount++] = {(uint16_t)cliP->cliNode, cliP->clMode[p], cliP->clSeqNum[p], {0, 0}};
  csNodes.hbAdd(cliP->cliNode);
}

// The entry is marked with node 0xFFFF and stays in the array, so csCount does not shrink. Whoever
// walks the entries has to skip that node number.
void Copyset::csDel(int node)
{
  if (!csContains(node)) return;
  for (int i = 0; i < csCount; i++)
    if (csEntry[i].node == node) csEntry[i].node = 0xFFFF;
  csNodes.hbRemove(node);
}

int Copyset::csExport(uint8_t* p) const
{
  // The head carries result 3 where a grant carries 0, which is how the receiver tells a copyset
  // from a grant. Entries marked as deleted are exported too, since csCount still includes them.
  return tmEncodeCopyset({3, 0, COPYSET_OBJECT, -1}, (uint8_t)csMode, csCount, csEntry, p);
}

// ---- Extra sub-tokens and releases -----------------------------------------

// One try of mode t for sub-token st at position p against every other
// holder; the granted mode in *gP, a metanode holder in *mnodeP.
static bool tryMode(Token* tokP, SubToken* stP, int p, ClientNode* cliP, int t, int* gP, int* mnodeP)
{
  // On false *gP is not written, so the caller may use it only after true. The conflict test uses
  // the mode tried, t, for each holder, even after g has been weakened.
  int g = t;
  ClientNodeListTraversal trav(&tokP->tClients);
  for (ClientNode* h; (h = trav.traverseNext()) != nullptr;) {
    if (h == cliP) continue;
    int m = h->clMode[p];
    if (IsConflict(t, m)) {
      if (stP->stGetType() != OT_Mnode) return false;
      // A ww holder of the metanode sub-token is the metanode: the requester gets ro and learns
      // the holder's node instead of being refused.
      if (m == LM::ww) {
        g = LM::ro;
        *mnodeP = h->cliNode;
      } else if (m == LM::ro && g == LM::xw) {
        g = LM::ww;
      } else {
        return false;   // xw, or a mode no metanode holder has
      }
    } else if (weakerOrEqual(t, m)) {
      // This holder has at least mode t and does not conflict with it. Since holders are
      // compatible with one another, the remaining ones need no look.
      break;
    }
  }
  *gP = g;
  return true;
}

static void acquireSubToken(TokenClass* tcP, Token* tokP, SubToken* stP, int a, int b, ClientNode* cliP,
                            int64_t s, int reqType, TmMultiEntry* entP, int* mnodeP)
{
  int p = subTokIndex(stP->stGetType());
  int64_t c = cliP->clSeqNum[p];
  // For the sub-token type of the request itself the caller has already stored the new sequence
  // number and the transition is still to be closed, so the checks on number and state below would
  // wrongly reject it.
  bool requested = stP->stGetType() == reqType;
  entP->mode = LM::nl;
  // A repeated sequence number from the client gets nothing new.
  if (s == 0 || (!requested && (s <= c || stP->stGetState() != STABLE))) return;
  int g;
  // Mode a is preferred and b is the fallback, with nl in b meaning there is none. If both fail
  // the entry stays nl, which tells the client that it got nothing extra.
  if (!tryMode(tokP, stP, p, cliP, a, &g, mnodeP) && (b == LM::nl || !tryMode(tokP, stP, p, cliP, b, &g, mnodeP))) {
    dropIfUnused(tcP, tokP, cliP);
    return;
  }
  int r = cliP->clMode[p];
  // An extra grant must include what the client holds and add to it. A client that holds xw and
  // could get ro here keeps xw, and its entry stays nl.
  bool covers = isShare(g) || isShare(r) ? (g | r) == g : weakerOrEqual(r, g);
  if (!covers || g == r) return;
  cliP->clMode[p] = (uint8_t)g;
  if (!requested) cliP->clSeqNum[p] = s;
  entP->seqNum = c;
  entP->mode = (uint8_t)g;
}

void acquireSubTokenBR(TokenClass* tcP, SuperToken* tokP, int a, int b, ClientNode* cliP, int node,
                       uint32_t flags, TmMultiEntry* entP, int64_t s);
void releaseSubTokenBR(TokenClass* tcP, SuperToken* tokP, ClientNode* cliP, int x, int node, int64_t s);

static void getMoreTokens(TokenClass* tcP, Token* tokP, TmWireRequest* reqP, ClientNode* cliP, int reqType,
                          TmMultiEntry entries[6], int* mnodeP)
{
  // Six bits from bit 24 upwards choose the row, so flags of 0x05000000 choose option 5. A row
  // holds up to six wishes, each with a mode and a fallback, and wish k uses the request's k-th
  // prefetch number.
  int option = (int)(reqP->flags >> 24) & 63;
  const OptReqRow& row = tcP->opt_list[option];
  tcP->tcStats.optUsed[option]++;
  for (int k = 0; k < 6; k++) {
    const OptReqTriple& tr = row[k];
    if (tr.mode == LM::nl) {
      entries[k].mode = LM::nl;
      continue;
    }
    if (tr.type == OT_BR) {
      acquireSubTokenBR(tcP, static_cast<SuperToken*>(tokP), tr.mode, tr.mode2, cliP, reqP->node, reqP->flags,
                        &entries[k], reqP->prefSeq[k]);
    } else if (tr.type != OT_Fcntl) {
      // A type outside the range from OT_Mnode to OT_SMBOpLk stands for the inode sub-token; byte
      // ranges and fcntl were sorted out before.
      SubToken* stP = subTokOfType(tokP, tr.type >= OT_Mnode && tr.type <= OT_SMBOpLk ? int(tr.type) : int(OT_Inode));
      acquireSubToken(tcP, tokP, stP, tr.mode, tr.mode2, cliP, reqP->prefSeq[k], reqType, &entries[k], mnodeP);
    }
    if (entries[k].mode != LM::nl) tcP->tcStats.optCached[option]++;
  }
}

static void releaseSubToken(SubToken* stP, ClientNode* cliP, int x, int64_t s)
{
  int p = subTokIndex(stP->stGetType());
  // A release numbered below the client's last grant belongs to an earlier holding and must not
  // take away the newer one. Number 0 means that no check is wanted.
  if (s != 0 && s < cliP->clSeqNum[p]) return;   // a stale release
  uint8_t& m = cliP->clMode[p];
  // A release can lower a holding but not create one: ro leaves a client at nl where it is, and a
  // share mask keeps just the bits both sides have, so held 11 released to 01 leaves 01.
  if (x == LM::nl)
    m = LM::nl;
  else if (x == LM::ro && m != LM::nl)
    m = LM::ro;
  else if (isShare(x))
    m = (uint8_t)(m & x);
}

// Releases sub-tokens of a holder by a release-table row.
static void releaseByRow(TokenClass* tcP, Token* tokP, ClientNode* cliP, int relOption, int skipType,
                         const int64_t* seqs)
{
  // seqs is null for a multi-release, which then applies the row without checks on age. With
  // numbers, a position whose number is 0 is skipped, and so is the one of skipType, which the
  // caller has handled itself.
  if (!tokP->isSuper() || relOption < 0 || relOption > 5) return;
  const RelRow& row = tcP->req_list[relOption];
  for (int k = 0; k < 6; k++) {
    int t = row[k].type, x = row[k].mode;
    int64_t s = seqs ? seqs[k] : 0;
    if (t == skipType || x == 9 || (seqs && s == 0) || t == OT_Fcntl) continue;
    if (t == OT_BR)
      releaseSubTokenBR(tcP, static_cast<SuperToken*>(tokP), cliP, x, cliP->cliNode, s);
    else
      releaseSubToken(subTokOfType(tokP, t >= OT_Mnode && t <= OT_SMBOpLk ? int(t) : int(OT_Inode)), cliP, x, s);
  }
}

// Applies the holders' modes after the requester's revokes.  The entries
// come from the requester: a report that would raise a holder, or that
// is older than what the server knows, changes nothing.
static void fixClientMode(TokenClass* tcP, Token* tokP, int reqType, int count, const TmCopysetRevokeEntry* e)
{
  int p = subTokIndex(reqType);
  for (int i = 0; i < count; i++) {
    // The client is looked up afresh for each entry because the drop at the end of the loop may
    // change the list. A node without a record has nothing left to lower.
    ClientNode* cliP = tokP->tClients.clLocate(e[i].node);
    if (cliP == nullptr) continue;
    int64_t s = e[i].revokeSeq[p];
    if (s != 0 && s < cliP->clSeqNum[p]) continue;
    int r = cliP->clMode[p], n = e[i].mode;
    if (validMode(n) && weakerOrEqual(n, r)) cliP->clMode[p] = (uint8_t)n;
    if (e[i].relOption != 0) releaseByRow(tcP, tokP, cliP, e[i].relOption, reqType, e[i].revokeSeq);
    // The drop comes after the row's releases, so that the record goes away only once its other
    // sub-tokens have been lowered as well.
    dropIfUnused(tcP, tokP, cliP);
  }
}

// ---- The request --------------------------------------------------------

namespace {
// Lies apart from the results a traversal can return: -1 for a queued request, and the positive
// error numbers.
enum { rcNone = -1000 };

// The state of one request on its way through the handler. reqMode keeps the mode asked for while
// granted may be weakened by the metanode and oplock rules; p is the sub-token's position in the
// client arrays. The copyset is owned here and deleted by finishRequest.
struct TellState {
  TokenClass* tc;
  Token* tok = nullptr;
  SubToken* st = nullptr;
  ClientNode* cli = nullptr;
  Copyset* cs = nullptr;
  int node = 0, stType = 0, p = 0, granted = 0, reqMode = 0, mnode = -1;
  uint32_t flags = 0;
  bool earlyGrant = false;
};

// Step 17.5: the metanode and oplock rules for a conflicting holder of
// mode m: 0 go on, 1 the holder is the metanode, 16 refused, 22 a request
// that breaks the rules' preconditions.
int secondTellRule(TellState& s, int m)
{
  if (s.flags & CTM_A_METANODE_ACQUIRE) {
    if (s.st->stGetType() != OT_Mnode) return 22;
    if (m == LM::ro) {
      // Only xw is lowered to ww, so a ro set because of an earlier ww holder is not raised again.
      // A request for xw that meets just ro holders ends as ww, and one that meets a ww holder
      // ends as ro.
      if (s.granted == LM::xw) s.granted = LM::ww;
    } else if (m == LM::ww) {
      s.granted = LM::ro;
      return 1;   // the holder is the metanode
    } else if (m == LM::xw) {
      return 16;
    } else {
      return 22;
    }
    return 0;
  }
  bool rd = s.flags & CTM_A_OPLOCK_READER, wr = s.flags & CTM_A_OPLOCK_WRITER;
  // Exactly one of the two oplock flags must be set; both or neither is a malformed request.
  if (rd == wr) return 22;
  if (rd) {
    if (IsConflict(LM::ro, m)) return 16;
    if ((s.reqMode == LM::xw || s.reqMode == LM::rf) && !IsConflict(LM::rf, m))
      s.granted = LM::rf;
    else if (s.reqMode == LM::wf && !IsConflict(LM::wf, m))
      s.granted = LM::wf;
    else
      s.granted = LM::ro;
    return 0;
  }
  // A writer can settle for wf and nothing weaker, so a holder that conflicts even with wf refuses
  // the request.
  if (IsConflict(LM::wf, m)) return 16;
  if (s.reqMode != LM::wa && s.reqMode != LM::xw) return 22;
  s.granted = LM::wf;
  return 0;
}

// Step 17: the holder traversal, under the domain lock.  Returns rcNone to
// go on, or a result; sets *waitLocal for a local wait for recovery.
int traverseHolders(TellState& s, VrcMsgHeader* hdrP, NodeChar* ncP, Request* legacyP, bool* waitLocal)
{
  // The caller holds the token lock, which keeps the client list steady; the domain lock covers
  // the recovery test and the recovery queue.
  TokenClass* tc = s.tc;
  s.reqMode = s.granted;
  tc->tcLock();
  ClientNodeListTraversal trav(&s.tok->tClients);
  int rc = rcNone;
  for (ClientNode* h; (h = trav.traverseNext()) != nullptr;) {
    if (h == s.cli) continue;
    int m = h->clMode[s.p];
    if (!IsConflict(s.reqMode, m)) {
      // A compatible holder with at least the requested mode shows that no other holder conflicts,
      // so the walk ends. The handler asserts that no conflict was collected in that case.
      if (weakerOrEqual(s.reqMode, m)) {
        s.earlyGrant = true;
        break;
      }
      continue;
    }
    if (s.cs == nullptr && (s.cs = new Copyset) == nullptr) {
      rc = E_NOMEM;
      break;
    }
    // A holder being recovered cannot be asked to give up its token. A remote request is queued
    // and gets no reply now, hence -1, while this node's own request must wait in the handler,
    // after the locks are released.
    if (tc->tcIsRecovering(h->cliNode)) {
      if (s.node != tmOwnNode()) {
        Errno e = EnqueueMsg(hdrP, ncP, legacyP, &tc->tcRecoveryQueue, nullptr, nullptr);
        rc = e != 0 ? e : -1;
      } else {
        *waitLocal = true;
      }
      break;
    }
    // The rules apply only to a requester whose own transition is open: it has seen the copyset,
    // and holders that still conflict are settled by a weaker grant instead of another revoke.
    if ((s.flags & CTM_A_SECOND_TELL_REQUEST) &&
        (s.flags & (CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_READER | CTM_A_OPLOCK_WRITER)) &&
        s.cli->clState[s.p] == COPYSET) {
      int r = secondTellRule(s, m);
      if (r == 1) {
        s.mnode = h->cliNode;
        continue;
      }
      if (r != 0) {
        rc = r;
        break;
      }
      continue;
    }
    // A metanode request that does not ask for revokes yields to the ww holder at once and settles
    // for ro, without a copyset entry.
    if ((s.flags & CTM_A_METANODE_ACQUIRE) && !(s.flags & CTM_A_METANODE_DO_REVOKE) && m == LM::ww &&
        s.granted == LM::ww) {
      s.granted = LM::ro;
      continue;
    }
    s.cs->csAddClient(h, s.stType);
  }
  tc->tcUnlock();
  return rc;
}
}  // namespace

// Ends a request that took the token, and its copyset.
static int finishRequest(TellState& s, int len, bool changeState)
{
  // Ends the token lock and the request's hold, so s.tok must not be touched afterwards.
  // changeState is false where the sub-token's state has already been set or the request was
  // queued.
  s.tc->tcEndRequest(s.tok, s.st, s.node, changeState);
  delete s.cs;
  return len;
}

static int finishResult(TellState& s, int rc, uint8_t* replyP)
{
  // With -1 the request sits in a queue and is answered when it runs again, so no reply is built.
  if (rc == -1) return finishRequest(s, -1, true);
  int len = tmReplyHead(replyP, rc, rc == 0 ? s.granted : 0);
  return finishRequest(s, len, true);
}

// On 0 it returns with the domain lock held, and the caller must release it; on an error the lock
// is already released. During recovery only requests flagged as part of it get in.
int TokenClass::tcAdmitTell(int node, uint32_t flags)
{
  tcLock();
  tcStats.nRequests++;
  if (node >= 0 && node < tmMaxNodes) tcNodeStats[node].ReqCount++;
  int rc = 0;
  if (tcRecoveryState == tcInRecovery && !(flags & CTM_A_RECOVERY_REQ))
    rc = E_TM_RECOVERING;
  else if (tcServerNode != tmOwnNode())
    rc = E_TM_NOT_SERVER;
  if (rc != 0) tcUnlock();
  return rc;
}

// The token lock is released before the hold, because the hold is what keeps the token in
// existence while it is locked. The thread count drops last, matching the increment in the
// handlers.
void TokenClass::tcEndRequest(Token* tokP, SubToken* stP, int node, bool changeState)
{
  if (changeState) stP->stChangeState(this, tokP, NO_CHANGE, node);
  tokP->tUnlock();
  tcLock();
  tokP->tRelease(this);
  tcUnlock();
  __atomic_sub_fetch(&tcThreads, 1, __ATOMIC_SEQ_CST);
}

int TokenClass::HandleTellRequest(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                                  int bodyLen, uint8_t** replyPP)
{
  uint8_t* replyP = *replyPP;
  TellState s{this};
  s.node = reqP->node;
  s.flags = reqP->flags;
  s.stType = reqP->tid.tokType;
  s.granted = reqP->mode;
  int64_t seq = reqP->seqNum;
  bool big = ncP != nullptr && ncP->bigEndian;
  // Requests from peers are checked here rather than trusted.
  if (((s.flags & CTM_A_EXACT) && s.granted != LM::nl) || !validMode(s.granted) || s.stType >= tmNObjTypes ||
      SubTokTypeToIndex[s.stType] == noSubToken)
    return tmReplyHead(replyP, E_INVAL);
  // A multi-acquire without its six numbers gets no extra sub-tokens.
  if (s.flags & CTM_A_MULTIACQUIRE) (void)tmDecodePrefetchPart(bodyP, bodyLen, big, reqP);
  // Comes after the check above, since only a type with a sub-token position may be used as an
  // index.
  s.p = subTokIndex(s.stType);

  if (int rc = tcAdmitTell(s.node, s.flags)) return tmReplyHead(replyP, rc);
  bool recovering = tcIsRecovering(s.node);
  s.tok = tcFindToken(&reqP->tid);
  if (s.tok != nullptr) {
    s.st = getSubToken(s.tok, &reqP->tid);
    // The transition this second tell refers to is over, so the request is judged as a first one
    // and the revoke results behind it are not applied.
    if (s.st->stGetState() != COPYSET) s.flags &= ~CTM_A_SECOND_TELL_REQUEST;
  } else {
    s.flags &= ~CTM_A_SECOND_TELL_REQUEST;
    // Giving up a token that the server does not know is already done, and no token is created for
    // it.
    if (s.granted == LM::nl) {
      tcUnlock();
      return tmReplyHead(replyP, 0);
    }
    if ((s.tok = tcGetToken(&reqP->tid)) == nullptr) {
      tcUnlock();
      return tmReplyHead(replyP, E_NOMEM);
    }
    s.st = getSubToken(s.tok, &reqP->tid);
  }
  // Counted before the domain lock is released. From here on each return must go through
  // finishRequest or finishResult, which undo the count, the hold and the lock.
  __atomic_add_fetch(&tcThreads, 1, __ATOMIC_SEQ_CST);
  tcUnlock();
  // The token lock is taken without the domain lock; code below takes the domain lock while
  // holding this one, and the reverse order could deadlock.
  s.tok->tLock();

  Request legacy = {s.granted, (int16_t)s.node, (int)s.flags, seq, reqP->tid, bodyP, bodyLen};
  for (;;) {
    if (recovering) return finishResult(s, 5, replyP);
    if (s.flags & CTM_A_MULTIRELEASE) {
      ClientNode* cliP = s.tok->tClients.clLocate(s.node);
      if (cliP != nullptr) {
        releaseByRow(this, s.tok, cliP, (int)(s.flags >> 24), -1, nullptr);
        dropIfUnused(this, s.tok, cliP);
      }
      return finishResult(s, 0, replyP);
    }
    // Give-ups and exact requests go ahead during a transition, since they lower holdings and
    // waiting behind it could hold it up.
    if (!(s.flags & (CTM_A_GIVEUP | CTM_A_EXACT))) {
      int r = s.st->stAwaitStable(s.tok, hdrP, ncP, (int16_t)s.node, &legacy, this, (int)s.flags);
      if (r == -1) return finishRequest(s, -1, false);
      if (r != 0) return finishResult(s, r == 5 && s.node != tmOwnNode() ? E_TM_RECOVERING : r, replyP);
    }
    s.cli = s.tok->tClients.clLocate(s.node);
    if (s.cli == nullptr) {
      if (s.granted == LM::nl) return finishResult(s, 0, replyP);
      if ((s.cli = s.tok->tAddClient(s.node)) == nullptr) return finishResult(s, E_NOMEM, replyP);
    }
    // Closes the requester's open transition without a grant, so that waiting requests can go on.
    if (s.flags & CTM_A_RESET_STATE) {
      s.cli->clState[s.p] = STABLE;
      dropIfUnused(this, s.tok, s.cli);
      s.st->stChangeState(this, s.tok, STABLE, s.node);
      int len = tmReplyHead(replyP, 0);
      return finishRequest(s, len, false);
    }
    if (s.granted == LM::nl || (s.flags & CTM_A_GIVEUP)) {
      // An older request than the last one accepted is refused, not asserted.
      if (seq < s.cli->clSeqNum[s.p]) return finishResult(s, E_TM_STALE_REQUEST, replyP);
      if (s.granted != LM::nl && !weakerOrEqual(s.granted, s.cli->clMode[s.p]))
        return finishResult(s, E_INVAL, replyP);   // a give-up never raises a holding
      s.cli->clMode[s.p] = (uint8_t)s.granted;
      s.cli->clState[s.p] = STABLE;
      dropIfUnused(this, s.tok, s.cli);
      return finishResult(s, 0, replyP);
    }
    if (s.flags & CTM_A_SECOND_TELL_REQUEST) {
      // The revoke results lie behind the fixed part of the request, which is longer when it
      // carries the six prefetch numbers.
      int off = (s.flags & CTM_A_MULTIACQUIRE) ? tmPrefetchRequestLen : tmRequestLen;
      TmRetHead h;
      uint8_t flag;
      int n = 0;
      TmCopysetRevokeEntry* e = (TmCopysetRevokeEntry*)tmHeapAlloc(sizeof(TmCopysetRevokeEntry) * tmMaxCopysetEntries);
      if (e == nullptr) return finishResult(s, E_NOMEM, replyP);
      // No revoke results behind the request: nothing to apply.
      int rc = bodyLen > off ? tmDecodeCopysetRevoke(bodyP + off, bodyLen - off, big, &h, &flag, &n, e) : 0;
      if (rc == 0) fixClientMode(this, s.tok, s.stType, n, e);
      tmHeapFree(e);
      if (rc != 0) return finishResult(s, E_INVAL, replyP);
      // Applying the results may have dropped records and resized the list, so the old pointer can
      // no longer be used.
      s.cli = s.tok->tClients.clLocate(s.node);
      ASSERT(s.cli != __null);
    }
    // A number equal to the last one is a repeat and refused as well, except in a transfer of
    // token state, where the same number may arrive again.
    if (seq < s.cli->clSeqNum[s.p] || (seq == s.cli->clSeqNum[s.p] && !(s.flags & CTM_A_RECOVERY_REQ)))
      return finishResult(s, E_TM_STALE_REQUEST, replyP);

    bool waitLocal = false;
    if (s.tok->tClients.size > 1) {
      int rc = traverseHolders(s, hdrP, ncP, &legacy, &waitLocal);
      if (waitLocal) {
        // The wait must not hold the token lock, so holders and state may have changed by its end
        // and the loop judges the request from the start. The copyset is discarded and the mode
        // reset, as the broken-off walk may have altered both.
        delete s.cs;
        s.cs = nullptr;
        s.tok->tUnlock();
        tcLock();
        tcAwaitRecovery();
        bool disabled = tcRecoveryState == tcDisabled;
        tcUnlock();
        s.tok->tLock();
        if (disabled) return finishResult(s, 5, replyP);
        s.granted = reqP->mode;
        continue;
      }
      if (rc != rcNone) return finishResult(s, rc, replyP);
    }
    break;
  }

  // The copyset can exist and be empty, when the metanode or oplock rules settled each conflict,
  // so its count decides and not the pointer.
  if (s.cs != nullptr && s.cs->csCount > 0) {
    ASSERT(!s.earlyGrant);
    // Transfers of token state never conflict; one that does is refused.
    if (s.flags & CTM_A_RECOVERY_REQ) {
      tmReportRecoveryConflict(reqP->tid, s.node, s.granted, s.flags, seq, s.cs);
      return finishResult(s, E_INVAL, replyP);
    }
    s.cs->csMode = s.granted;
    int len = tmExportCopyset(s.cs, replyPP);
    if (len < 0) return finishResult(s, E_NOMEM, replyP);
    // The transition opens only after the reply has been encoded; a failure before this point
    // leaves the sub-token as it was.
    s.cli->clState[s.p] = COPYSET;
    s.st->stChangeState(this, s.tok, COPYSET, s.node);
    return finishRequest(s, len, false);
  }

  // Share modes add up: a client that holds 01 and asks for 10 ends with 11, and the reply names
  // the sum.
  if (isShare(s.granted)) s.granted |= s.cli->clMode[s.p];
  s.cli->clState[s.p] = STABLE;
  s.cli->clMode[s.p] = (uint8_t)s.granted;
  s.cli->clSeqNum[s.p] = seq;
  int len;
  TmRetHead head = {0, (int16_t)s.granted, RETURNABLE_OBJECT, s.mnode};
  if (s.flags & CTM_A_MULTIACQUIRE) {
    TmMultiEntry entries[6] = {};
    getMoreTokens(this, s.tok, reqP, s.cli, s.stType, entries, &s.mnode);
    // The extra metanode sub-token may have found the metanode just now, after the head was filled
    // in.
    head.node = s.mnode;
    len = tmEncodeRetMultiAcquire(head, entries, replyP);
  } else {
    tmEncodeRetHead(head, replyP);
    len = tmRetHeadLen;
  }
  s.st->stChangeState(this, s.tok, STABLE, s.node);
  return finishRequest(s, len, false);
}

// ---- Entry points ---------------------------------------------------------

int HandleTellRequestInterface(VrcMsgHeader* hdrP, NodeChar* ncP, TmWireRequest* reqP, const uint8_t* bodyP,
                               int bodyLen, uint8_t** replyPP)
{
  TokenClass* tcP = Domain2TClass(reqP->domainId);
  if (tcP == nullptr) return tmReplyHead(*replyPP, 2);
  int len;
  if (tcP->tcRecoveryState == tcDisabled)
    len = tmReplyHead(*replyPP, E_TM_RECOVERING);
  else if (reqP->tid.tokType == OT_BR || reqP->tid.tokType == OT_Fcntl)
    len = tcP->HandleBRTellRequest(hdrP, ncP, reqP, bodyP, bodyLen, replyPP);
  else
    len = tcP->HandleTellRequest(hdrP, ncP, reqP, bodyP, bodyLen, replyPP);
  // Pairs with Domain2TClass above; without it the domain entry would stay in use.
  tcReleaseEntry(tcP);
  return len;
}

Errno HandleTellRequestMultiInterface(VrcMsgHeader* hdrP, NodeChar* ncP, TmMultiRequest* entries, int count)
{
  if (count < 1) return E_INVAL;
  uint8_t domainId[8];
  // The domain is the first eight bytes of the first entry's token key, and the whole batch is
  // sent to it.
  std::memcpy(domainId, entries[0].tid.key, 8);
  TokenClass* tcP = Domain2TClass(domainId);
  if (tcP == nullptr) return 2;   // the transfer went to a node without the domain
  bool cleanup = tcP->tcFlags & tcfFailureCleanup;
  tcReleaseEntry(tcP);
  for (int i = 0; i < count; i++) {
    const TmMultiRequest& m = entries[i];
    TmWireRequest r{};
    std::memcpy(r.domainId, domainId, 8);
    r.tid = m.tid;
    r.mode = m.mode;
    r.node = m.node;
    r.seqNum = m.seqNum;
    r.flags = CTM_A_RECOVERY_REQ;
    if (m.tid.tokType == OT_BR || m.tid.tokType == OT_Fcntl) {
      r.range = r.desired = m.range;
      if (m.flags & 0x40) r.flags |= CTM_A_BR_SHARE_EXCL;
    }
    uint8_t buf[tmReplyBufLen];
    uint8_t* replyP = buf;
    int len = HandleTellRequestInterface(hdrP, ncP, &r, nullptr, 0, &replyP);
    TmRetHead h;
    int rc = len > 0 ? (tmDecodeRetHead(replyP, len, false, &h), h.result) : E_NOMEM;
    // The handler may have put its reply in a larger heap buffer, which then belongs to this
    // function.
    if (replyP != buf) tmHeapFree(replyP);
    if (rc == E_NOMEM) return E_NOMEM;
    // The entries come from a peer: a result other than a grant is
    // reported to it rather than asserted.
    if (rc != 0) return rc;
    // Unless the domain is cleaning up after a failure, the transfer stops at 9 percent free space
    // or less. Entries applied so far stay in place.
    if (!cleanup && percentFreeSpace() <= 9) return E_NOMEM;
  }
  return 0;
}
