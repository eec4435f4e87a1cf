// Interim: the daemon's ready sequence, until the start-up code brings it.
// The body is weak, so the real one replaces it.
#pragma once

#include <cstdint>

// Declares the daemon ready with ccMgr (a node address) as configuration
// manager.  Interim: returns at once.
void ServerReady(int32_t ccMgr);
