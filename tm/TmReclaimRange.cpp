// Reclaiming the byte ranges of one domain: on the token server every range
// of the files with the most ranges is revoked from all holders, the server
// acting as a client of itself; on a client the range tokens of cached
// files are given back.
#include <cstring>

#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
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

// Revokes the copyset's holders over the range and, when that worked and
// the domain is still in state 1, tells the server (this node) with the
// revokes done.  The revokes go out through a client range token of this
// node, which arrives with the token client: until then nothing is revoked.
Errno revokeAndTell(TokenClass*, Token*, Copyset*, const TmByteRange&)
{
  return E_NOSYS;
}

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
  if (treeP == nullptr || treeP->btNRanges == 0 || stP->stGetState() != STABLE || tcRecoveryState != tcNormal) {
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
  stP->stChangeState(this, tokP, COPYSET, own);
  tcStats.ServerReclaims++;
  tokP->tUnlock();
  tcEntryP->lock.releaseShared();

  (void)revokeAndTell(this, tokP, csP, r);
  tcEntryP->lock.acquireShared();

  delete csP;
  tokP->tLock();
  if (stP->stFlags & stfReclaim) stP->stChangeState(this, tokP, STABLE, own);
  tokP->tUnlock();
}
