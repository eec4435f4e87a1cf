// The cached file object: one inode of one snapshot of one file system in
// the shared segment, with its seven lock objects, its metadata, its open
// instances and cached blocks, and the flush flag that serialises flushes
// of the file.  Daemon and kernel module work on the same object; its
// entry into and exit from the cache are in FileCache.h.
#pragma once

#include <cstdint>

#include "fs/meta/FileMetadata.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/SMBOplock.h"
#include "fs/names/SMBShare.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/MNodeToken.h"

class BufferDesc;
class KernelOperation;
class FileSystem;
class FSOperation;
class StripeGroup;

// Flags of RemoveOpenFile and of the calls it makes.
constexpr int FINAL_CHANCE = 0x01, IS_STEAL = 0x04, XFER_CACHE_COUNT = 0x08,
              TO_STAT_CACHE = 0x10, MINIMIZE_CACHE = 0x20;
// The token flags that the byte-range intent in the top byte of lock flags
// gives a lock request: multi-acquire, and the mark of an access that takes
// no DMAPI lock.
constexpr int TOKEN_MULTI_ACQUIRE = 0x8000, TOKEN_NO_DMAPI = 0x20000000;
constexpr int LOCK_INTENT_SHIFT = 24;
constexpr int LOCK_FLAGS_MASK = 0xFFFF;
inline int intentTokenFlags(int lockFlags, bool noDmapi)
{
  int intent = (unsigned)lockFlags >> LOCK_INTENT_SHIFT;
  if (intent == 0)
    return 0;
  return (intent << LOCK_INTENT_SHIFT) | TOKEN_MULTI_ACQUIRE | (noDmapi ? TOKEN_NO_DMAPI : 0);
}
// acquireBuffer's flag that caches a block that is not cached yet.
constexpr int OF_ACQ_CREATE = LO_CREAT;
// LockFile's look-up flag that creates a missing entry.
constexpr int LF_CREATE = LO_CREAT;
// The wait reason of a wait for a file's flush flag.
constexpr int WR_WAIT_FLUSH_FLAG = 8248;
// Operation lock modes (the DMAPI access an operation needs).
enum OperationLockMode { olmNone = 0, olmRead = 1, olmWrite = 2 };

// The outside file-sharing state of a file (never entered here).
struct MevrolaOpenFileState {
  int32_t state;             // 0 "noMevrolaMDC" ... 4 "exitingMevrolaActiveMap"
  int32_t word;
  void reset() { state = word = 0; }
};
constexpr int32_t inMevrolaActiveMapState = 2;

// flushAllBuffers' flags of a toss of a file's cache and of a preallocation's
// flush: every block written, then freed and discarded.
constexpr int FLUSH_ALL_TOSS = 27;

class OpenFile : public CacheObj {
 public:
  FileSystem* fsP;
  LkObjSMB smbOpenLk;          // type 5
  SMBOpLkLkObj smbOpLkLk;      // type 6
  LkObj dmapiLk;               // type 4
  LkObj inodeLk;               // type 2
  MNodeToken mnodeLk;          // type 3
  BrObj brLk;                  // type 7
  BrObj fcntlLk;               // type 8
  FileMetadata metadata;
  OpenInstance* firstoiP;
  int32_t openInstCount;
  int32_t nRelinquishToNl;     // byte-range tokens given back to nl
  int32_t dioCount;
  uint8_t dioFlushNeeded;
  uint8_t flag1153;
  uint8_t destroyOnLastClose;
  uint8_t beingRestriped;
  uint8_t beenRestriped;
  uint8_t flag1157;
  uint8_t invalidateCachedPages;
  uint8_t mappedRW;
  uint8_t mmapIndflush;
  uint8_t flag1161;
  uint8_t inodeFlushFlag;
  ThCond flushFlagCond;        // "wait for inodeFlushFlag"
  intptr_t inodeFlushHolder;
  void* firstBufP;             // the file's buffer descriptors
  int32_t nBufs;
  void* bufIterAnchor[3];      // the buffer list's iterator anchor
  ThCond indAccessCond;        // "wait for ind block access"
  OpenFile* fsNextP;           // the FileSystem's open-file list
  OpenFile* fsPrevP;
  int32_t syncDataPass, syncFilePass, syncIterAtInit;
  int64_t lastAllocLsn;
  int64_t inodeStatusFieldChangeLSN;
  // The record layout of a file the daemon reads and writes as fixed-size
  // records (fs/quota/RecordFile.cpp); recordSize 0 for other files.
  int32_t recordSize;
  int32_t sectorsPerRecord;    // sector-aligned records only, else -1
  int32_t recordsPerBlock;
  uint32_t sectorAligned;
  ThCond dsCond;               // "Data Shipping State"
  DataShipOpenFileState dsOFState;
  void* dsMNStateP;
  void* mmapDataP;
  ThCond mevCond;              // "Mevrola OF State condvar"
  MevrolaOpenFileState mevState;
  int32_t word1356;
  void* mevMNodeStateP;
  BRL brl;
  void* advLkObjP;
  int32_t simpleLockWord;
  int32_t oplockChangeWaiters;

  OpenFile();
  ~OpenFile();

  // Makes an entry a cached file of sg; the error of the eviction that
  // would make room (12 when nothing can go), the entry left uncached.
  Errno InitOpenFile(const FileUID& fileId, StripeGroup* sg);
  void CleanOpenFile(unsigned keepCount);
  void fastCleanOpenFile(unsigned keepCount);
  void Remove(int mnodeMode, int flags, int dmapiMode);
  Errno PrepareForMnodeRelinquish(int flags);
  Errno flushAsMetanode();
  // The last close: entered with the object mutex held and the open count
  // still counting the closing instance; releases the mutex.
  Errno releaseOpenFile();

  // Records: how many the file holds, their size on disk, whether record
  // recNo needs a new last block, and where its bytes lie.
  int64_t GetNumRecords() const;
  int OnDiskRecSize() const;
  int NeedAppendBlockRecords(long long recNo);
  void PrepAccessRecord(long long recNo, int len, ByteRange* range, long long* blockNum,
                        int* offsetInBlock) const;

  Errno AcquireFlushFlag(unsigned mutexHeld, unsigned noWait);
  void ReleaseFlushFlag(unsigned mutexHeld);
  void WaitFlushFlag(unsigned mutexHeld);
  // Asks every other node that holds a token of the file to sync it.
  Errno broadcastSyncMsg();
  // Writes (and as flags say frees or discards) the cached blocks of range;
  // the last error met.  widerRange, when given, ends up excluding every
  // buffer outside range that was left dirty (FileFlush.cpp).
  Errno flushAllBuffers(int flags, const ByteRange& range, int* written, int* skipped,
                        ByteRange* widerRange);
  // Writes and commits, lowest block first, the blocks up to lastBlock
  // whose data waits for its new space to enter the block map; stops
  // without waiting at the first one that another thread holds
  // (*stoppedP).  The caller holds the flush flag.
  Errno commitNewSpaceInOrder(int64_t lastBlock, bool* stoppedP);
  // The lowest block other than `except` whose data waits for new space
  // and that has no address in the block map yet (INT64_MAX: none).
  int64_t lowestBlockWithoutData(int64_t except);
  // The lowest block from `from` on whose data is not on disk where a
  // crash would leave zeros: new space with no address yet, or data past
  // the size on disk (INT64_MAX: none).
  int64_t lowestBlockNotOnDisk(int64_t from = 0);
  // Writes (and commits) once each block below `end` that
  // lowestBlockNotOnDisk would name, waiting for the blocks others hold:
  // the data under a size read before the call is then on disk there.
  // The caller holds the flush flag.
  Errno writeNotOnDiskBelow(int64_t end);
  // The highest block whose data this node wrote and has not seen
  // committed (a dirty block, new space not committed); -1: none.
  int64_t highestBlockWithOwnData();
  // The subblocks of the blocks' next addresses and of their block-map
  // addresses, over the buffers whose next address is not committed yet.
  Errno FindAllocDiffs(long long* assignedSubblocks, long long* synchedSubblocks);
  // Commits the assigned addresses of the file's cached buffers and raises
  // *maxBlock (when given) to the highest cached block.
  Errno CheckBufferAddrs(long long* maxBlock);
  bool holdsFlushFlag() const { return inodeFlushFlag && inodeFlushHolder == LkObj::myWriterId(); }
  void DiscardData(unsigned ignoreDirty, unsigned logDiscard);
  void discardBlock(BufferDesc* d, unsigned ignoreDirty, unsigned logDiscard);
  // Prefetch when the file enters or leaves data shipping (the prefetch-list
  // mutex is held; PrefetchDataShip.cpp).
  void initPrefetchForDataShippingM();
  void termPrefetchForDataShippingM();

#ifdef KARV_KERNEL
  // The kernel makes the file's inode valid without the daemon, or answers
  // E_NEEDS_FETCH; the caller holds the object mutex and the inode lock in
  // xw or lx.
  Errno tryInitOpenFile(StripeGroup* sgP, int lm);
  // An entry that is not cached yet becomes a cached file of sgP, reset
  // and linked to its file system; E_NEEDS_FETCH when the file cache is
  // full, since only the daemon evicts files.
  Errno kInitOpenFile(FileUID fileId, StripeGroup* sgP);
#endif

  static Errno classInit();
  // Where each lock object lies, for the registry.
  static void registerLockTypes();

  // The kernel's record locks of a closed file (a hold taken by the caller
  // is dropped).
  void resetRecordLocks();
  FileUID fileUID() const;
  int charge() const;          // the file system's per-file memory charge
  // The per-file state of an entry entering the cache of sg, reset
  // (OpenFileReset.cpp, in both builds).
  void resetPerFileState(StripeGroup* sg);

  // Block access (OpenFileBlocks.cpp).  The block's descriptor locked in
  // *modeP (in: wanted; out: held) with its address set; flag
  // OF_ACQ_CREATE caches an uncached block, without it such a block is 2.
  Errno acquireBuffer(int64_t blockNum, BufferDesc** bdPP, int* modeP, int flags);
  // The daemon side of a direct I/O request; *doneP: the bytes moved.
  Errno doDirectio(unsigned isRead, int64_t offset, unsigned length, char* buffer,
                   struct cxiXmem_t* userMemory, unsigned* doneP);
  // The module's side of one direct step; 696 when the daemon must do it
  // (kernext/linux/DirectIO.cpp).
  Errno kDoDirectio(KernelOperation* kop, unsigned isRead, long long offset, unsigned nBytes,
                    char* addr, struct cxiXmem_t* xmemP, unsigned* doneP);
  // Commits the assigned addresses of clean buffers whose synched address
  // is stale (BufferFetch.cpp).
  void CleanStaleBuffers();
  // A block fetch without an open instance (BufferFetch.cpp).
  Errno fetchRandomBuffer(int64_t dataBlockNum, int mode, int64_t fileOffset, int nBytes,
                          unsigned isRead, FSOperation* op, BufferDesc** bdPP);
};

// Finds (or with LF_CREATE creates) the file's entry and takes its DMAPI
// and inode locks; 2 for an uncached file without LF_CREATE.  Nothing stays
// locked on failure.
Errno LockFile(OpenFile** ofPP, StripeGroup* sg, const FileUID& fileId, int opLockMode,
               int lmWanted, int* lmGotP, int* dmGotP, int flags);
// The file's key in the file table.
ObjKey openFileKey(StripeGroup* sg, const FileUID& fileId);

// The file flush's data step (FileFlushData.cpp): the file's dirty data
// buffers of [start, end] written with the flush's flags.
Errno flushAllBuffers(OpenFile* ofP, int flags, int64_t start, int64_t end);

// The bytes of one data block of the file.
inline ByteRange blockRange(const OpenFile* ofP, int64_t dataBlockNum)
{
  ASSERT(ofP->metadata.dataBytesPerFileBlock > 0);
  const uint64_t bs = (uint64_t)ofP->metadata.dataBytesPerFileBlock;
  const uint64_t start = (uint64_t)dataBlockNum * bs;
  return ByteRange{start, start + bs - 1};
}
