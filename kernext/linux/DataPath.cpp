// What the read and write paths share: the block geometry and the 64-bit
// words of a file read whole, the checks of invisible I/O, the size and time
// updates of a write, the instance's flags and access history, and the
// data path's counters.
#include "kernext/linux/ReadWrite.h"

#include "classes/basic/CpuStripes.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountRecord.h"
#include "kernext/Vinfo.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

// Each read and write counts twice: one copy per CPU keeps those counts
// off a cache line that every CPU would write.
CpuStriped<RwCounters> rwCounters;

}  // namespace

void countRw(uint64_t RwCounters::*counter, uint64_t n)
{
  __atomic_add_fetch(&(rwCounters.mine().*counter), n, __ATOMIC_RELAXED);
}

RwCounters rwCountersTotal()
{
  RwCounters t{};
  for (uint64_t RwCounters::*c : {&RwCounters::readCalls, &RwCounters::writeCalls,
                                  &RwCounters::bytesReadCached, &RwCounters::bytesReadFetched,
                                  &RwCounters::bytesWritten})
    for (int i = 0; i < CPU_STRIPES; i++)
      t.*c += __atomic_load_n(&(rwCounters.copy(i).*c), __ATOMIC_RELAXED);
  return t;
}

void countVfsStat(int item)
{
  if (__atomic_load_n(&moduleVfsStats.enabled, __ATOMIC_RELAXED))
    __atomic_add_fetch(&moduleVfsStats.e[item].calls, 1u, __ATOMIC_RELAXED);
}

BlockGeometry geometryOf(const OpenFile* ofP)
{
  const FileMetadata& md = ofP->metadata;
  ASSERT_TEXT(md.dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  return BlockGeometry{md.dataBytesPerFileBlock, md.log2DataBytesPerFileBlock};
}

// The daemon's 64-bit words, read whole (the module has no atomic-variable
// lock of its own).
int64_t fileSizeOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE);
}

int64_t lastBlockOf(const OpenFile* ofP)
{
  return __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_ACQUIRE);
}

// The daemon's buffer table keys a block by its stripe group's mount id (as
// the directory blocks are found): the same key finds the daemon's buffer.
LocalFileId blockKeyOf(const zeltVfsData_t*, const OpenFile* ofP)
{
  return makeLocalFileId(ofP->sgP->cacheKeyNumber(), (int)ofP->key.w[3], (int)ofP->key.w[2]);
}

Errno directTransfer(KernelOperation* kop, KARVVInfo* vinfoP, OpenFile* ofP, int rdwrOptions,
                     cxiUio_t* uioP, int64_t maxFileSize)
{
  RangeLock whole{ofP};
  Errno e = whole.lock(0, ByteRange::infinity, BRLock::sx, 0);
  if (e != E_OK)
    return e;
  if (ofP->dioFlushNeeded) {
    e = kKVLTossBuffers(kop, ofP);
    if (e != E_OK)
      return e;
    ofP->dioFlushNeeded = 0;
  }
  e = dioRdWr(kop, vinfoP, ofP, rdwrOptions, uioP, maxFileSize);
  whole.release();
  return e;
}

int maxSnapIdOf(const OpenFile* ofP)
{
  return ofP->sgP->sgDesc.maxSGSnapId;
}

namespace {

int inodeOf(const OpenFile* ofP) { return (int)ofP->key.w[2]; }
int snapOf(const OpenFile* ofP) { return (int)ofP->key.w[3]; }
// The inode of the file system's reserved file that invisible I/O may
// still touch.
constexpr int RESERVED_VISIBLE_INODE = 4;

bool isXAttrFile(const OpenFile* ofP)
{
  const StripeGroupDesc& d = ofP->sgP->sgDesc;
  if (snapOf(ofP) != 0)
    return isSnapXAttrFile(d, inodeOf(ofP), snapOf(ofP));
  return inodeOf(ofP) == d.xAttrFileInode;
}

}  // namespace

bool isQuotaFile(const OpenFile* ofP)
{
  const StripeGroupDesc& d = ofP->sgP->sgDesc;
  if (snapOf(ofP) != 0)
    return isSnapQuotaFile(d, inodeOf(ofP), snapOf(ofP));
  return inodeOf(ofP) == d.userQFInode || inodeOf(ofP) == d.groupQFInode;
}

Errno invisibleIoCheck(const KernelOperation* kop, const OpenFile* ofP)
{
  if (kop->context < CONTEXT_INVISIBLE)
    return E_OK;
  if (inodeOf(ofP) == RESERVED_VISIBLE_INODE)
    return E_OK;
  bool userFile = ofP->metadata.inode.h.status() == USERFILE;
  if (!userFile || isXAttrFile(ofP) || isQuotaFile(ofP))
    return E_BADF;
  return E_OK;
}

bool setFileSizeIfBigger(OpenFile* ofP, int64_t end, int64_t block)
{
  FileMetadata& md = ofP->metadata;
  int64_t last = lastBlockOf(ofP);
  while (block > last &&
         !__atomic_compare_exchange_n(&md.lastDataBlock, &last, block, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
  int64_t size = fileSizeOf(ofP);
  while (end > size) {
    if (__atomic_compare_exchange_n(&md.inode.h.fileSize, &size, end, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      __atomic_add_fetch(&md.inodeDirtyCount, 1u, __ATOMIC_ACQ_REL);
      return true;
    }
  }
  return false;
}

void setFileTimes(OpenFile* ofP, int kind)
{
  FileMetadata& md = ofP->metadata;
  if (snapOf(ofP) != 0)
    return;
  InodeTime now;
  cxiGetTOD(&now.sec, &now.nsec);
  if (kind == TIMES_ACCESS) {
    md.inode.h.atime = now;
    md.atimeDirty = 1;
    return;
  }
  md.inode.h.mtime = md.inode.h.ctime = now;
  md.mtimeDirty = 1;
}

void updateOsNode(OpenFile* ofP, cxiNode_t* cnP, int what)
{
  if (cnP != nullptr)
    statUpdateOSNode(&ofP->metadata, ofP, static_cast<zeltNode_t*>(cnP), what);
}

OpenInstance* instanceOf(const KARVVInfo* vinfoP)
{
  ASSERT_TEXT(vinfoP->oiP != nullptr, "vinfoP->oiP != NULL");
  return vinfoP->oiP;
}

void setNoFastRdWr(OpenInstance* oiP)
{
  __atomic_or_fetch(&oiP->flags, OIF_NO_FAST_RDWR, __ATOMIC_ACQ_REL);
}

void recordFastAccess(OpenInstance* oiP, int64_t offset, int64_t block, int64_t len, bool isRead)
{
  PrefetchState& p = oiP->pre;
  p.prev2Offset = p.prev1Offset;
  p.prev2Block = p.prev1Block;
  p.prev2Len = p.prev1Len;
  p.prev1Offset = offset;
  p.prev1Block = p.nextAccessBlock = block;
  p.prev1Len = len;
  p.flags = isRead ? (p.flags | PRE_PREV1_IS_READ) : (p.flags & ~PRE_PREV1_IS_READ);
}

bool modeAtLeast(LkObj::LockModeEnum held, LkObj::LockModeEnum want)
{
  return lmStrictlyStrongerOrEqual[held][want] != 0;
}

bool lastBlockPartial(const OpenFile* ofP)
{
  int s = ofP->metadata.inode.h.lastBlockSubblocks;
  return s != 0 && s != ofP->metadata.subblocksPerFileBlock;
}

bool directEligible(const OpenInstance* oiP, const OpenFile* ofP)
{
  return (oiP->flags & OIF_OPEND_DIRECT) && ofP->dioCount == ofP->openInstCount &&
         ofP->dsOFState.dsMode == 0;
}

// The write reaches past the partial last block's subblocks: only the
// daemon can expand it.
bool needsExpansion(const OpenFile* ofP, const BlockGeometry& g, int64_t lastWriteBlock,
                    int64_t lastWriteByte)
{
  if (!lastBlockPartial(ofP))
    return false;
  int64_t fileLast = lastBlockOf(ofP);
  if (lastWriteBlock > fileLast)
    return true;
  int64_t have = (int64_t)ofP->sgP->sgDesc.subblockSize * ofP->metadata.inode.h.lastBlockSubblocks;
  return lastWriteBlock == fileLast && g.inBlock(lastWriteByte) > have;
}
