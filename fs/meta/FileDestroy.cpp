// Destroying a file whose last link is gone: every indirect block and data
// block it owns goes back to the allocation map, the inode is marked
// deleted under the log, and the inode flags that recorded damage are
// cleared.  Runs on the file's metanode with the inode lock held
// exclusively; the inode number itself is freed by the caller.
#include "bufmgr/Buffer.h"
#include "classes/basic/ThreadNames.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/OpenFile.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_DESTROY = 0x30911701;
const unsigned HOOK_DESTROY_DONE = 0x30911702;

constexpr int destroyDescriptors = 2;

// A descriptor that was never written carries a single-copy ditto address.
bool neverWritten(const fsDiskAddr& a) { return a.isDITTO() && a.nValidDiskAddrs == 1; }

}  // namespace

Errno FileMetadata::destroyDataBlocks(indBlockDesc* ibdP)
{
  ASSERT_TEXT(ibdP->indLockMode != LkObj::nl && ibdP->isValid(),
              "ibdP->indLockMode != LkObj::nl && ibdP->isValid()");
  StripeGroup* sg = sgP();
  LogFile* lf = sg->lfP;
  long long lsn = lf != nullptr ? lf->getLastLsn() : 0;
  // A running "Dealloc helper" holds the file system's use in its name.
  if (lf != nullptr && sg->getThUseCount(thnDeallocHelper) > 0) {
    lf->acquire();
    lf->forceHaveLock(lsn);
    lf->release();
  }
  bool isInode = ibdP == ind.pseudoIbdP;
  int slots = isInode ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  int64_t first = (int64_t)ibdP->getIndIndex() * dataBlocksPerIndirectBlock;
  int replicas = inode.h.maxDataReplicas();
  int fullBlock = subblocksPerFileBlock;
  const auto* array = reinterpret_cast<const DiskAddr48*>(ibdP->data() + INDBLOCK_HEADER_SIZE);
  Errno result = E_OK;
  for (int k = 0; k < slots && first + k <= lastDataBlock; k++) {
    fsDiskAddr a;
    a.getFromArray(array, k, replicas, sg->sgDesc.diskAddrSize);
    if (!a.isALLOC())
      continue;
    bool last = first + k == lastDataBlock && inode.h.lastBlockSubblocks != 0;
    a.setNSubblocks(last ? inode.h.lastBlockSubblocks : fullBlock);
    Errno e = sg->deallocBlock(a, ofP, lsn, 0);
    if (result == E_OK)
      result = e;
  }
  return result;
}

// Every existing block of the level from index from on loses its parent's
// pointer under the log before it (and, with freeData, the data blocks it
// addresses) is freed, so that what is left stays reachable.  The block
// itself waits for the log to pass that change (-1: the log's last LSN).
Errno FileMetadata::dropBlocksOfLevel(int level, int64_t from, bool freeData)
{
  for (int64_t index = from;;) {
    indBlockDesc* d = nullptr;
    Errno e = accessNextIndBlock(level, index, 1, &d);
    if (e != E_OK || d == nullptr)
      return e;
    index = (int64_t)d->getIndIndex();
    if (neverWritten(d->assignedIndDA)) {
      d->assignedIndDA = fsDiskAddr();
    } else {
      ASSERT_TEXT(d->assignedIndDA.isALLOC(), "ibdP->assignedIndDA.isALLOC()");
      d->beingDestroyed = 1;
      releaseIndirectBlock(d);
      e = updateChildPointer(level, index, fsDiskAddr());
      if (e == E_OK)
        e = getIndirectDescriptor(level, (uint64_t)index, 0, &d, nullptr);
      if (e != E_OK)
        return e;
      d->beingDestroyed = 0;
      if (freeData && makeIndBufferValid(d) == E_OK)
        e = destroyDataBlocks(d);
      d->updateLogger.doneUpdate(1);
      ASSERT_TEXT(d->assignedIndDA.isALLOC(), "ibdP->assignedIndDA.isALLOC()");
      Errno f = deallocDiskAddr(d->assignedIndDA, -1, DEALLOC_NOT_CHARGED);
      if (e == E_OK)
        e = f;
      d->assignedIndDA = fsDiskAddr();
    }
    d->setDirty(false);
    deleteIndirectBlock(d);
    if (e != E_OK)
      return e;
    index++;
  }
}

// Step 8: the blocks of level 2 and up, after the destroy record.
Errno FileMetadata::destroyUpperBlocks(long long destroyLsn)
{
  for (int l = 2; l <= inode.h.indirectionLevel(); l++) {
    for (int64_t index = 0;;) {
      indBlockDesc* d = nullptr;
      Errno e = accessNextIndBlock(l, index, 1, &d);
      if (e != E_OK)
        return e;
      if (d == nullptr)
        break;
      index = (int64_t)d->getIndIndex() + 1;
      d->updateLogger.doneUpdate(1);
      if (d->assignedIndDA.isALLOC()) {
        long long own = d->updateLogger.lastUpdateLsn;
        deallocDiskAddr(d->assignedIndDA, own > destroyLsn ? own : destroyLsn, DEALLOC_NOT_CHARGED);
        d->assignedIndDA = fsDiskAddr();
      } else {
        ASSERT_TEXT(d == ind.pseudoIbdP, "ibdP == pseudoIbdP");
      }
      d->setDirty(false);
      deleteIndirectBlock(d);
    }
  }
  return E_OK;
}

// Step 2: a log file still listed in the descriptor keeps its blocks.
void FileMetadata::keepListedLogBlocks()
{
  StripeGroup* sg = sgP();
  indBlockDesc* p = ind.pseudoIbdP;
  ASSERT_TEXT(inode.h.indirectionLevel() == 1, "inode.indirectionLevel == 1");
  ASSERT_TEXT(p != nullptr && p->bufferP != nullptr,
              "pseudoIbdP != __null && pseudoIbdP->bufferP != __null");
  auto* array = reinterpret_cast<DiskAddr48*>(p->data() + INDBLOCK_HEADER_SIZE);
  sg->sgMutex.acquire();
  bool listed = false;
  for (int i = 0; i < sg->sgDesc.nLogDataItems && !listed; i++)
    listed = sg->sgDesc.logDataP[i].da == array[0];
  if (listed)
    for (int k = 0; k < dataPtrsPerInode * inode.h.maxDataReplicas(); k++)
      array[k] = DiskAddr48();
  sg->sgMutex.release();
}

Errno FileMetadata::destroyFile()
{
  TRACE_X(TRACE_FS, 2, HOOK_DESTROY, "destroyFile: inode %d status %d level %d\n", inodeNum(),
          inode.h.status(), inode.h.indirectionLevel());
  if (ofP == nullptr || ofP->inodeLk.status != LkObj::valid)
    return E_INVAL;
  if (inode.h.status() == INODE_DELETED)
    return E_OK;
  StripeGroup* sg = sgP();
  LogFile* lf = sg->lfP;
  if (inode.h.status() == LOGFILE && snapId() == SNAPID_ROOT)
    keepListedLogBlocks();
  Errno e = lf != nullptr ? lf->reserve(lrtFileDestroy, 0, 1) : E_NO_LOG;
  if (e != E_OK)
    return e;
  bool reserved = true;
  // While the file still has its attributes (its event list among them).
  if (inode.h.status() == USERFILE)
    (void)dmGenerateDestroyEvent(this);
  indBlockDesc::GetDescriptorReservation(destroyDescriptors);
  Errno xattrs = KVLClearXAttrs(ofP);
  int level = inode.h.indirectionLevel();
  long long lsn = 0;
  if (level > INDIRECTION_DIRECT)
    e = dropBlocksOfLevel(1, 0, true);
  if (e == E_OK)
    e = inodeLogger.beginUpdate(lf, InodeBlock, &inodeDAm, nullptr, 0, 0);
  if (e == E_OK) {
    uint8_t oldStatus = inode.h.statusLevel;
    inode.h.setStatus(INODE_DELETED);
    inode.h.objectVersion++;
    setInodeDirtyAndVerify(0);
    const RepDiskAddr& rda = inodeDAm.getDiskAddr();
    e = lf->append(lrtFileDestroy, SingleLogRec, LRF_RES_REQUIRED, 0, &lsn,
                   LogConfig::specifiedFormat(lrtFileDestroy), &rda, (int)inodeDAm.nSec,
                   (long long)inode.h.objectVersion, inode.h.generation.raw);
    reserved = false;
    if (e != E_OK) {
      inode.h.statusLevel = oldStatus;
      inode.h.objectVersion--;
      inodeLogger.cancelUpdate();
    } else {
      inodeLogger.endUpdate(lsn, lsn, 0);
    }
  }
  if (e == E_OK && level == INDIRECTION_DIRECT && ind.pseudoIbdP != nullptr) {
    indBlockDesc* p = ind.pseudoIbdP;
    e = p->lockLx(0);
    if (e == E_OK) {
      e = destroyDataBlocks(p);
      releaseIndirectBlock(p);
    }
  }
  if (e == E_OK && level > INDIRECTION_DIRECT)
    e = destroyUpperBlocks(lsn);
  if (e == E_OK)
    finishDestroy(lsn);
  if (e == E_OK)
    sgAllocMapKickDeallocQueue(fsBlockAllocMapP(ofP->fsP));
  indBlockDesc::ReleaseDescriptorReservation(destroyDescriptors);
  if (reserved)
    lf->releaseReservation(lrtFileDestroy, 0, 1);
  TRACE_X(TRACE_FS, 2, HOOK_DESTROY_DONE, "destroyFile: inode %d: err %d xattrs %d\n", inodeNum(),
          e, xattrs);
  return e != E_OK ? e : xattrs;
}

// Step 9: an empty, deleted inode without flags or pseudo block.
void FileMetadata::finishDestroy(long long lsn)
{
  ofP->mutex.acquire();
  __atomic_store_n(&inode.h.fileSize, 0, __ATOMIC_RELEASE);
  inode.h.nFullBlocks = 0;
  __atomic_store_n(&lastDataBlock, -1, __ATOMIC_RELEASE);
  inode.h.setIndirectionLevel(INDIRECTION_INODE);
  inode.h.lastBlockSubblocks = 0;
  fragmentSubblocks = 0;
  clearInodeFlags();
  inode.h.bytes32to39[inode_off::summaries - 32] &= (uint8_t)~INODE_MEV_HYPER_ALLOCATED;
  metadataFile = 0;
  ofP->mutex.release();
  indBlockDesc* p = ind.pseudoIbdP;
  if (p != nullptr && p->lockLx(0) == E_OK) {
    p->setDirty(false);
    deleteIndirectBlock(p);
  }
  ofP->inodeStatusFieldChangeLSN = lsn;
}

Errno destroyFile(OpenFile* ofP) { return ofP->metadata.destroyFile(); }

// Flag bit 0: the blocks were never charged; otherwise the file's owners
// get them back in their quotas.
Errno StripeGroup::deallocBlock(const fsDiskAddr& fda, CacheObj* file, long long lsn, int flags)
{
  if (fsP == nullptr || fsP->blockAllocMapP == nullptr)
    return E_OK;
  Errno e = fsP->blockAllocMapP->dealloc(fda, lsn, flags);
  if (e == E_OK && !(flags & 1) && file != nullptr)
    quotaCreditBlocks(&static_cast<OpenFile*>(file)->metadata, fda);
  return e;
}
