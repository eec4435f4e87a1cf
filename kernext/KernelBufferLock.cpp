// The kernel's lock of one file block: find its descriptor in the buffer
// table, lock it, and decide whether the cached data serve the request; a
// write beyond the initialised part of a block it may write is zero-filled
// here instead of asking the daemon, anything else it cannot serve is
// fetched by the daemon, which hands the lock over.
#include <climits>

#include "kernext/KernelFileLock.h"

#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"

namespace {

bool isWriteRequest(const BufferReq* brP)
{
  return brP->reqType == brFileWrite || brP->reqType == brRandomWrite;
}

bool hasAddress(const BufferDesc* bdP) { return bdP->assigned.isOK(); }

bool writableFor(const BufferDesc* bdP, int nSubblocksNeeded)
{
  return hasAddress(bdP) && bdP->assigned.getNSubblocks() >= nSubblocksNeeded;
}

int64_t blockStartOf(const BufferDesc* bdP, int64_t blockNum)
{
  const FileMetadata& md = bdP->ofP->metadata;
  ASSERT_TEXT(md.dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  if (md.log2DataBytesPerFileBlock != 0)
    return blockNum << md.log2DataBytesPerFileBlock;
  return blockNum * md.dataBytesPerFileBlock;
}

// Whether the cached data serve the request; *lenToZeroP gets the gap
// before a write that is to be zero-filled.
bool cachedDataServe(const BufferDesc* bdP, const BufferReq* brP, int nSubblocksNeeded,
                     int* lenToZeroP)
{
  *lenToZeroP = 0;
  if (!bdP->dataValid || bdP->dataBufP == nullptr)
    return false;
  // Offsets within the block: the file offsets of the last block's end
  // lie past the largest one.
  int64_t blockStart = blockStartOf(bdP, brP->dataBlockNum);
  if (brP->fileOffset < blockStart || brP->fileOffset - blockStart > INT32_MAX)
    return false;
  int64_t from = brP->fileOffset - blockStart;
  int64_t to = from + brP->nBytes;
  int64_t dataStart = bdP->blockOffset + bdP->bufferOffset;
  if (from < dataStart || to > dataStart + bdP->validBufferLength)
    return false;
  int64_t initEnd = bdP->initializedDataLength;
  if (!isWriteRequest(brP))
    return to <= initEnd;
  if (!writableFor(bdP, nSubblocksNeeded))
    return false;
  if (from > initEnd) {
    if (bdP->blockOffset + bdP->bufferOffset != 0)
      return false;
    int64_t lenToZero = from - initEnd;
    ASSERT_TEXT(lenToZero <= bdP->validBufferLength - bdP->initializedDataLength,
                "lenToZero <= bdP->validBufferLength - bdP->initializedDataLength");
    *lenToZeroP = (int)lenToZero;
  }
  return true;
}

// A directory or attribute block without data and without an address is a
// hole.
bool isHoleBlock(const BufferDesc* bdP, const BufferReq* brP)
{
  return (brP->reqType == brDirRead || brP->reqType == brXattrBlock) && !bdP->dataValid &&
         !hasAddress(bdP);
}

// The daemon makes the block valid and hands its lock in mode lm over.
Errno fetchBlock(KernelOperation* kop, BufferDesc* bdP, LkObj::LockModeEnum lm, int flags,
                 BufferReq* brP, int nSubblocksNeeded)
{
  Errno e = kShHashFetch(kop, bdP, otData, (short)lm, flags, brP, (int)sizeof *brP);
  if (e != E_OK)
    return e;
  bool usable = bdP->dataValid && bdP->dataBufP != nullptr &&
                (!isWriteRequest(brP) || writableFor(bdP, nSubblocksNeeded));
  if (!usable) {
    bdP->lk.unlock_vfs(bdP, lm);
    return E_FETCHED_UNUSABLE;
  }
  return E_OK;
}

void dropLookupHold(BufferDesc* bdP)
{
  if (bdP->mutex.kAcquire() == E_OK)
    bdP->cacheObjReleM();
}

void handOut(BufferDesc* bdP, int flags, int lenToZero, BufferDesc** bdPP,
             cxiIOBufferAttachment_t* attachP)
{
  *bdPP = bdP;
  if (bdP->dataValid) {
    bdP->dataBufP->setRecentlyUsed(1);
    cxiAttachIOBuffer(&bdP->dataBufP->iob, attachP);
    if (lenToZero > 0) {
      cxiKZero(bdP->data() + bdP->initializedDataLength, lenToZero);
      bdP->initializedDataLength += lenToZero;
    }
  } else {
    ASSERT_TEXT(flags & LO_LOCKONLY, "flags & (0x004 | 0x00010000)");
  }
}

// The block is locked here and its cached data serve the request (or only
// the lock was asked for).
bool servedLocally(const BufferDesc* bdP, int flags, const BufferReq* brP, int nSubblocksNeeded,
                   int* lenToZeroP)
{
  *lenToZeroP = 0;
  return (flags & LO_LOCKONLY) || cachedDataServe(bdP, brP, nSubblocksNeeded, lenToZeroP);
}

// Steps after a local lock attempt that the cache did not serve: a hole,
// or the daemon's fetch.  *lockedP tells the caller whether a lock is held
// on failure.
Errno serveLocked(KernelOperation* kop, BufferDesc* bdP, Errno lockResult,
                  LkObj::LockModeEnum lm, int flags, BufferReq* brP, int nSubblocksNeeded,
                  unsigned int* fromCacheP, bool* lockedP)
{
  bool locked = lockResult == E_OK;
  *lockedP = false;
  if (locked && isHoleBlock(bdP, brP)) {
    *fromCacheP = 1;
    *lockedP = true;
    return E_HOLE;
  }
  *fromCacheP = 0;
  if (locked)
    bdP->lk.unlock_vfs(bdP, lm);
  if (flags & LO_NOFETCH)
    return E_NEEDS_FETCH;
  return fetchBlock(kop, bdP, lm, flags, brP, nSubblocksNeeded);
}

}  // namespace

Errno lockBuffer(KernelOperation* kop, LocalFileId fileId, LkObj::LockModeEnum lm, int flags,
                 BufferReq* brP, int nSubblocksNeeded, BufferDesc** bdPP,
                 cxiIOBufferAttachment_t* attachP, unsigned int* fromCacheP)
{
  *bdPP = nullptr;
  *fromCacheP = 0;
  SharedHashTab* htP = tableOfClass(ocData);
  if (htP == nullptr)
    return E_NEEDS_FETCH;
  uint64_t b = (uint64_t)brP->dataBlockNum;
  ObjKey key{{fileId.word0, fileId.word1, (uint32_t)(b >> 32), (uint32_t)b}};
  CacheObj* cP = nullptr;
  Errno e = htP->lookupAndHold(&cP, key, kop->sgP, flags);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = (BufferDesc*)cP;
  e = bdP->lk.lock_vfs_m(bdP, lm, flags);
  if (e != E_OK && e != E_NEEDS_FETCH) {
    if (e != E_DAEMON_DEATH)
      bdP->mutex.release();
    dropLookupHold(bdP);
    return e;
  }
  int lenToZero = 0;
  if (e == E_OK && servedLocally(bdP, flags, brP, nSubblocksNeeded, &lenToZero)) {
    // The test reads only the descriptor: the lookup's mutex, still held,
    // drops the lookup's hold at once, and the lock's own hold keeps the
    // block, rather than a second acquisition doing it after the attach.
    *fromCacheP = 1;
    bdP->cacheObjReleM();
    handOut(bdP, flags, lenToZero, bdPP, attachP);
    return E_OK;
  }
  // The mutex is never held across a request to the daemon.
  bdP->mutex.release();
  bool locked = false;
  e = serveLocked(kop, bdP, e, lm, flags, brP, nSubblocksNeeded, fromCacheP, &locked);
  if (e == E_OK) {
    handOut(bdP, flags, 0, bdPP, attachP);
    dropLookupHold(bdP);
    return E_OK;
  }
  if (locked)
    bdP->lk.unlock_vfs(bdP, lm);
  dropLookupHold(bdP);
  return e;
}
