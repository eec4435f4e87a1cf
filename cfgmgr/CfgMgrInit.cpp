// Interim start-up entry points of the managers and the command service
// (see CfgMgrInit.h).
#include "cfgmgr/CfgMgrInit.h"

Pinger::Pinger(Errno* err) { *err = E_OK; }
Errno diskLeaseInit() { return E_OK; }
void AllocMsgQueues::init() {}
void PIT_init() {}
void EventsExporterAnchor::init() {}
void EEWatchDog::classInit() {}
