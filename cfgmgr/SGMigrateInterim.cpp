// Interim manager moves (see the header); weak, so that the real ones
// replace them.
#include "cfgmgr/SGMigrateInterim.h"

__attribute__((weak)) Errno ccMigrateSGMgr(const char*, int32_t) { return E_NOSYS; }
__attribute__((weak)) Errno ccMigrateSGBest(const char*) { return E_NOSYS; }
