// One block of a fast read or write: its descriptor found in the buffer
// table, its lock taken ro or xw, the cached data checked for the request,
// and, where the cache does not serve, the daemon's fetch that hands the
// lock over.  Also what the instance learns here about its fast-path future.
#include "kernext/linux/ReadWrite.h"

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/Mailbox.h"

namespace {

Errno lookupBlock(KernelOperation* kop, LocalFileId key, const BufferReq* brP, int flags,
                  BufferDesc** bdPP)
{
  SharedHashTab* htP = tableOfClass(ocData);
  if (htP == nullptr)
    return E_NEEDS_FETCH;
  uint64_t b = (uint64_t)brP->dataBlockNum;
  ObjKey k{{key.word0, key.word1, (uint32_t)(b >> 32), (uint32_t)b}};
  CacheObj* cP = nullptr;
  Errno e = htP->lookupAndHold(&cP, k, kop->sgP, flags);
  if (e == E_OK)
    *bdPP = static_cast<BufferDesc*>(cP);
  return e;
}

// The valid bytes of the buffer cover [off, off + len) of the block.
bool validCovers(const BufferDesc* bdP, int off, int len)
{
  int start = bdP->blockOffset + bdP->bufferOffset;
  return bdP->dataValid && bdP->dataBufP != nullptr && start <= off &&
         off + len <= start + bdP->validBufferLength;
}

bool addrUsable(const fsDiskAddr& a) { return a.isOK(); }

void handOut(BufferDesc* bdP, BufferDesc** bdPP, cxiIOBufferAttachment_t* attachP)
{
  bdP->dataBufP->setRecentlyUsed(1);
  cxiAttachIOBuffer(&bdP->dataBufP->iob, attachP);
  *bdPP = bdP;
}

Errno fetchLocked(KernelOperation* kop, BufferDesc* bdP, LkObj::LockModeEnum lm, BufferReq* brP)
{
  Errno e = kShHashFetch(kop, bdP, otData, (short)lm, 0, brP, (int)sizeof *brP);
  if (bdP->mutex.kAcquire() == E_OK)
    bdP->cacheObjReleM();
  return e;
}

}  // namespace

bool needsCopyOnWrite(const BufferDesc* bdP, int maxSnap)
{
  if (bdP->ofP == nullptr)
    return true;
  return bdP->ofP->metadata.inode.h.dataCopiedSnapId < (uint32_t)maxSnap &&
         bdP->dataCopiedSnapId < maxSnap;
}

void releaseBlock(BufferDesc* bdP, cxiIOBufferAttachment_t* attachP, LkObj::LockModeEnum lm)
{
  cxiDetachIOBuffer(&bdP->dataBufP->iob, attachP);
  bdP->lk.unlock_vfs(bdP, lm);
}

Errno lockBufferForRead(KernelOperation* kop, OpenFile*, LocalFileId key, int lookupFlags,
                        BufferReq* brP, int offsetInBlock, BufferDesc** bdPP,
                        cxiIOBufferAttachment_t* attachP)
{
  BufferDesc* bdP = nullptr;
  Errno e = lookupBlock(kop, key, brP, lookupFlags, &bdP);
  if (e != E_OK) {
    setNoFastRdWr(brP->oiP);
    return e;
  }
  *bdPP = nullptr;
  const bool cachedOnly = (lookupFlags & LO_NOFETCH) != 0;
  e = bdP->lk.lock_vfs_m(bdP, LockModes::ro, lookupFlags);
  if (e == E_OK) {
    if (validCovers(bdP, offsetInBlock, brP->nBytes) &&
        offsetInBlock + brP->nBytes <= bdP->initializedDataLength) {
      bdP->cacheObjReleM();
      handOut(bdP, bdPP, attachP);
      countRw(&RwCounters::bytesReadCached, (uint64_t)brP->nBytes);
      return E_OK;
    }
    bdP->lk.unlock_vfs_m(bdP, LockModes::ro);
  }
  setNoFastRdWr(brP->oiP);
  if (e == E_DAEMON_DEATH)
    return e;
  if ((e != E_OK && e != E_NEEDS_FETCH) || cachedOnly) {
    bdP->cacheObjReleM();
    return e == E_OK ? E_NEEDS_FETCH : e;
  }
  bdP->mutex.release();
  brP->reqType = brFileRead;
  brP->ofP = nullptr;
  brP->quotaExempt = BR_KERNEL_REQUEST;
  e = fetchLocked(kop, bdP, LockModes::ro, brP);
  if (e != E_OK)
    return e;
  handOut(bdP, bdPP, attachP);
  countRw(&RwCounters::bytesReadFetched, (uint64_t)brP->nBytes);
  return E_OK;
}

namespace {

// Whether the cached buffer takes the write in place; *zeroFromP gets the
// start of a gap before the write that must be zeroed (-1 none).
bool writableInPlace(const BufferDesc* bdP, const BufferReq* brP, int off, int nSubblocks,
                     bool append, int maxSnap, int* zeroFromP)
{
  *zeroFromP = -1;
  if (!validCovers(bdP, off, brP->nBytes) || !addrUsable(bdP->assigned) ||
      bdP->assigned.getNSubblocks() < nSubblocks)
    return false;
  if (needsCopyOnWrite(bdP, maxSnap) && !append)
    return false;
  if (off > bdP->initializedDataLength) {
    if (bdP->blockOffset + bdP->bufferOffset != 0)
      return false;
    *zeroFromP = bdP->initializedDataLength;
  }
  return true;
}

// After a write fetch: an overwrite of data on disk or a write beyond the
// write-behind threshold sends the instance to the general path.
void decideFastFuture(const BufferDesc* bdP, const BufferReq* brP, int64_t fileSize)
{
  int64_t threshold = writebehindThreshhold();
  bool beyondThreshold = threshold > 0 && brP->nBytes >= threshold - brP->fileOffset;
  bool overwrite = addrUsable(bdP->synched) && brP->fileOffset < fileSize;
  if (beyondThreshold || overwrite)
    setNoFastRdWr(brP->oiP);
}

}  // namespace

Errno lockBufferForWrite(KernelOperation* kop, OpenFile* ofP, LocalFileId key, int oflags,
                         BufferReq* brP, int offsetInBlock, int nSubblocks, ext_cred_t* credP,
                         BufferDesc** bdPP, cxiIOBufferAttachment_t* attachP)
{
  BufferDesc* bdP = nullptr;
  Errno e = lookupBlock(kop, key, brP, 0, &bdP);
  if (e != E_OK)
    return e;
  *bdPP = nullptr;
  const bool append = (oflags & RW_O_APPEND) != 0;
  const int maxSnap = maxSnapIdOf(ofP);
  e = bdP->lk.lock_vfs_m(bdP, LockModes::xw, 0);
  if (e == E_OK) {
    int zeroFrom;
    if (writableInPlace(bdP, brP, offsetInBlock, nSubblocks, append, maxSnap, &zeroFrom)) {
      bdP->cacheObjReleM();
      handOut(bdP, bdPP, attachP);
      if (zeroFrom >= 0) {
        cxiKZero(bdP->data() + zeroFrom, offsetInBlock - zeroFrom);
        bdP->initializedDataLength = offsetInBlock;
      }
      return E_OK;
    }
    bdP->lk.unlock_vfs_m(bdP, LockModes::xw);
  }
  if (e == E_DAEMON_DEATH)
    return e;
  if (e != E_OK && e != E_NEEDS_FETCH) {
    bdP->cacheObjReleM();
    return e;
  }
  if (ofP->metadata.inode.h.dataCopiedSnapId < (uint32_t)maxSnap &&
      needsCopyOnWrite(bdP, maxSnap) && !append) {
    bdP->cacheObjReleM();
    return E_COPY_TO_SNAPSHOT;
  }
  bdP->mutex.release();
  brP->reqType = brFileWrite;
  brP->ofP = nullptr;
  brP->quotaExempt = credP != nullptr ? superuserBits(credP) : 0;
  e = fetchLocked(kop, bdP, LockModes::xw, brP);
  if (e != E_OK)
    return e;
  handOut(bdP, bdPP, attachP);
  decideFastFuture(bdP, brP, fileSizeOf(ofP));
  return E_OK;
}
