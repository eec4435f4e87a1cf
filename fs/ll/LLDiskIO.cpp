// The stripe group's replicated I/O as the metadata files' block I/O.
#include "fs/ll/LLDiskIO.h"

#include "stripe/StripeGroup.h"

// Forwards the table's calls to the stripe group with their arguments in the same order: readRep
// and writeRep go to its calls on a replicated address, readOne to its read of one disk address,
// results returned unchanged.
LLDiskIO llDiskIO = {
    [](StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri, int off,
       int file, long long block, BlockValidator v, void* arg) {
      return sgP->readRepDAExt(rda, nSectors, buf, pri, off, file, block, v, arg);
    },
    [](StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf, int flags, int off,
       int file, long long block) {
      return sgP->writeRepDAExt(rda, nSectors, buf, flags, off, file, block);
    },
    [](StripeGroup* sgP, DiskAddr48 da, int nSectors, Buffer& buf, int pri) {
      return sgP->readDA(da, nSectors, buf, pri);
    }};
