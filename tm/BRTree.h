// BRTree: the byte ranges of one file held under byte-range tokens, as a
// red-black tree of non-overlapping BRTreeNodes over one embedded sentinel.
// Touching ranges with the same mode and holders are merged on insertion;
// batch insertion and downgrade take the overlapped ranges out and put the
// rewritten pieces back.  Stack is the explicit stack of its walks.  Shared
// with the kernel module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tm/BRTreeNode.h"

// A stack of node pointers whose first block lies in the object itself;
// further blocks come from the daemon heap and are kept as spares until the
// stack is destroyed.
class Stack {
public:
  static constexpr int blockEntries = 30;
  Stack() : topBlockP(nullptr), topIndex(0) { first.nextP = first.prevP = nullptr; }
  ~Stack();
  Errno push(BRTreeNode* btnP, unsigned wait);
  void pop(BRTreeNode** btnPP);
  bool isEmpty() const { return topBlockP == nullptr; }

private:
  struct Block {
    Block* nextP;
    Block* prevP;
    BRTreeNode* entries[blockEntries];
  };
  Block* topBlockP;
  int topIndex;
  Block first;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
};

typedef void (*BRTraverseCallback)(BRTreeNode* btnP, void* argP, int value);

class BRTree {
public:
  uint32_t btNRanges;
  uint32_t btIsClient;
  BRTreeNode* btRootP;
  BRTreeNode* btFastTrackP;   // kept by the server's request handling; untouched here
  BRTreeNode btNil;

  // From the "Server BRTree" or "Client BRTree" subpool; none when refused.
  static void* operator new(size_t s, unsigned isClient) noexcept;
  // Frees every node (no counter), the fast-track node and the tree object.
  static void btFreeTree(BRTree* treeP);

  explicit BRTree(unsigned isClient);

  Errno btInsertRange(uint64_t start, uint64_t end, int mode, int node, int32_t* counterP);
  int btDowngradeRange(uint64_t start, uint64_t end, int mode, int node, int32_t* counterP);
  int btInsertNode(BRTreeNode* btnP, int32_t* counterP);
  int btInternalInsert(BRTreeNode* insertP, BRTreeNode** placedPP, bool second, int32_t* counterP);
  BRTreeNode* btDeleteNode(BRTreeNode* keyP, bool freeIt, int32_t* counterP);
  void btDeleteAll(int32_t* counterP);
  int btLookup(const BRTreeNode* keyP, BRTreeNode** foundPP, BRTreeNode** parentPP);
  BRTreeNode* btMinimum(BRTreeNode* btnP);
  BRTreeNode* btSuccessor(BRTreeNode* btnP);
  void btRotateLeft(BRTreeNode* x);
  void btRotateRight(BRTreeNode* x);
  void btDeleteFixup(BRTreeNode* x);
  int btTraverse(uint64_t start, uint64_t end, BRTraverseCallback cb, void* argP, int value);
  int btTraverseConflict(uint64_t start, uint64_t end, BRTraverseCallback cb,
                         ServerPrefetchTraversalInfo_t* infoP, int value);
  int btPrepareStack(uint64_t start, uint64_t end, int mode, int node, bool downgrade, int32_t* counterP);
  int btProcessStack(uint64_t start, uint64_t end, int mode, int node, Stack* stackP, bool downgrade,
                     int32_t* counterP);
  int btClassify() const;
  void btTrace() const;

  bool btIsNil(const BRTreeNode* p) const { return p == &btNil; }

private:
  BRTree(const BRTree&) = delete;
  BRTree& operator=(const BRTree&) = delete;
  void btCount(int delta, int32_t* counterP);
  void btInsertFixup(BRTreeNode* z);
  int btWalk(uint64_t start, uint64_t end, BRTraverseCallback cb, void* argP, int value,
             const uint32_t* stopFlagP);
  BRTreeNode* btNewPiece(uint64_t start, uint64_t end, int mode, int node);
  void btDetach(BRTreeNode* btnP);
};

void PushIfNodeMatch(BRTreeNode* btnP, void* stackP, int value);
