// The kernel module's allocations from the shared segment's unpinned pool:
// the module's build of the storage pool (StoragePool.cpp), which grows a
// full pool through the daemon.
#pragma once

#include "classes/basic/Errno.h"

// A block of the unpinned pool for the kernel: null with *errP set (12 when
// there is no room, or no segment) when none.
void* kShAlloc(int bytes, int duration, int use, const char* tag, int* errP);
void kShFree(void* p, int use);

// The calling thread is a kernel thread, not one of the daemon's, so it may
// wait for the daemon to grow a pool.
bool kernelThreadMayGrowPool();
// Asks the daemon (message 108) to make room for a block of bytes in the
// unpinned pool: 0 when it could, 12 when not, 307 when it is gone.
Errno kKVLMalloc(int bytes);
