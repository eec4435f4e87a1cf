// Interim clear operations of the file operations (declared with
// FSOperation): zeroing or freeing a byte range and clearing blocks that
// storage-network clients allocated.  Weak, so that the file operations'
// definitions replace them; until then a file cannot grow by truncation.
#include "fs/FSOperation.h"

__attribute__((weak)) Errno FSOperation::clearFile(OpenFile*, int, long long, long long, unsigned,
                                                   unsigned, unsigned)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno FSOperation::mevClearPhantom(OpenFile*, int, long long, long long,
                                                         long long, unsigned, unsigned)
{
  return E_OK;
}

// The kernel's clear and preallocate requests (declared in
// fs/KernelRequests.h).
#include "fs/KernelRequests.h"

__attribute__((weak)) Errno KVLClear(FSOperation*, OpenInstance*, int, long long, long long,
                                     unsigned int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLPreAlloc(OpenInstance*, int, long long, long long)
{
  return E_NOSYS;
}
