// The space a snapshot file owns: its own data blocks and indirect blocks,
// each replica a whole block, without what it still shares with newer
// versions through ditto entries.
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/SnapFileOps.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Locks one snapshot inode, passes over files without a tree of indirect blocks, and walks the
// tree level by level under a read lock on the file's byte range. The unused end of the last block
// then comes off the sum. The caller's totals grow only after the walk succeeded, so an error
// leaves them unchanged and a caller can sum over files.
constexpr int ReadAnyFlags = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE;
constexpr unsigned DevTypeMask = 0xF000, BlockDevType = 0x6000, CharDevType = 0x2000;

// A slot that names a block on a disk: neither ditto, null nor broken,
// which all carry the special disk field.
bool isRealSlot(const DiskAddr48& a) { return a.getDiskNum() >= 1; }

}  // namespace

Errno FileMetadata::CountSnapshotFileBytes(long long* dataBytesP, long long* metaBytesP)
{
  const StripeGroupDesc& sd = sgP()->sgDesc;
  int level = inode.h.indirectionLevel();
  // With one level the data addresses sit in the inode. Each has a slot per possible replica: 10
  // pointers and 2 replicas make 20 slots.
  int fan1 = level == 1 ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  int slots = fan1 * inode.h.maxDataReplicas();
  long long data = 0, meta = 0;
  for (int l = 1; l <= level; l++) {
    for (int64_t index = 0;;) {
      indBlockDesc* d = nullptr;
      Errno e = accessNextIndBlock(l, index, 1, &d);
      if (e != E_OK)
        return e;
      if (d == nullptr)
        break;
      index = (int64_t)d->getIndIndex() + 1;
      if (d->assignedIndDA.isALLOC())
        meta += (long long)d->assignedIndDA.nValidDiskAddrs * sd.indirectBlockSize;
      // Only level 1 holds data addresses; higher levels count by their own address, their
      // contents unread.
      if (l == 1 && (e = makeIndBufferValid(d)) != E_OK) {
        releaseIndirectBlock(d);
        return e;
      }
      const DiskAddr48* s = l == 1 ? indSlotsOf(d) : nullptr;
      for (int k = 0; s != nullptr && k < slots; k++)
        if (isRealSlot(s[k]))
          data += dataBytesPerFileBlock;
      releaseIndirectBlock(d);
    }
  }
  int last = inode.h.lastBlockSubblocks;
  // The walk counted the last block whole: with 32 subblocks per block, 5 used and 2 replicas, 27
  // * 2 subblocks come off. A ditto or hole there was never counted and fails isALLOC.
  if (data > 0 && last >= 1 && last < subblocksPerFileBlock) {
    unsigned ditto = 0;
    fsDiskAddr da;
    if (retrieveDataBlockDiskAddr(lastDataBlock, &ditto, &da, nullptr) == E_OK && da.isALLOC()) {
      long long tail = (long long)(subblocksPerFileBlock - last) * sd.subblockSize * da.nValidDiskAddrs;
      ASSERT(tail < data);
      data -= tail;
    }
  }
  *dataBytesP += data;
  *metaBytesP += meta;
  return E_OK;
}

Errno KVLCountSnapshotFile(StripeGroup* sgP, FileUID fileId, long long* dataBytesP,
                           long long* metaBytesP)
{
  FSOperation op;
  OpenFile* of = nullptr;
  Errno e = op.createLockedFile(sgP, fileId, olmNone, LkObj::xw, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(GenNum(GenNum::any), ReadAnyFlags, nullptr);
  FileMetadata* m = e == E_OK ? &of->metadata : nullptr;
  unsigned type = m != nullptr ? m->inode.h.mode & DevTypeMask : 0;
  // A device file keeps its number where others keep addresses, which the walk would misread as
  // blocks.
  if (m != nullptr && m->inode.h.status() == USERFILE && m->inode.h.indirectionLevel() >= 1 &&
      type != BlockDevType && type != CharDevType && m->inode.h.fileSize > 0) {
    e = op.lockRange(BRLock::ro);
    if (e == E_OK)
      e = m->CountSnapshotFileBytes(dataBytesP, metaBytesP);
  }
  op.relAllLocks();
  return e;
}
