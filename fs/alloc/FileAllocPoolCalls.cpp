// A cached file's calls on its file system's allocator pools (declared in
// FileAllocator.h).  Alone in their file so that a test program can put its
// own in place.
#include "fs/alloc/FileAllocator.h"
#include "stripe/StripeGroup.h"

FileAllocator* fileDataAllocator(StripeGroup* sgP, Errno* errP)
{
  return sgP->getDataAllocator(0, errP);
}

FileAllocator* fileMetaAllocator(StripeGroup* sgP, Errno* errP)
{
  return sgP->getMetaAllocator(0, errP);
}

void fileMetaAllocatorDone(StripeGroup* sgP, FileAllocator* aP) { sgP->freeMetaAllocator(aP); }
