// What the events exporter asks of the network-shared-disk layer, which is
// not built yet: the serving state of a named disk.
#pragma once

#include "classes/basic/Errno.h"

// One "_nsddisk_" line for the disk into buf (size bytes).  Interim: this
// node serves no disk, so the state is "unknown" and no server is known.
void eeNsdDiskInfoDump(char* buf, const char* name, int size);
// Resizes the buffers of the disk server to a new largest block size.
// Interim: no disk is served, so there is nothing to resize.
Errno nsdPoolBlocksizeChange(int blockSize);
