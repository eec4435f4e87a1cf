// Interim mounting of the kernel's mount requests (declared in
// fs/KernelRequests.h); weak, so that mounting's definitions replace them.
// Until then no mount is pending and none can be made.
#include "fs/KernelRequests.h"

__attribute__((weak)) Errno KVLMountFS(StripeGroup*, unsigned, unsigned, int, char*, int, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLUnmountFS(StripeGroup*, unsigned) { return E_OK; }
__attribute__((weak)) int PendingVfsMount::getMsgSock(StripeGroup*, int) { return -1; }
__attribute__((weak)) void PendingVfsMount::done(StripeGroup*, int, Errno) {}
