// Interim parts of block access through the block cache (declared in
// fs/FSOperation.h); weak, so that the buffer descriptors' definitions
// replace them.  Until then no block can be had: 109, and nothing to do
// for a descriptor that can never be held.
#include "fs/FSOperation.h"

__attribute__((weak)) Errno bufferLookupAndLock(OpenFile*, int64_t, int, int, BufferDesc**, int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno openFileAcquireBuffer(OpenFile*, int64_t, BufferDesc**, int*, int)
{
  return E_NOSYS;
}
__attribute__((weak)) void bufferChangeLock(BufferDesc*, int, int) {}
__attribute__((weak)) void bufferMoveToDone(BufferDesc*) {}
