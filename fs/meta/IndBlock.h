// Indirect blocks: the on-disk header, the pseudo block that holds an
// inode's own address array, and the cache of indirect-block descriptors
// (indBlockDesc) in the shared hash table of class 6, bounded in number and
// refilled by stealing from its least recently used end.  A descriptor is
// owned by one file's IndBlockOwner, the part of a file (a low-level
// metadata file or a cached user file) that keeps its descriptor list.
#pragma once

#include <cstdint>

#include "bufmgr/Buffer.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/Inode.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"

class SharedHashTab;
class StripeGroup;
class StripeGroupDesc;
class indBlockDesc;

// The header of an indirect block (big-endian fields).
namespace ib_off {
constexpr int magic = 0;
constexpr int generation = 4;
constexpr int blockIndex = 8;
constexpr int inodeNum = 16;
constexpr int checksum = 20;
constexpr int levelMinus1 = 27;
constexpr int slots = 44;
}  // namespace ib_off
constexpr uint32_t INDBLOCK_MAGIC = 0x112DF307;
constexpr int INDBLOCK_HEADER_SIZE = ib_off::slots;
constexpr int IND_SLOT_STRIDE = 6;   // slots lie 6 bytes apart whatever the address size
constexpr uint8_t IND_FILL_BYTE = 0xEE;

inline int indBlockSlots(int blockSize, int diskAddrSize)
{
  return (blockSize - INDBLOCK_HEADER_SIZE) / diskAddrSize;
}
// Bytes of the pseudo block of an inode with nDAs slots, a multiple of 4.
inline int pseudoIndBlockSize(int diskAddrSize, int nDAs)
{
  return (INDBLOCK_HEADER_SIZE + diskAddrSize * nDAs + 3) & ~3;
}
int pseudoIndirectBlockSize(const StripeGroupDesc* d);

// Writes the header (checksum word 66) over the first 44 bytes.
void buildIndBlockHeader(char* block, GenNum gen, uint64_t index, uint32_t inodeNum, int level);
// Sets slots from..to-1 to the address.
void setIndBlockSlots(char* block, int from, int to, const DiskAddr48& a);

// The recovery check of an indirect block: level, index and inode number,
// neither magic nor generation.
struct IndBlockExpected {
  uint32_t inodeNum;
  int level;
  uint64_t index;
};
Errno ValidateIndBlock(const char* block, void* expected);

// Links of the circular descriptor list of a file; the file's anchor is one
// of these.
struct IndBlockLinks {
  IndBlockLinks* nextP;
  IndBlockLinks* prevP;
  void initEmpty() { nextP = prevP = this; }
  bool isEmpty() const { return nextP == this; }
};

// What a file keeps of its cached indirect blocks.
struct IndBlockOwner {
  IndBlockLinks list;          // anchor
  int32_t changeCount;         // raised on every insertion and removal
  int32_t stealCount;          // buffers stolen (low-level files)
  indBlockDesc* pseudoIbdP;
  ThMutex* mutexP;             // guards the list and its change count
  StripeGroup* sgP;
  uint32_t hashKey1;           // (snapId & 0xFFFF) << 16 | file system number
  uint32_t inodeNum;
  int32_t snapId;
  uint8_t lowLevel;            // a low-level metadata file
  void* fileP;                 // the LLOpenFile or the OpenFile
  // Writes a dirty real block of the file.
  Errno (*writeIndirect)(void* fileP, indBlockDesc* ibdP, unsigned reserved);
  // Whether a level-1 block may not lose its buffer (a user file mapped
  // read-write); none for low-level files.
  bool (*pinsLevel1)(void* fileP);
  // The file's count of dirty indirect-block buffers (a user file's
  // dirtyIndBufs); none for low-level files.
  uint32_t* dirtyCountP;

  void init(StripeGroup* sg, ThMutex* mutex, uint8_t isLowLevel, void* file);
};

class indBlockDesc : public CacheObj {
 public:
  LkObj lk;                    // local lock (lx); its status is the valid flag
  int32_t indLockMode;
  IndBlockLinks links;
  IndBlockOwner* ownerP;       // null while not linked
  UpdateLogger updateLogger;   // logged updates of the block
  uint32_t indDirty;           // bit 0, changed by compare-and-swap only
  uint8_t beingFlushed;
  uint8_t beingDestroyed;
  Buffer* bufferP;
  fsDiskAddr assignedIndDA;

  indBlockDesc();
  ~indBlockDesc();
  // The update logger's write routine for a log wrap: writes the dirty
  // block without bracketing, which the logger does itself.
  static Errno writeIndForLogWrap(void* argP, Buffer* bufP);

  static indBlockDesc* ofLinks(IndBlockLinks* l)
  {
    // The descriptor is not standard-layout, but g++ places its members in
    // declaration order, so the offset holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return (indBlockDesc*)((char*)l - __builtin_offsetof(indBlockDesc, links));
#pragma GCC diagnostic pop
  }
  int getIndLevel() const { return (int)(key.w[2] >> 24); }
  uint64_t getIndIndex() const { return (uint64_t)(key.w[2] & 0xFFFFFF) << 32 | key.w[3]; }
  bool isValid() const { return lk.status == LkObj::valid; }
  void setValid(bool on) { lk.status = on ? LkObj::valid : LkObj::invalid; }
  bool isLinked() const { return cached != 0; }
  bool isPseudo() const { return ownerP != nullptr && ownerP->pseudoIbdP == this; }
  bool hasSharedPoolBuffer() const
  {
    return bufferP != nullptr && bufferP->getMemArea() != Buffer::memAreaPagePool;
  }
  char* data() const { return bufferP->getDataAddr(); }
  bool isDirty() const { return (__atomic_load_n(&indDirty, __ATOMIC_ACQUIRE) & 1) != 0; }
  // Dirty or clean, adjusting the owner's count of dirty buffers; true when
  // the state changed.
  bool setDirty(bool on);

  // The lx lock (the caller holds a hold): lookups hand descriptors out
  // locked; unlock gives it back.
  Errno lockLx(int flags);
  void unlock();

  // Buffer steal of the page pool.
  Errno stealIndirect(Buffer* bufP, int cleanOnly, int ignoreHistory, unsigned short* historyOut);
  // Writes a dirty block (unless its write fails) and drops the descriptor;
  // the caller holds a hold on it.
  void recycleIndBlockDesc();
  // Drops the buffer, address and log state and unlinks the descriptor.
  void cleanIndBlockDesc(unsigned flag);
#ifdef KARV_KERNEL
  // The module's: empties the descriptor and unlinks it from its file.
  void kCleanIndBlockDesc(unsigned flag);
  // The module's release of the lx lock that its look-up handed out.
  void kUnlockInd();
#endif

  static Errno stealDescriptor();
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);
  static int descriptorsReserved();
  static int reservationWaiters();
};

// Descriptors in use, their limit, the pseudo descriptors and the table.
struct IndBlockCacheState {
  SharedHashTab* tabP;
  int32_t inUse;
  int32_t limit;
  int32_t pseudo;
};
extern IndBlockCacheState indBlockCache;
constexpr int IND_DESC_MIN_LIMIT = 512;
constexpr int IND_DESC_MAX_RESERVED = 256;

// The file-system layer's start: the table (2 x files cached buckets), the
// limit max(maxFilesToCache, 512), the class state and the steal callbacks.
Errno IndBlockCacheInit(int maxFilesToCache);
void IndBlockCacheTerm();

// Finds the descriptor (level, index) of the owner's file, locked in lx.
// LO_CREAT links a missing one (created says so); LO_NONBLOCK does not wait
// for the lock.  Without LO_CREAT a descriptor not linked gives 2.
Errno getIndirectDescriptor(IndBlockOwner* o, int level, uint64_t index, int flags,
                            indBlockDesc** ibdPP, bool* createdP);
// The key of the owner's block (level, index) in the table.
ObjKey indBlockKey(const IndBlockOwner* o, int level, uint64_t index);
// Drops a locked descriptor that has no disk address.
void deleteIndirectDescriptor(indBlockDesc* ibdP);
// Changes the pseudo count by delta (compare-and-swap).
void addPseudoCount(int delta);

// The page pool's steal routines of indirect-block buffers (7 user files,
// 8 low-level files).
Errno StealIndBlockBufferCallback(Buffer* bufP, void* ownerP, int cleanOnly, int ignoreHistory,
                                  unsigned short* historyOut);
constexpr int STEAL_IND_BLOCK = 7;
constexpr int STEAL_LL_IND_BLOCK = 8;

// A walk over an owner's list; each descriptor comes with a hold that the
// caller drops (releaseHold).
class indBlockIterator {
 public:
  void ibReset(IndBlockLinks* anchor, int32_t* changeCount);
  indBlockDesc* ibNext();
  static void releaseHold(indBlockDesc* ibdP);

 private:
  IndBlockLinks* anchorP = nullptr;
  IndBlockLinks* currIbdP = nullptr;
  int32_t* changeCountP = nullptr;
  int32_t seenCount = 0;
};

// What the contents routines need of the file that owns the descriptors.
struct IndBlockFileShape {
  int realSize;              // an indirect block's bytes and slots
  int realSlots;
  int pseudoSize;            // the pseudo block's bytes and the inode's slots
  int pseudoSlots;
  BufferType bufType;        // of real blocks' page-pool buffers
  BufferStealFunctionIndex stealIndex;
  GenNum gen;                // the file's generation
};
// The descriptor's block gets a buffer of its kind: fill 0 keeps the
// contents (a former pseudo block's slots carried into a real block), 1 a
// fresh block of null slots, 2 the same with ditto slots in a snapshot file.
// 12 when no buffer can be had, nothing changed.
Errno indGetIndirectBuffer(IndBlockOwner* o, const IndBlockFileShape& s, indBlockDesc* d,
                           int fill, int real);
// The owner's pseudo descriptor (level, index 0), locked, still invalid,
// with its header written; fillSlots 1 sets the slots to null, 2 the same
// with ditto slots in a snapshot file.  12 after dropping a descriptor made here.
Errno indMakePseudoIndirect(IndBlockOwner* o, const IndBlockFileShape& s, int level, GenNum gen,
                            int fillSlots);
// Drops every cached block of the owner, the pseudo block too; dittoOnly:
// only the blocks whose address is ditto (a snapshot file's stand-ins).
void indDiscardIndirects(IndBlockOwner* o, bool dittoOnly = false);
// The slots of a descriptor's block (its buffer must be there).
inline DiskAddr48* indSlotsOf(indBlockDesc* d)
{
  return reinterpret_cast<DiskAddr48*>(d->data() + INDBLOCK_HEADER_SIZE);
}
