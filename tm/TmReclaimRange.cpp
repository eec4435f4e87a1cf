// Reclaiming the byte ranges of one domain: on the token server every range
// of the files with the most ranges is revoked from all holders, the server
// acting as a client of itself; on a client the range tokens of cached
// files are given back.
#include <cstring>

#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tm/ClientRangeToken.h"
#include "tm/Copyset.h"
#include "tm/TmReclaim.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

Copyset* CheckRange(BRTree* treeP, TmByteRange R, TmByteRange D, int mode, int node, TmByteRange* T);

namespace {

bool isWholeFile(const TmByteRange& r) { return r.start == 0 && r.end == 0xFFFFFFFFFFFFFFFFull; }

// The next token of the table after TOKP (in bucket *BP), or none.
Token* nextToken(TokenHashTable* t, Token* tokP, int* bP)
{
  if (tokP != nullptr && tokP->tNextP != nullptr) return tokP->tNextP;
  for (int b = tokP != nullptr ? *bP + 1 : 0; b < t->thtNBuckets; b++) {
    if (t->thtBucketsPP[b] == nullptr) continue;
    *bP = b;
    return t->thtBucketsPP[b];
  }
  return nullptr;
}

bool isRangeSuperToken(const Token* tokP) { return tokP->isSuper() && tokP->tID[9] == MIN_SUPER; }

uint32_t serverRanges(Token* tokP)
{
  BRTree* treeP = static_cast<SuperToken*>(tokP)->stBR.stBRTreeP;
  return treeP != nullptr ? treeP->btNRanges : 0;
}

// This node's side of a reclaim: a temporary cached file whose range token
// revokes the holders and then tells the server (this node) the outcome.
struct ReclaimFile {
  CacheObj obj;
  ClientRangeToken brt;
  ReclaimFile(TokenClass* tcP, Token* tokP) : obj(mtxInodeCacheObj), brt(OT_BR, &obj.mutex)
  {
    std::memcpy(obj.key.w, tcP->tcDomainId, 8);
    obj.key.w[2] = tokP->tKeyWord(0);
    obj.key.w[3] = tokP->tKeyWord(1);
    obj.sgP = tcP->tcSgP;
  }
};

}  // namespace

// A client gives back the range tokens of its cached files; the walk over
// them comes with the token client.
Errno TokenClass::tcReclaimClientRanges(int)
{
  return 0;
}

// Walks the server tokens holding each one and its successor, so that the
// walk survives the domain lock being released around every token.
Errno TokenClass::ReclaimStorage(const TmByteRange& r, int level, bool client)
{
  ASSERT(isWholeFile(r));
  if (client) return tcReclaimClientRanges(level);
  if (tcTableP == nullptr || tcStats.ServerRanges <= 0) return 0;
  tcEntryP->lock.acquireShared();
  tcLock();
  Token* bestP = nullptr;
  uint32_t bestRanges = 0;
  bool complete = true;
  if (tcRecoveryState == tcNormal) {
    int b = 0;
    Token* tokP = nextToken(tcTableP, nullptr, &b);
    if (tokP != nullptr) tokP->tHold();
    while (tokP != nullptr) {
      int nb = b;
      Token* nextP = nextToken(tcTableP, tokP, &nb);
      if (nextP != nullptr) nextP->tHold();
      tcUnlock();
      bool keep = false;
      if (isRangeSuperToken(tokP)) {
        if (level != 1) {
          ReclaimRangeToken(tokP, r, false);
        } else if (serverRanges(tokP) > bestRanges) {
          if (bestP != nullptr) {
            tcLock();
            bestP->tRelease(this);
            tcUnlock();
          }
          bestP = tokP;
          bestRanges = serverRanges(tokP);
          keep = true;
        }
      }
      tcLock();
      if (!keep) tokP->tRelease(this);
      if (tcRecoveryState != tcNormal) {
        if (nextP != nullptr) nextP->tRelease(this);
        complete = false;
        break;
      }
      tokP = nextP;
      b = nb;
    }
  }
  tcUnlock();
  if (bestP != nullptr) {
    if (complete) ReclaimRangeToken(bestP, r, false);
    tcLock();
    bestP->tRelease(this);
    tcUnlock();
  }
  tcEntryP->lock.releaseShared();
  return 0;
}

// The server revokes every range of one file from all its holders; node
// 2049 stands for a requester that holds nothing, so every holder conflicts.
void TokenClass::ReclaimRangeToken(Token* tokP, const TmByteRange& r, bool)
{
  ASSERT(tokP->isSuper());
  ASSERT(tokP->tID[9] == 7);
  ASSERT((r.start == 0) && (r.end == ((uint64_t)(0xFFFFFFFFFFFFFFFFuLL))));
  BRSubToken* stP = &static_cast<SuperToken*>(tokP)->stBR;
  tokP->tLock();
  BRTree* treeP = stP->stBRTreeP;
  // The reclaim asks as a client of this domain through its file system.
  if (treeP == nullptr || treeP->btNRanges == 0 || stP->stGetState() != STABLE || tcRecoveryState != tcNormal ||
      tcSgP == nullptr || tcSgP->stcP != this) {
    tokP->tUnlock();
    return;
  }
  TmByteRange T;
  Copyset* csP = CheckRange(treeP, r, r, BRLockModes::xw, tmReclaimNode, &T);
  if (csP == nullptr) {
    tokP->tUnlock();
    return;
  }
  ASSERT((stP->stFlags & stfReclaim) == 0);
  stP->stFlags |= stfReclaim;
  for (int i = 0; i < csP->csCount; i++) {
    ClientNode* cP = tokP->tClients.clLocate(csP->csEntry[i].node);
    if (cP != nullptr) csP->csEntry[i].seqNum = cP->getClSeqNum(OT_BR);
  }
  const int own = tmOwnNode();
  // The reclaim's tell is not recorded at the server; it only has to be
  // newer than what this node's own record there holds.
  ClientNode* ownP = tokP->tClients.clLocate(own);
  ReclaimFile file(this, tokP);
  file.brt.ctSeqNum = (ownP != nullptr ? ownP->getClSeqNum(OT_BR) : 0) + 1;
  stP->stChangeState(this, tokP, COPYSET, own);
  tcStats.ServerReclaims++;
  tokP->tUnlock();
  tcEntryP->lock.releaseShared();

  ByteRange whole = {r.start, r.end};
  Errno rc = file.brt.crtRevokeFromClients(&file.obj, BRLockModes::xw, csP, whole, whole, own, 0, nullptr, 0);
  tcEntryP->lock.acquireShared();
  if (rc == 0 && tcRecoveryState == tcNormal) {
    int mode = BRLockModes::nl;
    int server = own;
    Copyset* doneP = csP;
    csP = nullptr;   // the tell consumes it
    (void)file.brt.crtTellServer(&file.obj, &mode, whole, whole, nullptr, &server, &doneP, CTM_A_SECOND_TELL_REQUEST,
                                 file.brt.ctSeqNum);
    delete doneP;
  }

  delete csP;
  tokP->tLock();
  if (stP->stFlags & stfReclaim) stP->stChangeState(this, tokP, STABLE, own);
  tokP->tUnlock();
  file.obj.mutex.acquire();
  file.brt.crtCleanup(&file.obj);
  file.obj.mutex.release();
}
