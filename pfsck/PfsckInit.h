// Start-up of the checker's RPC service (service 3, the parallel check).
#pragma once

#include "classes/basic/Errno.h"

Errno pfsckInitMH();
