// The replicated block I/O of the low-level metadata files: the stripe
// group's replicated reads and writes, reached through one table so that
// the files' tests can put a disk of their own in its place.
#pragma once

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"
#include "fs/ll/BlockValidate.h"

class Buffer;
class RepDiskAddr;
class StripeGroup;

struct LLDiskIO {
  Errno (*readRep)(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri,
                   int bufOffset, int dataFile, long long dataBlock, BlockValidator validate,
                   void* arg);
  Errno (*writeRep)(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                    int flags, int bufOffset, int dataFile, long long dataBlock);
  // One copy alone.
  Errno (*readOne)(StripeGroup* sgP, DiskAddr48 da, int nSectors, Buffer& buf, int pri);
};
extern LLDiskIO llDiskIO;
