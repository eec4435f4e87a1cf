// Interim bodies of what the read and write paths call in parts of the
// module not built yet: data shipping.  NFS opens and the data-management
// events are in kernext/TruncInterim.cpp.
#include "kernext/linux/ReadWrite.h"

__attribute__((weak)) Errno dsRdWr(KernelOperation*, KARVVInfo*, OpenFile*, int, cxiUio_t*,
                                   FileUID, LkObj::LockModeEnum*, int, int, ext_cred_t*,
                                   cxiNode_t*)
{
  return E_NOSYS;
}
