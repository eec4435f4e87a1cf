// The inode scans of the kernel module: each scan of a file system's (or a
// snapshot's) inode file asks for one block at a time; its instance keeps up
// to 16 following blocks in flight or ready, deepens the read-ahead while
// the scanner asks quickly and halves it when it pauses.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

class InodeScanInstance {
 public:
  static constexpr int NSlots = 16;
  enum SlotStatus : int { ibsEmpty = 0, ibsFetching = 1, ibsReady = 2 };
  struct InodeBlock {
    int ibStatus = ibsEmpty;
    Buffer* bufP = nullptr;
    Errno err = E_OK;
  };

  int64_t id;
  StripeGroup* sgP;
  int snapId;
  LLOpenFile* inodeFileP;
  int64_t nextBlock;
  int64_t fileSizeInBlocks;
  int prefetchDepth = 0;
  HiResTime lastFetch;
  bool busy = false;
  InodeScanInstance* nextP = nullptr;
  InodeBlock slots[NSlots];

  // Class state: the limits, the threads running and the counters.
  static int maxPrefetchDepth, maxPrefetchThreads, nPrefetchThreads;
  static double maxThinkTime, maxIdleTime;
  static int32_t nStart, nReset, nFastFetch, nSlowFetch, nPrefetch, nFetchSync, nFetchWait,
      nFetchReady, nStealCalls, nStolen;

  static void ClassInit();
  static void SetPrefetch(int depth, int threads);
  static void ResetStats();
  // Finds or makes the scan's instance and marks it busy; on success the
  // class mutex stays held until releaseInstance.
  static Errno getInstance(StripeGroup* sgP, int snapId, long long id, InodeScanInstance** isPP);
  // The buffer of one block (the caller's from now on), none past the end.
  Errno getNextBlock(long long block, Buffer** bufPP, int* lengthP);
  void releaseInstance();
  static void RecycleStaleInstances();
  static void DumpAll();
  // The page pool's steal of a prefetched buffer: 0 taken, 16 kept.
  static Errno StealCallback(Buffer* bufP, int force, unsigned short* keyP);
  // The instances of a file system (for tests and the dump).
  static int countInstances();

 private:
  InodeScanInstance(StripeGroup* sg, int snap, int64_t scanId, LLOpenFile* f);
  ~InodeScanInstance();
  int slotOf(int64_t b) const;
  void fetchBlock();
  void readBlock(int64_t b, InodeBlock& slot);
  void resetPrefetch(int64_t b);
  void startPrefetch(int64_t b);
  void dump() const;
  static void WorkerThreadBody(void* request);
};

// The steal function (index 9) of "iscan buf" buffers.
Errno StealIScanBufferCallback(Buffer* bufP, void* ownerP, int stealMode, int force,
                               unsigned short* keyP);
