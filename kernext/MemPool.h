// MemPool: the module's block allocator.  Blocks of exact sizes are carved
// from 128 KiB chunks of pinned memory, returned blocks wait on one free list
// per size, and nothing goes back to the system before Cleanup.  Every block
// has a header with a check word.
#pragma once

#include "platform/host/Cxi.h"

#include <cstdint>

class MemPool {
 public:
  struct freelistNode;
  struct sizetableNode {
    int32_t size;
    freelistNode* freelist;
    sizetableNode* next;
  };
  struct freelistNode {
    uint32_t n_magic;
    freelistNode* next;
    int16_t isfree;
    sizetableNode* owner;
  };
  struct chunkNode {
    char* freePos;
    int32_t bytesLeft;
    chunkNode* next;
  };
  static constexpr uint32_t MAGIC = 0xffc59aad;
  static constexpr int INITIAL_BUCKETS = 43;

  void Init();
  void Cleanup();
  void* BlockAlloc(int32_t size);
  int BlockFree(void* p);
  void ShowSizetable();
  int CheckConsistency();

  // Read by diagnostics and tests.
  int32_t poolSize;
  int16_t poolStatus;
  int16_t linkSize;
  cxiBlockingMutex_t poolLock;
  int16_t allocated;
  chunkNode* poolList;
  sizetableNode** sizetable;
  int32_t sizetableLen;

 private:
  int DoAllocation();
  int AddPool();
  void* GetBlockFromPool(int32_t size, sizetableNode* cls);
  void* DetachBlock(sizetableNode* cls);
  int ExpandSizetable(int32_t n);
  int32_t carvedSize(int32_t size) const;
};

extern MemPool pool;
