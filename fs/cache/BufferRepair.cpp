// The file-repair scan's work on one cached block: copying its data to the
// replicas its repair plan asks for, giving up data that cannot be read
// from disks being emptied, and recording the block's final address (see
// BufferDesc.h).
#include "fs/cache/BufferDesc.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/BlockMoveSteps.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int IO_READ = 1, IO_DATA_WRITE = 5;
constexpr int STEAL_NONE_TEMP = 1;
// The other read error after which a block's data may be given up.
constexpr Errno E_READ_UNAVAIL = 133;
constexpr int KIND_DATA = 1, KIND_METADATA = 2;


}  // namespace

Errno copyReplicas(StripeGroup* sgP, const fsDiskAddr& from, const fsDiskAddr& to,
                   Buffer** scratchPP, Errno* readErrP, int inodeNum, int64_t blockNum)
{
  *readErrP = E_OK;
  if (*scratchPP == nullptr) {
    *scratchPP = newBuffer(sgP->sgDesc.fullBlockSize, btData, STEAL_NONE_TEMP, nullptr, 0);
    if (*scratchPP == nullptr)
      return E_NOMEM;
  }
  int perSub = sgP->sgDesc.sectorsPerSubblock;
  Errno e = sgP->readRepDAExt(from, from.getNSubblocks() * perSub, **scratchPP, IO_READ, 0,
                              inodeNum, blockNum, nullptr, nullptr);
  if (e != E_OK) {
    *readErrP = e;
    return e;
  }
  return sgP->writeRepDAExt(to, to.getNSubblocks() * perSub, **scratchPP, IO_DATA_WRITE, 0,
                            inodeNum, blockNum);
}

bool BufferDesc::onEmptiedDisks(const fsDiskAddr& a) const
{
  for (int i = 0; i < a.nValidDiskAddrs; i++) {
    const SGDiskData* d = sgP->diskItem(a.diskAddr[i].getDiskNum() - 1);
    if (d == nullptr || d->status != DiskBeingEmptied)
      return false;
  }
  return a.nValidDiskAddrs > 0;
}

// The buffer written to one address for the repair, the block's own state
// put back afterwards; 218 counts as a partial write when the address has
// fewer replicas than the target.
Errno BufferDesc::writeRepairCopy(const fsDiskAddr& to, const fsDiskAddr& target)
{
  fsDiskAddr cur = assigned;
  bool wasDirty = isDirty();
  assigned = to;
  markDirty();
  Errno e = writeBuffer();
  assigned = cur;
  if (!wasDirty)
    markClean();
  return settlePartialWrite(&ofP->metadata, e, to.nValidDiskAddrs, target.nValidDiskAddrs,
                            MIF_DATAUPDATEMISS);
}

Errno BufferDesc::repairBuffer(FSOperation*, int repairFlags, int placement, Buffer** scratchPP,
                               fsDiskAddr* lostAddrP, int64_t)
{
  deallocSurplus();
  if (assigned.isNULL() || assigned.isBroken() || assigned.isDITTO())
    return E_OK;
  ASSERT_TEXT(calcEOFOffset() != 0, "calcEOFOffset() != 0");
  ASSERT(ofP->inodeLk.status == LkObj::valid);
  fsDiskAddr cur = assigned;
  fsDiskAddr target, newReplicas, spare, oldReplicas;
  FileMetadata& md = ofP->metadata;
  BaseAllocMap* mapP = fsBlockAllocMapP(ofP->fsP);
  int replicas = md.inode.h.bytes32to39[inode_off::currentDataReplicas - inode_off::dmOpaque];
  long long lsn = __atomic_load_n(&ofP->lastAllocLsn, __ATOMIC_ACQUIRE);
  // The repair of a metadata file keeps the metadata allocator it borrowed
  // for the file's indirect blocks recorded in the file: the data blocks
  // that follow are placed through it, since a second one may not be
  // recorded beside it.
  FileAllocator** allocPP = &md.dataAllocP;
  if (fileIsMetadata() && md._MetadataAllocP != nullptr &&
      md._MetadataAllocOwnerP == (void*)LkObj::myWriterId())
    allocPP = &md._MetadataAllocP;
  Errno e = PrepareRepair(sgP, repairFlags, fileIsMetadata() ? KIND_METADATA : KIND_DATA, cur,
                          replicas, placement, target, newReplicas, spare, oldReplicas,
                          allocPP, &lsn, ofP);
  raiseLastAllocLsn(ofP, lsn);
  bool lost = false;
  if (IsFatalRepairError(repairFlags, e))
    goto out;
  e = E_OK;
  if (newReplicas.isNULL() && sameAddr(target, cur) && !addrDirty)
    goto out;
  ASSERT_TEXT(ofP->holdsFlushFlag(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  if (!sameAddr(target, cur) && logPending()) {
    if ((e = flushBuffer(FB_HAVE_FLUSH_FLAG)) != E_OK)
      goto out;
  }
  if (!((!isDirty() && !newReplicas.isOK()) || isPhantomAddr(target))) {
    int allocLen = target.getNSubblocks() * subblockSize();
    bool wholeValid = dataValid && blockOffset + bufferOffset == 0 && validBufferLength >= allocLen;
    if (newReplicas.isOK() && !wholeValid) {
      Errno readErr = E_OK;
      e = copyReplicas(sgP, cur, newReplicas, scratchPP, &readErr, md.inodeNum(),
                       bufferdataBlockNum);
      // The data is given up only when every copy lies on a disk being
      // emptied, whatever the number of copies: a lone copy that merely
      // failed to read stays, and the error is reported.  A read that no
      // copy could serve comes back from the replicated read as 218.
      if ((readErr == E_IO || readErr == E_READ_UNAVAIL || readErr == E_NO_USABLE_REPLICA) &&
          (repairFlags & REPAIR_GIVE_UP_UNREADABLE) && onEmptiedDisks(cur)) {
        markClean();
        *lostAddrP = cur;
        lost = true;
        e = E_OK;
      } else {
        e = settlePartialWrite(&md, e, newReplicas.nValidDiskAddrs, target.nValidDiskAddrs,
                               MIF_DATAUPDATEMISS);
        if (e != E_OK)
          goto out;
      }
    }
    if (!lost) {
      if (newReplicas.isOK() && wholeValid)
        e = writeRepairCopy(isDirty() ? target : newReplicas, target);
      else if (isDirty())
        e = writeRepairCopy(target, target);
      if (e != E_OK)
        goto out;
      markClean();
    }
  }
  if (lost) {
    freeNow(spare);
    spare = fsDiskAddr();
    target = fsDiskAddr();
    target.setBroken();
  }
  if (!sameAddr(synched, target)) {
    if ((e = updateDataBlockDiskAddr(&md, bufferdataBlockNum, &synched, target, 0)) != E_OK)
      goto out;
    if (addrDirty)
      deallocDiskAddr(&md, synched, -1, 0);
    assigned = synched = target;
    addrDirty = 0;
    clearStale();
    if (mapP != nullptr && oldReplicas.isALLOC())
      allocMapDealloc(mapP, oldReplicas, -1, 0);
    spare = fsDiskAddr();
  }
out:
  freeNow(spare);
  return e;
}
