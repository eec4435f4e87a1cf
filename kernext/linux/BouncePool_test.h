// A page allocator for the module's tests whose buffer descriptors come
// from a storage pool of its own, as the bounce buffers of direct I/O do.
#pragma once

#include <cstring>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "pagemgr/StoragePool.h"

struct TestBouncePool {
  std::vector<char> mem = std::vector<char>(4 << 20);
  ContigStoragePoolAllocator alloc{};
  StoragePool pool{};
  alignas(64) char paMem[sizeof(PageAllocator)] = {};

  // The allocator made and put in PagePoolP.
  PageAllocator* install()
  {
    std::memset(paMem, 0, sizeof paMem);
    PageAllocator* pa = reinterpret_cast<PageAllocator*>(paMem);
    alloc.initContigPool(mem.data(), long(mem.size()), 0);
    pool.initPool(2, &alloc, 2 << 20);
    pool.errorInjectorP = reinterpret_cast<TriggerPoint*>(uintptr_t(8));   // the daemon's, unread
    pa->mutex.init(53);
    pa->bufferSubpool.spInit((int)(sizeof(Buffer) + 7) / 8 * 8, "Buffer descriptors", &pool,
                             muFsBufferDesc);
    PagePoolP = pa;
    return pa;
  }
};
