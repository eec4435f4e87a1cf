// Expanding a file's last block before data is written past it: a last
// block that is a fragment becomes a full block with its data kept, the
// bytes past the valid data zeroed, and the fragment change committed in
// the inode (at once, or by the metanode's next flush).
#include "classes/basic/Atomvar.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/LockState.h"

namespace {

constexpr int EXPAND_BUF_FLAGS = 0x1001;   // the file's own path, caching the block
constexpr int64_t NO_DATA_BLOCK = -1;

bool isFragment(const fsDiskAddr& a, int spb) { return a.isOK() && a.getNSubblocks() < spb; }

// Step 6: the zeroing from the end of the valid data to the block's end,
// which the buffer change makes a full block.
Errno widenFragment(FSOperation* op, OpenFile* ofP, BufferDesc* b, int64_t block, int flags)
{
  FileMetadata& m = ofP->metadata;
  const int64_t bpb = m.dataBytesPerFileBlock;
  const int64_t fragBytes = (int64_t)b->assigned.getNSubblocks() * b->subblockSize();
  int64_t size;
  {
    AVLock av;
    size = m.inode.h.fileSize;
  }
  ASSERT_TEXT(size > 0, "fileSize > 0");
  const int64_t blockStart = block * bpb;
  const int64_t lastByteInBlock = (size - 1) - blockStart;
  int64_t zeroFrom = fragBytes > lastByteInBlock ? size : blockStart + fragBytes;
  FilePosition pos{zeroFrom, zeroFrom / bpb, (int32_t)(zeroFrom % bpb)};
  ASSERT_TEXT(pos.blockNum == block, "pos.dataBlockNum == blockToExpand");
  // The ordinary expansion only prepares the block (its tail is zeroed when
  // it is read or written); a real zero write would raise the file size.
  Errno e = b->modifyBuffer(op, nullptr, (int)(bpb - pos.dataBlockOffset), &pos,
                            flags == 0 ? MB_FETCH : 0);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(b->initializedDataLength >= pos.dataBlockOffset,
              "bgP->initializedDataLength >= pos.dataBlockOffset");
  if (flags == 0)
    b->initializedDataLength = pos.dataBlockOffset;
  if ((__atomic_fetch_or(&b->dataDirty, 1, __ATOMIC_ACQ_REL) & 1) == 0) {
    __atomic_add_fetch(&m.dirtyDataBufs, 1, __ATOMIC_ACQ_REL);
    b->becomesDirty();
  }
  return E_OK;
}

}  // namespace

Errno FSOperation::expandLastBlock(OpenFile* ofP, int64_t blockToExpand, int flags)
{
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(ofP->inodeLk.lock_state & (lsWaLock | lsXwLock),
              "ofP->inodeLk.get_lock_state() & (lsWaAny | lsXwAny)");
  ASSERT(m.isInodeHeaderValid());
  if (m.lastDataBlock == NO_DATA_BLOCK)
    return E_OK;
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  ASSERT(m.isInodeHeaderValid());
  ASSERT_TEXT(blockToExpand == m.lastDataBlock,
              "blockToExpand == ofP->metadata.getLastDataBlock()");
  e = acquireBuffer(blockToExpand, LkObj::xw, ofP, EXPAND_BUF_FLAGS);
  if (e != E_OK) {
    ofP->ReleaseFlushFlag(0);
    return e;
  }
  BufferDesc* b = bgP;
  const int spb = m.subblocksPerFileBlock;
  if (b->assigned.isOK())
    ASSERT(m.fragmentSubblocks == b->assigned.getNSubblocks());
  else
    ASSERT(m.fragmentSubblocks == 0);
  if (isFragment(b->assigned, spb))
    e = widenFragment(this, ofP, b, blockToExpand, flags);
  if (e == E_OK) {
    ASSERT_TEXT(!b->assigned.isOK() || b->assigned.getNSubblocks() == spb,
                "!bgP->assigned.isOK() || bgP->assigned.getNSubblocks() == "
                "ofP->getSubblocksPerFileBlock()");
    ASSERT(m.fragmentSubblocks == 0 || m.fragmentSubblocks == spb);
  }
  // A flush that could not have the flush flag wrote the widened block and
  // left its commit to a holder of the flag (addrDirty and synchedStale, no
  // longer dirty): this one, which commits it now.
  if (e == E_OK && b->addrDirty && b->synchedStale && !b->isDirty())
    e = b->commitAssigned(0);
  bool commit = false;
  if (e == E_OK && isFragment(b->synched, spb)) {
    ASSERT(b->addrDirty && b->dataValid && b->isDirty());
    if (mnodeStatusIs(ofP, mnodeActive) && flags == 0)
      ASSERT(m.fragmentChanged && m.fragmentSubblocks == b->assigned.getNSubblocks());
    else
      commit = true;   // on a non-metanode the inode must know at once
  }
  releaseBuffer(blockToExpand, 1, LkObj::nl, 0);
  if (commit)
    e = m.commitFragmentChange(1);
  ofP->ReleaseFlushFlag(0);
  return e;
}

Errno KVLExpandLastBlock(OpenInstance* oiP, long long blockToExpand)
{
  FSOperation op;
  OpenFile* ofP = oiP->ofP;
  ASSERT_TEXT(ofP != nullptr, "ofP != __null");
  Errno e = op.CheckSGUse(ofP->sgP);
  if (e != E_OK)
    return e;
  // The kernel's request carries the new end of the file, not a block: the
  // block to expand is the file's last one, which the kernel's wa lock and
  // its range lock over that block keep where it is.
  (void)blockToExpand;
  return op.expandLastBlock(ofP, __atomic_load_n(&ofP->metadata.lastDataBlock, __ATOMIC_ACQUIRE),
                            0);
}
