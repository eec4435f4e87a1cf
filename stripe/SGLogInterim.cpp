// Interim entry points of the disk I/O that the recovery log calls on its
// file system (declared in log/LogFile.h); weak, so that calls of the
// stripe group's replicated I/O replace them once the log's buffers are
// page-pool buffers.  Until then no disk answers.
#include "log/LogFile.h"

__attribute__((weak)) Errno sgReadDA(StripeGroup*, const DiskAddr48&, int, char*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno sgWriteDA(StripeGroup*, const DiskAddr48&, int, const char*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno sgWriteRepDA(StripeGroup*, const RepDiskAddr&, int, const char*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno sgReadRepDA(StripeGroup*, const RepDiskAddr&, int, char*,
                                        BlockValidator, void*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno sgDissolveLogGroup(StripeGroup*, int, bool) { return E_OK; }
