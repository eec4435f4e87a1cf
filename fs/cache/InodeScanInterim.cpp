// Interim inode scans of the kernel's block requests (declared in
// fs/cache/KernelRequests.h); weak, so that the inode-scan prefetch's
// definitions replace them.  Until then no scan is known.
#include "fs/cache/KernelRequests.h"

__attribute__((weak)) Errno InodeScanInstance::getInstance(StripeGroup*, int, long long,
                                                           InodeScanInstance** isPP)
{
  *isPP = nullptr;
  return E_INVAL;
}
__attribute__((weak)) Errno InodeScanInstance::getNextBlock(long long, Buffer**, int*)
{
  return E_INVAL;
}
__attribute__((weak)) void InodeScanInstance::releaseInstance() {}
