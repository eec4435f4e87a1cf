// The block fetch of the buffer table: a kernel request for a file block
// served on a daemon handler thread by its kind (through the requester's
// open instance, as a random access, or as a plain read of a directory,
// link, ACL or attribute block), and the random access's own path, which
// also commits the stale addresses of the file's clean buffers.
#include "fs/BufferFetch.h"

#include <algorithm>
#include <vector>

#include "fs/AclDataFileInterim.h"
#include "fs/BufferDesc.h"
#include "fs/FSOperation.h"
#include "fs/FileSystem.h"
#include "fs/GlobalFS.h"
#include "fs/OpenFile.h"
#include "fs/PrefetchInterim.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"

namespace {

const ThreadName fetchThreadNames[nBufferReqTypes] = {
    thnFileBlockReadFetchHandler,       thnFileBlockRandomReadFetchHandler,
    thnFileBlockWriteFetchHandler,      thnFileBlockRandomWriteFetchHandler,
    thnDirBlockReadFetchHandler,        thnSymlinkReadFetchHandler,
    thnACLBlockFetchHandler,            thnXattrBlockFetchHandler};

constexpr int64_t INVALID_BLOCK = -1;

bool noValidReplica(const fsDiskAddr& a) { return a.nValidDiskAddrs == 0 || a.isBroken(); }

// The request's file, block and key, and the stripe group's use.
Errno checkRequest(FSOperation* op, CacheObj* cP, const BufferReq* brP, OpenFile* ofP)
{
  ASSERT_TEXT(ofP != nullptr, "ofP != __null");
  ASSERT_TEXT(ofP->sgP != nullptr, "sgP != __null");
  ASSERT(brP->dataBlockNum != INVALID_BLOCK);
  ASSERT_TEXT(cP->key == bufferKey(ofP, brP->dataBlockNum), "cP->get_key() == newKey");
  return op->CheckSGUse(ofP->sgP);
}

// Kinds 4, 5 and 7: the whole block read, a directory or attribute block
// without an address being a hole.
Errno plainBlockRead(FSOperation* op, const BufferReq* brP, int mode, BufferDesc** bdPP)
{
  Errno e = op->acquireBuffer(brP->dataBlockNum, std::max(mode, (int)LkObj::ww), brP->ofP,
                              FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = op->bgP;
  if (brP->reqType != brSymlinkRead && !bdP->dataValid && noValidReplica(bdP->assigned)) {
    bdP->lk.status = LkObj::valid;
    op->releaseBuffer(1, LkObj::nl);
    return E_HOLE;
  }
  e = bdP->makeBufferValid(op, 0, -1, 0);
  if (e != E_OK) {
    op->releaseBuffer(1, LkObj::nl);
    return e;
  }
  op->releaseBuffer(0, mode);
  *bdPP = bdP;
  return E_OK;
}

}  // namespace

Errno bufferHashTabFetch(SharedHashTab*, CacheObj* cP, unsigned short, int mode, int, void* req,
                         int len)
{
  FSOperation op;
  ASSERT_TEXT(len == (int)sizeof(BufferReq), "len == sizeof(BufferReq)");
  auto* brP = static_cast<BufferReq*>(req);
  if (brP->reqType < 0 || brP->reqType >= nBufferReqTypes)
    ASSERT_FAIL("unknown brP->reqType");
  Thread::changeName(fetchThreadNames[brP->reqType]);
  BufferDesc* bdP = nullptr;
  Errno e = E_OK;
  switch (brP->reqType) {
    case brFileRead:
    case brFileWrite: {
      OpenInstance* oiP = brP->oiP;
      ASSERT_TEXT(oiP != nullptr, "oiP != __null");
      e = checkRequest(&op, cP, brP, oiP->ofP);
      if (e != E_OK)
        break;
      gblFS()->prefetchListMutex.acquire();
      e = instanceFetchBufferM(oiP, brP->dataBlockNum, mode, brP->fileOffset, brP->nBytes,
                               brP->reqType == brFileRead, &op, &bdP);
      break;
    }
    case brRandomRead:
    case brRandomWrite:
      e = checkRequest(&op, cP, brP, brP->ofP);
      if (e == E_OK)
        e = brP->ofP->fetchRandomBuffer(brP->dataBlockNum, mode, brP->fileOffset, brP->nBytes,
                                        brP->reqType == brRandomRead, &op, &bdP);
      break;
    case brAclBlock: {
      StripeGroup* sg = cP->sgP;
      FileSystem* fsP = sg != nullptr ? sg->getFsP() : nullptr;
      if (fsP == nullptr || fsP->aclDataFileP == nullptr)
        e = E_IO;
      else
        e = aclFetchBuffer(fsP->aclDataFileP, brP->dataBlockNum, &bdP);
      break;
    }
    default:
      e = checkRequest(&op, cP, brP, brP->ofP);
      if (e == E_OK)
        e = plainBlockRead(&op, brP, mode, &bdP);
      break;
  }
  ASSERT_TEXT(e != E_OK || bdP == cP, "err != E_OK || bdP == cP");
  return e;
}

// Commits the stale addresses of the file's clean, valid buffers.  The
// candidates are held while the file's mutex is dropped, so that no
// buffer's lock is waited for under it.
void OpenFile::CleanStaleBuffers()
{
  if ((int32_t)__atomic_load_n(&metadata.staleDataBufs, __ATOMIC_ACQUIRE) < 1)
    return;
  auto stale = [](BufferDesc* d) {
    return d->lk.status == LkObj::valid && d->synchedStale && !d->isDirty();
  };
  std::vector<BufferDesc*> found;
  mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (stale(d)) {
      d->mutex.acquire();
      d->cacheObjHoldM();
      d->mutex.release();
      found.push_back(d);
    }
  mutex.release();
  for (BufferDesc* d : found) {
    d->mutex.acquire();
    int got = LkObj::nl;
    if (d->lk.lock_pelor_m(d, LkObj::lx, &got, 0, 0) == E_OK) {
      if (stale(d) && d->ofP == this) {
        d->mutex.release();
        (void)d->commitAssigned(0);   // a failed commit stays stale for the next writer
        d->mutex.acquire();
      }
      d->lk.unlock_pelor_m(d, got);
    }
    d->cacheObjReleM();
  }
}

// A writer's flush flag: waited for when the block needs a deeper tree,
// else only tried; with it, stale addresses are committed first.
static bool takeWriteFlushFlag(OpenFile* of, int64_t block)
{
  bool have;
  if (of->metadata.needIndirectionLevelIncrease(block)) {
    Errno e = of->AcquireFlushFlag(0, 0);
    ASSERT(e == E_OK);
    have = true;
  } else {
    have = of->AcquireFlushFlag(0, 1) == E_OK;
  }
  if (have)
    of->CleanStaleBuffers();
  return have;
}

Errno OpenFile::fetchRandomBuffer(int64_t dataBlockNum, int mode, int64_t fileOffset, int nBytes,
                                  unsigned isRead, FSOperation* op, BufferDesc** bdPP)
{
  *bdPP = nullptr;
  const int64_t bs = metadata.dataBytesPerFileBlock;
  const int blockOffset = (int)(fileOffset % bs);
  ASSERT(nBytes > 0 && blockOffset + nBytes <= bs);
  bool haveFlush = !isRead && takeWriteFlushFlag(this, dataBlockNum);
  Errno e = E_OK;
  if (!isRead && dataBlockNum > __atomic_load_n(&metadata.lastDataBlock, __ATOMIC_ACQUIRE)) {
    int frag = metadata.inode.h.lastBlockSubblocks;
    ASSERT(frag == 0 || frag == metadata.subblocksPerFileBlock);
    if (metadata.fragmentChanged)
      e = metadata.commitFragmentChange(haveFlush);
  }
  const int bufMode = std::max(mode, (int)LkObj::ww);
  while (e == E_OK) {
    e = op->acquireBuffer(dataBlockNum, bufMode, this, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
    if (e != E_OK || isRead || haveFlush)
      break;
    BufferDesc* bdP = op->bgP;
    if (!bdP->synchedStale &&
        (!noValidReplica(bdP->assigned) || metadata.isIndBlockCached(dataBlockNum)))
      break;
    // The block's address needs the tree: only the flush flag's holder may grow it.
    op->releaseBuffer(dataBlockNum, 0, LkObj::nl, 0);
    e = AcquireFlushFlag(0, 0);
    haveFlush = e == E_OK;
  }
  bool held = e == E_OK;
  if (held && isRead) {
    e = op->bgP->makeBufferValid(op, blockOffset, nBytes, 0);
  } else if (held) {
    FilePosition pos{fileOffset, dataBlockNum, blockOffset};
    e = op->bgP->modifyBuffer(op, nullptr, nBytes, &pos, MB_FETCH);
  }
  if (haveFlush)
    ReleaseFlushFlag(0);
  if (!held)
    return e;
  BufferDesc* bdP = op->bgP;
  op->releaseBuffer(0, e == E_OK ? mode : (int)LkObj::nl);
  if (e == E_OK)
    *bdPP = bdP;
  return e;
}
