// The kernel module's allocations from the shared segment's storage pool,
// declared here until the pool's kernel build arrives.
#pragma once

// A block of the unpinned pool for the kernel: null (and *errP 12) when
// none.  Interim (weak): none.
void* kShAlloc(int bytes, int duration, int use, const char* tag, int* errP);
void kShFree(void* p, int use);
