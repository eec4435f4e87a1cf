// The fast read and write of at most two blocks: copies between the
// caller's request and blocks of the daemon's buffer pool, under the
// file's locks taken from held tokens only.  A read is served only from
// cached buffers; a write may have its block fetched for writing.  Any
// case not handled here answers 201, and the caller takes the general path.
#include "kernext/linux/ReadWrite.h"

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// One locked block of a copy, released on every exit.
struct HeldBlock {
  // Null means no block is held. release() clears it again, so the destructor does nothing after
  // an explicit release or when the lock call left it null.
  BufferDesc* bdP = nullptr;
  cxiIOBufferAttachment_t attach{};
  LkObj::LockModeEnum mode;
  explicit HeldBlock(LkObj::LockModeEnum m) : mode(m) {}
  void release()
  {
    if (bdP != nullptr)
      releaseBlock(bdP, &attach, mode);
    bdP = nullptr;
  }
  ~HeldBlock() { release(); }
};

// The copy of k bytes of the block at offset in block, or only the
// request's advance.
Errno copyBlock(BufferDesc* bdP, int inBlock, int k, int direction, cxiUio_t* uioP,
                const OpenInstance* oiP)
{
  // The request still advances when the bytes are skipped, because the callers take the next
  // block's offset and the new file size from uio_offset.
  if (oiP->flags & OIF_SKIP_UIOMOVE) {
    cxiUioAdvance(uioP, k);
    return E_OK;
  }
  // The buffer's data begins at blockOffset within the block, not at the block's start: with
  // blockOffset 4096, offset 5000 in the block is byte 904 of the data.
  char* at = bdP->data() + (inBlock - bdP->blockOffset);
  return cxiUXfer(at, k, direction, uioP) == 0 ? E_OK : E_FAULT;
}

HiResTime timeOfDay()
{
  uint32_t s, ns;
  cxiGetTOD(&s, &ns);
  return HiResTime(s, ns);
}

void atimeUpdate(OpenFile* ofP, OpenInstance* oiP, cxiNode_t* cnP)
{
  if (oiP->flags & OI_KERNEL_UPDATE_ATIME) {
    setFileTimes(ofP, TIMES_ACCESS);
    updateOsNode(ofP, cnP, SU_ATIME);
  }
}

}  // namespace

Errno kKVLReadFast(KernelOperation* kop, zeltVfsData_t* vfsP, KARVVInfo* vinfoP, cxiUio_t* uioP,
                   int, cxiNode_t* cnP, OpenFile* ofP)
{
  countRw(&RwCounters::readCalls, 1);
  Errno e = invisibleIoCheck(kop, ofP);
  if (e != E_OK)
    return e;
  OpenInstance* oiP = instanceOf(vinfoP);
  ASSERT_TEXT(!inDataShipping(ofP) && !(oiP->flags & OIF_OPEND_DIRECT),
              "!inDataShipping && !opendDirect");
  HiResTime now = timeOfDay();
  atimeUpdate(ofP, oiP, cnP);
  int64_t size = fileSizeOf(ofP);
  // A read at or past the end succeeds with uio_resid untouched, which is how the caller sees zero
  // bytes. The access time has been updated by then.
  if (uioP->uio_offset >= size) {
    countVfsStat(vsFastRead);
    return E_OK;
  }
  BlockGeometry g = geometryOf(ofP);
  int64_t n = uioP->uio_resid;
  if (n > size - uioP->uio_offset)
    n = size - uioP->uio_offset;
  int inBlock = g.inBlock(uioP->uio_offset);
  RangeLock br{ofP};
  // A read inside one block relies on that buffer's lock alone. One that crosses into the next
  // takes the byte range too, against which writers hold xw, so that it does not mix old and new
  // data. With blocks of 262144, 4096 bytes at 260000 end at 264096 and need the range.
  if (inBlock + n > g.blockSize) {
    e = br.lock((uint64_t)uioP->uio_offset, (uint64_t)lastByteOf(uioP->uio_offset, n), BRLock::ro,
                BRL_FAST_PATH);
    if (e != E_OK)
      return e == E_WOULDBLOCK ? E_NEEDS_FETCH : e;
  }
  LocalFileId key = blockKeyOf(vfsP, ofP);
  int64_t block = g.blockOf(uioP->uio_offset);
  bool first = true;
  while (n > 0) {
    // Cuts the copy at the block's end: 4096 bytes at 260000 in a block of 262144 become 2144 here
    // and 1952 at the start of the next block.
    int k = (int)(n < g.blockSize - inBlock ? n : g.blockSize - inBlock);
    BufferReq req{brFileRead, oiP, nullptr, block, uioP->uio_offset, k, 0};
    HeldBlock hb(LockModes::ro);
    // LO_NOFETCH goes with the first block, where nothing has been copied and the general path can
    // still take the whole request. An error on a later block returns with the request already
    // advanced past the earlier ones.
    e = lockBufferForRead(kop, ofP, key, first ? LO_NOFETCH : 0, &req, inBlock, &hb.bdP,
                          &hb.attach);
    if (e != E_OK)
      return e;
    // Recorded once for the whole read, and before the copy, which moves uio_offset.
    if (first)
      recordFastAccess(oiP, uioP->uio_offset, block, n, true);
    first = false;
    e = copyBlock(hb.bdP, inBlock, k, CXI_UIO_READ, uioP, oiP);
    if (e != E_OK)
      return e;
    hb.bdP->accessTime = now;
    n -= k;
    block++;
    inBlock = 0;
  }
  countVfsStat(vsFastRead);
  return E_OK;
}

namespace {

// One block of a fast write: the copy, the dirty state, the times and
// the size.
Errno writeBlock(KernelOperation* kop, OpenFile* ofP, OpenInstance* oiP, cxiNode_t* cnP,
                 HeldBlock& hb, int inBlock, int k, int64_t block, cxiUio_t* uioP, HiResTime now)
{
  countRw(&RwCounters::bytesWritten, (uint64_t)k);
  // Atomic because other threads may change other bits of the same flags word. The bit is set
  // before the copy and stays set if the copy fails.
  __atomic_or_fetch(&oiP->flags, OIF_HAS_WRITTEN, __ATOMIC_ACQ_REL);
  Errno e = copyBlock(hb.bdP, inBlock, k, CXI_UIO_WRITE, uioP, oiP);
  if (e != E_OK)
    return e;
  hb.bdP->accessTime = now;
  hb.bdP->markDirty();
  if (kop->context < CONTEXT_INVISIBLE)
    setFileTimes(ofP, TIMES_MODIFY);
  // copyBlock has advanced uio_offset to the end of the written bytes, so it is the candidate
  // size: 100 bytes written at 4000 give 4100. Calling this before the copy would miss the growth.
  bool grew = setFileSizeIfBigger(ofP, uioP->uio_offset, block);
  updateOsNode(ofP, cnP, grew ? SU_SIZE2 | SU_TIMES : SU_TIMES);
  // A high-water mark that never shrinks here: a write ending at 1200 leaves a length of 4096
  // alone.
  if (hb.bdP->initializedDataLength < inBlock + k)
    hb.bdP->initializedDataLength = inBlock + k;
  return E_OK;
}

}  // namespace

Errno kKVLWriteFast(KernelOperation* kop, zeltVfsData_t* vfsP, KARVVInfo* vinfoP,
                    cxiUio_t* uioP, int oflags, cxiNode_t* cnP, OpenFile* ofP,
                    ext_cred_t* credP)
{
  countRw(&RwCounters::writeCalls, 1);
  Errno e = invisibleIoCheck(kop, ofP);
  if (e != E_OK)
    return e;
  if (isQuotaFile(ofP))
    return E_PERM;
  OpenInstance* oiP = instanceOf(vinfoP);
  ASSERT_TEXT(!inDataShipping(ofP) && !(oiP->flags & OIF_OPEND_DIRECT),
              "!inDataShipping && !opendDirect");
  int64_t maxSize = cxiGetMaxFileSize();
  HiResTime now = timeOfDay();
  bool append = (oflags & RW_O_APPEND) != 0;
  // Set before the limit check, the block numbers and the lock range, which all derive from the
  // offset.
  if (append)
    uioP->uio_offset = fileSizeOf(ofP);
  if (uioP->uio_offset >= maxSize) {
    cxiSendSigThread(SIG_XFSZ);
    return E_FBIG;
  }
  int64_t n = uioP->uio_resid;
  // A write that starts below the limit is cut short rather than refused: with a limit of 1000, 50
  // bytes at 990 become 10, and 40 stay in uio_resid.
  if (n > maxSize - uioP->uio_offset)
    n = maxSize - uioP->uio_offset;
  BlockGeometry g = geometryOf(ofP);
  int64_t firstBlock = g.blockOf(uioP->uio_offset);
  int64_t lastByte = lastByteOf(uioP->uio_offset, n);
  int64_t lastWriteBlock = g.blockOf(lastByte);
  // Answered before any lock is taken or byte copied, so the general path starts from an untouched
  // request, apart from an append's offset.
  if (needsExpansion(ofP, g, lastWriteBlock, lastByte))
    return E_NEEDS_FETCH;
  if (!append && lastWriteBlock != firstBlock &&
      (int)ofP->metadata.inode.h.dataCopiedSnapId < maxSnapIdOf(ofP))
    return E_COPY_TO_SNAPSHOT;
  RangeLock br{ofP};
  e = br.lock((uint64_t)uioP->uio_offset, (uint64_t)lastByte, BRLock::xw, BRL_FAST_PATH);
  if (e != E_OK)
    return e == E_WOULDBLOCK ? E_NEEDS_FETCH : e;
  recordFastAccess(oiP, uioP->uio_offset, firstBlock, uioP->uio_resid, false);
  LocalFileId key = blockKeyOf(vfsP, ofP);
  int subblock = ofP->sgP->sgDesc.subblockSize;
  int inBlock = g.inBlock(uioP->uio_offset);
  for (int64_t block = firstBlock; n > 0; block++, inBlock = 0) {
    int k = (int)(n < g.blockSize - inBlock ? n : g.blockSize - inBlock);
    // Subblocks from the block's start to the end of this piece, rounded up: with subblocks of
    // 8192, 1000 bytes at 8000 end at 9000 and count as 2.
    int nSub = (inBlock + k + subblock - 1) / subblock;
    BufferReq req{brFileWrite, oiP, nullptr, block, uioP->uio_offset, k, 0};
    // Declared inside the loop so that each block is released before the next one is locked.
    HeldBlock hb(LockModes::xw);
    e = lockBufferForWrite(kop, ofP, key, oflags, &req, inBlock, nSub, credP, &hb.bdP,
                           &hb.attach);
    if (e != E_OK)
      return e;
    e = writeBlock(kop, ofP, oiP, cnP, hb, inBlock, k, block, uioP, now);
    if (e != E_OK)
      return e;
    n -= k;
  }
  return E_OK;
}
