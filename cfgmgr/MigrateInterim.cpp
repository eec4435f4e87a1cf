// Interim migration entry point (see the header); weak, so that the change
// command's own definition replaces it.
#include "cfgmgr/MigrateInterim.h"

__attribute__((weak)) Errno migrateMgrCmd(int, const char*, int32_t) { return E_OK; }
