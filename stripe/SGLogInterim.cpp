// Interim entry points that the recovery log calls on its file system
// (declared in log/LogFile.h); weak, so that the stripe-group layer's
// replicated I/O, panic and exceptions replace them.  Until then no disk
// answers and nothing panics.
#include "log/LogFile.h"

__attribute__((weak)) void sgLogGeometry(StripeGroup*, int* sectorSizeP, int* blockSizeP,
                                         int* inodeSizeP, int* directBlocksP)
{
  *sectorSizeP = 512;
  *blockSizeP = 262144;
  *inodeSizeP = 512;
  *directBlocksP = 0;
}
__attribute__((weak)) bool sgLogPanicked(StripeGroup*) { return false; }
__attribute__((weak)) void sgLogPanic(StripeGroup*, Errno) {}
__attribute__((weak)) void sgLogRaiseException(StripeGroup*, int) {}
__attribute__((weak)) int sgLogNodeAddr(StripeGroup*) { return -1; }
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
