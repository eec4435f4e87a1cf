// PointerArrayAllocator: a binary buddy allocator of pointer arrays of 4 to
// 2^paaMaxOrder pointers over areas of the token-manager storage pool.
// Blocks are aligned to their size; a free block starts with a header whose
// first word is its order, which no allocated block's first word (0 or a
// pointer) can equal.  The token manager's one allocator is PAA.
#pragma once

#include <cstdint>

#include "tasking/ThMutex.h"
#include "tm/TmServices.h"

struct paaFreeBlock {
  uintptr_t paaOrder;   // 2 to 15
  paaFreeBlock* nextP;
  paaFreeBlock* prevP;
};

class PointerArrayAllocator {
public:
  static constexpr int maxOrderLimit = 15;
  static constexpr uintptr_t blockBytes(int order) { return (uintptr_t)sizeof(void*) << order; }
  static constexpr uintptr_t minBlockBytes = (uintptr_t)sizeof(void*) << 2;   // an order-2 block

  PointerArrayAllocator();

  void paaInit(int maxOrder);
  void** paaAlloc(int order);   // first word 0; none when the pool has no area
  void paaFree(void* blockP, int order);
  void paaDump();
  void paaResetStats();

  // Internal steps, mutex held.
  paaFreeBlock* paaMakeFreeBlock(int order);
  void paaFormatArea(void* areaP, uintptr_t size);
  void paaRemoveFree(paaFreeBlock* blockP, int order);
  paaFreeBlock* paaRemoveFreeHead(int order);

  struct OrderStats {
    paaFreeBlock* freeBlockP;
    int nFree;
    int nInUse;
    int nAllocs;
    int nDeallocs;
  };

  ThMutex paaMutex;
  ThCond paaCond;
  int expandInProgress;
  int paaMaxOrder;
  int totalUnderlyingBytes;
  int wastedBytes;
  OrderStats perOrder[maxOrderLimit + 1];

private:
  void paaPushFree(void* p, int order);
};

extern PointerArrayAllocator PAA;
