// Small helpers that the repair decision shares with the replica choice.
#pragma once

#include "classes/basic/Errno.h"

class BaseAllocMap;
class Bitmap;
class DiskAddr48;
class StripeGroup;
class fsDiskAddr;
struct SGDiskData;

// In use or a replacement: a disk that may hold new and kept replicas.
bool repairDiskUsable(const SGDiskData* d);
// The disk item of a replica, null when there is none.
const SGDiskData* repairReplicaDisk(StripeGroup* sgP, const DiskAddr48& r);
// Removes from b every disk of disk index d's failure group.
void repairRemoveGroupOf(StripeGroup* sgP, int d, Bitmap* b);
// Makes *scratchPP (one bit per disk, all set) unless it exists; 12 when not.
Errno repairMakeScratch(StripeGroup* sgP, Bitmap** scratchPP);
BaseAllocMap* repairBlockMap(StripeGroup* sgP);
// Gives an allocated address back to the block map at once.
void repairFreeNow(StripeGroup* sgP, const fsDiskAddr& da);
// Appends a replica while the set has room.
void repairAdd(fsDiskAddr& set, const DiskAddr48& r);
