// Interim answers of replica repair (see the header); weak, so that replica
// repair's own definitions replace them.
#include "fs/meta/RepairInterim.h"

__attribute__((weak)) Errno CheckFsDaAvailability(StripeGroup*, const fsDiskAddr&, int, unsigned,
                                                  Bitmap**, int* replacedIndexP, DiskAddr48*,
                                                  long long*)
{
  *replacedIndexP = -1;
  return E_OK;
}

__attribute__((weak)) Errno KVLRepairFS(StripeGroup*, int, int, NodeAddr*, int)
{
  return Errno(38);
}

__attribute__((weak)) bool IsSevereRepairError(int, Errno e) { return e != E_OK; }
