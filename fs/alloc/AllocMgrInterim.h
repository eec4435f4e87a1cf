// What the space-allocation queries ask of the allocation manager's server
// object: its view of free space and its allocatable-disk bitmap.  Interim
// until the allocation manager is built: each says below what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AllocMgrServer;
class Bitmap;

// Free subblocks of the kind: the manager's last report plus the local
// delta.  Interim: 0.
int64_t almTotalFreeSubblocks(AllocMgrServer* almsvP, unsigned isData);
// The disk's subblocks in wholly free full blocks, local view.  Interim: 0.
int64_t almFreeLocalViewForDisk(AllocMgrServer* almsvP, int diskIndex);
// Every disk's count of wholly free full blocks into counts[0..n-1], and
// the server information version.  Interim: E_NODEV.
Errno almFreeBlockCounts(AllocMgrServer* almsvP, int64_t* counts, int n, int* versionP);
// The server information version.  Interim: 0.
int almServerInfoVersion(AllocMgrServer* almsvP);
// The allocatable-disk bitmap and its reset (AllocMgrQueries.cpp), and
// a disk's place in it (interim: 0).
Bitmap* almAllocDisksBitmapP(AllocMgrServer* almsvP);
Errno almSetAllocDisksBitmap(AllocMgrServer* almsvP, short diskIndex, unsigned allowed,
                             int minFree);
Errno almResetAllocManager(AllocMgrServer* almsvP, unsigned holdsMutex, unsigned recreate);
