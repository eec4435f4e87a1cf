// Byte-range tree (see BRTree.h): red-black insertion with merging of
// touching ranges of the same mode and holders, deletion that moves a
// successor's contents into the found node object, pruned in-order walks,
// and the two-phase batch insertion and downgrade.
#include "tm/BRTree.h"

#include <new>

#include "logger/Assert.h"
#include "tasking/Trace.h"
#include "tm/TmTrace.h"
#include "tm/TmServices.h"
#include "tm/TmShutdown.h"

// Keeps byte ranges that do not overlap, each with its mode and holders, in a tree ordered by
// offset whose empty links point to the sentinel btNil. btInsertRange first tries a single node,
// which btInternalInsert links, merges or refuses. After a refusal, and for most downgrades,
// btPrepareStack takes the affected ranges out and btProcessStack cuts, changes and reinserts
// them. Merging and deletion move contents between node objects, so a node pointer kept across a
// change may be stale or stand for another range.
typedef BRLockModes BRLock;

static const uint64_t INF = BRTreeNode::infinity;

Stack::~Stack()
{
  Block* b = first.nextP;
  while (b != nullptr) {
    Block* next = b->nextP;
    tmHeapFree(b);
    b = next;
  }
}

// With wait nonzero, push delays and retries until memory comes, so such callers can ignore the
// result. With wait 0 it returns E_NOMEM and leaves the entries as they were. A null topBlockP
// means an empty stack.
Errno Stack::push(BRTreeNode* btnP, unsigned wait)
{
  ASSERT(btnP != nullptr);
  if (topBlockP == nullptr) {
    topBlockP = &first;
    topIndex = 0;
  } else if (topIndex < blockEntries - 1) {
    topIndex++;
  } else if (topBlockP->nextP != nullptr) {
    topBlockP = topBlockP->nextP;
    topIndex = 0;
  } else {
    Block* b;
    while ((b = (Block*)tmHeapAlloc(sizeof(Block))) == nullptr) {
      if (wait == 0) return E_NOMEM;
      tmDelayFor(0.5, "Stack::push waiting for memory");
    }
    b->nextP = nullptr;
    b->prevP = topBlockP;
    topBlockP->nextP = b;
    topBlockP = b;
    topIndex = 0;
  }
  topBlockP->entries[topIndex] = btnP;
  return 0;
}

void Stack::pop(BRTreeNode** btnPP)
{
  ASSERT(topBlockP != NULL);
  *btnPP = topBlockP->entries[topIndex];
  if (topIndex > 0) {
    topIndex--;
    return;
  }
  // push leaves a block only when it is full, so the next entry down is the last one of the
  // previous block.
  topBlockP = topBlockP->prevP;
  topIndex = blockEntries - 1;
}

void* BRTree::operator new(size_t s, unsigned isClient) noexcept
{
  void* p;
  if (tmSubpoolAllocE(isClient ? spClientBRTree : spServerBRTree, s, &p) != 0) return nullptr;
  return p;
}

void BRTree::btFreeTree(BRTree* treeP)
{
  // The pool is chosen before the destructor runs, since btIsClient cannot be read afterwards, and
  // it must match the pool that operator new used.
  TmSubpoolId id = treeP->btIsClient ? spClientBRTree : spServerBRTree;
  if (treeP->btFastTrackP != nullptr) {
    BRTreeNode::btnDelete(treeP->btFastTrackP);
    treeP->btFastTrackP = nullptr;
  }
  treeP->btDeleteAll(nullptr);
  treeP->~BRTree();
  tmSubpoolFree(id, treeP);
}

void BRTree::btCount(int delta, int32_t* counterP)
{
  btNRanges += delta;
  if (counterP != nullptr) {
    __atomic_add_fetch(counterP, delta, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(tmSharedBRNodeCountP(), delta, __ATOMIC_SEQ_CST);
  }
}

// A range a lies right of node b when a.start > b.end, left when b.start > a.end.
static inline bool isRightOf(const BRTreeNode* a, const BRTreeNode* b) { return a->btnStart > b->btnEnd; }
static inline bool isLeftOf(const BRTreeNode* a, const BRTreeNode* b)
{
  return a->btnStart <= b->btnEnd && b->btnStart > a->btnEnd;
}

// Whether n touches the range of p (n ends just before p or starts just
// after it); the largest offset never wraps round to 0.
static inline bool touches(const BRTreeNode* n, const BRTreeNode* p)
{
  return (p->btnEnd != INF && n->btnStart == p->btnEnd + 1) ||
         (p->btnStart != 0 && n->btnEnd + 1 == p->btnStart);
}

// Merges a new node whose range equals tree node n's; false when the two
// holdings cannot be joined.
static bool mergeEqualRange(BRTreeNode* n, BRTreeNode* insertP)
{
  if (n->btnHasXWHolder() && insertP->btnHasXWHolder()) {
    n->btnAddHolder(BRLock::xw, (int)insertP->btnHolder);
    return true;
  }
  if (n->btnHasROHolder() && insertP->btnHasROHolder()) {
    n->btnMergeROHolders(insertP);
    return true;
  }
  // With unequal modes only one and the same single holder can be joined, and the new mode
  // replaces the old: node 5 holding ro that inserts xw ends with xw alone. On false, nothing has
  // changed and insertP still belongs to the caller.
  if (n->btnHasXWHolder()) {
    int newMode = insertP->btnGetMode((int16_t)insertP->btnHolder);
    ASSERT(newMode == BRLock::ro);
    ASSERT(insertP->btnHolderType == HOLDER_RO);
    if (insertP->btnHolder != n->btnHolder) return false;
    n->btnRemoveHolder(BRLock::xw, (int)n->btnHolder);
    n->btnAddHolder(BRLock::ro, (int)insertP->btnHolder);
    return true;
  }
  int newMode = insertP->btnGetMode((int16_t)insertP->btnHolder);
  ASSERT(newMode == BRLock::xw);
  ASSERT(insertP->btnHolderType == HOLDER_XW);
  if (n->btnHolderType != HOLDER_RO || n->btnHolder != insertP->btnHolder) return false;
  n->btnRemoveHolder(BRLock::ro, (int)n->btnHolder);
  n->btnAddHolder(BRLock::xw, (int)insertP->btnHolder);
  return true;
}

void BRTree::btDetach(BRTreeNode* btnP)
{
  btnP->btnParentP = btnP->btnLeftP = btnP->btnRightP = nullptr;
  btnP->btnColor = BRTreeNode::black;
}

// Returns 0 when a node was linked, 1 when the range was merged into a node already there, and -1
// when it overlaps a range it cannot join; after -1 the caller still owns insertP. On 0 the caller
// must run btInsertFixup on *placedPP, which can be another object than insertP.
int BRTree::btInternalInsert(BRTreeNode* insertP, BRTreeNode** placedPP, bool second, int32_t* counterP)
{
  if (insertP->btnStart > insertP->btnEnd)
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "!\"btInternalInsert -- Bogus range\"");
  *placedPP = insertP;
  btCount(1, counterP);
  if (btIsNil(btRootP)) {
    btRootP = insertP;
    insertP->btnParentP = insertP->btnLeftP = insertP->btnRightP = &btNil;
    return 0;
  }

  // This pass settles overlaps before the next one changes anything: a node widened on the way
  // down could not be put back if a later node turned out to overlap.
  if (!second) {
    for (BRTreeNode* n = btRootP; !btIsNil(n);) {
      if (isRightOf(insertP, n)) { n = n->btnRightP; continue; }
      if (isLeftOf(insertP, n)) { n = n->btnLeftP; continue; }
      btCount(-1, counterP);
      ASSERT(n->btnHasROHolder() || n->btnHasXWHolder());
      ASSERT(insertP->btnHasROHolder() || insertP->btnHasXWHolder());
      if (n->btnStart != insertP->btnStart || n->btnEnd != insertP->btnEnd) return -1;
      if (!mergeEqualRange(n, insertP)) return -1;
      *placedPP = n;
      BRTreeNode::btnDelete(insertP);
      return 1;
    }
  }

  BRTreeNode* parentP = &btNil;
  for (BRTreeNode* n = btRootP; !btIsNil(n);) {
    parentP = n;
    BRTreeNode* nextP;
    if (isRightOf(insertP, n))
      nextP = n->btnRightP;
    else if (isLeftOf(insertP, n))
      nextP = n->btnLeftP;
    else {
      ASSERT(second == false);
      return -1;
    }
    // The nearest range on either side lies on this path, so a touching one is met without a
    // separate search. With 0-99 at the root and 200-299 of the same holder, inserting 100-199
    // widens the root to 0-199; taken out and placed again, it meets 200-299 and becomes 0-299.
    if (touches(n, insertP) && n->btnIsSameModeAndHolders(insertP)) {
      if (insertP->btnStart < n->btnStart) n->btnStart = insertP->btnStart;
      if (insertP->btnEnd > n->btnEnd) n->btnEnd = insertP->btnEnd;
      BRTreeNode::btnDelete(insertP);
      btCount(-1, counterP);
      *placedPP = n;
      if (second) return 1;
      // The widened range may now touch a range of the same holders on its
      // other side: take it out and place it again.
      BRTreeNode saved(0, 0, BRLock::nl, -1, btIsClient);
      // btDeleteNode may hand back the successor's object, so the contents are kept aside and
      // written into whichever object comes out.
      saved.btnSetRangeAndCopyHoldersFrom(n->btnStart, n->btnEnd, n);
      BRTreeNode* yP = btDeleteNode(n, false, counterP);
      ASSERT(yP != NULL);
      btDetach(yP);
      yP->btnSetRangeAndCopyHoldersFrom(saved.btnStart, saved.btnEnd, &saved);
      return btInternalInsert(yP, placedPP, true, counterP);
    }
    n = nextP;
  }

  insertP->btnParentP = parentP;
  insertP->btnLeftP = insertP->btnRightP = &btNil;
  if (isRightOf(insertP, parentP))
    parentP->btnRightP = insertP;
  else
    parentP->btnLeftP = insertP;
  return 0;
}

void BRTree::btRotateLeft(BRTreeNode* x)
{
  BRTreeNode* y = x->btnRightP;
  x->btnRightP = y->btnLeftP;
  if (!btIsNil(y->btnLeftP)) y->btnLeftP->btnParentP = x;
  y->btnParentP = x->btnParentP;
  if (btIsNil(x->btnParentP))
    btRootP = y;
  else if (x == x->btnParentP->btnLeftP)
    x->btnParentP->btnLeftP = y;
  else
    x->btnParentP->btnRightP = y;
  y->btnLeftP = x;
  x->btnParentP = y;
}

void BRTree::btRotateRight(BRTreeNode* x)
{
  BRTreeNode* y = x->btnLeftP;
  x->btnLeftP = y->btnRightP;
  if (!btIsNil(y->btnRightP)) y->btnRightP->btnParentP = x;
  y->btnParentP = x->btnParentP;
  if (btIsNil(x->btnParentP))
    btRootP = y;
  else if (x == x->btnParentP->btnRightP)
    x->btnParentP->btnRightP = y;
  else
    x->btnParentP->btnLeftP = y;
  y->btnRightP = x;
  x->btnParentP = y;
}

// Relies on btNil being black, which ends the loop at the root. A red parent is never the root, so
// gp is a real node. A red uncle needs only recolouring and moves the problem two levels up; a
// black one ends it after one or two rotations, an inner child being turned into an outer one
// first.
void BRTree::btInsertFixup(BRTreeNode* z)
{
  z->btnColor = BRTreeNode::red;
  while (z->btnParentP->btnColor == BRTreeNode::red) {
    BRTreeNode* gp = z->btnParentP->btnParentP;
    bool parentIsLeft = z->btnParentP == gp->btnLeftP;
    BRTreeNode* uncle = parentIsLeft ? gp->btnRightP : gp->btnLeftP;
    if (uncle->btnColor == BRTreeNode::red) {
      z->btnParentP->btnColor = BRTreeNode::black;
      uncle->btnColor = BRTreeNode::black;
      gp->btnColor = BRTreeNode::red;
      z = gp;
      continue;
    }
    if (parentIsLeft) {
      if (z == z->btnParentP->btnRightP) {
        z = z->btnParentP;
        btRotateLeft(z);
      }
      z->btnParentP->btnColor = BRTreeNode::black;
      z->btnParentP->btnParentP->btnColor = BRTreeNode::red;
      btRotateRight(z->btnParentP->btnParentP);
    } else {
      if (z == z->btnParentP->btnLeftP) {
        z = z->btnParentP;
        btRotateRight(z);
      }
      z->btnParentP->btnColor = BRTreeNode::black;
      z->btnParentP->btnParentP->btnColor = BRTreeNode::red;
      btRotateLeft(z->btnParentP->btnParentP);
    }
  }
  btRootP->btnColor = BRTreeNode::black;
}

int BRTree::btInsertNode(BRTreeNode* btnP, int32_t* counterP)
{
  BRTreeNode* placedP;
  int r = btInternalInsert(btnP, &placedP, false, counterP);
  if (r == 0) btInsertFixup(placedP);
  return (r == 0 || r == 1) ? 0 : r;
}

// A key matches the first node on the way down that it overlaps, not only an equal range, so a
// wide key finds whichever of several lies highest.
int BRTree::btLookup(const BRTreeNode* keyP, BRTreeNode** foundPP, BRTreeNode** parentPP)
{
  BRTreeNode* parentP = &btNil;
  for (BRTreeNode* n = btRootP; !btIsNil(n);) {
    if (isRightOf(keyP, n)) {
      parentP = n;
      n = n->btnRightP;
    } else if (isLeftOf(keyP, n)) {
      parentP = n;
      n = n->btnLeftP;
    } else {
      *foundPP = n;
      *parentPP = parentP;
      return 1;
    }
  }
  *foundPP = nullptr;
  *parentPP = parentP;
  return 0;
}

// x heads a subtree that is one black node short. It can be btNil, so its parent comes from the
// link that btDeleteNode stored there. A red sibling is rotated away first; with two black nephews
// the shortage moves up; otherwise the last rotation removes it and the loop ends.
void BRTree::btDeleteFixup(BRTreeNode* x)
{
  while (x != btRootP && x->btnColor == BRTreeNode::black) {
    BRTreeNode* p = x->btnParentP;
    bool isLeft = x == p->btnLeftP;
    BRTreeNode* w = isLeft ? p->btnRightP : p->btnLeftP;
    if (w->btnColor == BRTreeNode::red) {
      w->btnColor = BRTreeNode::black;
      p->btnColor = BRTreeNode::red;
      if (isLeft) btRotateLeft(p); else btRotateRight(p);
      w = isLeft ? p->btnRightP : p->btnLeftP;
    }
    BRTreeNode* nearP = isLeft ? w->btnLeftP : w->btnRightP;
    BRTreeNode* farP = isLeft ? w->btnRightP : w->btnLeftP;
    if (nearP->btnColor == BRTreeNode::black && farP->btnColor == BRTreeNode::black) {
      w->btnColor = BRTreeNode::red;
      x = p;
      continue;
    }
    if (farP->btnColor == BRTreeNode::black) {
      nearP->btnColor = BRTreeNode::black;
      w->btnColor = BRTreeNode::red;
      if (isLeft) btRotateRight(w); else btRotateLeft(w);
      w = isLeft ? p->btnRightP : p->btnLeftP;
      farP = isLeft ? w->btnRightP : w->btnLeftP;
    }
    w->btnColor = p->btnColor;
    p->btnColor = BRTreeNode::black;
    farP->btnColor = BRTreeNode::black;
    if (isLeft) btRotateLeft(p); else btRotateRight(p);
    x = btRootP;
  }
  x->btnColor = BRTreeNode::black;
}

// The object returned need not be the one found. Deleting 10-19 with children 0-9 and 20-29 copies
// 20-29 into the found object and unlinks the object that held it, so pointers to the successor
// are stale afterwards. Null means that nothing overlapped the key, or that the node was freed.
BRTreeNode* BRTree::btDeleteNode(BRTreeNode* keyP, bool freeIt, int32_t* counterP)
{
  BRTreeNode* z;
  BRTreeNode* parentP;
  if (!btLookup(keyP, &z, &parentP)) return nullptr;
  btCount(-1, counterP);

  BRTreeNode* y = (btIsNil(z->btnLeftP) || btIsNil(z->btnRightP)) ? z : btSuccessor(z);
  BRTreeNode* x = !btIsNil(y->btnLeftP) ? y->btnLeftP : y->btnRightP;
  x->btnParentP = y->btnParentP;
  if (btIsNil(y->btnParentP))
    btRootP = x;
  else if (y == y->btnParentP->btnLeftP)
    y->btnParentP->btnLeftP = x;
  else
    y->btnParentP->btnRightP = x;
  if (y != z) z->btnSetRangeAndCopyHoldersFrom(y->btnStart, y->btnEnd, y);
  if (y->btnColor == BRTreeNode::black) btDeleteFixup(x);
  // The sentinel's parent link was borrowed for the fixup; it points to itself again before the
  // next operation.
  btNil.btnParentP = btNil.btnLeftP = btNil.btnRightP = &btNil;
  btNil.btnColor = BRTreeNode::black;

  if (!freeIt) return y;
  BRTreeNode::btnDelete(y);
  return nullptr;
}

void BRTree::btDeleteAll(int32_t* counterP)
{
  while (!btIsNil(btRootP)) {
    BRTreeNode* n = btRootP;
    // Goes down to a leaf each time and cuts it off, so neither a stack nor rebalancing is needed
    // and no freed node is read.
    for (;;) {
      if (!btIsNil(n->btnLeftP)) n = n->btnLeftP;
      else if (!btIsNil(n->btnRightP)) n = n->btnRightP;
      else break;
    }
    BRTreeNode* parentP = n->btnParentP;
    if (btIsNil(parentP)) {
      btRootP = &btNil;
    } else if (parentP->btnLeftP == n) {
      parentP->btnLeftP = &btNil;
    } else {
      ASSERT(parentP->btnRightP == n);
      parentP->btnRightP = &btNil;
    }
    btNRanges--;
    if (counterP != nullptr) {
      __atomic_sub_fetch(counterP, 1, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(tmSharedBRNodeCountP(), 1, __ATOMIC_SEQ_CST);
      ASSERT(n->btnHasZeroOrOneHolders());
    }
    BRTreeNode::btnDelete(n);
  }
}

Errno BRTree::btInsertRange(uint64_t start, uint64_t end, int mode, int node, int32_t* counterP)
{
  BRTreeNode* btnP = BRTreeNode::btnNew(start, end, mode, node, btIsClient);
  if (btnP == nullptr) return E_NOMEM;
  // A refusal means that the range overlaps one it cannot simply join. The batch path makes its
  // own nodes for the parts not yet covered, so this one is deleted.
  if (btInsertNode(btnP, counterP) == -1) {
    BRTreeNode::btnDelete(btnP);
    return btPrepareStack(start, end, mode, node, false, counterP);
  }
  return 0;
}

int BRTree::btDowngradeRange(uint64_t start, uint64_t end, int mode, int node, int32_t* counterP)
{
  // On a client, dropping the whole range empties the tree without a look at node. Elsewhere other
  // nodes may hold the same ranges, so the request goes through the pieces.
  if (btIsClient && start == 0 && end == INF && mode == BRLock::nl) {
    btDeleteAll(counterP);
    return 0;
  }
  return btPrepareStack(start, end, mode, node, true, counterP);
}

// A value of -1 takes every range; otherwise only those in which that node holds something.
void PushIfNodeMatch(BRTreeNode* btnP, void* stackP, int value)
{
  if (value != -1 && btnP->btnGetMode((int16_t)value) == BRLock::nl) return;
  ((Stack*)stackP)->push(btnP, 1);
}

int BRTree::btPrepareStack(uint64_t start, uint64_t end, int mode, int node, bool downgrade,
                           int32_t* counterP)
{
  // The two stacks turn the order round twice: the walk fills taken from low to high, it empties
  // from high to low, and pieces then gives the lowest first, as the cursor in btProcessStack
  // needs.
  Stack taken;
  btTraverse(start, end, PushIfNodeMatch, &taken, downgrade ? node : -1);

  // Highest first, so that the node object that a deletion moves into
  // place is never one still to be taken out.
  Stack pieces;
  while (!taken.isEmpty()) {
    BRTreeNode* n;
    taken.pop(&n);
    BRTreeNode saved(0, 0, BRLock::nl, -1, btIsClient);
    saved.btnSetRangeAndCopyHoldersFrom(n->btnStart, n->btnEnd, n);
    BRTreeNode* btnP = btDeleteNode(n, false, counterP);
    ASSERT(btnP != NULL);
    btDetach(btnP);
    btnP->btnSetRangeAndCopyHoldersFrom(saved.btnStart, saved.btnEnd, &saved);
    pieces.push(btnP, 1);
  }
  return btProcessStack(start, end, mode, node, &pieces, downgrade, counterP);
}

BRTreeNode* BRTree::btNewPiece(uint64_t start, uint64_t end, int mode, int node)
{
  BRTreeNode* p = BRTreeNode::btnNew(start, end, mode, node, btIsClient);
  if (p == nullptr) TM_LOG_SHUTDOWN(E_NOMEM, (long)sizeof(BRTreeNode), 0);
  return p;
}

int BRTree::btProcessStack(uint64_t start, uint64_t end, int mode, int node, Stack* stackP,
                           bool downgrade, int32_t* counterP)
{
  // Example: node 1 holds ro on 0-99 and node 2 inserts ro on 50-149. The piece is cut into 0-49,
  // unchanged, and 50-99, which gains node 2; the cursor is then 100, and 100-149 becomes a new
  // range for node 2. A downgrade fills no gaps, since it must not add holdings.
  Stack gaps;
  uint64_t cursor = start;
  bool passedEnd = false;   // the last piece ended at the largest offset
  while (!stackP->isEmpty()) {
    BRTreeNode* n;
    stackP->pop(&n);
    uint64_t ns = n->btnStart, ne = n->btnEnd;
    if (mode != BRLock::nl && !downgrade && ns > cursor)
      gaps.push(btNewPiece(cursor, ns - 1, mode, node), 1);
    cursor = ne + 1;
    // At the largest offset ne + 1 wraps to 0; without this flag the test after the loop would add
    // a range over bytes already handled.
    passedEnd = ne == INF;

    // The parts outside the request are split off with the old holders before n's holders change.
    if (ns < start) {
      BRTreeNode* l = btNewPiece(ns, start - 1, BRLock::nl, -1);
      l->btnSetRangeAndCopyHoldersFrom(ns, start - 1, n);
      btInsertNode(l, counterP);
      n->btnStart = start;
    }
    if (ne > end) {
      BRTreeNode* r = btNewPiece(end + 1, ne, BRLock::nl, -1);
      r->btnSetRangeAndCopyHoldersFrom(end + 1, ne, n);
      btInsertNode(r, counterP);
      n->btnEnd = end;
    }

    int held = n->btnGetMode((int16_t)node);
    if (!downgrade) {
      if (held < mode) {
        if (held == BRLock::ro) n->btnRemoveHolder(BRLock::ro, node);
        n->btnAddHolder(mode, node);
      }
    } else if (mode < held) {
      n->btnRemoveHolder(held, node);
      if (mode != BRLock::nl) n->btnAddHolder(mode, node);
    }
    if (n->btnHolderType == HOLDER_NONE)
      BRTreeNode::btnDelete(n);
    else
      btInsertNode(n, counterP);
  }
  if (!downgrade && !passedEnd && cursor <= end)
    gaps.push(btNewPiece(cursor, end, mode, node), 1);
  while (!gaps.isEmpty()) {
    BRTreeNode* g;
    gaps.pop(&g);
    if (mode != BRLock::nl)
      btInsertNode(g, counterP);
    else
      BRTreeNode::btnDelete(g);
  }
  return 0;
}

// For 100-199 over the ranges 0-49, 50-149, 150-249 and 250-299, the callback sees the middle two,
// and the start of the fourth ends the walk. The callback must not insert or delete, because st
// holds node pointers. Returns 1 only when the stop flag ended the walk.
int BRTree::btWalk(uint64_t start, uint64_t end, BRTraverseCallback cb, void* argP, int value,
                   const uint32_t* stopFlagP)
{
  Stack st;
  BRTreeNode* n = btRootP;
  for (;;) {
    while (!btIsNil(n)) {
      if (n->btnEnd < start) {   // n and its left subtree lie left of the range
        n = n->btnRightP;
        continue;
      }
      st.push(n, 1);
      n = n->btnLeftP;
    }
    if (st.isEmpty()) return 0;
    st.pop(&n);
    if (n->btnStart > end) return 0;
    if (n->btnOverlaps(start, end)) {
      cb(n, argP, value);
      if (stopFlagP != nullptr && *stopFlagP != 0) return 1;
    }
    n = n->btnRightP;
  }
}

int BRTree::btTraverse(uint64_t start, uint64_t end, BRTraverseCallback cb, void* argP, int value)
{
  btWalk(start, end, cb, argP, value, nullptr);
  return 0;
}

int BRTree::btTraverseConflict(uint64_t start, uint64_t end, BRTraverseCallback cb,
                               ServerPrefetchTraversalInfo_t* infoP, int value)
{
  return btWalk(start, end, cb, infoP, value, &infoP->tiConflict);
}

int BRTree::btClassify() const
{
  // The root is enough: ranges do not overlap, so a root covering 0 to INF is the only node. 0
  // means empty, 1 all ro, 2 all xw, and 3 anything else.
  const BRTreeNode* r = btRootP;
  if (r == &btNil) return 0;
  if (r->btnStart != 0 || r->btnEnd != INF) return 3;
  if (r->btnHasROHolder()) return 1;
  if (r->btnHasXWHolder()) return 2;
  return 3;
}

// Pre-order, with a stack that does not wait for memory: a block that
// cannot be had ends the walk.
void BRTree::btTrace() const
{
  if (!TRACE_ON(TRACE_TM, 1))
    return;
  if (btIsNil(btRootP)) {
    _XTrace(HOOK_BT_EMPTY, "BRTree %08lX empty", (unsigned long)(uintptr_t)this);
    return;
  }
  Stack st;
  if (st.push(btRootP, 0) != E_OK)
    return;
  while (!st.isEmpty()) {
    BRTreeNode* n = nullptr;
    st.pop(&n);
    n->btnTrace();
    // The right child is pushed first so that the left one comes off first.
    if (!btIsNil(n->btnRightP) && st.push(n->btnRightP, 0) != E_OK)
      return;
    if (!btIsNil(n->btnLeftP) && st.push(n->btnLeftP, 0) != E_OK)
      return;
  }
}
