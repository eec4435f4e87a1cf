// Start-up and shutdown of the network-shared-disk layer.  Their bodies come
// with the layer; until then they succeed and do nothing.
#pragma once

#include "classes/basic/Errno.h"

// Interim: 0.
Errno nsdInit();
// Interim: nothing to stop.
void nsdTerm();
