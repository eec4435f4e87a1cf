// Interim entry point of the command service (see the header); weak, so
// that the command service's own definition replaces it.
#include "cfgmgr/RunClientCmdInterim.h"

__attribute__((weak)) Errno RunClientCmd(const void*, uint32_t, int, void*) { return E_OK; }
