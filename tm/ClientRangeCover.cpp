// Whether a node's client range token caches a range in a mode: the test the
// daemon's byte-range locks and the module's record locks make before they
// ask the token server, with the tree's records and its ordered walk.  Built
// into the daemon and the module from this one source; the module walks the
// tree in the shared segment, under the file's mutex as the daemon changes
// it, and so allocates nothing here.
#include "lockmgr/BRLock.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/ClientRangeToken.h"

BRTreeNode::BRTreeNode(uint64_t start, uint64_t end, int mode, int node, unsigned isClient)
  : btnStart(start), btnEnd(end), btnParentP(nullptr), btnRightP(nullptr), btnLeftP(nullptr),
    btnHolder(-1), btnHolderType(HOLDER_NONE), btnColor(black), btnIsClient(isClient ? 1 : 0)
{
  if (mode == BRLockModes::nl) return;
  if (mode == BRLockModes::ro)
    btnHolderType = HOLDER_RO;
  else if (mode == BRLockModes::xw)
    btnHolderType = HOLDER_XW;
  else
    ASSERT_FAIL("Bad mode in BRTreeNode");
  btnHolder = node;
}

BRTree::BRTree(unsigned isClient)
  : btNRanges(0), btIsClient(isClient ? 1 : 0), btRootP(&btNil), btFastTrackP(nullptr),
    btNil(0, 0, BRLockModes::nl, -1, isClient)
{
  btNil.btnParentP = btNil.btnLeftP = btNil.btnRightP = &btNil;
}

BRTreeNode* BRTree::btMinimum(BRTreeNode* btnP)
{
  while (!btIsNil(btnP->btnLeftP)) btnP = btnP->btnLeftP;
  return btnP;
}

BRTreeNode* BRTree::btSuccessor(BRTreeNode* x)
{
  if (!btIsNil(x->btnRightP)) return btMinimum(x->btnRightP);
  BRTreeNode* y = x->btnParentP;
  while (!btIsNil(y) && x == y->btnRightP) {
    x = y;
    y = y->btnParentP;
  }
  return y;
}

namespace {

// A client tree keeps this node's holds only, so a range's mode is the kind
// of its holder, whatever number the daemon recorded for this node.
int ownMode(const BRTreeNode* n)
{
  if (n->btnHasXWHolder()) return BRLockModes::xw;
  return n->btnHasROHolder() ? BRLockModes::ro : BRLockModes::nl;
}

// The first range that ends at or after start.
BRTreeNode* firstEndingFrom(BRTree* treeP, uint64_t start)
{
  BRTreeNode* found = &treeP->btNil;
  for (BRTreeNode* n = treeP->btRootP; !treeP->btIsNil(n);) {
    if (n->btnEnd >= start) {
      found = n;
      n = n->btnLeftP;
    } else {
      n = n->btnRightP;
    }
  }
  return found;
}

}  // namespace

bool IsRangeCached(BRTree* treeP, const ByteRange& r, int mode)
{
  if (treeP == nullptr) return false;
  uint64_t next = r.start;
  for (BRTreeNode* n = firstEndingFrom(treeP, next); !treeP->btIsNil(n); n = treeP->btSuccessor(n)) {
    if (n->btnStart > next || ownMode(n) < mode) return false;
    if (n->btnEnd >= r.end) return true;
    next = n->btnEnd + 1;
  }
  return false;
}

Errno ClientRangeToken::crtTestRange(CacheObj* cP, const ByteRange& r, int mode)
{
  if (mode < 0 || mode > 3 || r.end < r.start) return E_INVAL;
  bool shareExcl = (ctFlags & CTF_BR_SHARE_EXCL) != 0;
  if ((mode == 3) != shareExcl) return E_BR_NOTCOVERED;
  if (!IsRangeCached(crtTreeP, r, mode == 3 ? 1 : mode)) return E_BR_NOTCOVERED;
#ifndef KARV_KERNEL
  crtIncUseStats(get_stcP(cP), mode);   // the statistics live in the daemon
#else
  (void)cP;
#endif
  return 0;
}
