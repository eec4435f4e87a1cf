// The block cache: one BufferDesc per cached block of a file, in the shared
// segment and in the buffer hash table (class 3), read and changed in place
// by the kernel module as well.  It carries the block's lock object, its
// page-pool data buffer and valid byte range, the two disk addresses (the
// block map's and the next write's), its update logger and its places on
// the file's buffer list, the dirty list and the done or write-behind list.
#pragma once

#include <cstdint>

#include "bufmgr/Buffer.h"
#include "classes/basic/HiResTime.h"
#include "disk/Disk.h"
#include "diskaddr/DiskAddr.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"

class OpenFile;
class OpenInstance;
class FSOperation;
class SharedHashTab;
class StripeGroup;
class TriggerPoint;
class defragData;

enum BufferIOState : int32_t { BufferNoIO = 0, BufferReadIO = 1, BufferWriteIO = 2 };
enum WhichBufList : int32_t { noBufList = 0, doneList = 1, wbList = 2 };
const char* whichBufListName(int which);   // "none", "done", "wb"

// Steal function indices of the two data buffer types.
constexpr int STEAL_DATA_BUFFER = 3;
constexpr int STEAL_METADATA_BUFFER = 4;
// A small buffer is chosen when the block has not had one in the last so
// many decisions, for an access of at most SMALL_BUFFER_SUBBLOCKS subblocks.
constexpr int SMALL_BUFFER_DECISIONS = 32;
constexpr int SMALL_BUFFER_SUBBLOCKS = 17;
constexpr int64_t BUFF_ACCESS_COUNT_START = 33;
// The phantom mark in the first byte of a replica's flag field.
constexpr uint8_t PHANTOM_FLAG = 0x80;

// A phantom address: outside file-sharing clients allocated the block and
// never wrote it; it reads as zeros.
inline bool isPhantomAddr(const fsDiskAddr& a)
{
  return a.nValidDiskAddrs > 0 && a.diskAddr[0].getDiskField() != 0xFFFF &&
         (a.diskAddr[0].bytes[0] & PHANTOM_FLAG) != 0;
}
// The same space: equal subblock counts and the same blocks replica by
// replica.  The flag bits do not count: a phantom block written in place
// differs from its block-map entry only in its phantom bit, and is still
// the space the file holds.
inline bool sameAddr(const fsDiskAddr& a, const fsDiskAddr& b)
{
  return a.getNSubblocks() == b.getNSubblocks() && a.compAddr(b);
}

// Byte counts rounded to whole sectors.
inline int sectorRoundUp(int n, int to) { return (n + to - 1) / to * to; }
inline int sectorRoundDown(int n, int to) { return n / to * to; }

// makeBufferValid flags.
constexpr int MBV_NO_SMALL_MASK = 0x11, MBV_NO_SMALL = 0x1, MBV_SECTORS_ONLY = 0x7;
// A sequential reader's last block, read to the end of the file.
constexpr int MBV_TO_EOF = 0x10;
// modifyBuffer flags.
constexpr int MB_FETCH = 0x1, MB_FULL_BUFFER = 0x2, MB_DIRTY_NO_SMALL = 0x4, MB_NO_MTIME = 0x10;
// flushBuffer flags.
constexpr int FB_HAVE_FLUSH_FLAG = 0x1, FB_NO_WAIT = 0x2, FB_NO_COMMIT = 0x4;
// commitAssigned flag.
constexpr int CA_NO_WAIT = 0x8;

// A position in a file: offset, block number and offset in the block.
struct FilePosition {
  int64_t offset;
  int64_t blockNum;
  int32_t dataBlockOffset;
};

// The data-shipping blocks already requested through one buffer.
constexpr int DS_BLOCKS_PER_BUFFER = 16;
struct DSPrefetchBufState {
  int32_t nDSBlocks;
  int64_t dsBlocks[DS_BLOCKS_PER_BUFFER];
  DSPrefetchBufState() : nDSBlocks(0) {}
};

class BufferDesc : public CacheObj {
 public:
  int32_t smallBufferUse;
  LkObj lk;                    // type 9 ("Data"); valid exactly while the data is
  uint8_t addrValid;
  uint8_t dataValid;
  uint8_t addrDirty;
  uint8_t synchedStale;
  uint8_t mapped;
  uint8_t mmapNeedFlush;
  uint32_t dataDirty;          // bit 0; compare-and-swap only
  uint8_t prefetched;
  uint8_t writebehind;
  uint8_t addrViaDitto;        // the address was the newer version's when set
  OpenInstance* ownerInstP;
  int32_t ioState;
  DSPrefetchBufState* dspbsP;
  HiResTime accessTime;
  int64_t bufferdataBlockNum;
  int32_t blockOffset;
  int32_t bufferOffset;
  int32_t validBufferLength;
  int32_t initializedDataLength;
  fsDiskAddr synched;
  fsDiskAddr assigned;
  UpdateLogger dataUpdate;
  Buffer* dataBufP;
  OpenFile* ofP;
  BufferDesc* nextBgOnOpenFileP;
  BufferDesc* prevBgOnOpenFileP;
  BufferDesc* nextBdOnDirtyP;
  BufferDesc* prevBdOnDirtyP;
  int32_t syncNum;
  int32_t isOnDirtyList;
  BufferDesc* nextBdOnListP;
  BufferDesc* prevBdOnListP;
  int32_t whichBufList;
  int32_t dataCopiedSnapId;

  BufferDesc();
  ~BufferDesc();

  static void classInit();
  static void GetDescriptorReservation(int n);
  static void ReleaseDescriptorReservation(int n);
  static int descriptorsReserved();

  bool isPrefetch() const { return prefetched != 0; }
  bool isWritebehind() const { return writebehind != 0; }
  bool isCached() const { return cached != 0; }
  bool isDirty() const { return (__atomic_load_n(&dataDirty, __ATOMIC_ACQUIRE) & 1) != 0; }
  // Small-buffer decisions since this block's last one.  The stamp keeps
  // only the counter's low 32 bits, so the difference is taken in 32 bits:
  // past 2^31 decisions a 64-bit difference would call every block stale.
  uint32_t decisionsSinceSmallUse() const;
  bool isSGPanicked() const;
  bool logPending() const { return dataUpdate.lastUpdateLsn > dataUpdate.doneLsn; }
  // The address the data lies at now and its on-disk bytes.
  const fsDiskAddr& currentAddr() const { return synchedStale ? assigned : synched; }
  int onDiskSize() const;
  int fileBlockSize() const;
  int subblockSize() const;
  int sectorSize() const;
  int bufferLength() const { return dataBufP != nullptr ? dataBufP->getDataLen() : 0; }
  char* data() const { return dataBufP->getDataAddr(); }

  // Contents.
  Errno getDatabuf(int blockSize, int bufType);
  void setAddr(const fsDiskAddr& a, bool viaDitto = false);
  bool takeMapAddr(const fsDiskAddr& now);
  int calcEOFOffset(int64_t allocSize = 0, unsigned useAllocSize = 0) const;
  Errno readBuffer(FSOperation* opP, int readOffset, int readLen, int bufOffset);
  Errno makeBufferValid(FSOperation* opP, int startOffset, int bytesReq, int flags);
  void prepareToWriteBuffer(int nSubblocks);
  void copyToBuffer(FilePosition* posP, const char* source, int len);
  Errno modifyBuffer(FSOperation* opP, const char* source, int len, FilePosition* posP, int flags);
  void discardBuffer();
  void cleanBuffer(unsigned doneFlags);

  // Writing and committing.
  Errno writeBuffer();
  Errno flushBuffer(int flags);
  Errno getNewDataBlock(int nSubblocks);
  Errno reallocAssigned(int nSubblocks, unsigned quotaExempt);
  Errno commitAssigned(int flags);
  // The lower blocks whose data must be on disk before a higher block's
  // commit logs a size over them are written and committed first (the
  // caller holds the flush flag); false when one of them is held elsewhere
  // (write-behind then leaves this block's commit to the next flush).
  bool lowerNewSpaceCommitted();
  void deallocSurplus();
  Errno deallocDataBlock();
  Errno shrinkToFit();
  Errno writeForLogWrap();
  static Errno writeForLogWrap(void* descP, Buffer* bufP);
  Errno repairBuffer(FSOperation* opP, int repairFlags, int placement, Buffer** scratchPP,
                     fsDiskAddr* lostAddrP, int64_t allocSize);
  // The defragmenter's move of the block to the places the run chooses
  // (BufferDefrag.cpp).
  Errno defragBuffer(FSOperation* opP, Buffer** scratchPP, defragData* dP, long long allocSize);

  // The data buffer moved on or off the page pool's prefetch or done queue.
  // Callers may hold no lock of this block: the pointer is read under the
  // pool mutex, and a buffer given back or stolen meanwhile (its pointer
  // cleared before it is freed) is left alone.
  void setDataPrefetch(unsigned on);
  void setDataDone(unsigned on);
  void dropDataBuffer();

  // Lists; M: the prefetch-list mutex is held.
  void moveToDoneM();
  void moveToWritebehindM();
  void removeFromDoneOrWritebehindM();
  void breakInstanceOwnershipM(unsigned reschedule);
  int lookupAndAddDSBlockM(int64_t block);
  void deleteAllDSBlocksM();
  void becomesDirty();
  void becomesClean();

  // Stealing and recycling.
  void recycleBufferDesc(int aggLevel);
  int recycleDataBuffer(Buffer* bufP, int stealLevel, int noHistory, uint16_t* reaccessOut);

  // Dirty and clean by compare-and-swap, with the file's count and the
  // dirty list; true when the state changed.
  // A hold keeps the descriptor from being freed while no mutex is held.
  void holdBuffer();
  void releaseHold();

  bool markDirty();
  bool markClean();
  void clearStale();
  void setStale();

 private:
  Errno readSectors(int readOffset, int readLen, int bufOffset);
  Errno writeSectors(const fsDiskAddr& to, int nSectors, int bufOffset, int ioFlags,
                     bool countMiss);
  void zeroRange(int from, int to);
  void freeNow(const fsDiskAddr& a);
  int ioFlagsForData() const;
  bool fileIsMetadata() const;
  int bufTypeForFile() const;
  void unlinkFromFile();
  Errno writeRepairCopy(const fsDiskAddr& to, const fsDiskAddr& target);
  bool onEmptiedDisks(const fsDiskAddr& a) const;
  Errno copyForDefrag(const fsDiskAddr& blockDA, const fsDiskAddr& newAddr,
                      const fsDiskAddr& copyTo, Buffer** scratchPP);
  int recycleDataBufferLocked(Buffer* bufP, int stealLevel, int noHistory, uint16_t* reaccessOut);
};

// Global counter of small-buffer decisions.
extern int64_t BuffAccessCount;
// The two trigger points of the block writes.
extern TriggerPoint replicatedUpdateKill;
extern TriggerPoint missingUpdate;

// The buffer hash table (class 3) of a page pool of that many bytes: one
// bucket per 16384 bytes.  The layer's start makes it with newBufferHashTab
// and calls bufferDescClassInit (fs/cache/FsStartCalls.h names both).
SharedHashTab* makeBufferHashTab(int64_t pagePoolBytes);
// The buffer table's key of a file's block: the file's snapshot in the high
// and the file system's mount id in the low 16 bits, the inode number,
// then the block number's high and low words.
ObjKey bufferKey(const OpenFile* ofP, int64_t blockNum);

// Copies a block's on-disk data from one address to another through a
// scratch buffer that stays with the caller; a read error also goes to
// *readErrP.
Errno copyReplicas(StripeGroup* sgP, const fsDiskAddr& from, const fsDiskAddr& to,
                   Buffer** scratchPP, Errno* readErrP, int inodeNum, int64_t blockNum);
// The repair flag that lets a block's data be given up when it cannot be read.
constexpr int REPAIR_GIVE_UP_UNREADABLE = 0x200;

// Empties cached descriptors until the cached count is within the limit;
// 0, or 12 when nothing can be taken.
Errno StealBufferDesc();
// Recycles every valid cached buffer of a file of the active file system at
// the pass number aggLevel; the error of locking the file.
Errno StealBuffersForTest(StripeGroup* sgP, uint64_t inode, int aggLevel);
Errno StealDataBufferCallback(Buffer* bufP, void* ownerP, int stealLevel, int noHistory,
                              unsigned short* reaccessOut);
