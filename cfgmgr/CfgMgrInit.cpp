// Interim start-up entry points of the file-system manager's traversal (see
// CfgMgrInit.h).
#include "cfgmgr/CfgMgrInit.h"

void PIT_init() {}
