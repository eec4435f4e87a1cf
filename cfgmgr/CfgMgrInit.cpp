// Interim start-up entry points of the managers' queues and traversal (see
// CfgMgrInit.h).
#include "cfgmgr/CfgMgrInit.h"

void AllocMsgQueues::init() {}
void PIT_init() {}
