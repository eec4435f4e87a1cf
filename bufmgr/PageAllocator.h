// The page pool: one object in the shared segment that owns the pool's
// memory descriptors, its buffer queues, the steal engine, the prefetch
// shares of the mounted file systems and the reaccess statistics.  The
// kernel module's build uses the queue operations on the same object.
#pragma once

#include <cstdint>

#include "bufmgr/Buffer.h"
#include "bufmgr/MemoryDesc.h"
#include "bufmgr/ReaccessStats.h"
#include "classes/basic/HiResTime.h"
#include "kernext/MemoryMapping.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/ThMutex.h"

class KeyHistory;
class MountList;
class FileSystem;
class Thread;
class StoragePool;

const int NumMemStateConds = 8;

class PageAllocator {
 public:
  StaticThMutex mutex;
  DLink_t inactiveList[NumSizeClasses];   // free descriptors, general partition
  DLink_t noStealList[NumSizeClasses];    // free descriptors, no-steal partition
  DLink_t outsideList;                    // parked by shrinking
  DLink_t hotQueue;
  DLink_t hotSizeQueue[NumSizeClasses];
  DLink_t coldSizeQueue[NumSizeClasses];
  DLink_t prefetchQueue;
  DLink_t prefetchSizeQueue[NumSizeClasses];
  DLink_t noStealQueue;
  DLink_t freeSizeQueue[NumSizeClasses];
  DLink_t doneSizeQueue[NumSizeClasses];
  MountList* mountListP;
  int32_t mountCount[NumSizeClasses];
  uintptr_t lowerMapBoundary;
  uintptr_t upperMapBoundary;
  uintptr_t currentMapBoundary;
  int32_t nextPrimaryBuddyNum;
  uint16_t reaccessSeq[NumSizeClasses];
  int32_t totalPages;
  int32_t minPages;
  int32_t maxPrefetchPages, curPrefetchPages, curPrefetchPct;
  int32_t maxHotListPages, curHotListPages, curHotListPct;
  int32_t numDataBuffers;
  int64_t nBytesPinned;
  Thread* helperThreadP;
  HiResTime lastStarvationReport;
  int32_t bufferAllocs;
  int32_t waitsAfterAllQueuesExamined;
  int32_t consecutiveSyncsWithWaits;
  int32_t stolenCount[NumStealIndices];
  int32_t stealRefusedCount[NumStealIndices];
  ReaccessStats curStats;
  ReaccessStats prevStats;
  KeyHistory* keyHistoryP;
  cxiMemoryDesc_t* headDescP;
  StaticThCond memStateCond[NumMemStateConds];   // bound to mutex
  // The shared segment's subpools of buffer headers and descriptors.
  StorageSubpool bufferSubpool;
  StorageSubpool descSubpool;
  // The shared segment's table of memory mappings (8 entries).
  cxiMemoryMapping_t* mappingsP;

  // storageP and mappingsP: the shared segment's unpinned storage pool and
  // its header's table of memory mappings.
  PageAllocator(char* lowerBoundary, char* upperBoundary, int poolKB, int minKB,
                int prefetchPct, int hotListPct, int stealHistLen, StoragePool* storageP,
                cxiMemoryMapping_t* mappingsP);

  // Administration: the pool size and minimum in KB (the value at kbytes
  // becomes the size reached; 215 below the minimum), and the once-per-sync
  // starvation check (1 when the shortage is to be reported).
  Errno changePoolSize(int* kbytes);
  Errno changePoolLimits(int* kbytes);
  int checkBufferStarvation(HiResTime now);
  bool shrinkOnePrimary();

  // The dump command's section (through dprintf; takeLock holds the mutex
  // throughout), and the ring check of "test bufmgr check".
  void dump(unsigned int takeLock);
  void dumpBufQueue(DLink_t* head, unsigned int viaSizeLink);
  void dumpPlat();
  void dumpQueues();
  void testBufMgr(char const* args);

  // Buffers (pool mutex taken inside unless said otherwise).
  Buffer* newBuffer(int dataBytes, BufferType type, BufferStealFunctionIndex stealIndex,
                    CacheObj* objP, int stealMode);
  int release(Buffer* bufP, unsigned int haveLock);
  void startIO(Buffer* bufP);
  void endIO(Buffer* bufP);
  void putReservedBuffer(Buffer* bufP);
  // Caller holds the mutex.
  void waitForMemState(Buffer* bufP);
  Errno pinBuffer(Buffer* bufP, unsigned int flag);
  void unpinBuffer(Buffer* bufP, unsigned int force);
  Buffer* newBufferHeader(int dataBytes, int sizeIndex, Buffer::MemState_t state,
                          Buffer::MemArea_t area, cxiMemoryDesc_t* descP);
  cxiMemoryDesc_t* unassignBufferHeader(Buffer* bufP);
  // Lets the pool mutex go, then makes the unpins deferred under it.
  void releaseAndUnpin();
  void freeBufferHeader(Buffer* bufP);
  void countDataBuffer(Buffer* bufP, int delta);

  // Queue operations (caller holds the mutex, except setQueue without
  // haveLock, setPrefetch and setRecentlyUsed without haveLock).
  void enqueueMostRecent(Buffer* bufP, Buffer::BufferQueue_t q);
  void enqueueLeastRecent(Buffer* bufP, Buffer::BufferQueue_t q);
  void dequeueLeastRecent(Buffer* bufP);
  Buffer* dequeueLeastRecent(int sizeIndex, Buffer::BufferQueue_t q);
  void requeueMostRecent(Buffer* bufP);
  void enqueueMostRecentMax(Buffer* bufP, Buffer::BufferQueue_t q);
  void setQueue(Buffer* bufP, Buffer::BufferQueue_t to, unsigned int haveLock);
  // The owner's pointer read under the pool mutex: a buffer its owner gave
  // back meanwhile (the pointer cleared first) is never moved.
  void setPrefetch(Buffer** bufferP, unsigned int on);
  void setDone(Buffer** bufferP, unsigned int on);
  void setRecentlyUsed(Buffer* bufP, unsigned int mostRecent, unsigned int haveLock);
  DLink_t* sizeQueueOf(Buffer::BufferQueue_t q, int index);

  // The steal engine (mutex held).
  Buffer* stealEngine(int stealMode, int dataBytes, unsigned int noSteal, int pass);
  Buffer* runSizeQueueSteal(DLink_t* head, Buffer::BufferQueue_t q, int stealMode, int pass);
  Errno stealBuffer(Buffer* bufP, int stealMode, int pass, unsigned int* reaccessed);
  cxiMemoryDesc_t* stealAndJoin(cxiMemoryDesc_t* descP, int stealMode, int wantBytes,
                                int pass, unsigned int allowNeighbours);

  // Memory and descriptors (mutex held).
  int allocatePoolMemory(int kbytes, int descBytes, int index);
  Errno assignDescMemory(int descBytes, int index, int vindex, long long offset,
                         long long* bytes);
  cxiMemoryDesc_t* getInactiveDesc(int index, unsigned int noSteal);
  cxiMemoryDesc_t* putInactiveDesc(cxiMemoryDesc_t* descP, unsigned int noSteal);
  cxiMemoryDesc_t* splitDesc(cxiMemoryDesc_t* headP, int halfBytes, unsigned int linkNew);
  cxiMemoryDesc_t* joinDesc(cxiMemoryDesc_t* a, cxiMemoryDesc_t* b);
  void freeDesc(cxiMemoryDesc_t* descP);
  void cxiPutUnuseableDesc(cxiMemoryDesc_t* descP);

  // Prefetch shares.
  void updateMountList(FileSystem* fsP, unsigned int add, unsigned int reassign);
  void assignPrefetchPerMount(unsigned int haveLock);

  // Reaccess statistics and helper threads.
  void updateReaccessStats(int sizeIndex, unsigned short stolenSeq);
  int resetReaccessStats(unsigned int all);
  // The allocation and steal counters, from bufferAllocs on.
  void resetCounters();
  double rebalance(double interval);
  void newHelperThread(unsigned int isHelper);
  void forgetKey(uint32_t key);
};

// The pool of this node; none until start-up creates it.
extern PageAllocator* PagePoolP;

// Returns the daemon address of a descriptor's memory.
char* cxiMapMemoryDesc(const cxiMemoryMapping_t* mappings, cxiMemoryDesc_t* descP);
// The first free entry of the table (vindex set), or 28 when all are used.
Errno AllocSharedMemoryStruct(cxiMemoryMapping_t* mappings, cxiMemoryMapping_t** entryP);
// Pin and unpin a buffer's memory for the kernel module's I/O.
void cxiAllocKernelIOBuffer(cxiIOBuffer_t* iobP);
void cxiFreeKernelIOBuffer(cxiIOBuffer_t* iobP);
// The same with the kernel call left to the next releaseAndUnpin of the
// calling thread (pool mutex held).
void deferKernelIOBufferFree(cxiIOBuffer_t* iobP);

// The end of each periodic sync of all file systems: the starvation check,
// and its report on the console when due.
void reportBufferStarvation(HiResTime now);

// The helper threads' body: isHelper != 0 loops every 60 seconds.
void BufMgrThreadBody(void* isHelper);
