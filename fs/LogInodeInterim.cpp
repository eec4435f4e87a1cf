// Interim entry points that the recovery log calls on the file layer
// (declared in log/LogFile.h); weak, so that inodes and low-level files
// replace them.  Until then no log file can be made or read: 109.
#include "log/LogFile.h"

__attribute__((weak)) Errno logInodeBlocks(StripeGroup*, const char*, const DiskAddr48&, int*,
                                           DiskAddr48*, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno llCreateLogBlocks(StripeGroup*, int, short, int, char*, uint32_t*,
                                              DiskAddr48*)
{
  return E_NOSYS;
}
