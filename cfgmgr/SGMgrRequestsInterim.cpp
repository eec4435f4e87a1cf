// Interim requests of a mounting node to the file-system manager (the
// re-read of the allocation maps on the nodes); weak, so that the
// manager's request handlers replace them.
#include "cfgmgr/SGMgrInternal.h"
#include "fs/cache/FsOpenInterim.h"
#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno sgReinitAllocMaps(StripeGroup* sg, int what)
{
  return sgReinitLocalAllocMaps(sg, what);
}

