// The contents of a cached indirect block: giving a descriptor a buffer of
// its kind (page pool for real blocks, shared pool for the pseudo block),
// building a file's pseudo block, and dropping all of a file's blocks.  One copy for both kinds of owner: a
// low-level metadata file and a cached user file differ only in the shape
// they pass.
#include <cstring>

#include "fs/meta/IndBlock.h"
#include "logger/Assert.h"

namespace {

// Bytes of a block carried over from a former pseudo block before its own
// slots: the header and the first two slots.
constexpr int CARRIED_PREFIX = 56;

const DiskAddr48& emptySlotOf(const IndBlockOwner* o, bool dittoInSnapshot)
{
  return dittoInSnapshot && o->snapId != SNAPID_ROOT ? *DiskAddr48::dittoDiskAddrP
                                                      : *DiskAddr48::invalidDiskAddrP;
}

Buffer* newIndBuffer(const IndBlockFileShape& s, indBlockDesc* d, int real, int size)
{
  Buffer* b = real ? newBuffer(size, s.bufType, s.stealIndex, d, 0)
                   : newUMALLOCBuffer(size, s.bufType);
  if (b != nullptr)
    std::memset(b->getDataAddr(), IND_FILL_BYTE, size);
  return b;
}

}  // namespace

Errno indGetIndirectBuffer(IndBlockOwner* o, const IndBlockFileShape& s, indBlockDesc* d,
                           int fill, int real)
{
  ASSERT_TEXT(d != nullptr && d->indLockMode != LkObj::nl, "ibdP->indLockMode != LkObj::nl");
  int size = real ? s.realSize : s.pseudoSize;
  int nSlots = real ? s.realSlots : s.pseudoSlots;
  bool keep;
  if (real) {
    keep = d->bufferP != nullptr && !d->hasSharedPoolBuffer();
  } else {
    ASSERT_TEXT(d == o->pseudoIbdP, "ibdP == pseudoIbdP");
    keep = d->hasSharedPoolBuffer();
  }
  Buffer* nb = nullptr;
  if (!keep) {
    nb = newIndBuffer(s, d, real, size);
    if (nb == nullptr)
      return E_NOMEM;
  }
  if (nb != nullptr && fill == 0 && d->isValid() && d->bufferP != nullptr) {
    // A former pseudo block becomes a full block: its slots, then empty ones.
    std::memcpy(nb->getDataAddr(), d->data(), CARRIED_PREFIX);
    std::memcpy(nb->getDataAddr() + INDBLOCK_HEADER_SIZE, d->data() + INDBLOCK_HEADER_SIZE,
                (size_t)s.pseudoSlots * IND_SLOT_STRIDE);
    if (nSlots > s.pseudoSlots)
      setIndBlockSlots(nb->getDataAddr(), s.pseudoSlots, nSlots, emptySlotOf(o, true));
  }
  if (nb != nullptr) {
    delete d->bufferP;
    d->bufferP = nb;
  }
  if (fill != 0) {
    buildIndBlockHeader(d->data(), s.gen, d->getIndIndex(), o->inodeNum, d->getIndLevel());
    std::memset(d->data() + INDBLOCK_HEADER_SIZE, 0, size - INDBLOCK_HEADER_SIZE);
    setIndBlockSlots(d->data(), 0, nSlots, emptySlotOf(o, fill == 2));
  }
  return E_OK;
}

Errno indMakePseudoIndirect(IndBlockOwner* o, const IndBlockFileShape& s, int level, GenNum gen,
                            int fillSlots)
{
  indBlockDesc* d = nullptr;
  bool created = false;
  Errno e = getIndirectDescriptor(o, level, 0, LO_CREAT, &d, &created);
  if (e != E_OK)
    return e;
  if (d->bufferP != nullptr && !d->hasSharedPoolBuffer()) {
    delete d->bufferP;
    d->bufferP = nullptr;
  }
  if (d->bufferP == nullptr) {
    d->bufferP = newUMALLOCBuffer(s.pseudoSize, s.bufType);
    if (d->bufferP == nullptr) {
      deleteIndirectDescriptor(d);
      return E_NOMEM;
    }
  }
  std::memset(d->data(), IND_FILL_BYTE, s.pseudoSize);
  o->pseudoIbdP = d;
  if (created)
    addPseudoCount(1);
  std::memset(d->data(), 0, INDBLOCK_HEADER_SIZE);
  buildIndBlockHeader(d->data(), gen, 0, o->inodeNum, level);
  if (fillSlots)
    setIndBlockSlots(d->data(), 0, s.pseudoSlots, emptySlotOf(o, fillSlots == 2));
  return E_OK;
}

void indDiscardIndirects(IndBlockOwner* o, bool dittoOnly)
{
  indBlockIterator it;
  o->mutexP->acquire();
  it.ibReset(&o->list, &o->changeCount);
  o->mutexP->release();
  for (;;) {
    o->mutexP->acquire();
    indBlockDesc* d = it.ibNext();
    o->mutexP->release();
    if (d == nullptr)
      break;
    if (d->lockLx(0) == E_OK) {
      // A block whose address is ditto was never written; one with an
      // address of its own may hold changes not yet written.
      bool keep = dittoOnly && (d == o->pseudoIbdP || !d->assignedIndDA.isDITTO());
      if (d->isLinked() && !keep) {
        bool pseudo = d == o->pseudoIbdP;
        d->cleanIndBlockDesc(0);
        if (pseudo) {
          addPseudoCount(-1);
          o->pseudoIbdP = nullptr;
        }
        o->mutexP->acquire();
        o->changeCount--;   // our own removal: the walk goes on
        it.ibReset(&o->list, &o->changeCount);
        o->mutexP->release();
      }
      d->unlock();
    }
    indBlockIterator::releaseHold(d);
  }
}
