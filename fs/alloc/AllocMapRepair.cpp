// The repair of the two allocation map files for the repair scan: each map
// file goes through the metadata files' repair with its own record check.
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"

Errno SGAllocMap::repairFile(int whatToFix, unsigned* inodeFlagsOk, unsigned* lostP, int fd)
{
  // Each record is checked on its own: its segment's context is not known
  // from its place in a block.
  LLRepairHelpers h{nSegs * nRegions(), AllocSegment::validateAlloc, nullptr};
  return allocFileP->repairFile(whatToFix, &h, inodeFlagsOk, lostP, fd);
}

Errno SGInodeMap::repairFile(int whatToFix, unsigned* inodeFlagsOk, unsigned* lostP, int fd)
{
  IAllocValidateInfo info{bytesPerSegment};
  LLRepairHelpers h{nRegions * nSegmentsPerIRegion, InodeAllocSegment::validate, &info};
  return llFileP->repairFile(whatToFix, &h, inodeFlagsOk, lostP, fd);
}
