// Shrinking a file's last block to the subblocks its data uses, as a close
// does once the file was written (the caller holds the flush flag and the
// block's byte range); what is given back becomes a fragment's free room.
// The shrunk block is written and its address committed at once: the
// inode's last-block subblock count is what a writer past the block looks
// at to have the fragment widened first.
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr int LAST_BLOCK_IS_HOLE = 2;
}

Errno shrinkLastBuffer(OpenFile* ofP, FSOperation* opP)
{
  FileMetadata& m = ofP->metadata;
  Errno e = E_OK;
  if (m.inodeCopiedSnapId < ofP->sgP->getMaxSnapId()) {
    ASSERT(m.snapId() == 0);
    if ((e = copyInodeToPrevSnapshot(&m)) != E_OK)
      return e;
  }
  int64_t last = __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
  if (last == -1)
    return E_OK;
  ASSERT(m.dataBytesPerFileBlock != -1);
  // A last block that is a hole (a file grown by truncation) has nothing
  // to shrink: acquireBuffer answers 2 for it.
  e = opP->acquireBuffer(last, LkObj::ww, ofP, FSOP_VIA_OPENFILE);
  if (e == LAST_BLOCK_IS_HOLE)
    return E_OK;
  if (e != E_OK)
    return e;
  BufferDesc* bd = opP->bgP;
  ASSERT(bd->bufferdataBlockNum == last);
  int64_t bs = m.dataBytesPerFileBlock;
  int64_t dataLen = __atomic_load_n(&m.inode.h.fileSize, __ATOMIC_ACQUIRE) - last * bs;
  ASSERT(dataLen >= 0 && dataLen <= bs);
  int sbs = bd->subblockSize();
  int need = (int)((dataLen + sbs - 1) / sbs);
  if (need >= 1 && need < bd->assigned.getNSubblocks() &&
      bd->makeBufferValid(opP, 0, (int)dataLen, 0) == E_OK) {
    e = bd->shrinkToFit();
    if (e == E_OK && bd->addrDirty)
      e = bd->flushBuffer(FB_HAVE_FLUSH_FLAG);
  }
  opP->releaseBuffer(1, LkObj::nl);
  return e;
}
