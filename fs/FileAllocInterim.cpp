// Interim allocation answers (see the header); weak, so that the allocation
// maps' own definitions replace them.
#include "fs/FileAllocInterim.h"

#include "fs/DiskAddr.h"

// Answers space requests as a full disk would, with E_NOSPC, while frees and resets succeed or do
// nothing. The allocator pointer is nulled before the failure, so the caller is not left with a
// stale one.
__attribute__((weak)) Errno newFileAllocator(BaseAllocMap*, StripeGroup*, int, int, int,
                                             FileAllocator** allocPP)
{
  *allocPP = nullptr;
  return E_NOSPC;
}
__attribute__((weak)) void resetFileAllocator(FileAllocator*, StripeGroup*, int) {}
__attribute__((weak)) void deleteFileAllocator(FileAllocator*) {}
// The address and log position stay unwritten, so they may be read only after E_OK.
__attribute__((weak)) Errno fileAllocatorAlloc(FileAllocator*, int, int, int, fsDiskAddr*,
                                               long long*)
{
  return E_NOSPC;
}
// Reports success with the map untouched.
__attribute__((weak)) Errno allocMapDealloc(BaseAllocMap*, const fsDiskAddr&, long long, int)
{
  return E_OK;
}
__attribute__((weak)) void freeDataAllocator(StripeGroup*, FileAllocator*) {}
__attribute__((weak)) void cleanFileAllocator(FileAllocator*) {}
__attribute__((weak)) void sgDeallocBlock(StripeGroup*, const fsDiskAddr&, OpenFile*, long long,
                                          int)
{
}
