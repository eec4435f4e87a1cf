// What the events exporter and the status command ask of the
// network-shared-disk layer: a disk's serving state, and the server's
// buffers sized to the largest block size.
#pragma once

#include "classes/basic/Errno.h"

// One "_nsddisk_" line for the disk into buf (size bytes): its serving
// state here ("unknown" when this node does not serve it), I/O count, size
// in MB, and its servers and their states.
void eeNsdDiskInfoDump(char* buf, const char* name, int size);
// When the size differs and the server runs: I/O suspended, the free
// buffers replaced by four of the new size, I/O resumed; 12 when a buffer
// cannot be allocated.
Errno nsdPoolBlocksizeChange(int blockSize);
