// Storage subpools: fixed-size objects carved from 4096-byte chunks of a
// storage pool, with a limit on the objects in use and statistics.  Chunks
// never go back to the pool.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"
#include "pagemgr/StoragePool.h"

const int SubpoolChunkBytes = 4096;
const int32_t SubpoolNoLimit = 0x7FFFFFFF;

class StorageSubpool {
 public:
  void spInit(int objSize, const char* name, StoragePool* pool, MallocUse use);
  // A limit of 0 or less means no limit.
  void spSetLimit(int limit);
  // Fills objs[0..n-1]; all or nothing.  0, 12 or the mutex's error.
  Errno spAllocM(int n, void** objs);
  Errno spAllocE(void** objP) { return spAllocM(1, objP); }
  // Returns every non-null entry and clears it.
  Errno spFreeM(int n, void** objs);
  Errno spFree(void* obj) { return spFreeM(1, &obj); }
  void spDump();
  // The statistics' reset: the allocation, free and failure counts.
  void spResetStats() { nAllocs = nFrees = nFailLimit = nFailMem = 0; }

  StaticThMutex spMutex;
  void* spFreeHeadP;          // linked through each free object's first word
  int32_t limit;
  int32_t inUse;
  int32_t nAllocs;
  int32_t nFrees;
  int32_t nFailLimit;
  int32_t nFailMem;
  int32_t nTotal;             // objects ever carved
  int32_t objSize;
  const char* name;
  StoragePool* poolP;
  int32_t chunkUse;           // the MallocUse of the chunks
  int32_t spChunkSize;        // objects per chunk
  int32_t expandInProgress;
  StaticThCond expandCond;   // bound to spMutex
  int32_t attrWord;

 private:
  Errno newChunk();
};
