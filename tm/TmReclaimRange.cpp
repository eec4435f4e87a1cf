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

void RecLockReclaim(CacheObj* cP, const ByteRange& r);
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

namespace {
TmOpenFileWalk openFiles = {nullptr, nullptr, nullptr, nullptr};

int rangesOf(ClientRangeToken* brP, ClientRangeToken* fcntlP)
{
  return (brP ? brP->crtGetNRanges() : 0) + (fcntlP ? fcntlP->crtGetNRanges() : 0);
}
}  // namespace

void tmSetOpenFileWalk(const TmOpenFileWalk* walkP)
{
  openFiles = walkP != nullptr ? *walkP : TmOpenFileWalk{nullptr, nullptr, nullptr, nullptr};
}

// A client gives back the range tokens of its open files: at level 1 only
// those of the file with the most ranges.
Errno TokenClass::tcReclaimClientRanges(int level)
{
  if (tcStats.ClientRanges <= 0 || openFiles.begin == nullptr) return 0;
  void* walkP = openFiles.begin(this);
  if (walkP == nullptr) return E_NOMEM;
  CacheObj* bestP = nullptr;
  ClientRangeToken* bestBr = nullptr;
  ClientRangeToken* bestFcntl = nullptr;
  int bestRanges = 0;
  CacheObj* fP;
  ClientRangeToken* brP;
  ClientRangeToken* fcntlP;
  while (openFiles.next(walkP, &fP, &brP, &fcntlP) == 0) {
    if (level != 1) {
      ReclaimClientRangeToken(fP, brP, fcntlP, {0, 0xFFFFFFFFFFFFFFFFull});
      openFiles.release(walkP, fP);
      continue;
    }
    fP->mutex.acquire();
    int n = rangesOf(brP, fcntlP);
    fP->mutex.release();
    if (n <= bestRanges) {
      openFiles.release(walkP, fP);
      continue;
    }
    if (bestP != nullptr) openFiles.release(walkP, bestP);
    bestP = fP, bestBr = brP, bestFcntl = fcntlP, bestRanges = n;
  }
  if (bestP != nullptr) {
    ReclaimClientRangeToken(bestP, bestBr, bestFcntl, {0, 0xFFFFFFFFFFFFFFFFull});
    openFiles.release(walkP, bestP);
  }
  openFiles.end(walkP);
  return 0;
}

void TokenClass::ReclaimClientRangeToken(CacheObj* fP, ClientRangeToken* brP, ClientRangeToken* fcntlP,
                                         const TmByteRange& r)
{
  ASSERT(r.start == 0);
  ASSERT(r.end == ((uint64_t)(0xFFFFFFFFFFFFFFFFuLL)));
  ByteRange whole = {r.start, r.end};
  bool reclaimed = false;
  fP->mutex.acquire();
  if (fcntlP != nullptr && fcntlP->crtGetNRanges() > 0) {
    int before = fcntlP->crtGetNRanges();
    fP->mutex.release();
    RecLockReclaim(fP, whole);
    fP->mutex.acquire();
    reclaimed = fcntlP->crtGetNRanges() < before;
  }
  if (brP != nullptr && brP->crtGetNRanges() > 0) {
    int got = 0;
    Errno rc = brP->crtAcquire(fP, BRLockModes::nl, &got, CTM_A_RELINQUISH | CTM_A_VOLUNTARY_RELINQUISH, whole,
                               whole, nullptr, nullptr, 0, nullptr);
    reclaimed = reclaimed || rc == 0;
  }
  fP->mutex.release();
  if (reclaimed) tcStats.ClientReclaims++;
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
