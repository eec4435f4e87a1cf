// Interim answers of the file layer to the file-system manager (see
// cfgmgr/SGMgrInternal.h); weak, so that the file layer's replace them.
#include "cfgmgr/SGMgrInternal.h"

__attribute__((weak)) bool sgLLFileMigrateRange(StripeGroup*, int64_t, int32_t, int64_t*, int64_t*)
{
  return false;
}
