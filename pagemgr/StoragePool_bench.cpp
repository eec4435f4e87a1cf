// Benchmark of the storage pools: shAlloc/shFree and subpool allocation
// against malloc/free, on a pool over a private contiguous range.
// Prints nanoseconds per allocate-and-free pair; built, not run by CTest.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pagemgr/NewDebug.h"
#include "pagemgr/StoragePool.h"
#include "pagemgr/StorageSubpool.h"

namespace {

const int Rounds = 2000000;
const int Live = 512;   // blocks held at once in the churn runs

// fn must carry out exactly ops operations itself, since one call is timed and divided by ops; the
// cost of its loop is part of the result. The steady clock cannot be set back during a run.
template <typename Fn>
double nsPerOp(Fn fn, int ops)
{
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
}

// Sizes 16..1000 bytes in a fixed pseudo-random order.
std::vector<int> sizes()
{
  // With 4096 sizes against 512 slots, slot 0 of a churn run meets entries 0, 512, 1024 and so on,
  // so a slot moves through eight entries instead of keeping one size.
  std::vector<int> v(Live * 8);
  unsigned x = 12345;
  for (int& s : v) {
    // Unsigned arithmetic wraps, so the sequence is well defined and the same for each allocator
    // measured.
    x = x * 1103515245 + 12345;
    // The low bits of such a generator repeat after a few steps and are shifted out; the remainder
    // 0..984 then gives 16..1000.
    s = 16 + (x >> 8) % 985;
  }
  return v;
}

}  // namespace

int main()
{
  const long rangeLen = 256L << 20;
  char* range = static_cast<char*>(mmap(nullptr, rangeLen, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ContigStoragePoolAllocator alloc;
  alloc.initContigPool(range, rangeLen, 0);
  static StoragePool pool;
  pool.initPool(3, &alloc, 131072);
  std::vector<int> sz = sizes();
  std::vector<void*> live(Live, nullptr);

  auto pairs = [&](auto allocate, auto release, int size) {
    return nsPerOp([&] {
      for (int i = 0; i < Rounds; i++)
        release(allocate(size));
    }, Rounds);
  };
  // Round i frees what round i - 512 allocated. The first 512 rounds pass null to release, so it
  // must accept null. The final loop frees the rest inside the timed part, which gives each
  // allocation its free, and nulls the slots for the next run.
  auto churn = [&](auto allocate, auto release) {
    return nsPerOp([&] {
      for (int i = 0; i < Rounds; i++) {
        int slot = i % Live;
        release(live[slot]);
        live[slot] = allocate(sz[i % sz.size()]);
      }
      for (void*& p : live) {
        release(p);
        p = nullptr;
      }
    }, Rounds);
  };

  auto shortAlloc = [&](int n) { return pool.shAlloc(n, 0, muGeneral); };
  auto longAlloc = [&](int n) { return pool.shAlloc(n, 3, muGeneral); };
  auto poolFree = [&](void* p) { pool.shFree(p, muGeneral); };
  auto mallocAlloc = [](int n) {
    void* p = std::malloc(n);
    asm volatile("" : "+r"(p));   // keeps the pair from being elided
    return p;
  };
  auto mallocFree = [](void* p) { std::free(p); };

  std::printf("%-44s %10s\n", "operation (alloc + free)", "ns/pair");
  // The runs share one pool, and freed blocks go to its free list rather than back into the big
  // free block, so a run starts from the layout its predecessors left.
  std::printf("%-44s %10.1f\n", "shAlloc/shFree 64 B, short-lived",
              pairs(shortAlloc, poolFree, 64));
  std::printf("%-44s %10.1f\n", "shAlloc/shFree 64 B, long-lived",
              pairs(longAlloc, poolFree, 64));
  std::printf("%-44s %10.1f\n", "malloc/free 64 B", pairs(mallocAlloc, mallocFree, 64));
  std::printf("%-44s %10.1f\n", "shAlloc/shFree 16-1000 B, 512 live, short",
              churn(shortAlloc, poolFree));
  std::printf("%-44s %10.1f\n", "shAlloc/shFree 16-1000 B, 512 live, long",
              churn(longAlloc, poolFree));
  std::printf("%-44s %10.1f\n", "malloc/free 16-1000 B, 512 live",
              churn(mallocAlloc, mallocFree));

  auto heapAlloc = [](int n) { return newDebugAlloc(n); };
  auto heapFree = [](void* p) { newDebugFree(p); };
  std::printf("%-44s %10.1f\n", "daemon heap new/delete 64 B",
              pairs(heapAlloc, heapFree, 64));
  std::printf("%-44s %10.1f\n", "daemon heap 16-1000 B, 512 live",
              churn(heapAlloc, heapFree));

  StorageSubpool sp;
  sp.spInit(64, "BenchObj", &pool, muGeneral);
  double spNs = nsPerOp([&] {
    for (int i = 0; i < Rounds; i++) {
      void* o;
      sp.spAllocE(&o);
      sp.spFree(o);
    }
  }, Rounds);
  std::printf("%-44s %10.1f\n", "spAllocE/spFree 64 B objects", spNs);
  double spBatch = nsPerOp([&] {
    // 2000000 / 512 truncates to 3906 batches, or 1999872 objects; the divisor below uses the same
    // product instead of Rounds.
    for (int i = 0; i < Rounds / Live; i++) {
      sp.spAllocM(Live, live.data());
      sp.spFreeM(Live, live.data());
    }
  }, (Rounds / Live) * Live);
  std::printf("%-44s %10.1f\n", "spAllocM/spFreeM 512 x 64 B, per object", spBatch);
  // What is still in use at the end are the subpool's chunks, which stay.
  std::printf("pool bytes in use at end %d (start %d, %d subpool chunks), "
              "regions committed %d bytes\n",
              pool.bytesInUse, 2 * RegionOverhead, sp.nTotal / sp.spChunkSize,
              pool.bytesCommitted);
  return 0;
}
