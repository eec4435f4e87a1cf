// Storage pools: boundary-tag allocators over regions of shared memory (the
// unpinned pool, id 2) or of the daemon's private token-manager range (id 3),
// both kept in the shared segment, and the region allocators that give them
// memory.  The kernel module's build runs the same code on the same pools, so
// these records are plain data without virtual operations.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "pagemgr/MemBlock.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

class TriggerPoint;

// How long the caller expects to keep a block: 0 and 1 short-lived (taken
// from the low ends of free space), 2 and 3 long-lived (from the high end of
// the newest region).
typedef int MallocDuration;

// Accounting category of a block; a block is freed with the category it was
// allocated with.
enum MallocUse : int {
  muGeneral = 0,
  muTmTokens = 1,
  muTmByteRanges = 2,
  muTmClientRanges = 3,
  muFsBufferDesc = 4,
  muFsIndBlockDesc = 5,
  muFsOpenFile = 6,
  muFsCompactOpenFile = 7,
  muFsBuffer = 8,
  muTmBitmap = 9,
  muTmTokenSubpool = 10,
  muTmBitmapSubpool = 11,
  muDiskAddrBuff = 12,
  muMemoryDesc = 13,
  NumMallocUses = 14
};
const char* MallocUseName(int use);   // "??" outside 0-13

// The first and the last 32-bit word of every block and region delimiter:
// bits 3-31 the whole length (a multiple of 8), bit 2 in use, bits 0-1 the
// pool id.
struct BlockWord {
  uint32_t word;
  int getLen() const { return (int)(word & ~7u); }
  bool isInUse() const { return (word & 4) != 0; }
  int getPoolId() const { return (int)(word & 3); }
  void set(int len, bool inUse, int poolId)
  {
    word = (uint32_t)len | (inUse ? 4u : 0u) | (uint32_t)poolId;
  }
};

// Every block starts 4 bytes past a multiple of 8, so the pointer-sized
// fields that follow its block word are aligned in memory; the block records
// are packed so that their fields lie exactly in that order.
struct __attribute__((packed)) FreeBlockHeader {
  BlockWord hdr;               // in-use bit clear
  FreeBlockHeader* nextFreeP;
  FreeBlockHeader* prevFreeP;
};

// A free-list head: a free block of length 0 placed like a real block.
struct alignas(8) FreeListHead {
  uint32_t unused;
  FreeBlockHeader blk;
};

// An allocated block: block word, the MemBlockHeader (its link word, 8-byte
// aligned), the payload, the trailer, unused bytes when the block was taken
// whole, and the delimiter (a copy of the block word).
const int PoolBlockHeaderLen = 4 + (int)sizeof(MemBlockHeader);
const int PoolBlockOverhead =
    PoolBlockHeaderLen + (int)sizeof(MemBlockTrailer) + 4;

// The delimiters at both ends of a region; marked in use so that merging
// never crosses a region's edge.
struct __attribute__((packed)) RegionDelimiter {
  BlockWord w0;            // pool id | in use | sizeof(RegionDelimiter)
  RegionDelimiter* linkP;  // start: this region's end delimiter; end: the
                           // next region's start delimiter, 0 for the last
  int32_t regionLen;       // the free length + both delimiters
  uint32_t unused;
  BlockWord w3;            // w0 again: the delimiter's last word
};
static_assert(sizeof(RegionDelimiter) % 8 == 0, "blocks keep their alignment");
const int RegionOverhead = 2 * (int)sizeof(RegionDelimiter);

// Region allocators.  assignFromPool dispatches on the kind word.
enum : int32_t { DiscontigAllocatorKind = 0, ContigAllocatorKind = 1 };

struct BaseStoragePoolAllocator {
  int32_t kind;
  int32_t absoluteMaxBytes;
  int32_t totalBytesAssigned;
  int32_t attrWord;

  // Returns a piece of at least bytes and its length, or 0.
  char* assignFromPool(int bytes, int* lenP);
  void dumpPool();
};

// Pieces of shared memory that the kernel module creates on request.
struct DiscontigStoragePoolAllocator : BaseStoragePoolAllocator {
  char* assignFromDiscontigPool(int bytes, int* lenP);
};

// One contiguous range handed out from its low end.
struct ContigStoragePoolAllocator : BaseStoragePoolAllocator {
  char* nextVirtAddrP;
  char* virtAddrLimitP;

  void initContigPool(char* base, long length, int attr);
  char* assignFromContigPool(int bytes, int* lenP);
};

class StoragePool {
 public:
  void initPool(int poolId, BaseStoragePoolAllocator* allocP, int initialBytes);
  void initTrigger();

  // Returns the payload, or null with *errP 12 (no memory) or the pool
  // mutex's error.  The module's build asks the daemon to grow a full pool
  // (kKVLMalloc) and tries again when it could.
  void* shAlloc(int minBytes, MallocDuration duration, MallocUse use,
                Errno* errP = nullptr, const char* name = nullptr);
  void shFree(void* p, MallocUse use);

  void showStats();
  void resetStats();
  void MarkBlocksPermanent();
  void ShowUndeletedBlocks();
  // whichList 0 permanent, 1 transient.
  void ValidateAllocatedList(int whichList, int* countP, int* bytesP);

  FreeBlockHeader* bigFreeBlock() { return bigFreeBlockHead.blk.nextFreeP; }
  bool isBigFreeBlockEmpty() { return bigFreeBlock() == &bigFreeBlockHead.blk; }

  // The fields are read in place by the kernel module, the file cache and
  // the diagnostics.
  TriggerPoint* errorInjectorP;
  char* triggerNameP;
  StaticThMutex reduceStorageMutex;    // not taken by the allocator
  int32_t poolId;
  int32_t bytesCommitted;          // sum of the pieces' lengths
  BaseStoragePoolAllocator* allocatorP;
  StaticThMutex mutex;
  FreeListHead freeListHead;
  FreeListHead bigFreeBlockHead;   // holds at most the big free block
  FreeBlockHeader* startScanP;     // free-list rover
  int32_t largestFreeBlockHint;    // at least the longest free-list block
  int32_t totalFreeBytes;          // bytes in the free list
  RegionDelimiter* firstRegionP;   // start delimiter of the first region
  RegionDelimiter* lastRegionP;    // end delimiter of the last region
  int32_t blockOverhead;
  int32_t minBlockLen;
  int32_t smallestFreeBlock;
  int32_t storageLimit;            // 90% of absoluteMaxBytes
  int32_t hardStorageLimit;        // 95% of absoluteMaxBytes
  int32_t attrWord;
  int32_t bytesInUse;
  int32_t nReductions;
  int32_t nAllocs;
  int32_t nExamined;
  int32_t nExactMatches;
  int32_t nSplitLow;
  int32_t nSplitHigh;
  int32_t nBigSplitLow;
  int32_t nBigSplitHigh;
  int32_t nSearchFails;
  int32_t nKernelAddRegion;
  int32_t nFrees;
  int32_t nMergePrior;
  int32_t nMergeNext;
  int32_t bytesInUseBy[NumMallocUses];
  AllocListHead permHdr;
  AllocListHead transHdr;

 private:
  // One try under the pool mutex; *injectedP when the failure is not for
  // want of room.
  void* tryAlloc(int minBytes, MallocDuration duration, MallocUse use, Errno* errP,
                 const char* name, bool* injectedP);
  char* chooseBlock(int need, bool longLived, int* bytesAllocatedP);
#ifdef KARV_KERNEL
  // Only the daemon adds regions: it maps the pieces.
  static bool mayAddRegion() { return false; }
#else
  static bool mayAddRegion() { return true; }
#endif
  FreeBlockHeader* searchFreeList(int need);
  char* takeFromFree(FreeBlockHeader* b, int need, bool longLived, int* bytesP);
  char* takeFromBig(int need, bool longLived, int* bytesP);
  void moveBigToFree();
  bool nomemInjected();
  char* splitLow(FreeBlockHeader* b, int newLen);
  char* splitHigh(FreeBlockHeader* b, int newLen);
  void addToFree(char* blk, FreeBlockHeader* listHead);
  Errno addRegion(int minBytes);
  char* formatRegion(char* piece, int len);
  void markBlock(char* blk, int len, bool inUse);
};

// The largest request a pool takes; larger ones fail with no memory, since
// the block and region lengths of bigger ones would not fit in 32 bits.
const int MaxPoolRequest = 0x7FF00000;

// 1 for a text of the daemon, -1 for a text of the kernel module, else 0.
int classifyStringAddr(const void* addr);
