// What the disk layer calls of the network-shared-disk client: finding an
// NSD's client object, its local device or its server's geometry, and one
// transfer through it.
#pragma once

#include "classes/basic/Errno.h"
#include "disk/DiskIOParms.h"

class Buffer;
class NsdClientDisk;

// 0 with the client object of the configured NSD of that name, or an error.
Errno nsdOpen(const char* name, NsdClientDisk** clientPP);
void nsdClose(NsdClientDisk* clientP);
// True when this node sees the NSD's device itself.
bool nsdLocalServer(NsdClientDisk* clientP);
void nsdGetLocalDevName(NsdClientDisk* clientP, char* buf, int len);
Errno nsdGetNsdInfo(NsdClientDisk* clientP, int* totalSectors, int* maxRequestSectors,
                    unsigned int* hasTrackBoundaries, int* startPhysicalSector,
                    int* sectorSize);
Errno nsdDoIO(NsdClientDisk* clientP, DiskOperation op, int sector, int nBytes, Buffer* bufP,
              char* dataP, cxiXmem_t* xmemP, int ioBufOffset);
// The NSD configuration's count of server nodes and its local device type
// (0 a cluster virtual disk).
int nsdServerCount(NsdClientDisk* clientP);
int nsdLocalDevType(NsdClientDisk* clientP);
void nsdDump(NsdClientDisk* clientP);
