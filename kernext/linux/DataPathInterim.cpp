// Interim bodies of what the read and write paths call in parts of the
// module not built yet: direct I/O (a direct transfer falls back to the
// cache).  NFS opens and the data-management events are
// in kernext/TruncInterim.cpp.
#include "kernext/linux/ReadWrite.h"

__attribute__((weak)) Errno dioRdWr(KernelOperation*, KARVVInfo*, OpenFile*, int, cxiUio_t*,
                                    int64_t)
{
  return E_NOSYS;
}
