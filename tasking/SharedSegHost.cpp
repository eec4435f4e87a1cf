// The host's side of the shared segment: pieces of shared memory, attach
// and detach.  The host's shared-memory calls are not in place yet; until
// they are, no piece can be obtained.
#include "tasking/SharedSeg.h"

Errno allocSharedPiece(cxiMemoryMapping_t* mapping)
{
  mapping->vaddr = nullptr;
  return E_NOSYS;
}
