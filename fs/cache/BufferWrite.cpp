// Writing cached blocks to every replica, marking them clean, new space for
// a block, committing the new address to the block map and freeing the old
// one, giving back unwritten space, freeing a cut block, shrinking the last
// block, and the update logger's log-wrap write (see BufferDesc.h).
#include <cstring>

#include "fs/quota/QuotaCharge.h"
#include "fs/cache/BufferDesc.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

TriggerPoint replicatedUpdateKill("replicatedUpdateKill",
                                  "kill daemon after writing begin-replicated-update log record");
TriggerPoint missingUpdate("missingUpdate", "simulate E_DISK_UNAVAIL error in writeBuffer");

namespace {

constexpr int IO_WRITE = 1, IO_DATA = 4;



}  // namespace

int BufferDesc::ioFlagsForData() const { return fileIsMetadata() ? IO_WRITE : IO_WRITE | IO_DATA; }

// Space that was never written goes back to the allocation map at once,
// and its charge to the owner's quotas with it.
void BufferDesc::freeNow(const fsDiskAddr& a)
{
  BaseAllocMap* mapP = fsBlockAllocMapP(ofP->fsP);
  if (mapP != nullptr && a.isALLOC() && allocMapDealloc(mapP, a, 0, 0) == E_OK)
    quotaCreditBlocks(&ofP->metadata, a);
}

// One write of nSectors from the buffer; a missed replica is recorded in
// the inode (217 then counts as written).
Errno BufferDesc::writeSectors(const fsDiskAddr& to, int nSectors, int bufOffset, int ioFlags,
                               bool countMiss)
{
  Errno e = sgP->writeRepDAExt(to, nSectors, *dataBufP, ioFlags, bufOffset,
                               ofP->metadata.inodeNum(), bufferdataBlockNum);
  if (countMiss && (e == E_DISK_UNAVAIL || e == E_NO_USABLE_REPLICA)) {
    Errno m = logMissingUpdate(&ofP->metadata, MIF_DATAUPDATEMISS, 1);
    if (m != E_OK) {
      ASSERT_TEXT(m == E_PANIC, "err == E_PANIC");
      return m;
    }
    if (e == E_DISK_UNAVAIL)
      e = E_OK;
  }
  return e;
}

Errno BufferDesc::writeBuffer()
{
  ASSERT_TEXT(ofP->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  LogFile* lf = sgP->lfP;
  int sectors = assigned.getNSubblocks() * sgP->sgDesc.sectorsPerSubblock;
  if (lf != nullptr) {
    Errno e = dataUpdate.beginWrite(lf, BufferBlock, ofP->metadata.inodeNum(), !addrDirty, 0,
                                    &ofP->metadata.inodeDAm, &assigned, sectors);
    if (e != E_OK)
      return e;
  }
  ASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  if (assigned.nValidDiskAddrs >= 2 && !addrDirty)
    stopAt(replicatedUpdateKill, __FILE__, __LINE__);
  Errno e = E_OK;
  bool recordClosed = false;
  if (isDirty()) {
    ASSERT_TEXT(dataValid && validBufferLength != 0, "dataValid && validBufferLength != 0");
    ioState = BufferWriteIO;
    prepareToWriteBuffer(assigned.getNSubblocks());
    int ss = sectorSize();
    int allocLen = assigned.getNSubblocks() * subblockSize();
    if (blockOffset + bufferOffset <= 0 && validBufferLength >= allocLen) {
      bufferOffset = 0;
      e = sgP->writeRepDAExt(assigned, sectors, *dataBufP, ioFlagsForData(), 0,
                             ofP->metadata.inodeNum(), bufferdataBlockNum);
    } else {
      int start = blockOffset + bufferOffset;
      int len = validBufferLength;
      if (start + len > allocLen)
        len = allocLen - start;
      ASSERT_TEXT(len % ss == 0, "writeLen % sgP->getSectorSize() == 0");
      fsDiskAddr at = assigned;
      at.incSectorAddress(start / ss);
      e = sgP->writeRepDAExt(at, len / ss, *dataBufP, ioFlagsForData(), bufferOffset,
                             ofP->metadata.inodeNum(), bufferdataBlockNum);
    }
    if (e == E_OK && isPhantomAddr(assigned)) {
      for (int i = 0; i < synched.nValidDiskAddrs && i < assigned.nValidDiskAddrs; i++)
        if (assigned.diskAddr[i].getDiskField() != 0xFFFF)
          assigned.diskAddr[i].bytes[0] &= (uint8_t)~PHANTOM_FLAG;
      if (isPhantomAddr(synched)) {
        setStale();
        if (!addrDirty)
          e = intendModifyIndirect(&ofP->metadata, bufferdataBlockNum);
      }
    }
    if (missingUpdate.fires()) {
      missingUpdate.remaining = -1;
      e = E_DISK_UNAVAIL;
    }
    if (e == E_DISK_UNAVAIL || (e == E_NO_USABLE_REPLICA && assigned.nValidDiskAddrs >= 2)) {
      bool forceLog = lf != nullptr && logPending() && dataUpdate.lastUpdateLsn >= lf->getTail();
      if (lf != nullptr && !forceLog) {
        dataUpdate.endWrite(e, 1);
        recordClosed = true;
      }
      Errno m = logMissingUpdate(&ofP->metadata, MIF_DATAUPDATEMISS, forceLog);
      if (m == E_OK) {
        if (e == E_DISK_UNAVAIL)
          e = E_OK;
      } else {
        ASSERT_TEXT(m == E_PANIC, "err == E_PANIC");
        e = m;
      }
    }
  }
  ioState = BufferNoIO;
  if (lf != nullptr && !recordClosed)
    dataUpdate.endWrite(e, 1);
  return e;
}

Errno BufferDesc::flushBuffer(int flags)
{
  if (sgP->isPanicked())
    return E_PANIC;
  if (addrDirty)
    ASSERT_TEXT(!logPending(),
                "!(addrDirty && dataUpdate.getUpdateLsn() > dataUpdate.getDoneLsn())");
  ASSERT_TEXT(!(flags & FB_HAVE_FLUSH_FLAG) || ofP->holdsFlushFlag(),
              "!(flags & 0x01) || ofP->inodeFlushHolder == cxiGetThreadId()");
  bool wasDirty = isDirty();
  int commitFlags = (flags & FB_NO_WAIT) ? CA_NO_WAIT : 0;
  if (wasDirty) {
    ASSERT_TEXT(ofP->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
    ASSERT_TEXT(bufferdataBlockNum <= __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_ACQUIRE),
                "bufferdataBlockNum <= ofP->metadata.getLastDataBlock()");
    Errno e = writeBuffer();
    if (flags & FB_HAVE_FLUSH_FLAG) {
      while (e == E_NO_USABLE_REPLICA && !logPending() && blockOffset + bufferOffset <= 0 &&
             validBufferLength >= assigned.getNSubblocks() * subblockSize() &&
             ofP->metadata.restrictedAllocationDisk == -1) {
        if (reallocAssigned(assigned.getNSubblocks(), 1) != E_OK)
          return E_NO_USABLE_REPLICA;
        e = writeBuffer();
      }
    }
    if (e != E_OK)
      return e;
    // Clean now, the block no longer shows as this node's own data: a
    // metanode role taken before the size reaches the disk keeps the size
    // over it.
    ofP->metadata.noteOwnDataWritten(bufferdataBlockNum);
    if (addrDirty)
      setStale();
    markClean();
    if (!(flags & FB_HAVE_FLUSH_FLAG)) {
      if ((addrDirty || synchedStale) && ofP->AcquireFlushFlag(0, 1) == E_OK) {
        if (lowerNewSpaceCommitted())
          commitAssigned(commitFlags);
        ofP->ReleaseFlushFlag(0);
      }
      return E_OK;
    }
  }
  if (logPending()) {
    Errno e = dataUpdate.doneUpdate(0);
    if (e != E_OK)
      return e;
  }
  if (flags & FB_NO_COMMIT)
    return E_OK;
  if ((addrDirty && wasDirty) || (synchedStale && (flags & FB_HAVE_FLUSH_FLAG))) {
    // A flush under the flush flag (fsync, close, truncation) commits this
    // block even when a lower one is busy: its caller counts on it.
    (void)lowerNewSpaceCommitted();
    Errno e = commitAssigned(commitFlags);
    if ((flags & FB_NO_WAIT) && (e == 308 || e == E_WOULDBLOCK))
      e = E_OK;
    return e;
  }
  return E_OK;
}

Errno BufferDesc::getNewDataBlock(int nSubblocks)
{
  Errno e = intendModifyIndirect(&ofP->metadata, bufferdataBlockNum);
  if (e != E_OK)
    return e;
  if (nSubblocks < 1)
    nSubblocks = ofP->metadata.subblocksPerFileBlock;
  if (logPending()) {
    e = flushBuffer(0);
    if (e != E_OK)
      return e;
  }
  return reallocAssigned(nSubblocks, 0);
}

Errno BufferDesc::reallocAssigned(int nSubblocks, unsigned)
{
  // Quota exemption is the quota client's; there is none to exempt from yet.
  fsDiskAddr fresh;
  Errno e = allocDataBlock(&ofP->metadata, bufferdataBlockNum, nSubblocks, &fresh);
  if (e != E_OK)
    return e;
  if (!addrDirty) {
    ASSERT_TEXT(!logPending(), "dataUpdate.getUpdateLsn() <= dataUpdate.getDoneLsn()");
    assigned = fresh;
    addrDirty = 1;
    return E_OK;
  }
  ASSERT_TEXT(assigned.isALLOC() && !sameAddr(assigned, synched),
              "assigned.isALLOC() && !assigned.compAddr(synched)");
  ASSERT(!logPending());
  if (!synchedStale) {
    freeNow(assigned);
    assigned = fresh;
    return E_OK;
  }
  bool held = ofP->holdsFlushFlag();
  if (held || ofP->AcquireFlushFlag(0, 1) == E_OK) {
    e = commitAssigned(0);
    if (!held)
      ofP->ReleaseFlushFlag(0);
    if (e != E_OK) {
      freeNow(fresh);
      return e;
    }
    assigned = fresh;
    addrDirty = 1;
    return E_OK;
  }
  ASSERT_TEXT(dataBufP != nullptr, "dataBufP != __null");
  ASSERT_TEXT(dataValid, "dataValid");
  ASSERT_TEXT(blockOffset + bufferOffset == 0 &&
                  validBufferLength >= assigned.getNSubblocks() * subblockSize(),
              "blockOffset + bufferOffset == 0 && validBufferLength >= "
              "assigned.getNSubblocks()*ofP->getSubblockSize()");
  prepareToWriteBuffer(nSubblocks);
  int len = nSubblocks * subblockSize();
  if (validBufferLength < len)
    len = validBufferLength;
  e = writeSectors(fresh, len / sectorSize(), 0, ioFlagsForData(), true);
  if (e != E_OK) {
    if (e != E_PANIC)
      freeNow(fresh);
    return e;
  }
  freeNow(assigned);
  assigned = fresh;
  return E_OK;
}

// Each commit logs the file's size: a block's address that reached the log
// before a lower block's would leave that size over a hole, zeros where the
// lower block's data was to be.  On another node than the metanode the
// commit queues the address for the metanode, and the size sent with it
// covers the block: the lower blocks go first there too (a block written
// in place past the size on disk, in another node's block, among them).
bool BufferDesc::lowerNewSpaceCommitted()
{
  if (bufferdataBlockNum == 0)
    return true;
  bool stopped = false;
  Errno e = ofP->commitNewSpaceInOrder(bufferdataBlockNum - 1, &stopped);
  return e == E_OK && !stopped;
}

// A file system with a quota client refuses a no-wait commit of a moved
// block (308); this build has no quota client, so the refusal never comes.
Errno BufferDesc::commitAssigned(int flags)
{
  FileMetadata& md = ofP->metadata;
  Errno e = updateDataBlockDiskAddr(&md, bufferdataBlockNum, &synched, assigned, flags);
  if (e != E_OK)
    return e;
  // The entry now holds assigned with its flags (a written phantom block
  // loses its phantom bit there): synched takes it even when the space is
  // the same, or the next change would name an entry the map no longer has.
  if (!sameAddr(assigned, synched))
    deallocDiskAddr(&md, synched, -1, (flags & CA_NO_WAIT) ? 2 : 0);
  synched = assigned;
  addrDirty = 0;
  clearStale();
  ASSERT_TEXT(bufferdataBlockNum != __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE) ||
                  synched.getNSubblocks() == md.inode.h.lastBlockSubblocks ||
                  md.inode.h.lastBlockSubblocks == 0,
              "bufferdataBlockNum != ofP->metadata.getLastDataBlock() || "
              "synched.getNSubblocks() == ofP->metadata.getLastBlockSubblocks()");
  return E_OK;
}

void BufferDesc::deallocSurplus()
{
  if (!addrDirty || isDirty() || synchedStale)
    return;
  ASSERT_TEXT(assigned.isALLOC() && !sameAddr(assigned, synched),
              "assigned.isALLOC() && !assigned.compAddr(synched)");
  freeNow(assigned);
  assigned = synched;
  addrDirty = 0;
}

Errno BufferDesc::deallocDataBlock()
{
  FileMetadata& md = ofP->metadata;
  ASSERT_TEXT(md.isInodeHeaderValid(), "ofIsInodeValid()");
  if (bufferdataBlockNum >= __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE)) {
    ASSERT_TEXT(md.subblocksPerFileBlock != -1, "metadata.getSubblocksPerFileBlock() != -1");
    int n = synched.getNSubblocks();
    md.fragmentChanged |= (n > 0 && n < md.subblocksPerFileBlock) ? 1u : 0u;
    md.fragmentSubblocks = 0;
  }
  Errno e = updateDataBlockDiskAddr(&md, bufferdataBlockNum, &synched, fsDiskAddr(), 0);
  if (e != E_OK)
    return e;
  deallocDiskAddr(&md, synched, -1, 0);
  synched = fsDiskAddr();
  dataValid = 0;
  markClean();
  clearStale();
  if (addrDirty)
    deallocSurplus();
  else
    assigned = fsDiskAddr();
  return E_OK;
}

Errno BufferDesc::shrinkToFit()
{
  FileMetadata& md = ofP->metadata;
  ASSERT_TEXT(ofP->holdsFlushFlag(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  ASSERT_TEXT(md.isInodeHeaderValid(), "ofIsInodeValid()");
  ASSERT_TEXT(bufferdataBlockNum == __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE),
              "bufferdataBlockNum == ofP->metadata.getLastDataBlock()");
  int sbs = subblockSize();
  int need = (calcEOFOffset(0, 0) + sbs - 1) / sbs;
  ASSERT_TEXT(need <= assigned.getNSubblocks(), "needSubblocks <= assigned.getNSubblocks()");
  if (need == assigned.getNSubblocks())
    return E_OK;
  if (logPending()) {
    Errno e = flushBuffer(0);
    if (e != E_OK)
      return e;
  }
  if (reallocAssigned(need, 1) != E_OK)
    return E_OK;
  markDirty();
  md.fragmentChanged |= 1;
  md.fragmentSubblocks = (int16_t)assigned.getNSubblocks();
  return E_OK;
}

Errno BufferDesc::writeForLogWrap()
{
  ASSERT_TEXT(dataValid && isDirty() && validBufferLength != 0,
              "dataValid && dataDirty && validBufferLength != 0");
  ASSERT_TEXT(ioState == BufferNoIO, "ioState == BufferNoIO");
  ASSERT_TEXT(!addrDirty, "!addrDirty");
  ioState = BufferWriteIO;
  int allocLen = assigned.getNSubblocks() * subblockSize();
  ASSERT_TEXT(assigned.isOK(), "assigned.isOK()");
  ASSERT_TEXT(blockOffset == 0 && bufferOffset == 0, "blockOffset == 0 && bufferOffset == 0");
  ASSERT_TEXT(validBufferLength >= allocLen, "validBufferLength >= assignedLen");
  prepareToWriteBuffer(assigned.getNSubblocks());
  Errno e = writeSectors(assigned, assigned.getNSubblocks() * sgP->sgDesc.sectorsPerSubblock, 0,
                         IO_WRITE, true);
  if (e == E_OK)
    markClean();
  ioState = BufferNoIO;
  return e;
}

Errno BufferDesc::writeForLogWrap(void* descP, Buffer*)
{
  return static_cast<BufferDesc*>(descP)->writeForLogWrap();
}
