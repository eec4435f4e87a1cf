// Token storage: the token-manager pool (pool 3, `tmMallocPool`) and the
// token manager's subpools, the client byte-range ones in the unpinned pool
// (pool 2), as the token primitives allocate from them.  A program without
// the daemon's shared segment (the test programs) gets the same calls over
// the process heap; which of the two serves is settled by tmStorageInit.
#pragma once

#include <cstddef>

#include "classes/basic/Errno.h"
#include "pagemgr/StoragePool.h"   // MallocUse

// Called by TMInit before any token storage is taken: sets up the subpools
// in the segment's pools when the daemon has them.
void tmStorageInit();

void* tmPoolAlloc(size_t bytes, int duration, MallocUse use, Errno* errP, const char* name);
void tmPoolFree(void* p, MallocUse use);
// The heap form only: a limit on the bytes in use (-1: none).
void tmPoolSetLimit(long bytes);
long tmPoolBytesInUse();
long tmPoolBytesInUseBy(MallocUse use);
long tmPoolAllocCount();           // successful area allocations so far

enum TmSubpoolId : int {
  spServerBRTree, spClientBRTree, spServerBRTreeNode, spClientBRTreeNode,
  spHolderBitmap, spHolderList, spClientNode, spSuperToken, nTmSubpools
};
// spAllocE: 0 and an object, or 12 with nothing taken.
Errno tmSubpoolAllocE(TmSubpoolId id, size_t size, void** objPP);
void tmSubpoolFree(TmSubpoolId id, void* p);
void tmSubpoolSetLimit(TmSubpoolId id, long nObjects);   // -1: no limit
long tmSubpoolInUse(TmSubpoolId id);
// The segment's subpools' allocation statistics start again (the heap form
// keeps none).
void tmSubpoolResetStats();
// The subpools' objects ever carved (chunks times objects per chunk).
long tmSubpoolTotal(TmSubpoolId id);

// The shared segment's pools when the token manager uses them, else none:
// pool 3 for the server side, the unpinned pool for the client side.
StoragePool* tmSegmentPool(bool client);
int tmSubpoolObjSize(TmSubpoolId id);
