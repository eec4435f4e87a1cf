// A cached file's blocks as the daemon's operations reach them: the one
// way to a block's descriptor, locked and addressed (acquireBuffer), and
// the daemon side of direct I/O, which moves a request's sectors between
// the disks and the caller's memory without the block cache.
#include <algorithm>

#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr uint32_t HOOK_ACQUIRE_SETADDR = 0x0D150001;
constexpr int DIRECTIO_PRIORITY = 0;

// The lock layer's part of acquireBuffer's flags.
int descLockFlags(int flags)
{
  return flags & LOCK_FLAGS_MASK & ~FSOP_BUFFER_OWN_FLAGS & ~OF_ACQ_CREATE;
}

}  // namespace

// A new descriptor becomes this file's block: counted (stealing one when
// the cache is over its limit), linked at the head of the file's list.
static Errno cacheNewDesc(OpenFile* of, BufferDesc* bdP, int64_t blockNum)
{
  ASSERT_TEXT(!bdP->logPending(), "!bufferDescP->dataUpdate.isDirty()");
  GlobalFS* g = gblFS();
  int n = __atomic_add_fetch(&g->nBufferDescsCached, 1, __ATOMIC_ACQ_REL);
  if (n > g->bufferDescLimit) {
    bdP->mutex.release();
    Errno e = StealBufferDesc();
    bdP->mutex.acquire();
    if (e != E_OK) {
      __atomic_sub_fetch(&g->nBufferDescsCached, 1, __ATOMIC_ACQ_REL);
      return e;
    }
  }
  bdP->ofP = of;
  bdP->bufferdataBlockNum = blockNum;
  bdP->dataCopiedSnapId = (int32_t)of->metadata.inode.h.dataCopiedSnapId;
  of->mutex.acquire();
  bdP->prevBgOnOpenFileP = nullptr;
  bdP->nextBgOnOpenFileP = static_cast<BufferDesc*>(of->firstBufP);
  if (of->firstBufP != nullptr)
    static_cast<BufferDesc*>(of->firstBufP)->prevBgOnOpenFileP = bdP;
  of->firstBufP = bdP;
  of->nBufs++;
  of->mutex.release();
  bdP->cached = 1;
  bdP->cacheObjHoldM();   // the cached state's own hold
  return E_OK;
}

Errno OpenFile::acquireBuffer(int64_t blockNum, BufferDesc** bdPP, int* modeP, int flags)
{
  *bdPP = nullptr;
  int want = *modeP;
  *modeP = LkObj::nl;
  CacheObj* c = nullptr;
  Errno e = gblFS()->BufferHTP->lookupAndHold(&c, bufferKey(this, blockNum), sgP,
                                             flags & OF_ACQ_CREATE);
  if (e != E_OK)
    return e;
  auto* bdP = static_cast<BufferDesc*>(c);   // held, its mutex held
  int held = LkObj::nl;
  e = bdP->lk.lock_pelor_m(bdP, want, &held, descLockFlags(flags), 0);
  if (e != E_OK) {
    bdP->cacheObjReleM();
    return e;
  }
  fsDiskAddr da;
  // A snapshot's block it shares with a newer version is read there; the
  // flush holder is copy-on-write, which gives the entry its own block.
  unsigned ditto = holdsFlushFlag() ? 0 : 1;
  bool looked = false;
  // An address reached through a ditto entry is where the newer version's
  // block lay then.  A move of that block since (a restripe, a
  // defragmentation, on any node) freed that place for other data, so the
  // entry is resolved again before a read from disk can go there.
  bool recheck = bdP->addrValid && bdP->addrViaDitto && ditto;
  if (!bdP->addrValid || recheck) {
    // A flusher of this file may wait for the descriptor meanwhile.
    bool dropLock = !holdsFlushFlag() && !mnodeStatusIs(this, mnodeActive);
    if (dropLock)
      bdP->lk.unlock_pelor_m(bdP, held);
    bdP->mutex.release();
    e = retrieveDataBlockDiskAddr(&metadata, blockNum, &ditto, &da);
    bdP->mutex.acquire();
    if (e == E_OK && dropLock)
      e = bdP->lk.lock_pelor_m(bdP, want, &held, descLockFlags(flags), 0);
    if (e != E_OK) {
      if (!dropLock)
        bdP->lk.unlock_pelor_m(bdP, held);
      bdP->cacheObjReleM();
      return e;
    }
    looked = true;
  }
  if (bdP->isCached()) {
    ASSERT_TEXT(bdP->ofP == this, "bufferDescP->ofP == this");
    ASSERT_TEXT(bdP->bufferdataBlockNum == blockNum,
                "bufferDescP->bufferdataBlockNum == dataBlockNum");
  } else {
    e = (flags & OF_ACQ_CREATE) ? cacheNewDesc(this, bdP, blockNum) : E_NOENT;
    if (e != E_OK) {
      bdP->lk.unlock_pelor_m(bdP, held);
      bdP->cacheObjReleM();
      return e;
    }
  }
  bdP->accessTime = HiResTime::now();
  if (looked && bdP->addrValid && bdP->addrViaDitto && da.isALLOC()) {
    (void)bdP->takeMapAddr(da);   // refused while the block has something to commit
  } else if (looked && !bdP->addrValid && !da.isDITTO()) {
    bdP->setAddr(da, ditto != 0);
    TRACE_X(TRACE_FS, 3, HOOK_ACQUIRE_SETADDR,
            "OpenFile::acquireBuffer: setAddr da %s %d:%ld %s blockNum %lld nSubblocks %d "
            "copied %d\n",
            llAddrClassName(da), da.nValidDiskAddrs > 0 ? da.diskAddr[0].getDiskNum() : -1,
            (long)(da.nValidDiskAddrs > 0 ? da.diskAddr[0].getSector() : 0),
            ditto ? "wasDITTO" : "wasALLOC",
            (long long)blockNum, da.getNSubblocks(), bdP->dataCopiedSnapId);
  }
  bdP->cacheObjReleM();   // the look-up's hold; the lock keeps the descriptor
  *bdPP = bdP;
  *modeP = held;
  return E_OK;
}

// The operation context's way to it (fs/names/FSOperation.h).
Errno openFileAcquireBuffer(OpenFile* ofP, int64_t blockNum, BufferDesc** bdPP, int* gotP,
                            int flags)
{
  return ofP->acquireBuffer(blockNum, bdPP, gotP, flags);
}

// One piece of a direct write to a replicated block: through the block's
// update logger, so that a missed copy is recorded against the log.
static Errno directWriteReplicated(OpenFile* of, int64_t blockNum, const fsDiskAddr& at,
                                   int nSectors, char* dataP, cxiXmem_t* userMemory)
{
  FSOperation op;
  StripeGroup* sg = of->sgP;
  Errno e = op.acquireBuffer(blockNum, LkObj::ro, of, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = op.bgP;
  LogFile* lf = sg->lfP;
  bool open = false;
  if (lf != nullptr) {
    e = bdP->dataUpdate.beginWrite(lf, BufferBlock, of->metadata.inodeNum(), 0, 0,
                                   &of->metadata.inodeDAm, &at, nSectors);
    open = e == E_OK;
  }
  if (e == E_OK)
    e = sg->directioFSDA(at, nSectors, 0, DIRECTIO_PRIORITY, dataP, userMemory,
                         of->metadata.inodeNum(), blockNum);
  if (e == E_DISK_UNAVAIL || e == E_NO_USABLE_REPLICA) {
    bool logged = lf != nullptr && bdP->dataUpdate.lastUpdateLsn >= lf->getTail();
    if (open && !logged) {
      bdP->dataUpdate.endWrite(e, 0);
      open = false;
    }
    Errno m = logMissingUpdate(&of->metadata, MIF_DATAUPDATEMISS, logged);
    if (m == E_OK && e == E_DISK_UNAVAIL)
      e = E_OK;
    else if (m != E_OK)
      e = m;
  }
  if (open)
    bdP->dataUpdate.endWrite(e, 0);
  op.releaseBuffer(0, LkObj::nl);
  return e;
}

Errno OpenFile::doDirectio(unsigned isRead, int64_t offset, unsigned length, char* buffer,
                           cxiXmem_t* userMemory, unsigned* doneP)
{
  const int64_t bs = metadata.dataBytesPerFileBlock;
  ASSERT(bs > 0);
  *doneP = 0;
  const int ss = sgP->getSectorSize();
  const int subblock = sgP->sgDesc.subblockSize;
  // The offset as well as the length must be whole sectors: a disk address
  // cannot name part of a sector.
  if (offset < 0 || offset % ss != 0)
    return E_INVAL;
  unsigned left = length;
  while (left > 0) {
    if (left % (unsigned)ss != 0)
      return E_INVAL;
    int64_t blockNum = offset / bs;
    int inBlock = (int)(offset % bs);
    fsDiskAddr da;
    Errno e = retrieveDataBlockDiskAddr(&metadata, blockNum, nullptr, &da);
    if (e != E_OK)
      return e;
    if (!da.isOK() || isPhantomAddr(da))
      return E_HOLE;
    int allocated = da.getNSubblocks() * subblock;
    if (inBlock >= allocated)
      return E_OK;
    unsigned piece = std::min<unsigned>(left, (unsigned)(allocated - inBlock));
    fsDiskAddr at = da;
    at.incSectorAddress(inBlock / ss);
    int nSectors = (int)(piece / (unsigned)ss);
    char* dataP = buffer + *doneP;
    if (isRead || da.nValidDiskAddrs < 2)
      e = sgP->directioFSDA(at, nSectors, isRead, DIRECTIO_PRIORITY, dataP, userMemory,
                            metadata.inodeNum(), blockNum);
    else
      e = directWriteReplicated(this, blockNum, at, nSectors, dataP, userMemory);
    if (e != E_OK)
      return e;
    offset += piece;
    *doneP += piece;
    left -= piece;
  }
  return E_OK;
}
