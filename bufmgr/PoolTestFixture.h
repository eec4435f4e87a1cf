// Test fixture of the page pool: a pool over ordinary memory, with platform
// operations that map nothing (the range is mapped up front), count pins
// and sleeps, and start no helper thread.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/MountList.h"
#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "pagemgr/StoragePool.h"

struct FakePlatform {
  static inline std::atomic<int> delays{0};
  static inline std::atomic<uintptr_t> nextPin{1};
  static inline int pagesTold = -1;
  static inline int holds = 0;
  static inline long lockedBytes = 0;

  static Errno mapPrivate(uintptr_t, long) { return E_OK; }
  static int lockMemory(void*, long bytes) { lockedBytes += bytes; return 0; }
  static int unlockMemory(void*, long bytes) { lockedBytes -= bytes; return 0; }
  // Pins live, and pins or unpins made while the pool mutex was held.
  static inline int livePins = 0;
  static inline int callsUnderPoolMutex = 0;
  static void noteKernelCall()
  {
    if (PagePoolP != nullptr && PagePoolP->mutex.isLockedBySelf())
      callsUnderPoolMutex++;
  }
  static int pin(char*, int, void** p)
  {
    noteKernelCall();
    livePins++;
    *p = reinterpret_cast<void*>(nextPin++);
    return 0;
  }
  static int unpin(void*)
  {
    noteKernelCall();
    livePins--;
    return 0;
  }
  static int setPages(int n) { pagesTold = n; return 0; }
  [[noreturn]] static void pinFailed() { abort(); }
  static void delay(int, const char*)
  {
    delays++;
    struct timespec t{0, 200000};
    nanosleep(&t, nullptr);
  }
  static inline bool ownerBusyNow = false;   // the owner's mutex as if taken
  static int hold(CacheObj*)
  {
    if (ownerBusyNow)
      return ownerBusy;
    holds++;
    return ownerHeld;
  }
  static void rele(CacheObj*) { holds--; }
  static void* startHelper(unsigned) { static int dummy; return &dummy; }
  static inline PoolPlatformOps ops = {mapPrivate, lockMemory, unlockMemory, pin, unpin,
                                       setPages, pinFailed, delay, hold, rele, startHelper};
};

class PagePoolTest : public ::testing::Test {
 protected:
  static constexpr long StorageLen = 16L << 20;
  static constexpr long PoolRangeLen = 64L << 20;

  // The pool keeps mutexes of static storage kind, which are only sound
  // in memory that starts zeroed; a fixture whose SetUp never builds the
  // pool (a host's daemon has its own) may lie in reused heap memory.
  // The bytes are cleared after construction: clearing them before, in an
  // allocator, is undone by the compiler, for whom the object's earlier
  // contents are dead.
  PagePoolTest() { std::memset(static_cast<void*>(&spool), 0, sizeof spool); }

  void SetUp() override
  {
    PoolPlatformP = &FakePlatform::ops;
    FakePlatform::lockedBytes = 0;
    FakePlatform::delays = 0;
    FakePlatform::livePins = 0;
    FakePlatform::callsUnderPoolMutex = 0;
    storage = static_cast<char*>(mmap(nullptr, StorageLen, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    range = static_cast<char*>(mmap(nullptr, PoolRangeLen, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(storage, MAP_FAILED);
    ASSERT_NE(range, MAP_FAILED);
    alloc.initContigPool(storage, StorageLen, 0);
    spool.initPool(2, &alloc, 1 << 20);
    for (auto& m : mappings)
      InitMemoryMapping(&m);
    mappings[0].size = 16;   // the header's own entry
    mappings[0].index = 0;
    for (auto& f : BufferStealingFunctionsArray)
      f = nullptr;
  }
  void TearDown() override
  {
    if (pa) {
      delete pa->keyHistoryP;
      delete pa->mountListP;
      pa->~PageAllocator();
      std::free(pa);
    }
    PagePoolP = nullptr;
    munmap(storage, StorageLen);
    munmap(range, PoolRangeLen);
  }

  PageAllocator* makePool(int poolKB, int minKB = 1024, int prefetchPct = 20,
                          int hotPct = 10, int histLen = 4096)
  {
    pa = static_cast<PageAllocator*>(std::malloc(sizeof(PageAllocator)));
    new (pa) PageAllocator(range, range + PoolRangeLen, poolKB, minKB, prefetchPct, hotPct,
                           histLen, &spool, mappings);
    PagePoolP = pa;
    return pa;
  }

  static int listLength(const DLink_t* head)
  {
    int n = 0;
    for (const DLink_t* l = head->next; l != head; l = l->next)
      n++;
    return n;
  }
  int freeDescs(int index, bool noSteal = false) const
  {
    return listLength(noSteal ? &pa->noStealList[index] : &pa->inactiveList[index]);
  }

  char* storage = nullptr;
  char* range = nullptr;
  ContigStoragePoolAllocator alloc;
  StoragePool spool;
  cxiMemoryMapping_t mappings[MAX_MEMORY_MAPPINGS];
  PageAllocator* pa = nullptr;
};
