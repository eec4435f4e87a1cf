// Interim start-up entry points of the managers and the command service
// (see CfgMgrInit.h).
#include "cfgmgr/CfgMgrInit.h"

void PIT_init() {}
void EventsExporterAnchor::init() {}
void EEWatchDog::classInit() {}
