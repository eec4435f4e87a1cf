// Subpool allocation and release: constant-time pops and pushes on a free
// list; one thread at a time adds a chunk, with the subpool mutex released
// while it allocates from the pool, so the two mutexes are never held
// together.
#include "pagemgr/StorageSubpool.h"

#include "classes/basic/WaitReasons.h"

#include <cstring>

#include "logger/Assert.h"
#ifndef KARV_KERNEL
#include "tasking/DebugOutput.h"
#endif

static inline void*& nextFree(void* obj) { return *static_cast<void**>(obj); }

void StorageSubpool::spInit(int size, const char* text, StoragePool* pool,
                            MallocUse use)
{
  int objSize = size;
  ASSERT((objSize % sizeof(int)) == 0);
  // A free object holds the link to the next one, and a chunk at least one
  // object.
  ASSERT(objSize >= (int)sizeof(void*) && objSize <= SubpoolChunkBytes);
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  spMutex.init(mtxSubpoolMutex);
  expandCond.init(&spMutex, cvSubpool);
  limit = SubpoolNoLimit;
  this->objSize = objSize;
  name = text;
  poolP = pool;
  chunkUse = use;
  spChunkSize = SubpoolChunkBytes / objSize;
  attrWord = pool->attrWord;
}

void StorageSubpool::spSetLimit(int max)
{
  limit = max <= 0 ? SubpoolNoLimit : max;
}

Errno StorageSubpool::spAllocM(int n, void** objs)
{
  Errno e = spMutex.kAcquire();
  if (e != E_OK)
    return e;
  int taken = 0;
  while (e == E_OK && taken < n) {
    // inUse counts the objects already taken, so this is the total once
    // all n are out; other threads may have taken objects meanwhile.
    if ((int64_t)inUse + (n - taken) > limit) {
      nFailLimit++;
      e = E_NOMEM;
      break;
    }
    if (spFreeHeadP != nullptr) {
      void* obj = spFreeHeadP;
      spFreeHeadP = nextFree(obj);
      nAllocs++;
      inUse++;
      objs[taken++] = obj;
      continue;
    }
    e = newChunk();
    if (e != E_OK) {
      if (taken > 0)
        spFreeM(taken, objs);
      return e;
    }
  }
  spMutex.release();
  if (e != E_OK && taken > 0)
    spFreeM(taken, objs);
  return e;
}

// Called and returning with the mutex held, except on an error, which
// returns with it released.
Errno StorageSubpool::newChunk()
{
  while (expandInProgress) {
    Errno e = expandCond.kWait(wrWaitForSubpoolExpansionToComplete,
                               "wait for subpool expansion to complete");
    if (e != E_OK)
      return e;
  }
  if (spFreeHeadP != nullptr)
    return E_OK;
  expandInProgress = 1;
  spMutex.release();
  Errno err;
  char* chunk = static_cast<char*>(
      poolP->shAlloc(objSize * spChunkSize, 3, (MallocUse)chunkUse, &err, name));
  if (chunk == nullptr && err == E_DAEMON_DEATH)
    return err;
  Errno e = spMutex.kAcquire();
  if (e != E_OK) {
    ASSERT(e == E_DAEMON_DEATH);
    return e;
  }
  if (chunk == nullptr) {
    nFailMem++;
    expandInProgress = 0;
    expandCond.broadcast(E_OK);
    spMutex.release();
    return err;
  }
  // The chunk's objects in address order, in front of the free list.
  for (int i = 0; i < spChunkSize; i++)
    nextFree(chunk + i * objSize) =
        i + 1 < spChunkSize ? chunk + (i + 1) * objSize : spFreeHeadP;
  spFreeHeadP = chunk;
  nTotal += spChunkSize;
  expandInProgress = 0;
  expandCond.broadcast(E_OK);
  return E_OK;
}

Errno StorageSubpool::spFreeM(int n, void** objs)
{
  Errno e = spMutex.kAcquire();
  if (e != E_OK)
    return e;
  for (int i = 0; i < n; i++) {
    if (objs[i] == nullptr)
      continue;
    nextFree(objs[i]) = spFreeHeadP;
    spFreeHeadP = objs[i];
    inUse--;
    nFrees++;
    objs[i] = nullptr;
  }
  spMutex.release();
  return E_OK;
}

// The module has no debug output of its own.
#ifndef KARV_KERNEL
void StorageSubpool::spDump()
{
  unsigned long head = (unsigned long)spFreeHeadP;
  dprintf("\nStorage subpool '%s' at 0x%lX\n", name, (unsigned long)this);
  dprintf("  objSize %d spChunkSize %d expandInProgress %d\n", objSize,
          spChunkSize, expandInProgress);
  dprintf("  inUse %d free %d total %d limit %d\n", inUse, nTotal - inUse,
          nTotal, limit);
  dprintf("  nAllocs %d nFrees %d nFailLimit %d nFailMem %d\n", nAllocs, nFrees,
          nFailLimit, nFailMem);
  dprintf("  spFreeHeadP 0x%lX (0x%lX)\n", head, head);
}
#endif
