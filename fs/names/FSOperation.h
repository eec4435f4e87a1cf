// The context of one file-system operation in the daemon: the stripe group
// it pins, the one cached file it locks (inode and DMAPI lock), up to six
// locked blocks of that file with their byte-range tokens, and an optional
// whole-file byte-range lock, all given back in one place (relAllLocks).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/ByteRange.h"
#include "fs/names/DmLockTable.h"
#include "lockmgr/LkObj.h"

class BufferDesc;
class StripeGroup;

// acquireBuffer asked for a second block's byte-range token: take the
// whole-file lock (lockRange) and start again.
constexpr Errno E_RANGE_RELOCK = 240;
// A truncation gave its locks up to copy data into a snapshot: repeat it.
constexpr Errno E_TRUNC_REPEAT = 310;
// A truncation that checks the size found another one.
constexpr Errno E_SIZE_CHANGED = 681;

// The operation's own flag bits (the others pass to the lock layer).
constexpr int FSOP_READ_INODE = 0x1000;      // getFileLock: read the inode too
constexpr int FSOP_VIA_OPENFILE = 0x1000;    // acquireBuffer: the file's own path
constexpr int FSOP_ALLOC_OK = 0x0001;        // with FSOP_VIA_OPENFILE only
constexpr int FSOP_RANGE_RO = 0x2000;        // byte-range token ro on the block
constexpr int FSOP_RANGE_XW = 0x4000;        // byte-range token xw on the block
constexpr int FSOP_FLUSH_FLAG = 0x8000;      // take the file's flush flag first
constexpr int FSOP_BUFFER_OWN_FLAGS =
    FSOP_VIA_OPENFILE | FSOP_RANGE_RO | FSOP_RANGE_XW | FSOP_FLUSH_FLAG;

constexpr int FSOP_MAX_BUFFS = 6;

// The row for the calling thread (its DMAPI operation context).
int reqDmLockMode(int opLockMode);

class FSOperation {
 public:
  typedef LkObj::LockModeEnum LockModeEnum;

  struct fsBuff {
    int64_t dataBlockNum;      // -1: empty slot
    BufferDesc* bdP;
    int bufLock;
    int32_t rangeHold;         // releases that kept the byte-range token
    int brLock;                // BRLock mode held on exactly this block
    ByteRange range;
    void* rangeHandle;
  };

  StripeGroup* sgP;
  OpenFile* fsOfP;
  fsBuff fsBuffTab[FSOP_MAX_BUFFS];
  int32_t nBuffs;
  int32_t activeBuff;
  int32_t nRangesLocked;
  int brLock;                  // whole-file byte-range lock
  ByteRange range;
  void* rangeHandle;
  int dmLockMode;
  int lockmode;
  BufferDesc* bgP;
  int bufLock;

  FSOperation();
  ~FSOperation();
  FSOperation(const FSOperation&) = delete;
  FSOperation& operator=(const FSOperation&) = delete;

  static void classInit() {}
  static void fsbReset(fsBuff* fP);

  Errno CheckSGUse(StripeGroup* sg);
  Errno createLockedFile(StripeGroup* sg, FileUID fileId, OperationLockMode olm, int mode,
                         OpenFile** ofPP, unsigned* newP, int flags);
  Errno getFileLock(OpenFile* ofP, int mode, OperationLockMode olm, int flags);
  Errno changeFileLock(int newMode, unsigned* relockedP, int flags);
  void relFileLock();
  OpenFile* detachLockedFile();
  // Opens the file for the operation (an open instance attached, the file
  // left locked); nothing stays locked or attached on failure.
  Errno createOpenInstance(OpenInstance** oiPP, StripeGroup* sg, FileUID fileId,
                           OperationLockMode olm, int lmWanted, long long allocLsn,
                           OpenInstancePurpose purpose, unsigned* createdP, int flags,
                           int recSize, unsigned recFlags);

  Errno acquireBuffer(int64_t dataBlockNum, int bufLockmode, OpenFile* ofP, int flags);
  Errno lockRange(int mode);
  void releaseBuffer(unsigned done, int keepMode);
  void releaseBuffer(int64_t dataBlockNum, unsigned done, int keepMode, unsigned keepRange);
  void relBuff(int slot, unsigned done, int keepMode, unsigned keepRange);
  void clearActive();
  void relAllBuffers(unsigned keepRanges);
  void relAllLocks();
  // The active block's buffer lock raised to xw before its buffer changes
  // (held in at least ww); recorded in the operation.
  void raiseBufLockToXw();

  // Truncation (FileTrunc.cpp), and the clear operations it hands growth
  // and storage-network blocks to.
  Errno truncFile(OpenFile* ofP, int flags, long long newSize, unsigned clearOption,
                  unsigned noSnapshotCopy, unsigned blocksManagedOutside);
  Errno mevTruncFile(OpenFile* ofP, int flags, long long newSize, long long allocSize,
                     unsigned clearBeyond);
  Errno clearFile(OpenFile* ofP, int flags, long long start, long long length,
                  unsigned clearOption, unsigned noSnapshotCopy, unsigned last);
  Errno mevClearPhantom(OpenFile* ofP, int flags, long long start, long long length,
                        long long sizeLimit, unsigned traceValue, unsigned clear);
  // Phantom blocks over the range without addresses (FileClear.cpp).
  Errno preAllocFile(OpenInstance* oiP, int flags, long long start, long long length);
  Errno preAllocHole(OpenFile* ofP, const struct FilePosition& pos, int n);
  // The file's last block, a fragment, made a full block; the caller holds
  // the file in wa and the block's byte range in xw.
  Errno expandLastBlock(OpenFile* ofP, int64_t lastBlock, int flags);

 private:
  Errno truncShrink(OpenFile* ofP, long long newSize, unsigned blocksManagedOutside);
  Errno truncFreeBlock(OpenFile* ofP, int64_t* blockP, int64_t firstToFree,
                       unsigned blocksManagedOutside, bool* endP);
  Errno truncCutLastBlock(OpenFile* ofP, long long newSize, int64_t block, int32_t offset);
  void bindFile(OpenFile* ofP);
  Errno takeDmapiLock(OpenFile* ofP, OperationLockMode olm, int flags, int* dmP);
  Errno takeInodeLock(OpenFile* ofP, int mode, int flags, bool* mutexHeldP);
  fsBuff* chooseSlot(int64_t dataBlockNum);
  Errno takeBlockRange(fsBuff* fP, int64_t dataBlockNum, int flags, bool* tookP);
  Errno getBuffer(fsBuff* fP, int64_t dataBlockNum, int* lmP, int flags, BufferDesc** bdPP);
  void dropBlockRange(fsBuff* fP);
  void activate(int slot);
  Errno clearHeldBlock(OpenFile* ofP, struct FilePosition* pos, int n, unsigned noTimes,
                       bool* advancedP);
  Errno clearSkipHoles(FileMetadata& m, struct FilePosition* pos, int64_t* idxP,
                       long long* nBytesP);
};

// The block cache's side of block access (buffer descriptors, the buffer
// hash table and the file's own block path); the descriptor's lock and
// lists are in fs/BufferAccess.cpp.
// The cached block's descriptor from the data-buffer table, its lock object
// locked in lm (the granted mode into *gotP); 2 when it is not cached.
Errno bufferLookupAndLock(OpenFile* ofP, int64_t blockNum, int lm, int flags, BufferDesc** bdPP,
                          int* gotP);
// The file's own block access (fetching and allocating as flags say).
Errno openFileAcquireBuffer(OpenFile* ofP, int64_t blockNum, BufferDesc** bdPP, int* gotP,
                            int flags);
// The descriptor's lock held in lmHave: converted to lmKeep, or released
// when lmKeep is nl.
void bufferChangeLock(BufferDesc* bdP, int lmHave, int lmKeep);
// A used block to the done list, unless it is prefetched, write-behind or
// no longer cached (tested again under the done-list mutex).
void bufferMoveToDone(BufferDesc* bdP);
// The calling thread's DMAPI operation context (0 unknownOp .. 8).
int dmThreadContext();
// The layer's start-up of the operation context.
void fsOperationClassInit();
// The truncate entry on the file's metanode: 9, 22 for a quota file, 314
// for a snapshot file, 681 for a size that is not the expected one, 310 to
// be repeated, or the truncation's error.
class OpenInstance;
Errno KVLTrunc(FSOperation* op, OpenInstance* oiP, int flags, long long newSize,
               unsigned int checkSize, long long expectedSize, unsigned int noSnapshotCopy);
// Prepares a file for fixed-size records.
Errno initForRecOriented(OpenFile* ofP, int recSize, unsigned recFlags);
