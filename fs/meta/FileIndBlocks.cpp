// A cached user file's indirect blocks: its descriptors in the shared
// indirect-block cache, their buffers and contents, its pseudo block, and
// dropping them all.  The cache and the contents routines are shared with
// the low-level metadata files (IndBlock.h); this is the user file's side.
#include "bufmgr/Buffer.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/FileMetadata.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

IndBlockFileShape shapeOf(const FileMetadata* m)
{
  const StripeGroupDesc& d = m->sgP()->sgDesc;
  return {d.indirectBlockSize, d.diskAddrsPerIndBlock, pseudoIndirectBlockSize(&d),
          d.diskAddrsPerInode, btIndBlock, STEAL_IND_BLOCK, m->inode.h.generation};
}

}  // namespace

Errno FileMetadata::getIndirectDescriptor(int level, uint64_t index, int flags,
                                          indBlockDesc** ibdPP, bool* createdP)
{
  bool created = false;
  Errno e = ::getIndirectDescriptor(&ind, level, index, flags, ibdPP, &created);
  if (createdP != nullptr)
    *createdP = created;
  return e;
}

Errno FileMetadata::getIndirectBuffer(indBlockDesc* d, int fill, int real)
{
  return indGetIndirectBuffer(&ind, shapeOf(this), d, fill, real);
}

Errno FileMetadata::makePseudoIndirect(int level, GenNum gen, int fillSlots)
{
  return indMakePseudoIndirect(&ind, shapeOf(this), level, gen, fillSlots ? 2 : 0);
}

Errno FileMetadata::makeIndBufferValid(indBlockDesc* d)
{
  if (d->isValid())
    return E_OK;
  Errno e;
  const fsDiskAddr& da = d->assignedIndDA;
  if (da.isNULL() || da.isDITTO()) {
    e = getIndirectBuffer(d, 2, 1);
  } else {
    ASSERT(mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive));
    e = getIndirectBuffer(d, 0, 1);
    if (e == E_OK) {
      uint64_t idx = d->getIndIndex();
      ValidateIndBlockArg a{(uint32_t)inodeNum(), inode.h.generation.raw, (uint32_t)idx,
                            (uint32_t)(idx >> 32), d->getIndLevel()};
      StripeGroup* sg = sgP();
      e = llDiskIO.readRep(sg, da, da.getNSubblocks() * sg->sgDesc.sectorsPerSubblock,
                           *d->bufferP, 0, 0, inodeNum(), -1, ValidateIndirectBlock, &a);
    }
  }
  if (e == E_OK) {
    d->setValid(true);
    d->setDirty(false);
  }
  return e;
}

void FileMetadata::releaseIndirectBlock(indBlockDesc* d)
{
  ASSERT(d->indLockMode != LkObj::nl);
  d->unlock();
}

void FileMetadata::deleteIndirectBlock(indBlockDesc* d)
{
  ASSERT(d->ownerP == &ind);
  if (d == ind.pseudoIbdP) {
    ind.pseudoIbdP = nullptr;
    addPseudoCount(-1);
  }
  deleteIndirectDescriptor(d);
}

Errno FileMetadata::invalidateIndirectBlock(uint64_t index)
{
  indBlockDesc* d = nullptr;
  Errno e = getIndirectDescriptor(1, index, 0, &d, nullptr);
  if (e != E_OK)
    return e;
  d->setValid(false);
  releaseIndirectBlock(d);
  return E_OK;
}

void FileMetadata::discardIndirects(bool dittoOnly) { indDiscardIndirects(&ind, dittoOnly); }

namespace {
constexpr int WR_WAIT_IND_ACCESS = 8240;   // "Waiting for access to indirect block"
}  // namespace

// The holder can come back for the flag from inside its own hold: a
// level-1 block's buffer may be stolen from one of the file's dirty data
// blocks, whose flush commits its address here.  That commit is told 41,
// and the block keeps its new address for a later flush.
Errno FileMetadata::acquireIndAccessFlag()
{
  ofP->mutex.acquire();
  while (indAccessFlag) {
    if (indAccessHolder == LkObj::myWriterId()) {
      ofP->mutex.release();
      return E_WOULDBLOCK;
    }
    if (Errno e = ofP->indAccessCond.wait(WR_WAIT_IND_ACCESS, "Waiting for access to indirect block")) {
      ofP->mutex.release();
      return e;
    }
  }
  indAccessFlag = 1;
  indAccessHolder = LkObj::myWriterId();
  ofP->mutex.release();
  return E_OK;
}

void FileMetadata::releaseIndAccessFlag()
{
  ofP->mutex.acquire();
  ASSERT(indAccessFlag);
  indAccessFlag = 0;
  indAccessHolder = 0;
  ofP->indAccessCond.broadcast(E_OK);
  ofP->mutex.release();
}
