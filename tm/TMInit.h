// Start-up of the token manager, called when the daemon runs with the token
// manager (configuration "multinode").  Its body comes with the token
// manager's client and server; until then it is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

// Interim: 0.
Errno TMInit();
