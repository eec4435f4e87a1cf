// The module's read and write of regular files: the two operations of the
// table, their fast paths over blocks already cached and covered by held
// tokens, the block locking of those paths, and the general read and write
// paths that have the daemon fetch or allocate what is missing.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/cache/BufferFetch.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelFileLock.h"
#include "kernext/TruncOps.h"   // NFS opens, data-management events
#include "lockmgr/ByteRange.h"
#include "platform/host/CxiIOBuffer.h"
#include "platform/host/CxiNode.h"
#include "platform/host/CxiUio.h"
#include "kernext/VfsStatCtl.h"

class Buffer;
class BufferDesc;
class KernelOperation;
struct KARVVInfo;
struct ext_cred_t;
struct zeltVfsData_t;

// The data path's own codes.
constexpr Errno E_COPY_TO_SNAPSHOT = (Errno)310;   // copy the block to the latest snapshot first
constexpr Errno E_DM_FILE_SIZE_CHANGED = (Errno)681;   // the data-management event is stale
constexpr Errno E_PAGE_BEYOND_EOF = (Errno)139;
constexpr Errno E_DM_APP_ERROR = (Errno)251;       // an application answered an event with an error

// The request tags of the file's lock requests.
constexpr int RW_TAG_READ = 0x1000000, RW_TAG_WRITE = 0x2000000, RW_TAG_APPEND = 0x3000000;

// Open flags the data path uses.
constexpr int RW_O_APPEND = 0x400, RW_O_NONBLOCK = 0x800, RW_O_SYNC = 0x1000;

// rdwrOptions of the general paths.
constexpr int RDWR_READ = 0x01;          // a read (kKVLRead demands it)
constexpr int RDWR_PAGE_EOF = 0x02;      // a page transfer starting at end of file is refused
constexpr int RDWR_WRITE_FAULT = 0x04;   // page-in for a write fault: xw locks
constexpr int RDWR_MMAP = 0x08;          // a mapped page
constexpr int RDWR_ZERO = 0x10;          // a write of zeros
constexpr int RDWR_NO_HISTORY = 0x20;    // not an access of the prefetch history

// Byte-range lock flags of the data path.
constexpr int BRL_FAST_PATH = 0x400;     // from held tokens only: 41 when a token is missing
constexpr int BRL_MMAP = 0x20;

// The file's data-shipping state in which its I/O goes to the agents.
constexpr int32_t DS_MODE_IN_DATA_SHIPPING = 3;
inline bool inDataShipping(const OpenFile* ofP)
{
  return ofP->dsOFState.dsMode == DS_MODE_IN_DATA_SHIPPING;
}

// An operation context of this value or more is the system's own I/O.
constexpr int CONTEXT_INVISIBLE = 4;
// The attribute record's error marker for a call that failed before the
// file was locked.
constexpr int VATTR_ERROR_MARK = 1;

// The module-wide counters of the data path (64-bit byte counts).
struct RwCounters {
  uint64_t readCalls;
  uint64_t writeCalls;
  uint64_t bytesReadCached;
  uint64_t bytesReadFetched;
  uint64_t bytesWritten;
};
void countRw(uint64_t RwCounters::*counter, uint64_t n);
// The counters summed over the CPUs' copies.
RwCounters rwCountersTotal();
// The VFS statistics of the module; an item counts only while enabled.
enum VfsStatItem {
  vsFastRead = 40,
  vsFastWrite = 41,
  vsSyncWrites = 43,
  vsAvoidedFsyncs = 44,
  vsYieldSyncWriters = 45,
  vsCoalesceFsync1 = 46,   // ... vsCoalesceFsync1 + 7: 8 or more
};
void countVfsStat(int item);

// The operations of the table (slots 28 and 29); the classic numbering.
int zeltRead(zeltVfsData_t* vfsP, cxiNode_t* cnP, int oflags, cxiUio_t* uioP, KARVVInfo* vinfoP,
             void* unusedAttr, cxiVattr_t* vattrP, ext_cred_t* credP, int byInode);
int zeltWrite(zeltVfsData_t* vfsP, cxiNode_t* cnP, int oflags, cxiUio_t* uioP,
              KARVVInfo* vinfoP, void* unusedAttr, cxiVattr_t* vattrP, ext_cred_t* credP,
              int byInode);
// A page-in of a mapped file through the general read path, on the record
// of the mapping's open; writeFault reads it under the write lock.
Errno kKVLPageIn(zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP, cxiUio_t* uioP,
                 ext_cred_t* credP, bool writeFault);

// The fast paths, with the record's mutex held and the file locked.
Errno kKVLReadFast(KernelOperation* kop, zeltVfsData_t* vfsP, KARVVInfo* vinfoP, cxiUio_t* uioP,
                   int oflags, cxiNode_t* cnP, OpenFile* ofP);
Errno kKVLWriteFast(KernelOperation* kop, zeltVfsData_t* vfsP, KARVVInfo* vinfoP,
                    cxiUio_t* uioP, int oflags, cxiNode_t* cnP, OpenFile* ofP,
                    ext_cred_t* credP);

// One block of a fast read or write, locked and attached (BufferRW.cpp).
Errno lockBufferForRead(KernelOperation* kop, OpenFile* ofP, LocalFileId key, int lookupFlags,
                        BufferReq* brP, int offsetInBlock, BufferDesc** bdPP,
                        cxiIOBufferAttachment_t* attachP);
Errno lockBufferForWrite(KernelOperation* kop, OpenFile* ofP, LocalFileId key, int oflags,
                         BufferReq* brP, int offsetInBlock, int nSubblocks, ext_cred_t* credP,
                         BufferDesc** bdPP, cxiIOBufferAttachment_t* attachP);
// The buffer needs copying to the latest snapshot before it changes.
bool needsCopyOnWrite(const BufferDesc* bdP, int maxSnap);
// A cached block handed back after a copy.
void releaseBlock(BufferDesc* bdP, cxiIOBufferAttachment_t* attachP, LkObj::LockModeEnum lm);

// A byte-range lock of a read or write, given back at the end.
struct RangeLock {
  OpenFile* ofP;
  ByteRange range{0, 0};
  int mode = 0;
  void* handle = nullptr;
  bool held = false;
  Errno lock(uint64_t start, uint64_t end, int lm, int flags)
  {
    release();
    range = ByteRange{start, end};
    mode = lm;
    Errno e = ofP->brl.brLock(range, lm, &handle, flags, 0, nullptr);
    held = e == E_OK;
    return e;
  }
  void release()
  {
    if (held)
      ofP->brl.brUnlock(range, mode, handle);
    held = false;
  }
  ~RangeLock() { release(); }
};

// The general paths, with the file locked by the caller; *gotVinfoLockP is
// cleared when the record's mutex was released here.
Errno kKVLRead(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
               int rdwrOptions, cxiUio_t* uioP, int oflags, FileUID fileId, OpenFile* ofP,
               ext_cred_t* credP, WhatLocked* wlP, int* readHoleP, int keepVinfoLocked,
               int* gotVinfoLockP);
Errno kKVLWrite(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
                int rdwrOptions, cxiUio_t* uioP, int oflags, FileUID fileId, OpenFile* ofP,
                ext_cred_t* credP, WhatLocked* wlP, int checkFileSize, int64_t dmFileSize,
                int* syncNeededP, ByteRange* writtenP, int* gotVinfoLockP);
// A page-out into the file's cached blocks, each under its buffer's local
// lock alone (the file held in nl, no byte-range lock), as far as they
// serve it; what is left in *uioP goes through the general write path.
Errno kKVLPageOutCached(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP,
                        KARVVInfo* vinfoP, OpenFile* ofP, cxiUio_t* uioP);

// What both paths compute of a file and a block (DataPath.cpp).
struct BlockGeometry {
  int32_t blockSize;
  int32_t log2;        // 0 when the block size is not a power of two
  int64_t blockOf(int64_t off) const { return log2 ? off >> log2 : off / blockSize; }
  int32_t inBlock(int64_t off) const
  {
    return (int32_t)(log2 ? off & (((int64_t)1 << log2) - 1) : off % blockSize);
  }
};
BlockGeometry geometryOf(const OpenFile* ofP);
// The last byte of [offset, offset + len), len > 0: offset + len itself
// overflows for a transfer that ends at the largest offset.
inline int64_t lastByteOf(int64_t offset, int64_t len) { return offset + (len - 1); }
int64_t fileSizeOf(const OpenFile* ofP);
int64_t lastBlockOf(const OpenFile* ofP);
// The buffer key's words of the file's blocks.
LocalFileId blockKeyOf(const zeltVfsData_t* vfsP, const OpenFile* ofP);
// The checks of invisible I/O: 0, or 9 for a file it may not touch.
Errno invisibleIoCheck(const KernelOperation* kop, const OpenFile* ofP);
// The quota files refuse writes (1).
bool isQuotaFile(const OpenFile* ofP);
// The size grows to end when end lies beyond it; true when it grew.
bool setFileSizeIfBigger(OpenFile* ofP, int64_t end, int64_t block);
// Access (ST kind 1) or modification and change times (kind 6) to now.
void setFileTimes(OpenFile* ofP, int kind);
// The OS node learns of what changed.
void updateOsNode(OpenFile* ofP, cxiNode_t* cnP, int what);
// The instance and its flags.
OpenInstance* instanceOf(const KARVVInfo* vinfoP);
void setNoFastRdWr(OpenInstance* oiP);
// The access history of a fast-path access.
void recordFastAccess(OpenInstance* oiP, int64_t offset, int64_t block, int64_t len, bool isRead);
int maxSnapIdOf(const OpenFile* ofP);
// A direct transfer under the whole file's sx range lock, the cached blocks
// written and dropped first when a direct access must see them.
Errno directTransfer(KernelOperation* kop, KARVVInfo* vinfoP, OpenFile* ofP, int rdwrOptions,
                     cxiUio_t* uioP, int64_t maxFileSize);
// The shared segment's write-behind threshold (SegSettings.cpp).
int64_t writebehindThreshhold();

// The held mode is at least the wanted one.
bool modeAtLeast(LkObj::LockModeEnum held, LkObj::LockModeEnum want);
// The file's last block is a fragment.
bool lastBlockPartial(const OpenFile* ofP);
// The write reaches past the partial last block's subblocks: only the
// daemon can expand it.
bool needsExpansion(const OpenFile* ofP, const BlockGeometry& g, int64_t lastWriteBlock,
                    int64_t lastWriteByte);
// Direct I/O applies: every open of the file is direct, no data shipping.
bool directEligible(const OpenInstance* oiP, const OpenFile* ofP);
// The signal of a write at the largest file size.
constexpr int SIG_XFSZ = 25;

// setFileTimes kinds.
constexpr int TIMES_ACCESS = 1, TIMES_MODIFY = 6;
// The open's no-fetch lock, attributes, data shipping (DataShipRdWr.cpp)
// and direct I/O (DirectIO.cpp); NFS opens and the data-management events
// are declared with the truncate path's.
Errno lockFileHeldNoFetch(KernelOperation* kop, OpenFile* ofP, OperationLockMode olm,
                          LkObj::LockModeEnum mode, LkObj::LockModeEnum* dmModeP);
Errno getVattr(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, cxiVattr_t* vattrP,
               int flags, int flags2);
Errno dsRdWr(KernelOperation* kop, KARVVInfo* vinfoP, OpenFile* ofP, int rdwrOptions,
             cxiUio_t* uioP, FileUID fileId, LkObj::LockModeEnum* heldModeP, int tag, int isRead,
             ext_cred_t* credP, cxiNode_t* cnP);
// A shipped chunk of a partition this node serves, through its own cache
// (DataShipLocal.cpp): first the inode lock its reach needs (11 when that
// lock changed hands meanwhile), the chunk cut to the largest file size,
// then the chunk itself.
Errno dsLockForLocalChunk(KernelOperation* kop, OpenFile* ofP, const cxiUio_t* uioP,
                          int64_t offset, int* lenP, bool isRead, FileUID fileId,
                          LkObj::LockModeEnum* heldModeP, int tag, const BlockGeometry& g);
Errno dsLocalChunk(KernelOperation* kop, OpenInstance* oiP, OpenInstance* agentP, int64_t offset,
                   int len, bool isRead, cxiUio_t* uioP, cxiNode_t* cnP, const BlockGeometry& g);
Errno dioRdWr(KernelOperation* kop, KARVVInfo* vinfoP, OpenFile* ofP, int rdwrOptions,
              cxiUio_t* uioP, int64_t maxFileSize);
// The bounce of a direct transfer's steps, in the shared segment that the
// daemon reaches; *dataP, its first byte, is aligned for direct I/O, so that
// the file disks and block devices move a step in place (bytes long).
Buffer* newDioBounce(int bytes, char** dataP);

// The prefetch bookkeeping of a general read or write (PrefetchSteps.cpp),
// under the prefetch-list mutex.
struct PrefetchPlan {
  bool large = false;          // a large random access: buffers handed back
  bool randomNoBook = false;   // a small random access: no instance bookkeeping
  bool active = false;         // the instance owns buffers and prefetches
  int brlFlag = 0;
  long long nextFirst = 0;     // strided: the next access's blocks
  int nextCount = 0;
};
Errno planPrefetch(OpenInstance* oiP, bool isRead, int rdwrOptions, const cxiUio_t* uioP,
                   const BlockGeometry& g, int64_t fileLastBlock, HiResTime now,
                   bool keepVinfoLocked, PrefetchPlan* planP);
// After one block: hand finished buffers back so that the prefetch window
// moves; *releasedP when the block's buffer was released here.
Errno prefetchFollowUp(KernelOperation* kop, OpenInstance* oiP, const PrefetchPlan& plan,
                       LocalFileId key, BufferDesc* bdP, int64_t block, bool toBlockEnd,
                       int64_t fileSize, LkObj::LockModeEnum bufMode,
                       cxiIOBufferAttachment_t* attachP, bool* releasedP);
// A buffer of another instance becomes this active instance's.
Errno claimIfActive(OpenInstance* oiP, const PrefetchPlan& plan, BufferDesc* bdP);
// The end of a large access: the pattern goes back to random.
void endLargeAccess(OpenInstance* oiP, const PrefetchPlan& plan);
