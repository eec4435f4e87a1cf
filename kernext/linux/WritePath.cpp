// The general write: appends, writes reaching the file's last block,
// writes that need allocation or the expansion of a partial last block,
// multi-block writes, page-outs, data shipping and direct I/O.  The file
// is locked by the caller; each block goes through lockBuffer in xw, which
// has the daemon fetch or allocate it.  Buffers are only marked dirty: the
// daemon writes them behind.  A page-out first goes into the cached blocks
// under their local locks alone.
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
#include "tasking/Mailbox.h"

namespace {

struct WriteCall {
  KernelOperation* kop;
  KARVVInfo* vinfoP;
  OpenInstance* oiP;
  OpenFile* ofP;
  cxiUio_t* uioP;
  cxiNode_t* cnP;
  int rdwrOptions;
  FileUID fid;
  LkObj::LockModeEnum held;
  bool append;
  int tag;
};

// The lock loop: the append's offset, the mode the write's reach needs,
// and the temporary wa of an expansion.  *requiredP is the mode to keep,
// *raisedP whether wa was taken for the expansion only.
Errno lockLoop(WriteCall& w, const BlockGeometry& g, int checkFileSize, int64_t dmSize,
               int64_t maxSize, LkObj::LockModeEnum* requiredP, bool* raisedP, bool* shippedP)
{
  const LkObj::LockModeEnum base = *requiredP;
  *shippedP = false;
  for (;;) {
    *raisedP = false;
    *requiredP = base;
    if (checkFileSize && fileSizeOf(w.ofP) != dmSize) {
      ASSERT_TEXT(w.append || w.vinfoP->viIsNFS, "append or NFS");
      return E_DM_FILE_SIZE_CHANGED;
    }
    while (inDataShipping(w.ofP) && w.kop->context < CONTEXT_INVISIBLE) {
      Errno e = dsRdWr(w.kop, w.vinfoP, w.ofP, w.rdwrOptions, w.uioP, w.fid, &w.held, w.tag, 0,
                       nullptr, w.cnP);
      if (e != E_AGAIN) {
        *shippedP = true;
        return e;
      }
    }
    int64_t size = fileSizeOf(w.ofP);
    int64_t fileLast = size > 0 ? g.blockOf(size - 1) : 0;
    if (w.append) {
      ASSERT_TEXT(base == LockModes::wa, "required mode wa");
      w.uioP->uio_offset = size;
    }
    // A write that starts near the largest offset must not wrap its last byte.
    int64_t lastByte;
    if (__builtin_add_overflow((int64_t)w.uioP->uio_offset, (int64_t)w.uioP->uio_resid - 1, &lastByte))
      lastByte = INT64_MAX;
    int64_t writeLast = g.blockOf(lastByte);
    if (!w.append && writeLast >= fileLast)
      *requiredP = lastBlockPartial(w.ofP) ? LockModes::wa : LockModes::wf;
    if (w.uioP->uio_offset >= maxSize) {
      cxiSendSigThread(SIG_XFSZ);
      return E_FBIG;
    }
    Errno e = E_OK;
    if (!modeAtLeast(w.held, *requiredP))
      e = upgradeFileLock(w.kop, w.ofP, w.fid, &w.held, *requiredP, w.tag);
    if (e == E_AGAIN)
      continue;
    if (e != E_OK)
      return e;
    if ((w.rdwrOptions & RDWR_PAGE_EOF) && w.uioP->uio_offset >= size)
      return E_PAGE_BEYOND_EOF;
    bool widening = *requiredP == LockModes::wf || *requiredP == LockModes::wa;
    if (widening && lastBlockPartial(w.ofP) && w.held != LockModes::wa) {
      e = upgradeFileLock(w.kop, w.ofP, w.fid, &w.held, LockModes::wa, w.tag);
      if (e == E_AGAIN)
        continue;
      if (e != E_OK)
        return e;
      *raisedP = true;
    }
    return E_OK;
  }
}

// The daemon expands a partial last block the write reaches beyond.
Errno expandLastBlock(WriteCall& w, const BlockGeometry& g, ext_cred_t* credP)
{
  int64_t lastByte = lastByteOf(w.uioP->uio_offset, w.uioP->uio_resid);
  if (!needsExpansion(w.ofP, g, g.blockOf(lastByte), lastByte))
    return E_OK;
  int64_t fileLast = lastBlockOf(w.ofP);
  RangeLock br{w.ofP};
  int64_t start = fileLast * g.blockSize;
  Errno e = br.lock((uint64_t)start, (uint64_t)(start + g.blockSize - 1), BRLock::xw, 0);
  if (e != E_OK)
    return e;
  return kKVLExpandLastBlock(w.kop, w.vinfoP, lastByte + 1, credP);
}

void sizeAndTimes(WriteCall& w, int64_t block)
{
  if (w.kop->context < CONTEXT_INVISIBLE)
    setFileTimes(w.ofP, TIMES_MODIFY);
  bool grew = setFileSizeIfBigger(w.ofP, w.uioP->uio_offset, block);
  ASSERT_TEXT(!grew || modeAtLeast(w.held, LockModes::wf), "size change needs at least wf");
  updateOsNode(w.ofP, w.cnP, grew ? SU_SIZE2 | SU_TIMES : SU_TIMES);
}

// The direct write; E_AGAIN when it failed and the write goes on buffered.
Errno directWrite(WriteCall& w, const BlockGeometry& g, int64_t maxSize, int* gotVinfoLockP,
                  int* syncNeededP)
{
  if (*gotVinfoLockP) {
    vinfoUnlock(w.vinfoP);
    *gotVinfoLockP = 0;
  }
  Errno e = directTransfer(w.kop, w.vinfoP, w.ofP, w.rdwrOptions, w.uioP, maxSize);
  if (e == E_OK) {
    // The data is on disk, in place, before the size it may grow is: until
    // that size reaches the inode on disk the block is this node's own
    // data, which a record merged meanwhile keeps the size over.
    int64_t last = g.blockOf(w.uioP->uio_offset - 1);
    w.ofP->metadata.noteOwnDataWritten(last);
    sizeAndTimes(w, last);
    return E_OK;
  }
  *syncNeededP = 1;
  return E_AGAIN;
}

// One block: the buffer, the copy, the dirty state, the times and size.
Errno writeOneBlock(WriteCall& w, const BlockGeometry& g, const PrefetchPlan& plan,
                    LocalFileId key, int64_t maxSize, RangeLock& br, const ByteRange& brRange,
                    int brFlags, HiResTime now, ext_cred_t* credP)
{
  cxiUio_t* uioP = w.uioP;
  int64_t block = g.blockOf(uioP->uio_offset);
  int inBlock = g.inBlock(uioP->uio_offset);
  int64_t n = uioP->uio_resid < g.blockSize - inBlock ? uioP->uio_resid : g.blockSize - inBlock;
  if (n > maxSize - uioP->uio_offset)
    n = maxSize - uioP->uio_offset;
  int sub = w.ofP->sgP->sgDesc.subblockSize;
  int nSub = (int)((inBlock + n + sub - 1) / sub);
  uint32_t priv = credP != nullptr ? superuserBits(credP) : 0;
  BufferReq req = plan.randomNoBook
                      ? BufferReq{brRandomWrite, nullptr, w.ofP, block, uioP->uio_offset, (int)n, priv}
                      : BufferReq{brFileWrite, w.oiP, nullptr, block, uioP->uio_offset, (int)n, priv};
  BufferDesc* bdP = nullptr;
  cxiIOBufferAttachment_t attach{};
  unsigned fromCache = 0;
  Errno e = lockBuffer(w.kop, key, LockModes::xw, 0, &req, nSub, &bdP, &attach, &fromCache);
  if (e == E_NEEDS_FETCH) {
    e = br.lock((uint64_t)uioP->uio_offset, brRange.end, BRLock::xw, brFlags);
    return e != E_OK ? e : E_AGAIN;
  }
  if (e != E_OK)
    return e;
  e = claimIfActive(w.oiP, plan, bdP);
  if (e == E_OK) {
    __atomic_or_fetch(&w.oiP->flags, OIF_HAS_WRITTEN, __ATOMIC_ACQ_REL);
    char* at = bdP->data() + (inBlock - bdP->blockOffset);
    if (w.oiP->flags & OIF_SKIP_UIOMOVE) {
      cxiUioAdvance(uioP, (int)n);
    } else if (w.rdwrOptions & RDWR_ZERO) {
      cxiKZero(at, (int)n);
      cxiUioAdvance(uioP, (int)n);
    } else if (cxiUXfer(at, (int)n, CXI_UIO_WRITE, uioP) != 0) {
      e = E_FAULT;
    }
  }
  if (e == E_OK) {
    countRw(&RwCounters::bytesWritten, (uint64_t)n);
    bdP->accessTime = now;
    bdP->markDirty();
    if (!w.append)
      bdP->dataCopiedSnapId = maxSnapIdOf(w.ofP);
    sizeAndTimes(w, block);
    if (bdP->initializedDataLength < inBlock + n)
      bdP->initializedDataLength = (int32_t)(inBlock + n);
  }
  bool released = false;
  if (e == E_OK)
    e = prefetchFollowUp(w.kop, w.oiP, plan, key, bdP, block, inBlock + n == g.blockSize,
                         fileSizeOf(w.ofP), LockModes::xw, &attach, &released);
  if (!released)
    releaseBlock(bdP, &attach, LockModes::xw);
  return e;
}

}  // namespace

Errno kKVLWrite(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
                int rdwrOptions, cxiUio_t* uioP, int oflags, FileUID fileId, OpenFile* ofP,
                ext_cred_t* credP, WhatLocked* wlP, int checkFileSize, int64_t dmFileSize,
                int* syncNeededP, ByteRange* writtenP, int* gotVinfoLockP)
{
  *writtenP = ByteRange{SYNC_RANGE_EMPTY, 0};
  Errno e = invisibleIoCheck(kop, ofP);
  if (e != E_OK)
    return e;
  if (isQuotaFile(ofP))
    return E_PERM;
  countRw(&RwCounters::writeCalls, 1);
  *syncNeededP = 0;
  OpenInstance* oiP = instanceOf(vinfoP);
  bool append = (oflags & RW_O_APPEND) != 0;
  WriteCall w{kop,    vinfoP,      oiP,    ofP,
              uioP,   cnP,         rdwrOptions, fileId,
              (LkObj::LockModeEnum)wlP->inodeLockMode, append,
              append ? RW_TAG_APPEND : RW_TAG_WRITE};
  LkObj::LockModeEnum required =
      append || (vinfoP->viIsNFS && ofP->sgP->noMtime) ? LockModes::wa : LockModes::wo;
  ASSERT_TEXT(modeAtLeast(w.held, required) || inDataShipping(ofP), "held mode suffices");
  int64_t maxSize = cxiGetMaxFileSize();
  BlockGeometry g = geometryOf(ofP);
  uint32_t s, ns;
  cxiGetTOD(&s, &ns);
  HiResTime now(s, ns);

  bool raised, shipped;
  e = lockLoop(w, g, checkFileSize, dmFileSize, maxSize, &required, &raised, &shipped);
  wlP->inodeLockMode = (uint8_t)w.held;
  if (e != E_OK || shipped)
    return e;
  bool widening = required == LockModes::wf || required == LockModes::wa;
  if (widening && lastBlockPartial(ofP)) {
    e = expandLastBlock(w, g, credP);
    if (e != E_OK)
      return e;
  }
  if (raised) {
    ASSERT_TEXT(w.held == LockModes::wa, "held mode wa");
    e = ofP->inodeLk.downgrade_lock_vfs(ofP, LockModes::wa, required);
    if (e != E_OK)
      return e;
    w.held = required;
    wlP->inodeLockMode = (uint8_t)w.held;
  }
  bool withoutBook = false;
  if (directEligible(oiP, ofP)) {
    e = directWrite(w, g, maxSize, gotVinfoLockP, syncNeededP);
    if (e != E_AGAIN)
      return e;
    withoutBook = true;
  }
  PrefetchPlan plan;
  if (withoutBook) {
    plan.randomNoBook = true;
  } else {
    int64_t size = fileSizeOf(ofP);
    e = planPrefetch(oiP, false, rdwrOptions, uioP, g, size > 0 ? g.blockOf(size - 1) : 0, now,
                     false, &plan);
    if (e != E_OK)
      return e;
  }
  int brFlags = plan.brlFlag | ((rdwrOptions & RDWR_MMAP) ? BRL_MMAP : 0);
  ByteRange brRange{(uint64_t)uioP->uio_offset, (uint64_t)lastByteOf(uioP->uio_offset, uioP->uio_resid)};
  RangeLock br{ofP};
  e = br.lock(brRange.start, brRange.end, BRLock::xw, brFlags);
  if (e != E_OK)
    return e;
  *writtenP = brRange;
  if (plan.randomNoBook && *gotVinfoLockP) {
    ASSERT_TEXT(!plan.active, "!active");
    vinfoUnlock(vinfoP);
    *gotVinfoLockP = 0;
  }
  LocalFileId key = blockKeyOf(vfsP, ofP);
  bool retried = false;
  while (uioP->uio_resid > 0 && uioP->uio_offset < maxSize) {
    e = writeOneBlock(w, g, plan, key, maxSize, br, brRange, brFlags, now, credP);
    if (e == E_AGAIN && !retried) {
      retried = true;   // the byte-range lock the block asked for is held: again
      continue;
    }
    retried = false;
    if (e == E_AGAIN)
      e = E_NEEDS_FETCH;
    if (e != E_OK)
      break;
  }
  endLargeAccess(oiP, plan);
  wlP->inodeLockMode = (uint8_t)w.held;
  return e;
}

// The page-in for a write fault read the page's block under the node's
// byte-range token for writing, so the page's write-back needs neither the
// file's lock nor a byte-range lock: a revoke that drops the node's mapped
// pages while it holds those, and waits for the kernel to write them back,
// finds the bytes in the cache, which it flushes before it gives the token.
// A block not cached, not yet allocated or still shared with the latest
// snapshot is left to the general path.
Errno kKVLPageOutCached(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP,
                        KARVVInfo* vinfoP, OpenFile* ofP, cxiUio_t* uioP)
{
  const BlockGeometry g = geometryOf(ofP);
  const LocalFileId key = blockKeyOf(vfsP, ofP);
  OpenInstance* oiP = instanceOf(vinfoP);
  const int maxSnap = maxSnapIdOf(ofP);
  const int sub = ofP->sgP->sgDesc.subblockSize;
  uint32_t s, ns;
  cxiGetTOD(&s, &ns);
  const HiResTime now(s, ns);
  bool wrote = false;
  Errno e = E_OK;
  while (uioP->uio_resid > 0 && e == E_OK) {
    int64_t block = g.blockOf(uioP->uio_offset);
    int inBlock = g.inBlock(uioP->uio_offset);
    int n = uioP->uio_resid < g.blockSize - inBlock ? (int)uioP->uio_resid : g.blockSize - inBlock;
    BufferReq req{brFileWrite, oiP, nullptr, block, uioP->uio_offset, n, 0};
    BufferDesc* bdP = nullptr;
    cxiIOBufferAttachment_t attach{};
    unsigned fromCache = 0;
    if (lockBuffer(kop, key, LockModes::lx, LO_NOFETCH, &req, (inBlock + n + sub - 1) / sub, &bdP,
                   &attach, &fromCache) != E_OK)
      break;
    bool served = bdP->ofP == ofP && !needsCopyOnWrite(bdP, maxSnap);
    if (served && cxiUXfer(bdP->data() + (inBlock - bdP->blockOffset), n, CXI_UIO_WRITE, uioP) != 0)
      e = E_FAULT;
    if (served && e == E_OK) {
      countRw(&RwCounters::bytesWritten, (uint64_t)n);
      bdP->accessTime = now;
      bdP->markDirty();
      if (bdP->initializedDataLength < inBlock + n)
        bdP->initializedDataLength = inBlock + n;
      wrote = true;
    }
    releaseBlock(bdP, &attach, LockModes::lx);
    if (!served)
      break;
  }
  if (wrote) {
    __atomic_or_fetch(&oiP->flags, OIF_HAS_WRITTEN, __ATOMIC_ACQ_REL);
    if (kop->context < CONTEXT_INVISIBLE)
      setFileTimes(ofP, TIMES_MODIFY);
    updateOsNode(ofP, cnP, SU_TIMES);
  }
  return e;
}
