// What the low-level metadata files ask of the file allocators: a metadata
// block allocator over an allocation map and its allocations.  Interim
// until the file allocators are built: each says what it answers now.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/BaseAllocMap.h"

class BaseAllocMap;
class FileAllocator;
class StripeGroup;
class fsDiskAddr;

// A metadata allocator of the map for the stripe method (0: confined to
// restrictedDisk).  Interim: 28, none.
Errno newFileAllocator(BaseAllocMap* mapP, StripeGroup* sgP, int method, int isData,
                       int restrictedDisk, FileAllocator** allocPP);
// Resets an allocator for the file system and method.  Interim: nothing.
void resetFileAllocator(FileAllocator* aP, StripeGroup* sgP, int method);
void deleteFileAllocator(FileAllocator* aP);
// One block of nSubblocks in nReplicas copies at the strictness; *lsnP gets
// the allocation's log position.  Interim: 28.
Errno fileAllocatorAlloc(FileAllocator* aP, int nReplicas, int nSubblocks, int strictness,
                         fsDiskAddr* daP, long long* lsnP);
