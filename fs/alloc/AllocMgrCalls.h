// What the space-allocation queries ask of the allocation manager's server
// object: its view of free space (fs/AllocMgrFreeView.cpp) and its
// allocatable-disk bitmap (fs/AllocMgrQueries.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AllocMgrServer;
class Bitmap;

// Free subblocks of the kind: the manager's last report plus the local
// delta.
int64_t almTotalFreeSubblocks(AllocMgrServer* almsvP, unsigned isData);
// The disk's subblocks in wholly free full blocks, local view.
int64_t almFreeLocalViewForDisk(AllocMgrServer* almsvP, int diskIndex);
// Every disk's subblocks in wholly free full blocks into counts[0..n-1],
// and the server information version; 215 without disks.
Errno almFreeBlockCounts(AllocMgrServer* almsvP, int64_t* counts, int n, int* versionP);
// The server information version.
int almServerInfoVersion(AllocMgrServer* almsvP);
// The allocatable-disk bitmap, its reset, and a disk's place in it
// (whether the disk was allocatable before).
Bitmap* almAllocDisksBitmapP(AllocMgrServer* almsvP);
Errno almSetAllocDisksBitmap(AllocMgrServer* almsvP, short diskIndex, unsigned allowed,
                             int minFree);
Errno almResetAllocManager(AllocMgrServer* almsvP, unsigned holdsMutex, unsigned recreate);
