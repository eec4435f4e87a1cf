// Phases 2 and 5 of token recovery: this node makes the given node its
// domain's token server and sends it the state of every token it holds,
// in batches of at most 1170 multi-tell entries.
#include <cstring>

#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "tm/BRTree.h"
#include "tm/ClientRangeToken.h"
#include "tm/TmRecovery.h"
#include "tm/TokenClass.h"

long tmTransferBatchesSent = 0;

TokenID_t ctTokenId(const CacheObj* cP, int type);

namespace {

// The lock layer's walk over the client token of every lock object of the
// domain's cached objects, the same range token again while its resume
// position is not 0.  A compacted file that the kernel still uses is
// expanded into the file layer's placeholder, cleaned after its entries.
const TmTransferSpareOps* spareOps = nullptr;
void (*transferShrink)() = nullptr;

struct LockLayerWalk {
  SharedHashTabTraversal trav;
  unsigned long long resume;
  CacheObj* spareP;
  explicit LockLayerWalk(TokenClass* tcP) : trav(tcP), resume(0), spareP(nullptr) {}
  static void* operator new(size_t s) noexcept { return tmHeapAlloc(s); }
  static void operator delete(void* p) { tmHeapFree(p); }
};

void* lockLayerBegin(TokenClass* tcP)
{
  LockLayerWalk* w = new LockLayerWalk(tcP);
  if (w != nullptr && spareOps != nullptr && (w->spareP = spareOps->make()) == nullptr) {
    delete w;
    return nullptr;
  }
  return w;
}

int lockLayerNext(void* wP, TokenClass*, TmTransferBatch* batchP)
{
  LockLayerWalk* w = (LockLayerWalk*)wP;
  CacheObj* cP;
  ClientToken* tP;
  Errno e = w->trav.nextTokenP(&cP, &tP, &w->resume, w->spareP);
  if (e == E_NOENT) return 2;
  if (e != 0 || tP == nullptr) return e;
  TokenID_t tid = ctTokenId(cP, tP->ctTokenType);
  cP->mutex.acquire();
  if (tP->ctTokenType == OT_BR || tP->ctTokenType == OT_Fcntl) {
    uint64_t pos = w->resume;
    crtTransferStateBR(static_cast<ClientRangeToken*>(tP), tid, &pos, batchP);
    // A placeholder is expanded again for its next token: its ranges go
    // in one batch.
    w->resume = cP == w->spareP ? 0 : pos;
  } else if (tP->ctMode != 0) {
    ctTransferState(tP, tid, batchP);
  }
  cP->mutex.release();
  if (cP == w->spareP) spareOps->clean(cP);
  return 0;
}

void lockLayerEnd(void* wP)
{
  LockLayerWalk* w = (LockLayerWalk*)wP;
  if (w->spareP != nullptr) spareOps->destroy(w->spareP);
  delete w;
}

const TmHeldTokenWalk lockLayerWalk = {lockLayerBegin, lockLayerNext, lockLayerEnd};
TmHeldTokenWalk heldWalk = lockLayerWalk;

TmMultiRequest entryFor(const ClientToken* ctP, const TokenID_t& tid, int mode)
{
  TmMultiRequest m{};
  m.node = (int16_t)tmOwnNode();
  m.mode = (uint8_t)mode;
  m.flags = ctP->ctFlags;
  m.seqNum = ctP->ctSeqNum;
  m.tid = tid;
  return m;
}

struct RangeWalk {
  const ClientRangeToken* crtP;
  const TokenID_t* tidP;
  uint64_t* resumeP;
  TmTransferBatch* batchP;
};

void transferRange(BRTreeNode* btnP, void* argP, int)
{
  RangeWalk* w = (RangeWalk*)argP;
  if (w->batchP->left == 0) return;
  *w->resumeP = btnP->btnEnd + 1;
  int mode = btnP->btnGetMode((int16_t)tmOwnNode());
  if (mode == BRLockModes::nl) return;
  TmMultiRequest m = entryFor(w->crtP, *w->tidP, mode);
  m.range = {btnP->btnStart, btnP->btnEnd};
  w->batchP->add(m);
}
}  // namespace

void tmSetTransferSpare(const TmTransferSpareOps* opsP) { spareOps = opsP; }

void tmSetTransferShrink(void (*shrinkP)()) { transferShrink = shrinkP; }

void tmSetHeldTokenWalk(const TmHeldTokenWalk* walkP)
{
  heldWalk = walkP != nullptr ? *walkP : lockLayerWalk;
}

void ctTransferState(const ClientToken* ctP, const TokenID_t& tid, TmTransferBatch* batchP)
{
  batchP->add(entryFor(ctP, tid, ctP->ctMode));
}

int crtTransferStateBR(ClientRangeToken* crtP, const TokenID_t& tid, uint64_t* resumeP, TmTransferBatch* batchP)
{
  if (crtP->crtTreeP == nullptr) {
    *resumeP = 0;
    return 0;
  }
  RangeWalk w = {crtP, &tid, resumeP, batchP};
  int rc = crtP->crtTreeP->btTraverse(*resumeP, 0xFFFFFFFFFFFFFFFFull, transferRange, &w, 0);
  if (batchP->left != 0) *resumeP = 0;
  return rc;
}

Errno TokenClass::STM_Transfer(const int* nodes, int n)
{
  ASSERT(n == 1);
  ASSERT(nodes[0] != -1);
  void* walkP = heldWalk.begin != nullptr ? heldWalk.begin(this) : nullptr;
  TmTransferBatch batch;
  batch.bufP = (uint8_t*)tmHeapAlloc(tmTransferBufLen);
  batch.reset();
  // The minimal transfer after a node lacked memory for the full one.
  if ((tcFlags & tcfFailureCleanup) && transferShrink != nullptr) transferShrink();
  Errno err = 0;
  tcLock();
  if (tcRecoveryState == tcDisabled) {
    err = -1;
  } else {
    tcServerChangeCounter++;
    tcRecoveryState = tcInRecovery;
    tcServerNode = (int16_t)nodes[0];
    if (batch.bufP == nullptr || (heldWalk.begin != nullptr && walkP == nullptr)) err = E_NOMEM;
  }
  tcUnlock();
  while (err == 0 && walkP != nullptr) {
    int rc = heldWalk.next(walkP, this, &batch);
    if (rc == 2) break;
    tcLock();
    bool disabled = tcRecoveryState == tcDisabled;
    tcUnlock();
    if (rc != 0 || disabled) {
      err = rc != 0 ? rc : -1;
      break;
    }
    if (batch.left == 0) {
      err = TellServerMulti(batch.bufP, batch.count(), this);
      tmTransferBatchesSent++;
      batch.reset();
    }
  }
  if (err == 0 && batch.count() > 0) {
    err = TellServerMulti(batch.bufP, batch.count(), this);
    tmTransferBatchesSent++;
  }
  tmHeapFree(batch.bufP);
  if (walkP != nullptr) heldWalk.end(walkP);
  return err;
}
