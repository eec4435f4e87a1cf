// The low-level metadata files' calls on the file allocators (declared in
// FileAllocator.h).  Alone in their file so that a test program can put its
// own in place.
#include "fs/alloc/FileAllocator.h"

Errno newFileAllocator(BaseAllocMap* mapP, StripeGroup* sgP, int method, int isData,
                       int restrictedDisk, FileAllocator** allocPP)
{
  Errno e = E_OK;
  *allocPP = newFileAllocator(mapP, sgP, (StripeMethod)method, isData != 0, restrictedDisk, &e);
  return e;
}

void resetFileAllocator(FileAllocator* aP, StripeGroup* sgP, int method)
{
  aP->reset(sgP, (unsigned)aP->isDataAllocator, (StripeMethod)method);
}

void deleteFileAllocator(FileAllocator* aP) { delete aP; }

Errno fileAllocatorAlloc(FileAllocator* aP, int nReplicas, int nSubblocks, int strictness,
                         fsDiskAddr* daP, long long* lsnP)
{
  return aP->alloc(nReplicas, nSubblocks, strictness, daP, lsnP);
}
