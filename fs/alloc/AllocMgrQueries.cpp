// The space-allocation queries that the allocation manager's server object
// answers itself: its allocatable-disk bitmap and its reset.  Alone
// in their file so that a test program can put its own in place.
#include "fs/alloc/AllocMgrInterim.h"
#include "fs/alloc/AllocMgrServer.h"

Bitmap* almAllocDisksBitmapP(AllocMgrServer* almsvP) { return almsvP->getAllocDisksBitmapP(); }

Errno almResetAllocManager(AllocMgrServer* almsvP, unsigned holdsMutex, unsigned recreate)
{
  return almsvP->resetAllocManager(holdsMutex, recreate);
}
