// The space-allocation queries that the allocation manager's server object
// answers itself: its allocatable-disk bitmap and its reset.  Alone
// in their file so that a test program can put its own in place.
#include "fs/alloc/AllocMgrCalls.h"
#include "fs/alloc/AllocMgrServer.h"
#include "stripe/StripeGroup.h"

Bitmap* almAllocDisksBitmapP(AllocMgrServer* almsvP) { return almsvP->getAllocDisksBitmapP(); }

Errno almResetAllocManager(AllocMgrServer* almsvP, unsigned holdsMutex, unsigned recreate)
{
  return almsvP->resetAllocManager(holdsMutex, recreate);
}

Errno almSetAllocDisksBitmap(AllocMgrServer* almsvP, short diskIndex, unsigned allowed, int minFree)
{
  if (almsvP->getAllocDisksBitmapP() == nullptr || diskIndex < 0 || diskIndex >= almsvP->nDisks)
    return 0;
  // The file allocator holds "AlmServerMutex" around it.
  return almsvP->setAllocDisksBitmap(diskIndex, allowed, minFree);
}
