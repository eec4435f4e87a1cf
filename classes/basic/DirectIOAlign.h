// The alignment that direct I/O asks of a transfer's memory, for the file
// disks that the daemon reads and writes and the block devices of the host:
// memory that is not so aligned goes through a bounce buffer that is.
#pragma once

#include <cstddef>
#include <cstdlib>

constexpr size_t DIRECT_IO_ALIGN = 4096;

// Each thread keeps its bounce between transfers up to this size: a fresh
// allocation of a block's size is mapped, faulted in and unmapped again at
// every transfer (a direct read of a file moves a block at a time).
constexpr size_t DIRECT_IO_KEPT_BOUNCE = size_t(1) << 20;

// An aligned bounce of n bytes: the calling thread's kept one, or one of
// its own (*ownP) that the caller frees; null when memory is short.
inline char* directIOBounce(size_t n, bool* ownP)
{
  struct Kept {
    void* p = nullptr;
    ~Kept() { std::free(p); }
  };
  static thread_local Kept kept;
  *ownP = n > DIRECT_IO_KEPT_BOUNCE;
  if (*ownP) {
    void* b = nullptr;
    return posix_memalign(&b, DIRECT_IO_ALIGN, n) == 0 ? static_cast<char*>(b) : nullptr;
  }
  if (kept.p == nullptr && posix_memalign(&kept.p, DIRECT_IO_ALIGN, DIRECT_IO_KEPT_BOUNCE) != 0)
    kept.p = nullptr;
  return static_cast<char*>(kept.p);
}
