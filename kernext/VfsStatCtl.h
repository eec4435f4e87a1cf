// The module's VFS operation statistics: the one record that the file
// operations count into and that the statistics control call (control
// device code 61, kxVFSStatCtl in kernext/KernelCalls.h) shows and resets.
#pragma once

#include "tasking/VfsStats.h"

extern VfsStatRecord moduleVfsStats;
