// Interim parts of block access (declared in fs/FSOperation.h): the
// buffer table's look-up by block key and the file's own block path.
// Weak, so that the block fetch's definitions replace them; until then no
// block can be had: 109.
#include "fs/FSOperation.h"

__attribute__((weak)) Errno bufferLookupAndLock(OpenFile*, int64_t, int, int, BufferDesc**, int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno openFileAcquireBuffer(OpenFile*, int64_t, BufferDesc**, int*, int)
{
  return E_NOSYS;
}
