// The module's cached indirect blocks of a user file: finding a block's
// descriptor in the IndBlock table and linking it to the file, dropping it,
// and building the pseudo block that holds the inode's own pointers.  The
// daemon's routines of the same roles (fs/meta/IndBlock.cpp) may also steal
// descriptors and log updates; the module does neither.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/GlobalFS.h"
#include "fs/meta/IndBlock.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// A pseudo block starts zeroed over its header and first two slots.
constexpr int PSEUDO_ZEROED_PREFIX = 56;

void countKernel(int32_t GlobalFS::*counter, int delta)
{
  GlobalFS* g = gblFS();
  if (g != nullptr)
    __atomic_add_fetch(&(g->*counter), delta, __ATOMIC_ACQ_REL);
}

// Appends the locked descriptor to the owner's list, which then holds it.
Errno linkToOwner(indBlockDesc* d, IndBlockOwner* o)
{
  Errno e = o->mutexP->kAcquire();
  if (e != E_OK)
    return e;
  d->ownerP = o;
  d->links.nextP = &o->list;
  d->links.prevP = o->list.prevP;
  o->list.prevP->nextP = &d->links;
  o->list.prevP = &d->links;
  o->changeCount++;
  if (d->mutex.kAcquire() == E_OK) {
    d->cacheObjHoldM();   // the list's hold
    d->mutex.release();
  }
  d->cached = 1;
  o->mutexP->release();
  countKernel(&GlobalFS::kernelLinkedIndBlocks, 1);
  return E_OK;
}

}  // namespace

Errno FileMetadata::kGetIndirectDescriptor(int level, long long index, int flags,
                                           indBlockDesc** ibdPP, unsigned int* createdP)
{
  *createdP = 0;
  *ibdPP = nullptr;
  ASSERT_TEXT(((uint64_t)index & 0xFF00000000000000ULL) == 0,
              "(indIndex & 0xFF00000000000000ULL) == 0");
  ASSERT_TEXT(level > 0 && level <= 0xFF, "indLevel > 0 && indLevel <= 0xFF");
  SharedHashTab* t = tableOfClass(ocIndBlock);
  if (t == nullptr)
    return E_NEEDS_FETCH;
  CacheObj* c = nullptr;
  Errno e = t->lookupAndHold(&c, indBlockKey(&ind, level, (uint64_t)index), sgP(), flags);
  if (e != E_OK)
    return e;
  auto* d = static_cast<indBlockDesc*>(c);
  int got = LkObj::nl;
  e = d->lk.lock_vfs_v(d, LkObj::lx, flags & LO_NONBLOCK, &got);
  if (e == E_DAEMON_DEATH)
    return e;   // the wait gave up the object's mutex
  if (e == E_OK)
    d->indLockMode = got;
  d->cacheObjReleM();   // the look-up's hold; the lock keeps its own
  if (e != E_OK)
    return e;
  if (d->cached) {
    ASSERT_TEXT(d->ownerP == nullptr || !d->ownerP->lowLevel, "ibdP->llfileP == NULL");
    *ibdPP = d;
    return E_OK;
  }
  if (!(flags & LO_CREAT)) {
    d->kUnlockInd();
    return E_NOENT;
  }
  e = linkToOwner(d, &ind);
  if (e != E_OK)
    return e;
  *createdP = 1;
  *ibdPP = d;
  return E_OK;
}

Errno FileMetadata::kMakePseudoIndirect(int level, GenNum gen, unsigned int fill)
{
  indBlockDesc* d = nullptr;
  unsigned int created = 0;
  Errno e = kGetIndirectDescriptor(level, 0, LO_CREAT, &d, &created);
  if (e != E_OK)
    return e;
  const StripeGroupDesc& sd = sgP()->sgDesc;
  int size = pseudoIndBlockSize(sd.diskAddrSize, sd.diskAddrsPerInode);
  if (d->bufferP != nullptr && !d->hasSharedPoolBuffer()) {
    delete d->bufferP;
    d->bufferP = nullptr;
  }
  if (d->bufferP == nullptr) {
    d->bufferP = newUMALLOCBuffer(size, btIndBlock);
    if (d->bufferP == nullptr) {
      kDeleteIndirectBlock(d);
      return E_NOMEM;
    }
  }
  std::memset(d->data(), IND_FILL_BYTE, size);
  ind.pseudoIbdP = d;
  if (created)
    countKernel(&GlobalFS::kernelPseudoIndBlocks, 1);
  std::memset(d->data(), 0, PSEUDO_ZEROED_PREFIX);
  buildIndBlockHeader(d->data(), gen, 0, (uint32_t)inodeNum(), level);
  if (fill) {
    const DiskAddr48* empty =
        snapId() != SNAPID_ROOT ? DiskAddr48::dittoDiskAddrP : DiskAddr48::invalidDiskAddrP;
    setIndBlockSlots(d->data(), 0, sd.diskAddrsPerInode, *empty);
  }
  return E_OK;
}

void FileMetadata::kDeleteIndirectBlock(indBlockDesc* ibdP)
{
  ASSERT_TEXT(ibdP->indLockMode != LkObj::nl, "ibdP->indLockMode != LkObj::nl");
  ASSERT_TEXT(ibdP->assignedIndDA.isNULL(), "ibdP->assignedIndDA.isNULL()");
  bool pseudo = ind.pseudoIbdP == ibdP;
  ibdP->kCleanIndBlockDesc(1);
  if (pseudo) {
    ind.pseudoIbdP = nullptr;
    countKernel(&GlobalFS::kernelPseudoIndBlocks, -1);
  }
  ibdP->kUnlockInd();
}

void indBlockDesc::kUnlockInd()
{
  ASSERT_TEXT(indLockMode != LkObj::nl, "indLockMode != LkObj::nl");
  indLockMode = LkObj::nl;
  lk.unlock_vfs(this, LkObj::lx);
}

void indBlockDesc::kCleanIndBlockDesc(unsigned int)
{
  IndBlockOwner* o = ownerP;
  StripeGroup* sg = o != nullptr ? o->sgP : sgP;
  ASSERT_TEXT(!isDirty() || (sg != nullptr && sg->panicked != 0),
              "!indDirty || ofP->sgP->isPanicked()");
  setValid(false);   // stale
  __atomic_store_n(&indDirty, 0, __ATOMIC_RELEASE);
  beingFlushed = beingDestroyed = 0;
  assignedIndDA = fsDiskAddr();
  delete bufferP;
  bufferP = nullptr;
  if (!cached)
    return;
  ASSERT_TEXT(o != nullptr, "ofP == NULL");
  if (o->mutexP->kAcquire() != E_OK)
    return;
  ASSERT_TEXT(links.nextP != nullptr, "nextIndBlockP != NULL");
  links.prevP->nextP = links.nextP;
  links.nextP->prevP = links.prevP;
  links.nextP = links.prevP = nullptr;
  o->changeCount++;
  o->mutexP->release();
  ownerP = nullptr;
  cached = 0;
  countKernel(&GlobalFS::kernelLinkedIndBlocks, -1);
  if (mutex.kAcquire() == E_OK)
    cacheObjReleM();   // the list's hold
}
