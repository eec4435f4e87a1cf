// What the low-level metadata files ask of space allocation: a metadata
// block allocator over an allocation map, its allocations, and frees back
// to the map.  Interim until the allocation maps are built: each says what
// it answers now.
#pragma once

#include "classes/basic/Errno.h"

class BaseAllocMap;
class FileAllocator;
class StripeGroup;
class fsDiskAddr;
class OpenFile;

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
// Gives a block back (after the log is forced past lsn).  Interim: 0.
Errno allocMapDealloc(BaseAllocMap* mapP, const fsDiskAddr& da, long long lsn, int flags);
// Gives a file's data allocator back to the file system.  Interim: nothing.
void freeDataAllocator(StripeGroup* sgP, FileAllocator* aP);
// Drops what an allocator holds for its file.  Interim: nothing.
void cleanFileAllocator(FileAllocator* aP);
// Frees a file's block at once, giving its owner's quota back (the file
// system's deallocBlock).  Interim: nothing is freed.
void sgDeallocBlock(StripeGroup* sgP, const fsDiskAddr& da, OpenFile* ofP, long long lsn, int flags);
