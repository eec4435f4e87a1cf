// The configuration manager's moves of a file-system manager asked by the
// console's "sgmop" test: to a given node, or to the best node
// (cfgmgr/MgrCommands.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

Errno ccMigrateSGMgr(const char* name, int32_t node);
Errno ccMigrateSGBest(const char* name);
