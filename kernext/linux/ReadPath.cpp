// The general read: what the fast path leaves (blocks to fetch, reads of
// more than two blocks, instances that left the fast path, page-ins, data
// shipping, direct I/O).  The file is locked by the caller; the inode lock
// is raised to rf for the file's last block, and each block goes through
// lockBuffer, which has the daemon fetch what is missing.
#include "kernext/linux/ReadWrite.h"

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "logger/Assert.h"

namespace {

// What the read knows of the file's end after its locks.
struct FileEnd {
  int64_t size;
  int64_t lastBlock;        // 0 for an empty file
  int32_t lastBlockBytes;   // 0 for an empty file
};

FileEnd fileEndOf(const OpenFile* ofP, const BlockGeometry& g)
{
  int64_t size = fileSizeOf(ofP);
  if (size == 0)
    return FileEnd{0, 0, 0};
  return FileEnd{size, g.blockOf(size - 1), g.inBlock(size - 1) + 1};
}

struct ReadCall {
  KernelOperation* kop;
  KARVVInfo* vinfoP;
  OpenInstance* oiP;
  OpenFile* ofP;
  cxiUio_t* uioP;
  cxiNode_t* cnP;
  int rdwrOptions;
  FileUID fid;
  LkObj::LockModeEnum held;
};

// The lock loop: data shipping takes the whole read; the inode lock is
// raised for the file's last block.  *endP and *lastReadBlockP are what the
// read may touch under the lock now held.
Errno lockLoop(ReadCall& r, const BlockGeometry& g, FileEnd* endP, int64_t* lastReadBlockP,
               bool* shippedP)
{
  *shippedP = false;
  for (;;) {
    while (inDataShipping(r.ofP) && r.kop->context < CONTEXT_INVISIBLE) {
      Errno e = dsRdWr(r.kop, r.vinfoP, r.ofP, r.rdwrOptions, r.uioP, r.fid, &r.held,
                       RW_TAG_READ, 1, nullptr, r.cnP);
      if (e != E_AGAIN) {
        *shippedP = true;
        return e;
      }
    }
    *endP = fileEndOf(r.ofP, g);
    int64_t lastByte = lastByteOf(r.uioP->uio_offset, r.uioP->uio_resid);
    *lastReadBlockP = g.blockOf(lastByte);
    LkObj::LockModeEnum want = LockModes::ro;
    if (*lastReadBlockP >= endP->lastBlock) {
      *lastReadBlockP = endP->lastBlock;
      want = LockModes::rf;
    }
    if (modeAtLeast(r.held, want))
      return E_OK;
    Errno e = upgradeFileLock(r.kop, r.ofP, r.fid, &r.held, want, RW_TAG_READ);
    if (e != E_AGAIN)
      return e;
  }
}

void atimeUpdate(ReadCall& r)
{
  if (r.oiP->flags & OI_KERNEL_UPDATE_ATIME) {
    setFileTimes(r.ofP, TIMES_ACCESS);
    updateOsNode(r.ofP, r.cnP, SU_ATIME);
  }
}

// The direct read; E_AGAIN when it failed and the read goes on through the
// cache (*withoutVinfoP: in random mode, the record released).
Errno directRead(ReadCall& r, int keepVinfoLocked, int* gotVinfoLockP, bool* withoutVinfoP)
{
  if (!keepVinfoLocked && *gotVinfoLockP) {
    vinfoUnlock(r.vinfoP);
    *gotVinfoLockP = 0;
  }
  Errno e = directTransfer(r.kop, r.vinfoP, r.ofP, r.rdwrOptions, r.uioP, 0);
  if (e == E_OK) {
    atimeUpdate(r);
    return E_OK;
  }
  *withoutVinfoP = !*gotVinfoLockP;
  return E_AGAIN;
}

}  // namespace

Errno kKVLRead(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
               int rdwrOptions, cxiUio_t* uioP, int, FileUID fileId, OpenFile* ofP, ext_cred_t*,
               WhatLocked* wlP, int* readHoleP, int keepVinfoLocked, int* gotVinfoLockP)
{
  Errno e = invisibleIoCheck(kop, ofP);
  if (e != E_OK)
    return e;
  countRw(&RwCounters::readCalls, 1);
  *readHoleP = 0;
  ASSERT_TEXT(rdwrOptions & RDWR_READ, "rdwrOptions & 1");
  OpenInstance* oiP = instanceOf(vinfoP);
  ReadCall r{kop, vinfoP, oiP, ofP, uioP, cnP, rdwrOptions, fileId,
             (LkObj::LockModeEnum)wlP->inodeLockMode};
  ASSERT_TEXT(modeAtLeast(r.held, LockModes::ro), "held mode at least ro");
  bool writeFault = (rdwrOptions & RDWR_WRITE_FAULT) != 0;
  int brMode = writeFault ? BRLock::xw : BRLock::ro;
  LkObj::LockModeEnum bufMode = writeFault ? LockModes::xw : LockModes::ro;
  BlockGeometry g = geometryOf(ofP);
  uint32_t s, ns;
  cxiGetTOD(&s, &ns);
  HiResTime now(s, ns);

  FileEnd end;
  int64_t lastReadBlock;
  bool shipped;
  e = lockLoop(r, g, &end, &lastReadBlock, &shipped);
  wlP->inodeLockMode = (uint8_t)r.held;
  if (e != E_OK || shipped)
    return e;
  bool hasData = uioP->uio_offset < end.size;
  if ((rdwrOptions & RDWR_PAGE_EOF) && !hasData)
    return E_PAGE_BEYOND_EOF;

  bool withoutBook = false;
  if (directEligible(oiP, ofP)) {
    e = directRead(r, keepVinfoLocked, gotVinfoLockP, &withoutBook);
    if (e != E_AGAIN)
      return e;
    // Redone through the cache, whose result is the read's: at or past
    // the end of the file that is 0 bytes.
    e = E_OK;
  }
  PrefetchPlan plan;
  if (withoutBook) {
    plan.randomNoBook = true;
  } else {
    e = planPrefetch(oiP, true, rdwrOptions, uioP, g, end.lastBlock, now, keepVinfoLocked != 0,
                     &plan);
    if (e != E_OK)
      return e;
  }
  atimeUpdate(r);

  RangeLock br{ofP};
  int lbFlag = LO_NOFETCH;
  int64_t lastByte = lastByteOf(uioP->uio_offset, uioP->uio_resid);
  if (hasData && (lastReadBlock != g.blockOf(uioP->uio_offset) || brMode == BRLock::xw)) {
    e = br.lock((uint64_t)uioP->uio_offset, (uint64_t)lastByte, brMode, plan.brlFlag);
    if (e != E_OK)
      return e;
    lbFlag = 0;
  }
  if (plan.randomNoBook) {
    ASSERT_TEXT(!plan.active, "!active");
    if (*gotVinfoLockP) {
      vinfoUnlock(vinfoP);
      *gotVinfoLockP = 0;
    }
  }

  LocalFileId key = blockKeyOf(vfsP, ofP);
  while (hasData) {
    int64_t block = g.blockOf(uioP->uio_offset);
    int inBlock = g.inBlock(uioP->uio_offset);
    int n = uioP->uio_resid < g.blockSize - inBlock ? uioP->uio_resid : g.blockSize - inBlock;
    if (block == end.lastBlock && n > end.lastBlockBytes - inBlock)
      n = end.lastBlockBytes - inBlock;
    BufferReq req = plan.randomNoBook
                        ? BufferReq{brRandomRead, nullptr, ofP, block, uioP->uio_offset, n, BR_KERNEL_REQUEST}
                        : BufferReq{brFileRead, oiP, nullptr, block, uioP->uio_offset, n, BR_KERNEL_REQUEST};
    BufferDesc* bdP = nullptr;
    cxiIOBufferAttachment_t attach{};
    unsigned fromCache = 0;
    e = lockBuffer(kop, key, bufMode, lbFlag, &req, 0, &bdP, &attach, &fromCache);
    if (e == E_NEEDS_FETCH && lbFlag != 0) {
      e = br.lock((uint64_t)uioP->uio_offset, (uint64_t)lastByte, brMode, plan.brlFlag);
      if (e != E_OK)
        break;
      lbFlag = 0;
      continue;
    }
    if (e != E_OK)
      break;
    e = claimIfActive(oiP, plan, bdP);
    if (e == E_OK) {
      if (!bdP->assigned.isOK())
        *readHoleP = 1;
      if (oiP->flags & OIF_SKIP_UIOMOVE)
        cxiUioAdvance(uioP, n);
      else if (cxiUXfer(bdP->data() + (inBlock - bdP->blockOffset), n, CXI_UIO_READ, uioP) != 0)
        e = E_FAULT;
    }
    if (e == E_OK) {
      countRw(fromCache ? &RwCounters::bytesReadCached : &RwCounters::bytesReadFetched,
              (uint64_t)n);
      hasData = uioP->uio_resid != 0 &&
                !(block == end.lastBlock && inBlock + n == end.lastBlockBytes);
      bdP->accessTime = now;
    }
    bool released = false;
    if (e == E_OK)
      e = prefetchFollowUp(kop, oiP, plan, key, bdP, block, inBlock + n == g.blockSize, end.size,
                           bufMode, &attach, &released);
    if (!released)
      releaseBlock(bdP, &attach, bufMode);
    if (e != E_OK)
      break;
  }
  endLargeAccess(oiP, plan);
  wlP->inodeLockMode = (uint8_t)r.held;
  return e;
}
