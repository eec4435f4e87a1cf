// Changing a byte range of a file without data passing through the kernel:
// clearing (whole blocks give up their space, partial ones are zeroed in
// the cache, the file may grow), preallocating phantom blocks, and marking
// blocks hyper-allocated for storage-network clients.  All run on the
// file's metanode under the caller's file lock.
#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/names/FileClear.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/meta/IndBlock.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr int ST_MTIME = 2, ST_CTIME = 4;     // the attribute rules' time bits
constexpr int clearWriteFlags = 0x2 | 0x400;
constexpr int preallocWriteFlag = 0x2;
constexpr int syncFlag = 0x1000;
constexpr int osNodeRefresh = 0x28;
constexpr int dmContextFirstCall = 4;         // contexts above 3 are data-management calls
constexpr int noBuffer = 2;                   // acquireBuffer: not cached, none needed
constexpr int flushHeld = 8;
constexpr int aclDataInode = 4;
constexpr uint8_t mevMarkBit = 0x40;
constexpr int copyModeCopy = 0;               // KVLCopyDataOnWrite: copy the blocks
const unsigned HOOK_CLEAR = 0x31111101;
const unsigned HOOK_CLEAR_FILE = 0x31111102;
const unsigned HOOK_PREALLOC = 0x31111103;
const unsigned HOOK_MEVPHANTOM = 0x31111104;

int64_t fileSizeOf(const FileMetadata& m)
{
  return __atomic_load_n(&m.inode.h.fileSize, __ATOMIC_ACQUIRE);
}

// Size and last data block change together; the kernel reads them in place.
void setSizeAndLast(FileMetadata& m, int64_t size, int64_t last)
{
  __atomic_store_n(&m.inode.h.fileSize, size, __ATOMIC_RELEASE);
  __atomic_store_n(&m.lastDataBlock, last, __ATOMIC_RELEASE);
  m.setInodeDirtyAndVerify(1);
}

FilePosition positionOf(int64_t offset, int32_t blockBytes)
{
  return FilePosition{offset, offset / blockBytes, (int32_t)(offset % blockBytes)};
}

void advance(FilePosition* pos, int n, int32_t blockBytes)
{
  pos->offset += n;
  pos->dataBlockOffset += n;
  if (pos->dataBlockOffset >= blockBytes) {
    pos->blockNum++;
    pos->dataBlockOffset = 0;
  }
}

// Every replica's flag field, unless it carries no flags (0xFFFF).
void changeReplicaFlags(fsDiskAddr* a, uint8_t bit, bool set)
{
  for (int i = 0; i < a->nValidDiskAddrs; i++) {
    if (a->diskAddr[i].getDiskField() == 0xFFFF)
      continue;
    if (set)
      a->diskAddr[i].bytes[0] |= bit;
    else
      a->diskAddr[i].bytes[0] &= (uint8_t)~bit;
  }
}

// The size raised to at least size, the last block with it.
void raiseSize(FileMetadata& m, int64_t size)
{
  if (size > fileSizeOf(m))
    setSizeAndLast(m, size, (size - 1) / m.dataBytesPerFileBlock);
}

bool isOwnFile(StripeGroup* sg, int ino)
{
  return ino == aclDataInode || ino == sg->sgDesc.xAttrFileInode ||
         sgIsActiveQuotaFile(sg, ino, 0);
}

}  // namespace

bool clearRangeIsValid(long long start, long long length)
{
  return start >= 0 && length >= 0 && start <= INT64_MAX - length;
}

Errno KVLClear(FSOperation* op, OpenInstance* oiP, int flags, long long start, long long length,
               unsigned noCopy)
{
  unsigned dmCaller = dmThreadContext() >= dmContextFirstCall;
  OpenFile* ofP = op->fsOfP;
  ASSERT_TEXT(ofP != nullptr, "ofP != __null");
  ASSERT_TEXT(oiP == nullptr || ofP == oiP->ofP, "oiP == __null || ofP == oiP->ofP");
  TRACE_X(TRACE_FS, 2, HOOK_CLEAR, "KVLClear: inode %d start %lld len %lld dm %s\n",
          ofP->metadata.inodeNum(), start, length, dmCaller ? "true" : "false");
  if ((flags & clearWriteFlags) == 0)
    return E_BADF;
  FileMetadata& m = ofP->metadata;
  if (m.snapId() != 0)
    return E_SNAPSHOT_FILE;
  if (m.inode.h.status() != USERFILE)
    return dmCaller ? E_BADF : E_INVAL;
  if (dmCaller && isOwnFile(ofP->sgP, m.inodeNum()))
    return E_BADF;
  // The range is checked before it is locked: a negative or overflowing
  // one would lock an inverted range.
  if (!clearRangeIsValid(start, length))
    return E_INVAL;
  int64_t size = fileSizeOf(m);
  if (dmCaller && length == 0) {
    if (start >= size)
      return E_OK;
    length = size - start;
  }
  if (length == 0)
    return E_OK;
  ByteRange range{(uint64_t)(start < size ? start : size), (uint64_t)(start + length - 1)};
  void* handle = nullptr;
  Errno e = ofP->brl.brLock(range, BRLock::xw, &handle, 0, 0, nullptr);
  if (e != E_OK)
    return e;
  unsigned mapped = 0;
  if (dmCaller && (e = KVLIsFileMapped(ofP, &mapped)) == E_OK && mapped)
    e = E_BUSY;
  if (e == E_OK) {
    if (oiP != nullptr)
      oiP->flags |= OIF_HAS_WRITTEN;
    e = op->clearFile(ofP, flags, start, length, dmCaller, noCopy, 0);
    if (e == E_OK && (flags & syncFlag))
      e = m.flushFile(0, 0, FLUSH_TO_END);
    if (e == E_OK)
      kernelUpdateOSNode(ofP, osNodeRefresh);
  }
  ofP->brl.brUnlock(range, BRLock::xw, handle);
  if (e != E_OK)
    TRACE_X(TRACE_FS, 2, HOOK_CLEAR, "KVLClear: inode %d: err %d\n", m.inodeNum(), e);
  return e;
}

// One block of the walk when a buffer is held: give its space up or zero
// the n bytes at pos.  *advancedP: modifyBuffer moved pos itself.
Errno FSOperation::clearHeldBlock(OpenFile* ofP, FilePosition* pos, int n, unsigned noTimes,
                                  bool* advancedP)
{
  FileMetadata& m = ofP->metadata;
  BufferDesc* b = bgP;
  bool whole = n == m.dataBytesPerFileBlock;
  bool toEnd = pos->dataBlockOffset == 0 && pos->offset + n >= fileSizeOf(m);
  *advancedP = false;
  if (whole || !b->assigned.isOK() || toEnd) {
    Errno e = b->deallocDataBlock();
    if (e != E_OK && e != E_BUSY)
      return e;
    if (!b->isPrefetch() && !b->isWritebehind()) {
      b->cleanBuffer(0);
      bufferChangeLock(b, bufLock, LkObj::nl);
      clearActive();
    }
    return E_OK;
  }
  *advancedP = true;
  return b->modifyBuffer(this, nullptr, n, pos, noTimes ? MB_NO_MTIME : 0);
}

// Step 7: the position passes n bytes that need no data; the size follows.
// Only a pass over the last block or beyond changes what the last block
// is: a block before it leaves the last block's fragment as it stands (a
// clear that then reaches the fragment gives up the subblocks it really
// has).
static void passWithoutData(FileMetadata& m, FilePosition* pos, int n)
{
  const bool atEnd = pos->blockNum >= __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
  raiseSize(m, pos->offset + n);
  int s = m.inode.h.lastBlockSubblocks;
  if (atEnd) {
    if (s > 0 && s < m.subblocksPerFileBlock)
      m.fragmentChanged = 1;
    m.fragmentSubblocks = 0;
  }
  if (atEnd && s != 0) {
    m.inode.h.lastBlockSubblocks = 0;
    m.setInodeDirtyAndVerify(1);
  }
  advance(pos, n, m.dataBytesPerFileBlock);
}

// Step 9.1: past a stretch without indirect blocks; *idxP the index last
// looked up, *nBytesP what is left.
Errno FSOperation::clearSkipHoles(FileMetadata& m, FilePosition* pos, int64_t* idxP,
                                  long long* nBytesP)
{
  int64_t P = m.dataBlocksPerIndirectBlock;
  int64_t idx = pos->blockNum / P;
  if (idx == *idxP)
    return E_OK;
  indBlockDesc* d = nullptr;
  Errno e = m.accessNextIndBlock(1, idx, 1, &d);
  if (e != E_OK)
    return e;
  long long skip;
  if (d == nullptr) {
    skip = *nBytesP;
  } else {
    *idxP = (int64_t)d->getIndIndex();
    m.releaseIndirectBlock(d);
    skip = 0;
    if (*idxP != idx) {
      long long span = (*idxP - idx) * (long long)m.dataBytesPerFileBlock;
      skip = span < *nBytesP ? span : *nBytesP;
      ASSERT_TEXT(skip > 0, "skipped > 0");
    }
  }
  if (skip > 0) {
    int64_t off = pos->offset + skip;
    *pos = positionOf(off, m.dataBytesPerFileBlock);
    *nBytesP -= skip;
    ASSERT_TEXT(*nBytesP >= 0, "nBytes >= 0");
  }
  return E_OK;
}

Errno FSOperation::clearFile(OpenFile* ofP, int, long long start, long long nBytes,
                             unsigned noTimes, unsigned noCopy, unsigned traceDetail)
{
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(m.snapId() == 0, "ofP->getSnapId() == ((SGSnapId) 0)");
  ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid, "inodeLk.status == LkObj::valid");
  ASSERT_TEXT(m.dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  int64_t size = fileSizeOf(m);
  if (start > size) {
    nBytes += start - size;
    start = size;
  }
  int32_t B = m.dataBytesPerFileBlock;
  FilePosition pos = positionOf(start, B);
  StripeGroup* sg = ofP->sgP;
  if (!noCopy && start < size && m.inode.h.dataCopiedSnapId < (uint32_t)sg->getMaxSnapId()) {
    int64_t last = start + nBytes - 1 < size - 1 ? start + nBytes - 1 : size - 1;
    relAllLocks();
    Errno e = KVLCopyDataOnWrite(ofP, copyModeCopy, pos.blockNum, last / B);
    return e != E_OK ? e : E_TRUNC_REPEAT;
  }
  if (!noTimes)
    fileStampTimes(&m, ST_MTIME | ST_CTIME);
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  e = ofP->CheckBufferAddrs(nullptr);
  int64_t lastIdx = -1;
  int64_t acquired = -1;
  bool held = false;
  while (e == E_OK && nBytes > 0) {
    e = clearSkipHoles(m, &pos, &lastIdx, &nBytes);
    if (e != E_OK)
      break;
    if (pos.blockNum > m.lastDataBlock) {
      int s = m.fragmentSubblocks;
      ASSERT_TEXT(s == 0 || s == m.subblocksPerFileBlock,
                  "subblocks == 0 || subblocks == ofP->getSubblocksPerFileBlock()");
      if (m.fragmentChanged && (e = m.commitFragmentChange(1)) != E_OK)
        break;
    }
    long long room = B - pos.dataBlockOffset;
    int n = (int)(room < nBytes ? room : nBytes);
    if (n == 0) {
      // A skip used the count up: only the size goes to the end of the
      // range, no block is touched (modifyBuffer takes no empty change).
      passWithoutData(m, &pos, 0);
      break;
    }
    fsDiskAddr addr;
    e = m.intendModifyIndirect(pos.blockNum, 0);
    if (e == E_OK)
      e = m.retrieveDataBlockDiskAddr(pos.blockNum, nullptr, &addr, nullptr);
    if (e != E_OK)
      break;
    int f = FSOP_VIA_OPENFILE | (n == B && !addr.isOK() ? 0 : FSOP_ALLOC_OK);
    e = acquireBuffer(pos.blockNum, LkObj::lx, ofP, f);
    bool advanced = false;
    if (e == noBuffer) {
      ASSERT_TEXT(bgP == nullptr, "bgP == NULL");
      e = E_OK;
    } else if (e != E_OK) {
      break;
    } else {
      ASSERT_TEXT(bgP->bufferdataBlockNum == pos.blockNum,
                  "bgP->bufferdataBlockNum == pos.dataBlockNum");
      held = true;
      acquired = pos.blockNum;
      e = clearHeldBlock(ofP, &pos, n, noTimes, &advanced);
      if (e != E_OK)
        break;
    }
    if (!advanced)
      passWithoutData(m, &pos, n);
    nBytes -= n;
    if (held && bgP != nullptr)
      releaseBuffer(1, LkObj::nl);
    held = false;
  }
  if (held && bgP != nullptr)
    releaseBuffer(pos.blockNum != acquired, LkObj::nl);
  ofP->ReleaseFlushFlag(0);
  TRACE_X(TRACE_FS, 2 + (int)traceDetail, HOOK_CLEAR_FILE, "clearFile: inode %d: err %d\n",
          m.inodeNum(), e);
  return e;
}

// One hole of a preallocation gets phantom space.  A descriptor of the
// hole that a read or a prefetch cached (outside the range's lock, in the
// block's other bytes) would keep the hole's address over the new space,
// and its next commit or free would find another address than it knew: it
// is dropped with the change, under its lock.  One that a writer dirtied
// meanwhile gets space from that write.
Errno FSOperation::preAllocHole(OpenFile* ofP, const FilePosition& pos, int n)
{
  FileMetadata& m = ofP->metadata;
  Errno e = acquireBuffer(pos.blockNum, LkObj::lx, ofP, FSOP_VIA_OPENFILE);
  bool held = e == E_OK;
  if (!held && e != noBuffer)
    return e;
  e = E_OK;
  BufferDesc* b = held ? bgP : nullptr;
  if (b == nullptr || !(b->isDirty() || b->addrDirty || b->synchedStale)) {
    fsDiskAddr fresh, hole;
    e = m.allocDataBlock(pos.blockNum, m.subblocksPerFileBlock, &fresh);
    if (e == E_OK) {
      changeReplicaFlags(&fresh, PHANTOM_FLAG, true);
      raiseSize(m, pos.offset + n);
      e = m.updateDataBlockDiskAddr(pos.blockNum, &hole, fresh, 0, nullptr);
    }
    if (e == E_OK && b != nullptr)
      b->discardBuffer();
  }
  if (held)
    releaseBuffer(pos.blockNum, 1, LkObj::nl, 0);
  return e;
}

Errno FSOperation::preAllocFile(OpenInstance* oiP, int, long long start, long long length)
{
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(ofP->sgP->sgDesc.curFmtVersion >= PHANTOM_BLOCKS_FORMAT_VERSION,
              "ofP->sgP->isEnabled(SG_FORMAT_VERSION_PHANTOM_BLOCKS_FUNCTION)");
  ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid, "inodeLk.status == LkObj::valid");
  ASSERT_TEXT(m.dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  ASSERT_TEXT(m.subblocksPerFileBlock != -1, "metadata.getSubblocksPerFileBlock() != -1");
  fileStampTimes(&m, ST_MTIME | ST_CTIME);
  int32_t B = m.dataBytesPerFileBlock;
  FilePosition pos = positionOf(start, B);
  while (length > 0) {
    long long room = B - pos.dataBlockOffset;
    int n = (int)(room < length ? room : length);
    fsDiskAddr old;
    Errno e = m.intendModifyIndirect(pos.blockNum, 0);
    if (e == E_OK)
      e = m.retrieveDataBlockDiskAddr(pos.blockNum, nullptr, &old, nullptr);
    if (e != E_OK)
      return e;
    if (old.isNULL()) {
      // A widened last block commits its new count before the size moves
      // past it: its address's count follows from the last block.
      if (pos.blockNum > m.lastDataBlock && m.fragmentChanged &&
          (e = m.commitFragmentChange(1)) != E_OK)
        return e;
      if ((e = preAllocHole(ofP, pos, n)) != E_OK)
        return e;
    }
    length -= n;
    start += n;
    pos = positionOf(start, B);
  }
  raiseSize(m, pos.offset);
  return E_OK;
}

// Steps 5 to 7 of the preallocation: the file lock in the mode the range
// needs, the last block a full block when the range reaches it.
static Errno preAllocLock(FSOperation& op, OpenFile* ofP, long long rangeEnd)
{
  int mode = LkObj::ro;
  for (;;) {
    Errno e = op.getFileLock(ofP, mode, olmWrite, LT_PREALLOC_FLAGS);
    if (e != E_OK)
      return e;
    FileMetadata& m = ofP->metadata;
    int32_t B = m.dataBytesPerFileBlock;
    ASSERT_TEXT(B != -1, "metadata.getDataBytesPerFileBlock() != -1");
    int64_t endBlock = rangeEnd / B;
    for (;;) {
      unsigned relocked = 0;
      int64_t lastBlock = (fileSizeOf(m) - 1) / B;
      if (endBlock >= lastBlock && mode == LkObj::ro) {
        mode = LkObj::wf;
        e = op.changeFileLock(mode, &relocked, 0);
      } else if (endBlock >= lastBlock && m.fragmentSubblocks != 0 &&
                 m.fragmentSubblocks != m.subblocksPerFileBlock) {
        mode = LkObj::wa;
        e = op.changeFileLock(mode, &relocked, 0);
        if (e == E_OK && !relocked) {
          ByteRange r{(uint64_t)(lastBlock * B), (uint64_t)(lastBlock * B + B - 1)};
          void* h = nullptr;
          e = ofP->brl.brLock(r, BRLock::xw, &h, 0, 0, nullptr);
          // An ordinary expansion: the zero write of a real one would raise
          // the size to the block's end, past the range's.
          if (e == E_OK) {
            e = op.expandLastBlock(ofP, lastBlock, 0);
            ofP->brl.brUnlock(r, BRLock::xw, h);
          }
        }
      } else {
        break;
      }
      if (e != E_OK)
        return e;
      if (relocked && ofP->inodeLk.status != LkObj::valid)
        break;
    }
    if (ofP->inodeLk.status != LkObj::valid) {
      op.relFileLock();
      continue;
    }
    if (mode == LkObj::wa) {
      unsigned didRelease = 0;
      Errno c = op.changeFileLock(LkObj::wf, &didRelease, 0);
      ASSERT_TEXT(!didRelease, "!didRelease");
      return c;
    }
    return E_OK;
  }
}

Errno KVLPreAlloc(OpenInstance* oiP, int flags, long long start, long long length)
{
  FSOperation op;
  OpenFile* ofP = oiP->ofP;
  ASSERT_TEXT(ofP != nullptr, "ofP != NULL");
  Errno e = op.CheckSGUse(ofP->sgP);
  if (e == E_OK && ofP->sgP->sgDesc.curFmtVersion < PHANTOM_BLOCKS_FORMAT_VERSION)
    e = E_NO_PHANTOM_BLOCKS;
  else if (e == E_OK && (flags & preallocWriteFlag) == 0)
    e = E_ACCES;
  else if (e == E_OK && !clearRangeIsValid(start, length))
    e = E_INVAL;
  // An empty range changes nothing, the size neither.
  if (e != E_OK || length == 0) {
    if (e != E_OK)
      TRACE_X(TRACE_FS, 2, HOOK_PREALLOC, "KVLPreAlloc: err %d\n", e);
    return e;
  }
  void* handle = nullptr;
  ByteRange range{(uint64_t)start, (uint64_t)(start + length - 1)};
  e = preAllocLock(op, ofP, start + length - 1);
  bool ranged = false;
  if (e == E_OK)
    ranged = (e = ofP->brl.brLock(range, BRLock::xw, &handle, 0, 0, nullptr)) == E_OK;
  if (e == E_OK && (e = ofP->AcquireFlushFlag(0, 0)) == E_OK) {
    e = flushAllBuffers(ofP, FLUSH_ALL_TOSS, start, start + length - 1);
    if (e == E_OK) {
      oiP->flags |= OIF_HAS_WRITTEN;
      e = op.preAllocFile(oiP, flags, start, length);
      if (e == E_OK)
        e = ofP->metadata.flushFile(flushHeld, 0, FLUSH_TO_END);
    }
    ofP->ReleaseFlushFlag(0);
  }
  kernelUpdateOSNode(ofP, osNodeRefresh);
  if (ranged)
    ofP->brl.brUnlock(range, BRLock::xw, handle);
  op.relAllLocks();
  if (e != E_OK)
    TRACE_X(TRACE_FS, 2, HOOK_PREALLOC, "KVLPreAlloc: inode %d: err %d\n",
            ofP->metadata.inodeNum(), e);
  return e;
}

Errno FSOperation::mevClearPhantom(OpenFile* ofP, int, long long start, long long length,
                                   long long sizeLimit, unsigned traceValue, unsigned clear)
{
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid, "inodeLk.status == LkObj::valid");
  ASSERT_TEXT(m.dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  fileStampTimes(&m, ST_MTIME | ST_CTIME);
  uint8_t& flagByte = m.inode.h.bytes32to39[inode_off::summaries - inode_off::dmOpaque];
  bool flagSet = (flagByte & INODE_MEV_HYPER_ALLOCATED) != 0;
  bool changed = false;
  int32_t B = m.dataBytesPerFileBlock;
  long long end = start + length < sizeLimit ? start + length : sizeLimit;
  Errno e = E_OK;
  while (length > 0) {
    FilePosition pos = positionOf(start, B);
    long long room = B - pos.dataBlockOffset;
    int n = (int)(room < length ? room : length);
    fsDiskAddr addr;
    e = m.intendModifyIndirect(pos.blockNum, 0);
    if (e == E_OK)
      e = m.retrieveDataBlockDiskAddr(pos.blockNum, nullptr, &addr, nullptr);
    if (e != E_OK)
      break;
    if (addr.isALLOC()) {
      const DiskAddr48& first = addr.diskAddr[0];
      bool marked = first.getDiskField() != 0xFFFF && (first.bytes[0] & mevMarkBit) != 0;
      if (clear && marked) {
        changeReplicaFlags(&addr, mevMarkBit, false);
      } else if (!clear && !marked) {
        changeReplicaFlags(&addr, mevMarkBit, true);
        changed = true;
      }
      if (!flagSet && changed) {
        flagByte |= INODE_MEV_HYPER_ALLOCATED;
        m.setInodeDirtyAndVerify(1);
        flagSet = true;
      }
      raiseSize(m, pos.offset + n);
      e = m.updateDataBlockDiskAddr(pos.blockNum, &addr, addr, 0, nullptr);
      if (e != E_OK)
        break;
    }
    length -= n;
    start += n;
  }
  if (e == E_OK && end > 0)
    raiseSize(m, end);
  TRACE_X(TRACE_FS, 4, HOOK_MEVPHANTOM, "mevClearPhantom: inode %d value %u: err %d\n",
          m.inodeNum(), traceValue, e);
  return e;
}
