// What an online check of the allocation maps must not take for lost: the
// blocks a cached file holds in memory only (data blocks assigned and not
// yet in its block tree, and the pointers of dirty indirect blocks), each
// reported to the allocation map's check hook.
#include "bufmgr/Buffer.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "stripe/StripeGroup.h"

Errno updateOnlineFsckMap(StripeGroup* sg, const fsDiskAddr* addr)
{
  FileSystem* fs = sg->getFsP();
  auto* map = fs != nullptr ? static_cast<SGAllocMap*>(fs->blockAllocMapP) : nullptr;
  if (map == nullptr)
    return E_OK;
  for (int i = 0; i < addr->nValidDiskAddrs; i++) {
    const DiskAddr48& da = addr->diskAddr[i];
    map->callNotifyRtn(da.getDiskNum(), int(da.getSector()), addr->getNSubblocks());
  }
  return E_OK;
}

namespace {

void reportIfAllocated(StripeGroup* sg, const fsDiskAddr& a)
{
  if (a.isALLOC())
    updateOnlineFsckMap(sg, &a);
}

// The pointers of one locked, valid, dirty block of the tree.
void reportPointers(FileMetadata* m, indBlockDesc* d)
{
  StripeGroup* sg = m->sgP();
  bool data = d->getIndLevel() <= 1;
  int slots = d->isPseudo() ? (data ? m->dataPtrsPerInode : m->indPtrsPerInode)
                            : (data ? m->dataBlocksPerIndirectBlock : m->indPtrsPerIndirectBlock);
  int replicas = data ? m->inode.h.maxDataReplicas() : m->inode.h.maxMetadataReplicas();
  int64_t first = (int64_t)d->getIndIndex() * slots;
  for (int k = 0; k < slots; k++) {
    fsDiskAddr a;
    a.getFromArray(indSlotsOf(d), k, replicas, sg->sgDesc.diskAddrSize);
    if (!a.isALLOC())
      continue;
    int n = data ? m->subblocksPerFileBlock : sg->sgDesc.subblocksPerIndBlock;
    if (data && first + k == m->lastDataBlock && m->inode.h.lastBlockSubblocks != 0)
      n = m->inode.h.lastBlockSubblocks;
    a.setNSubblocks(n);
    updateOnlineFsckMap(sg, &a);
  }
}

}  // namespace

// Each cached block of the tree is locked in turn with the file's mutex
// let go: a flush holding a block may want that mutex.
Errno FileMetadata::recordIncoreMetadata()
{
  if (!isInodeHeaderValid())
    return E_OK;
  if (Errno e = acquireIndAccessFlag())
    return e;
  Errno result = E_OK;
  indBlockIterator it;
  ofP->mutex.acquire();
  it.ibReset(&ind.list, &ind.changeCount);
  while (indBlockDesc* d = it.ibNext()) {
    ofP->mutex.release();
    Errno e = d->lockLx(0);
    if (e == E_OK) {
      reportIfAllocated(sgP(), d->assignedIndDA);
      // The inode's own slots go to disk with the inode, whose changes its
      // block does not mark dirty: they are reported whatever its state.
      if (d->isValid() && d->bufferP != nullptr && (d->isDirty() || d->isPseudo()))
        reportPointers(this, d);
      d->unlock();
    }
    indBlockIterator::releaseHold(d);
    ofP->mutex.acquire();
    if (e != E_OK) {
      result = e;
      break;
    }
  }
  ofP->mutex.release();
  releaseIndAccessFlag();
  return result;
}

Errno openFileRecordIncoreAllocations(OpenFile* of)
{
  StripeGroup* sg = of->metadata.sgP();
  of->mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(of->firstBufP); d != nullptr; d = d->nextBgOnOpenFileP) {
    reportIfAllocated(sg, d->synched);
    reportIfAllocated(sg, d->assigned);
  }
  of->mutex.release();
  return of->metadata.recordIncoreMetadata();
}
