// Token storage in the daemon's segment: blocks and subpool objects come
// from the token-manager pool (the client ranges' from the unpinned pool),
// and the reclaim check reads that pool's own figures.  The segment store is
// settled once per process, so the daemon's case runs in a child.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "tasking/SharedSeg.h"
#include "tm/TmReclaim.h"
#include "tm/TmStorage.h"

namespace {

StoragePool* poolOver(StoragePool* pool, ContigStoragePoolAllocator* alloc, int id, long len)
{
  char* range = (char*)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range == MAP_FAILED)
    std::abort();
  alloc->initContigPool(range, len, 0);
  pool->initPool(id, alloc, 131072);
  return pool;
}

// The code differs for each check, so the exit status of the child tells which one failed.
#define CHECK_OR_EXIT(c, code)                          \
  if (!(c)) {                                           \
    std::fprintf(stderr, "failed: %s\n", #c);           \
    std::exit(code);                                    \
  }

void daemonCase()
{
  static ContigStoragePoolAllocator tmAlloc, unpinnedAlloc;
  SharedSeg* seg = (SharedSeg*)std::calloc(1, sizeof(SharedSeg));
  // The ids must be 3 and 2, since tmSegmentPool returns a pool only when its poolId matches.
  StoragePool* tm = poolOver(&seg->tmMallocPool, &tmAlloc, 3, 8L << 20);
  StoragePool* unpinned = poolOver(&seg->unpinnedMallocPool, &unpinnedAlloc, 2, 8L << 20);
  // Base and valid flag come before tmStorageInit, which would otherwise find no pools and settle
  // on the heap for the rest of the process.
  SharedSegmentBase = seg;
  SharedSegmentValid = 1;
  tmStorageInit();

  Errno e = 0;
  void* block = tmPoolAlloc(1000, 2, muTmTokens, &e, "test tokens");
  CHECK_OR_EXIT(block != nullptr && e == 0, 2);
  // virtAddrLimitP is the end of the mapped range, so subtracting absoluteMaxBytes gives its
  // start; a heap block would lie outside.
  CHECK_OR_EXIT((char*)block >= (char*)tmAlloc.virtAddrLimitP - tmAlloc.absoluteMaxBytes &&
                    (char*)block < tmAlloc.virtAddrLimitP, 3);
  CHECK_OR_EXIT(tm->bytesInUseBy[muTmTokens] >= 1000, 4);
  void* token = nullptr;
  void* clientNode = nullptr;
  // The 8 bytes need only be no more than the subpool's object size, which is what the segment
  // form hands out.
  CHECK_OR_EXIT(tmSubpoolAllocE(spSuperToken, 8, &token) == 0, 5);
  CHECK_OR_EXIT(tmSubpoolAllocE(spClientBRTreeNode, 8, &clientNode) == 0, 6);
  CHECK_OR_EXIT(tmSubpoolInUse(spSuperToken) == 1 && tm->bytesInUseBy[muTmTokenSubpool] > 0, 7);
  CHECK_OR_EXIT(unpinned->bytesInUseBy[muTmClientRanges] > 0, 8);

  TmStorageFigures f;
  tmReadStorageFigures(&f);
  CHECK_OR_EXIT(f.tokenPool.maxBytes == tmAlloc.absoluteMaxBytes, 9);
  CHECK_OR_EXIT(f.tokenPool.inUse == tm->bytesInUse, 10);
  CHECK_OR_EXIT(f.tokenPool.limit == tm->storageLimit && f.tokenPool.hardLimit == tm->hardStorageLimit, 11);
  CHECK_OR_EXIT(f.tokenPool.tokensBytes == tm->bytesInUseBy[muTmTokens], 12);
  CHECK_OR_EXIT(f.unpinnedPool.maxBytes == unpinnedAlloc.absoluteMaxBytes, 13);
  // One object in use but more than one in total: the subpool carves a chunk into several objects
  // at once.
  CHECK_OR_EXIT(f.sub[spSuperToken].inUse == 1 && f.sub[spSuperToken].total > 1, 14);

  // The figure is compared with its own earlier value rather than with 0, because the check above
  // shows only that at least 1000 bytes are counted.
  int before = tm->bytesInUseBy[muTmTokens];
  tmPoolFree(block, muTmTokens);
  tmSubpoolFree(spSuperToken, token);
  tmSubpoolFree(spClientBRTreeNode, clientNode);
  CHECK_OR_EXIT(tm->bytesInUseBy[muTmTokens] < before && tmSubpoolInUse(spSuperToken) == 0, 15);
  // EXPECT_EXIT needs the child to exit by itself; a plain return would fail the test.
  std::exit(0);
}

TEST(TmStorage, TheDaemonsTokenStorageIsItsSegmentPoolsAndTheirFigures)
{
  // The child has its own copy of the segment pointers and the settled store, so other tests in
  // this process still see no segment.
  EXPECT_EXIT(daemonCase(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
