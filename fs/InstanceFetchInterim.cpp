// Interim fetch through an open instance (declared in fs/PrefetchInterim.h):
// weak, so that the prefetch engine's definition replaces it.
#include "fs/GlobalFS.h"
#include "fs/PrefetchInterim.h"

__attribute__((weak)) Errno instanceFetchBufferM(OpenInstance*, int64_t, int, int64_t, int,
                                                 unsigned, FSOperation*, BufferDesc** bdPP)
{
  *bdPP = nullptr;
  gblFS()->prefetchListMutex.release();
  return E_NOSYS;
}
