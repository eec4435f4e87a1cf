// Interim quiesce of operations everywhere (see the header); weak, so that
// the command service's own definitions replace them.
#include "cfgmgr/QuiesceInterim.h"

__attribute__((weak)) Errno quiesceOperationsEverywhere(int, int) { return E_OK; }
__attribute__((weak)) void resumeOperationsEverywhere(int, int) {}
