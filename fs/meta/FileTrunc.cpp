// Changing a file's size on its metanode: the truncate entry with its
// refusals, the trim of blocks that storage-network clients allocated, and
// the truncation proper, which frees the blocks beyond the new end from the
// last one backwards and keeps the file on disk a prefix of the old one.
#include <vector>

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/ll/FSError.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/meta/InodeCheck.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// The times a size change stamps (as the attribute rules name them).
constexpr int ST_MTIME = 2, ST_CTIME = 4;
const unsigned HOOK_TRUNC = 0x30911801;
const unsigned HOOK_TRUNC_DONE = 0x30911802;
const unsigned HOOK_KVLTRUNC = 0x30911901;

constexpr int truncWriteFlags = 0x2 | 0x400;
constexpr int truncFlushAfterGrowth = 0x1000;
constexpr int mevTruncFlags = 0x2;
constexpr int flushTrimFirst = 9;   // the whole file's metadata, the tree trimmed first
constexpr int flushHeld = 8;        // the flush flag is held, no trimming
constexpr int copyModeCopy = 0, copyModeMove = 1;
constexpr int osNodeRefresh = 40;
constexpr int noBuffer = 2;         // acquireBuffer: the block is a hole
constexpr int loggedHeaderBytes = 120;
constexpr uint8_t oiTruncatedMark = 1;   // the open instance's first flag bit

bool writable(int flags) { return (flags & truncWriteFlags) != 0; }

int64_t fileSizeOf(const FileMetadata& m) { return __atomic_load_n(&m.inode.h.fileSize, __ATOMIC_ACQUIRE); }

// Size and last data block change together; the kernel reads them without
// the daemon's locks.
void setSizeAndLast(FileMetadata& m, int64_t size, int64_t last)
{
  __atomic_store_n(&m.inode.h.fileSize, size, __ATOMIC_RELEASE);
  __atomic_store_n(&m.lastDataBlock, last, __ATOMIC_RELEASE);
  m.setInodeDirtyAndVerify(0);
}

}  // namespace

void FileMetadata::logAndFixDataBlocks()
{
  if ((inode.h.nFullBlocks == 0 && inode.h.lastBlockSubblocks == 0) || isHyperAllocated())
    return;
  std::vector<uint8_t> rec((size_t)sgP()->sgDesc.inodeSize);
  Inode img(rec.data());
  copyInodeHeader(&img, 0);
  LogFSError(FSErrInodeCheck, sgP()->nameP, "4 882 v", inodeNum(), (long long)inode.h.nFullBlocks,
             (long long)lastDataBlock, (int)inode.h.lastBlockSubblocks, rec.data(),
             loggedHeaderBytes < (int)rec.size() ? loggedHeaderBytes : (int)rec.size());
  inode.h.nFullBlocks = 0;
  inode.h.lastBlockSubblocks = 0;
  setInodeDirtyAndVerify(0);
}

Errno OpenFile::CheckBufferAddrs(long long* maxBlock)
{
  std::vector<int64_t> blocks;
  mutex.acquire();
  for (auto* b = static_cast<BufferDesc*>(firstBufP); b != nullptr; b = b->nextBgOnOpenFileP)
    blocks.push_back(b->bufferdataBlockNum);
  mutex.release();
  Errno first = E_OK;
  for (int64_t block : blocks) {
    BufferDesc* b = nullptr;
    int got = LkObj::nl;
    if (bufferLookupAndLock(this, block, LkObj::lx, 0, &b, &got) != E_OK)
      continue;   // gone meanwhile
    if (maxBlock != nullptr && block > *maxBlock)
      *maxBlock = block;
    Errno e = E_OK;
    if (b->lk.status == LkObj::valid) {
      if (b->synchedStale)
        e = b->commitAssigned(0);
      else if (b->addrDirty)
        e = intendModifyIndirect(&metadata, block);
    }
    bufferChangeLock(b, got, LkObj::nl);
    if (first == E_OK)
      first = e;
  }
  return first;
}

// Step 6 for one block: its address, then its buffer, through which it is
// freed.  *endP: no block of the walk is left.
Errno FSOperation::truncFreeBlock(OpenFile* ofP, int64_t* blockP, int64_t firstToFree,
                                  unsigned blocksManagedOutside, bool* endP)
{
  FileMetadata& m = ofP->metadata;
  int64_t P = m.dataBlocksPerIndirectBlock;
  int64_t b = *blockP;
  indBlockDesc* d = nullptr;
  Errno e = m.accessNextIndBlock(1, b / P, -1, &d);
  if (e != E_OK || d == nullptr) {
    *endP = true;
    return e;
  }
  int64_t covered = ((int64_t)d->getIndIndex() + 1) * P - 1;
  if (covered < b) {
    // A hole over whole indirect blocks: go on at the last block this covers.
    m.releaseIndirectBlock(d);
    *blockP = covered;
    *endP = covered < firstToFree;
    return E_OK;
  }
  fsDiskAddr a;
  e = m.makeIndBufferValid(d);
  if (e == E_OK)
    e = m.getDataBlockDiskAddr(d, b, nullptr, &a, nullptr);
  m.releaseIndirectBlock(d);
  if (e != E_OK)
    return e;
  e = acquireBuffer(b, LkObj::lx, ofP, FSOP_VIA_OPENFILE | (a.isALLOC() ? FSOP_ALLOC_OK : 0));
  bool haveBuffer = e == E_OK;
  if (e == noBuffer)
    e = E_OK;
  if (haveBuffer && !blocksManagedOutside) {
    Errno f = bgP->deallocDataBlock();
    e = f == E_BUSY ? E_OK : f;
  }
  if (e == E_OK)
    setSizeAndLast(m, b * m.dataBytesPerFileBlock, b - 1);
  if (haveBuffer)
    releaseBuffer(b, 1, LkObj::nl, 0);
  return e;
}

// Step 8: the new last block keeps its data up to the new end.
Errno FSOperation::truncCutLastBlock(OpenFile* ofP, long long newSize, int64_t block,
                                     int32_t offset)
{
  FileMetadata& m = ofP->metadata;
  // A block on disk that is not cached gets its buffer too: else its bytes
  // beyond the new end stay on disk and come back when the file grows.
  fsDiskAddr a;
  Errno e = m.retrieveDataBlockDiskAddr(block, nullptr, &a, nullptr);
  if (e != E_OK)
    return e;
  e = acquireBuffer(block, LkObj::lx, ofP, FSOP_VIA_OPENFILE | (a.isALLOC() ? FSOP_ALLOC_OK : 0));
  if (e == noBuffer)
    e = E_OK;
  else if (e != E_OK)
    return e;
  setSizeAndLast(m, newSize, block);
  BufferDesc* b = bgP;
  if (b != nullptr && (b->isDirty() || !b->assigned.isNULL() || b->currentAddr().isALLOC())) {
    ASSERT_TEXT(b->assigned.isOK(), "bgP->assigned.isOK()");
    FilePosition pos{newSize, block, offset};
    int len = b->assigned.getNSubblocks() * b->subblockSize() - offset;
    if (len > 0)
      e = b->modifyBuffer(this, nullptr, len, &pos, MB_FETCH | MB_NO_MTIME);   // prepared, not written: no new size
    if (e == E_OK) {
      ASSERT_TEXT(b->initializedDataLength >= offset,
                  "bgP->initializedDataLength >= pos.dataBlockOffset");
      b->initializedDataLength = offset;
      if ((__atomic_fetch_or(&b->dataDirty, 1, __ATOMIC_ACQ_REL) & 1) == 0) {
        __atomic_add_fetch(&m.dirtyDataBufs, 1, __ATOMIC_ACQ_REL);
        b->becomesDirty();
      }
    }
  }
  if (b != nullptr)
    releaseBuffer(block, 1, LkObj::nl, 0);
  return e;
}

// Step 4: the newest snapshot lacks the data beyond the new end.
static bool snapshotLacksData(const OpenFile* ofP)
{
  return ofP->metadata.inode.h.dataCopiedSnapId < (uint32_t)ofP->sgP->getMaxSnapId();
}

// Step 4: that data reaches the snapshot first, with every lock of the
// operation given up (the copy locks the file itself); then the whole
// truncation runs again.
static Errno copyCutOffToSnapshot(FSOperation* op, OpenFile* ofP, long long newSize)
{
  FileMetadata& m = ofP->metadata;
  int64_t endBlock = newSize / m.dataBytesPerFileBlock;
  op->relAllLocks();
  int64_t from = endBlock;
  Errno e = E_OK;
  if (newSize % m.dataBytesPerFileBlock != 0)
    e = KVLCopyDataOnWrite(ofP, copyModeCopy, from++, endBlock);
  if (e == E_OK)
    e = KVLCopyDataOnWrite(ofP, copyModeMove, from, m.lastDataBlock);
  return e != E_OK ? e : E_TRUNC_REPEAT;
}

// Steps 5 and on of a shrink, with the byte-range lock held.
Errno FSOperation::truncShrink(OpenFile* ofP, long long newSize, unsigned blocksManagedOutside)
{
  FileMetadata& m = ofP->metadata;
  int64_t B = m.dataBytesPerFileBlock;
  int64_t endBlock = newSize / B;
  int32_t offset = (int32_t)(newSize % B);
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  fileStampTimes(&m, ST_MTIME | ST_CTIME);
  e = ofP->CheckBufferAddrs(nullptr);
  int64_t firstToFree = offset == 0 ? endBlock : endBlock + 1;
  int64_t P = m.dataBlocksPerIndirectBlock;
  bool flushed = false;
  Errno flushErr = E_OK;
  bool end = false;
  for (int64_t b = m.lastDataBlock; e == E_OK && !end && b >= firstToFree;) {
    int64_t before = b;
    e = truncFreeBlock(ofP, &b, firstToFree, blocksManagedOutside, &end);
    if (e != E_OK || end || b != before)
      continue;   // an error, the end, or a hole skipped
    flushed = false;
    if (b % P == 0) {
      if (fileSizeOf(m) == 0)
        m.logAndFixDataBlocks();
      flushErr = m.flushFile(flushTrimFirst, 0, FLUSH_TO_END);
      flushed = flushErr == E_OK;
    }
    b--;
  }
  if (e == E_OK && fileSizeOf(m) > firstToFree * B)
    setSizeAndLast(m, firstToFree * B, firstToFree - 1);
  if (e == E_OK && offset != 0) {
    e = truncCutLastBlock(ofP, newSize, endBlock, offset);
    flushed = false;
  }
  m.resetInodeFlagsAfterTrunc();
  if (!flushed) {
    if (fileSizeOf(m) == 0)
      m.logAndFixDataBlocks();
    Errno f = m.flushFile(flushHeld, 0, FLUSH_TO_END);
    if (e == E_OK)
      e = f;
  }
  ofP->ReleaseFlushFlag(0);
  return e;
}

Errno FSOperation::truncFile(OpenFile* ofP, int flags, long long newSize, unsigned clearOption,
                             unsigned noSnapshotCopy, unsigned blocksManagedOutside)
{
  TRACE_X(TRACE_FS, 2, HOOK_TRUNC, "truncFile: inode %d flags 0x%X size %lld\n",
          ofP->metadata.inodeNum(), flags, newSize);
  if (!writable(flags))
    return E_BADF;
  // A negative size is refused before any lock: the range would start below 0.
  if (newSize < 0)
    return E_INVAL;
  FileMetadata& m = ofP->metadata;
  int64_t cur = fileSizeOf(m);
  ByteRange range{(uint64_t)(newSize < cur ? newSize : cur), ByteRange::infinity};
  void* handle = nullptr;
  Errno e = ofP->brl.brLock(range, BRLock::xw, &handle, 0, 0, nullptr);
  if (e != E_OK)
    return e;
  bool rangeHeld = true;
  if (newSize == cur) {
    fileStampTimes(&m, ST_MTIME | ST_CTIME);
  } else if (newSize > cur && !blocksManagedOutside) {
    e = clearFile(ofP, flags, cur, newSize - cur, clearOption, noSnapshotCopy, 0);
    if (e == E_OK && (flags & truncFlushAfterGrowth))
      e = m.flushFile(0, 0, FLUSH_TO_END);
  } else if (newSize < cur && !noSnapshotCopy && snapshotLacksData(ofP)) {
    ofP->brl.brUnlock(range, BRLock::xw, handle);
    rangeHeld = false;
    e = copyCutOffToSnapshot(this, ofP, newSize);
  } else if (newSize < cur) {
    e = truncShrink(ofP, newSize, blocksManagedOutside);
  }
  if (rangeHeld)
    ofP->brl.brUnlock(range, BRLock::xw, handle);
  TRACE_X(TRACE_FS, 2, HOOK_TRUNC_DONE, "truncFile: inode %d size %lld: err %d\n", m.inodeNum(),
          (long long)fileSizeOf(m), e);
  return e;
}

Errno FSOperation::mevTruncFile(OpenFile* ofP, int flags, long long newSize, long long allocSize,
                                unsigned clearBeyond)
{
  if (!writable(flags))
    return E_BADF;
  if (newSize < 0)
    return E_INVAL;
  FileMetadata& m = ofP->metadata;
  int64_t cur = fileSizeOf(m);
  ByteRange range{(uint64_t)(newSize < cur ? newSize : cur), ByteRange::infinity};
  void* handle = nullptr;
  Errno e = ofP->brl.brLock(range, BRLock::xw, &handle, 0, 0, nullptr);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(newSize <= allocSize, "newFileSize <= curAllocSize");
  if (newSize == cur && !clearBeyond) {
    fileStampTimes(&m, ST_MTIME | ST_CTIME);
    ofP->brl.brUnlock(range, BRLock::xw, handle);
    return E_OK;
  }
  e = ofP->AcquireFlushFlag(0, 0);
  if (e == E_OK) {
    fileStampTimes(&m, ST_MTIME | ST_CTIME);
    int64_t B = m.dataBytesPerFileBlock;
    unsigned reachesLast = (newSize - 1) / B + 1 > (allocSize - 1) / B;
    int64_t start = newSize < cur ? newSize : cur;
    int64_t len = newSize < cur ? cur - newSize : newSize - cur;
    e = mevClearPhantom(ofP, flags, start, len, allocSize, 0, reachesLast);
    ofP->ReleaseFlushFlag(0);
  }
  if (e == E_OK && clearBeyond)
    e = clearFile(ofP, flags, newSize, allocSize - newSize, 0, 1, 1);
  if (e == E_OK && (flags & truncFlushAfterGrowth))
    e = m.flushFile(0, 0, FLUSH_TO_END);
  ofP->brl.brUnlock(range, BRLock::xw, handle);
  return e;
}

// Step 7: a hyper-allocated file that needs all its blocks is no longer.
static void settleHyperAllocation(FileMetadata& m)
{
  int64_t B = m.dataBytesPerFileBlock;
  int64_t allocated = m.inode.h.nFullBlocks;
  int sub = m.inode.h.lastBlockSubblocks;
  if (sub != 0 && sub != m.subblocksPerFileBlock)
    allocated++;
  int64_t needed = (fileSizeOf(m) + B - 1) / B;
  if (allocated <= needed) {
    m.inode.h.bytes32to39[inode_off::summaries - inode_off::dmOpaque] &=
        (uint8_t)~INODE_MEV_HYPER_ALLOCATED;
    m.setInodeDirtyAndVerify(0);
  }
}

Errno KVLTrunc(FSOperation* op, OpenInstance* oiP, int flags, long long newSize,
               unsigned int checkSize, long long expectedSize, unsigned int noSnapshotCopy)
{
  OpenFile* ofP = op->fsOfP;
  ASSERT(ofP != nullptr);
  ASSERT_TEXT(oiP == nullptr || ofP == oiP->ofP, "oiP == __null || ofP == oiP->ofP");
  FileMetadata& m = ofP->metadata;
  TRACE_X(TRACE_FS, 2, HOOK_KVLTRUNC, "KVLTrunc: inode %d flags 0x%X size %lld\n", m.inodeNum(),
          flags, newSize);
  if (!writable(flags))
    return E_BADF;
  if (sgIsActiveQuotaFile(ofP->sgP, m.inodeNum(), SNAPID_ROOT))
    return E_INVAL;
  if (m.snapId() != SNAPID_ROOT)
    return E_SNAPSHOT_FILE;
  if (checkSize) {
    ASSERT(ofP->inodeLk.status == LkObj::valid);
    if (fileSizeOf(m) != expectedSize)
      return E_SIZE_CHANGED;
  }
  ASSERT_TEXT(mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive),
              "ofP->mnodeStatusIs(0x2 | 0x4)");
  unsigned outside = mevBlocksManagedOutside(ofP);
  if (oiP != nullptr)
    oiGiveBackBuffersAndDeactivate(oiP);
  Errno e = E_OK;
  bool hyper = m.isHyperAllocated();
  if (hyper || outside) {
    long long allocSize = m.mevRetrieveAllocSize(op);
    long long trimSize = newSize > allocSize ? allocSize : newSize;
    e = op->mevTruncFile(ofP, mevTruncFlags, trimSize, allocSize, !outside);
    if (e != E_OK)
      return e;
  }
  e = op->truncFile(ofP, flags, newSize, 0, noSnapshotCopy, outside);
  if (e != E_OK)
    return e;
  if (hyper)
    settleHyperAllocation(m);
  if (oiP != nullptr) {
    oiP->flags |= oiTruncatedMark;
    kernelUpdateOSNode(ofP, osNodeRefresh);
  }
  return E_OK;
}
