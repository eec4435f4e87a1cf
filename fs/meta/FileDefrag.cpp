// Defragmentation of one file on its metanode (FileMetadata::defragFile):
// the data blocks that lie on a disk of the run's current pass handed to
// the buffer layer one level-1 range at a time under a byte-range lock,
// then each indirect block given the place the run chooses, written there,
// linked into its parent and its old space freed.
#include "bufmgr/Buffer.h"
#include "defrag/DefragData.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/BlockMoveSteps.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "fs/meta/RepairHelpers.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/LkObj.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

class FileDefrag {
 public:
  FileDefrag(FileMetadata* m, FSOperation* op, defragData* dd)
      : md(*m), ofP(m->ofP), sgP(m->sgP()), opP(op), ddP(dd)
  {
  }
  Errno run();

 private:
  Errno dataPass(int64_t last);
  Errno dataBlock(int64_t b);
  Errno indirectPass();
  Errno moveIndBlock(int level, int64_t k);
  Errno takeFlush() { return flush.take(); }
  void dropFlush() { flush.drop(); }
  void cleanUp();

  FileMetadata& md;
  OpenFile* ofP;
  StripeGroup* sgP;
  FSOperation* opP;
  defragData* ddP;
  FlushFlagHold flush{ofP};
  indBlockDesc* heldP = nullptr;
  bool rangeHeld = false;
  ByteRange range{0, 0};
  void* rangeHandle = nullptr;
  Buffer* scratchP = nullptr;
  fsDiskAddr allocDA;
  long long allocSize = 0;
};

// Step 7b: one data block.  A block that cannot be taken or moved does not
// end the file: the run counts it and goes on.
Errno FileDefrag::dataBlock(int64_t b)
{
  fsDiskAddr da;
  Errno e = fileDataBlockAddr(md, b, &da);
  if (e != E_OK)
    return e;
  if (!da.isALLOC() || ddP->hasDiskBeingDefraged(&da) < 1)
    return E_OK;
  if ((e = takeFlush()) != E_OK)
    return e;
  e = opP->acquireBuffer(b, LkObj::ww, ofP, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
  if (e == E_OK) {
    e = opP->bgP->defragBuffer(opP, &scratchP, ddP, allocSize);
    opP->releaseBuffer(1, LkObj::nl);
  }
  dropFlush();
  TRACE_X(TRACE_DEFRAG, 3, 0x9129001, "defragFile: inode %d block %lld result %d\n", md.inodeNum(),
          (long long)b, e);
  if (e == E_PANIC)
    return e;
  if (e != E_OK && e != E_NOENT)
    ddP->noteBlockFailure(e);
  return E_OK;
}

// The moves change no byte of the file, only where its blocks lie, so the
// range's lock leaves the mapped pages alone: dropped under this lock, they
// would wait a second for a page-in of the range, which holds its pages
// while it waits for the lock.
Errno FileDefrag::dataPass(int64_t last)
{
  int fan = md.dataBlocksPerIndirectBlock;
  int64_t lastIndex = last / fan;
  int64_t b = md.subblocksPerFileBlock > 31 ? last : 0;
  uint64_t bs = (uint64_t)md.dataBytesPerFileBlock;
  for (int64_t k = b / fan; k <= lastIndex && b <= last; k++) {
    range = ByteRange{(uint64_t)k * fan * bs, (uint64_t)(k + 1) * fan * bs - 1};
    Errno e = ofP->brl.brLock(range, BRLock::xw, &rangeHandle, BR_NOMMAPFLUSH, 0, nullptr);
    if (e != E_OK)
      return e;
    rangeHeld = true;
    for (int i = 0; i < fan && b <= last && e == E_OK; i++, b++)
      e = dataBlock(b);
    if (e != E_OK)
      return e;
    (void)md.flushFile(0, 0, FLUSH_TO_END);
    ofP->brl.brUnlock(range, BRLock::xw, rangeHandle);
    rangeHeld = false;
  }
  return E_OK;
}

// Step 8a-f for the held indirect block k of level L.
Errno FileDefrag::moveIndBlock(int level, int64_t k)
{
  fsDiskAddr newDA, copyDA, freeDA;
  long long lsn = 0;
  Errno r = PrepareDefrag(heldP->assignedIndDA, newDA, copyDA, allocDA, freeDA, &lsn, ddP);
  if (r == E_PANIC)
    return r;
  // A block the run left without any place (broken) is not written or
  // relinked; the space allocated for it goes back at the end.
  if (!newDA.isALLOC())
    return E_OK;
  Errno e = moveIndBlockTo(md, &heldP, level, k, newDA, copyDA, freeDA, lsn, 1);
  if (e == E_OK)
    allocDA = fsDiskAddr();
  return e;
}

Errno FileDefrag::indirectPass()
{
  int levels = md.treeShape().level;
  if (levels < 2)
    return E_OK;
  Errno e = takeFlush();
  for (int L = 1; e == E_OK && L < levels; L++) {
    for (int64_t index = 0; e == E_OK;) {
      e = md.accessNextIndBlock(L, index, 1, &heldP);
      if (e != E_OK || heldP == nullptr)
        break;
      int64_t k = (int64_t)heldP->getIndIndex();
      e = md.makeIndBufferValid(heldP);
      if (e == E_OK && heldP->assignedIndDA.isALLOC())
        e = moveIndBlock(L, k);
      if (heldP != nullptr)
        md.releaseIndirectBlock(heldP);
      heldP = nullptr;
      index = k + 1;
    }
  }
  dropFlush();
  return e;
}

void FileDefrag::cleanUp()
{
  if (heldP != nullptr)
    md.releaseIndirectBlock(heldP);
  heldP = nullptr;
  dropFlush();
  delete scratchP;
  scratchP = nullptr;
  if (allocDA.isALLOC())
    repairFreeNow(sgP, allocDA);
  if (rangeHeld)
    ofP->brl.brUnlock(range, BRLock::xw, rangeHandle);
  rangeHeld = false;
}

Errno FileDefrag::run()
{
  ASSERT(md.isInodeHeaderValid());
  ASSERT(ddP->curIno == (int)md.inodeNum() && ddP->curInoFragm != NO_FRAGM);
  Errno r = E_OK;
  if (md.inodeDAm.oobu != 0)
    r = md.refreshInodeFlags((Buffer*)nullptr);
  if (r == E_OK) {
    ASSERT(opP->lockmode == LkObj::xw);
    ofP->inodeLk.downgrade_lock_pelor(ofP, LkObj::xw, LkObj::rf, &opP->lockmode);
    r = takeFlush();
  }
  long long last = -1;
  if (r == E_OK) {
    last = __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE);
    r = ofP->CheckBufferAddrs(&last);
    dropFlush();
  }
  if (r == E_OK && md.isHyperAllocated())
    allocSize = md.mevRetrieveAllocSize(opP);
  int64_t start = md.subblocksPerFileBlock > 31 ? last : 0;
  if (r == E_OK && ddP->curInoFragm != FRAGM_INDIRECT && last >= 0 && start <= last)
    r = dataPass(last);
  if (r == E_OK && md.treeShape().level >= 2)
    r = indirectPass();
  if (r == E_OK)
    r = md.flushFile(0, 0, FLUSH_TO_END);
  cleanUp();
  return r;
}

}  // namespace

Errno FileMetadata::defragFile(FSOperation* fsopP, defragData* ddP)
{
  FileDefrag f(this, fsopP, ddP);
  return f.run();
}
