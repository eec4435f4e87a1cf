// The page pool's buffer record, shared with the kernel module, with its
// enumerations, the size classes and the steal function indices.  One
// declaration for the daemon, the module and the host.  The record keeps the
// specified field order with pointer-sized addresses.
#pragma once

#include <cstdint>
#include <new>

#include "bufmgr/DLink.h"
#include "classes/basic/Errno.h"

class CacheObj;
struct cxiMemoryDesc_t;

// Nine size classes of 4096 << index bytes.
const int NumSizeClasses = 9;
const int NoSizeIndex = 9;
const int PoolPageSize = 4096;

struct AllocSizeRow {
  int maxRequest;
  int allocBytes;
  int index;
};
extern const AllocSizeRow AllocSizeTableArray[NumSizeClasses];

// Rounds *bytes up to its class and returns the class index in *index.
void AllocSizeToIndex(int* bytes, int* index);
int IndexToAllocSize(int index);
const int PrimaryDescAllocBytes = 1048576;

enum BufferType : int {
  btNone = 0, btFree = 1, btMetadata = 2, btTemp = 3, btDiskDesc = 4, btSGDesc = 5,
  btData = 6, btIndBlock = 7, btInode = 8, btLLData = 9, btLLIndBlock = 10,
  btLLInode = 11, btAllocSeg = 12, btIAllocRegion = 13, btLogData = 14,
  btLogDesc = 15, btLogRecovBuf = 16, btLogWrapBuf = 17, btIScanBuf = 18
};
inline bool isDataBufferType(int t) { return t == btData || t == btMetadata; }

// 0-2: no steal callback (no-steal memory); 3-9: an owner's callback.
typedef int BufferStealFunctionIndex;
const int NumStealIndices = 10;
const int StealIndexIScan = 9;

// Pinned-memory handle of a buffer, filled by the kernel module.
struct cxiIOBuffer_t {
  int32_t dataLen;              // -1 in a free header
  int32_t pinCount;
  char* dataAddr;
  void* kernelIOBufferDescP;
  cxiMemoryDesc_t* memoryDescP; // page-pool memory only
};

class Buffer {
 public:
  enum BufferQueue_t : int {
    onNoQueue = 0, onFreeQueue = 1, onColdQueue = 2, onHotQueue = 3,
    onPrefetchQueue = 4, onNoStealQueue = 5, onDoneQueue = 6
  };
  enum MemState_t : int {
    memUnassigned = 0, memAssigned = 1, memBeingPinned = 2, memPinned = 3,
    memBeingUnpinned = 4
  };
  enum MemArea_t : int { memAreaPagePool = 0, memAreaShAlloc = 1, memAreaSubpool = 2 };

  DLink_t LRUQueue;       // whole-pool queue (hot, prefetch, noSteal)
  DLink_t LRUSizeQueue;   // per-size queue (free, cold, hot, prefetch, done)
  uint32_t flags;
  uint32_t reaccessKey;   // steal-history key of the cached block, 0 none
  uint32_t ioUseCount;    // changed by compare-and-swap only
  uint16_t memStateWaiters;
  uint16_t inUse;
  CacheObj* objP;
  cxiIOBuffer_t iob;

  // Bit fields of flags.
  uint32_t field(int shift, int bits) const { return (flags >> shift) & ((1u << bits) - 1); }
  void setField(int shift, int bits, uint32_t v)
  {
    uint32_t m = ((1u << bits) - 1) << shift;
    flags = (flags & ~m) | ((v << shift) & m);
  }
  int getType() const { return (int)field(0, 5); }
  void setType(int t) { setField(0, 5, t); }
  BufferQueue_t getOnQueue() const { return (BufferQueue_t)field(5, 3); }
  void setOnQueue(int q) { setField(5, 3, q); }
  MemArea_t getMemArea() const { return (MemArea_t)field(8, 2); }
  void setMemArea(int a) { setField(8, 2, a); }
  MemState_t getMemState() const { return (MemState_t)field(10, 3); }
  void setMemState(int s) { setField(10, 3, s); }
  int getStealIndex() const { return (int)field(13, 4); }
  void setStealIndex(int i) { setField(13, 4, i); }
  bool getBeingStolen() const { return field(17, 1) != 0; }
  void setBeingStolen(bool on) { setField(17, 1, on ? 1 : 0); }
  int getSizeIndex() const { return (int)field(18, 4); }
  void setSizeIndex(int i) { setField(18, 4, i); }

  int getDataLen() const { return iob.dataLen; }
  int getMemoryLen() const;
  char* getDataAddr() const { return iob.dataAddr; }
  cxiMemoryDesc_t* getMemoryDesc() const { return iob.memoryDescP; }
  int getInUse() const { return inUse; }
  uint32_t getIOUseCount() const { return __atomic_load_n(&ioUseCount, __ATOMIC_ACQUIRE); }
  int getMemStateWaiters() const { return memStateWaiters; }

  // Resets the header; full also forgets its memory.
  void init(unsigned int full);
  // The header of a stolen or released buffer: memory kept, no owner.
  void makeFree();

  // Queue moves of the file cache and the kernel module (pool mutex taken).
  void setPrefetch(unsigned int on);
  void setDone(unsigned int on);
  void setRecentlyUsed(unsigned int mostRecent);
  // Frees data that lies outside the page pool.
  void freeOutsideData();

#ifndef KARV_KERNEL
  ~Buffer() { freeOutsideData(); }
#endif
  // delete frees data outside the pool and gives the buffer back (the
  // daemon's through the page pool; the module, which makes only buffers of
  // newUMALLOCBuffer, to the subpool of headers); headers live in the
  // shared segment, so the record is never destroyed itself.
  static void operator delete(Buffer* p, std::destroying_delete_t);
};

// A buffer whose data lies in the shared segment's storage pool; none when
// the segment cannot supply it.
Buffer* newUMALLOCBuffer(int dataBytes, BufferType type);

#ifndef KARV_KERNEL
// A buffer of the page pool; never fails (waits for memory instead).
Buffer* newBuffer(int dataBytes, BufferType type, BufferStealFunctionIndex stealIndex,
                  CacheObj* objP, int stealMode);

// The owners' steal callbacks by steal function index (3-9), registered by
// each owner at start-up.  Result 0: the owner has let go of the buffer.
typedef Errno (*BufferStealFunction)(Buffer* bufP, void* ownerP, int stealMode,
                                     int pass, unsigned short* reaccessSeqOut);
extern BufferStealFunction BufferStealingFunctionsArray[NumStealIndices];
#endif
