// Benchmark of newBuffer and release under steal pressure: several threads
// each keep a window of buffers in a pool too small for all of them, so
// most requests steal the least-recent buffer of another thread through its
// owner's callback.  Prints requests per second; not run by CTest.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "pagemgr/StoragePool.h"

namespace {

Errno mapNone(uintptr_t, long) { return E_OK; }
int lockNone(void*, long) { return 0; }
int pin(char*, int, void** p) { *p = reinterpret_cast<void*>(1); return 0; }
int unpin(void*) { return 0; }
int pages(int) { return 0; }
[[noreturn]] void pinFailed() { std::abort(); }
void delay(int, const char*) { std::this_thread::yield(); }
int hold(CacheObj*) { return ownerUnheld; }
void owner(CacheObj*) {}
void* helper(unsigned) { static int h; return &h; }
PoolPlatformOps benchOps = {mapNone, lockNone, lockNone, pin, unpin, pages,
                            pinFailed, delay, hold, owner, helper};

Errno letGo(Buffer*, void*, int, int, unsigned short*) { return E_OK; }

}  // namespace

int main(int argc, char** argv)
{
  int nThreads = argc > 1 ? std::atoi(argv[1]) : 8;
  int poolMB = argc > 2 ? std::atoi(argv[2]) : 16;
  const long storageLen = 64L << 20, rangeLen = long(poolMB) << 20;
  char* storage = static_cast<char*>(mmap(nullptr, storageLen, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  char* range = static_cast<char*>(mmap(nullptr, rangeLen, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  PoolPlatformP = &benchOps;
  static ContigStoragePoolAllocator alloc;
  static StoragePool spool;
  alloc.initContigPool(storage, storageLen, 0);
  spool.initPool(2, &alloc, 1 << 20);
  static cxiMemoryMapping_t mappings[MAX_MEMORY_MAPPINGS];
  for (auto& m : mappings)
    InitMemoryMapping(&m);
  mappings[0].size = 16;
  for (int i = 3; i < NumStealIndices; i++)
    BufferStealingFunctionsArray[i] = letGo;
  PagePoolP = new (std::malloc(sizeof(PageAllocator)))
      PageAllocator(range, range + rangeLen, poolMB * 1024, 1024, 20, 10, 4096, &spool, mappings);

  // Each thread keeps 128 buffers of mixed sizes; together they want about
  // twice the default pool with 8 threads.
  const int window = 128, rounds = 200000;
  const int sizes[] = {4096, 8192, 16384, 65536};
  std::atomic<long> done{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < nThreads; t++)
    ts.emplace_back([&, t] {
      std::vector<Buffer*> held(window, nullptr);
      unsigned seed = t + 1;
      for (int r = 0; r < rounds; r++) {
        int slot = r % window;
        seed = seed * 1103515245 + 12345;
        int bytes = sizes[(seed >> 16) % 4];
        // The owner tag names the thread and the slot.
        auto* tag = reinterpret_cast<CacheObj*>(uintptr_t(t + 1) << 16 | uintptr_t(slot + 1));
        Buffer* b = newBuffer(bytes, btData, 3, tag, 0);
        PagePoolP->mutex.acquire();
        Buffer* old = held[slot];
        held[slot] = b;
        // A buffer stolen meanwhile is no longer ours to give back; the
        // check and the release are one step under the pool mutex.
        if (old && old != b && old->objP == tag)
          PagePoolP->release(old, 1);
        PagePoolP->mutex.release();
      }
      done += rounds;
    });
  for (auto& th : ts)
    th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long stolen = 0;
  for (int i = 0; i < NumStealIndices; i++)
    stolen += PagePoolP->stolenCount[i];
  std::printf("threads %d pool %d MB: %ld newBuffer+release in %.3f s = %.0f /s, stolen %ld, "
              "waits %d\n",
              nThreads, poolMB, done.load(), secs, done.load() / secs, stolen,
              PagePoolP->waitsAfterAllQueuesExamined);
  return 0;
}
