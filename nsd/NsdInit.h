// Start-up and shutdown of the network-shared-disk layer.
#pragma once

#include "classes/basic/Errno.h"

// Registers the server's service, reads the configuration and serves this
// node's disks; 0 or an error number.
Errno nsdInit();
// Stops the server and frees the configuration.
void nsdTerm();
// The control command's "rereadnsd".
Errno nsdReReadConfig();
