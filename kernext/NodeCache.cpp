// The node cache: the hash table of all nodes, their creation through the
// layer's OS inodes, their release and removal, and the invalidations and
// prunes that the daemon's kernel calls and the swap thread ask for.
#include <cstring>

#include "fs/cache/OpenFile.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelLookup.h"
#include "classes/basic/ByteOrder.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/MountCatalog.h"
#include "kernext/MountRecord.h"
#include "kernext/NfsOpenCache.h"
#include "kernext/linux/MountOps.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

uint64_t zeltNodeStats[nNodeStats];
int HashTabSize;

namespace {

struct HashHead {
  zeltNode_t* head;
};
struct HashLockSlot {
  cxiBlockingMutex_t lock;
  cxiWaitEvent_t event;
};

HashHead* zeltNodeHashP;
HashLockSlot zeltNodeHashLock[NODE_HASH_LOCKS];
int nextPruneHash;
cxiBlockingMutex_t MmapLockWord;

// What findOrCreateLinux hands the layer for the node it may create.
struct NodeArgs {
  uint32_t extIno;
  int32_t inodeNum;
  int32_t snapId;
  cxiVattr_t* vattrP;
  int done;
};

HashLockSlot& slotOf(int bucket) { return zeltNodeHashLock[bucket % NODE_HASH_LOCKS]; }
void lockSlot(int bucket) { cxiBlockingMutexAcquire(&slotOf(bucket).lock); }
void unlockSlot(int bucket) { cxiBlockingMutexRelease(&slotOf(bucket).lock); }

bool sameKey(const zeltNode_t* n, int localFsId, int inodeNum, int snapId)
{
  return n->localFsId == localFsId && n->fileId.inodeNum == inodeNum && n->fileId.snapId == snapId;
}

// The layer's callbacks run on its request threads and the swap thread
// while other mounts are linked and unlinked (and their records freed).
zeltVfsData_t* mountOfOSVfs(void* osVfs)
{
  karv_mount_links_lock();
  zeltVfsData_t* v = karv_mount_list;
  while (v != nullptr && v->osVfsP != osVfs)
    v = v->next;
  karv_mount_links_unlock();
  return v;
}

void setBit(uint32_t* word, int bit) { __atomic_or_fetch(word, bit, __ATOMIC_SEQ_CST); }
void clearBit(uint32_t* word, int bit) { __atomic_and_fetch(word, ~bit, __ATOMIC_SEQ_CST); }
bool testBit(const uint32_t* word, int bit) { return (__atomic_load_n(word, __ATOMIC_SEQ_CST) & bit) != 0; }

}  // namespace

int nodeHashBucket(int localFsId, int inodeNum)
{
  uint32_t k = (((uint32_t)localFsId << 16) | (uint32_t)inodeNum) & 0x7FFFFFFF;
  return (int)(k % (uint32_t)HashTabSize);
}

void zeltNode_t::classInit()
{
  std::memset(zeltNodeStats, 0, sizeof(uint64_t) * (nNodeStats - 1));
  for (HashLockSlot& s : zeltNodeHashLock) {
    cxiBlockingMutexInit(&s.lock, MTX_NODE_HASH);
    cxiWaitEventInit(&s.event);
  }
  cxiBlockingMutexInit(&MmapLockWord, MTX_NODE);
  cxiRegisterNodeOps(zeltInodeRead, zeltInodeFindActor);
  cxiSetReleaseFn(zeltReleaseOSNode);
}

void zeltNode_t::classHashInit()
{
  for (int b = 0; b < HashTabSize; b++)
    zeltNodeHashP[b].head = nullptr;
}

void zeltNode_t::classHashTerm()
{
  cxiFreePinned(zeltNodeHashP);
  zeltNodeHashP = nullptr;
  HashTabSize = 0;
}

int kxInitializeNodeHashTab(unsigned long arg)
{
  int size = (int)arg;
  if (!cxiIsSuperUser())
    return E_PERM;
  if (zeltNodeHashP != nullptr)
    return E_OK;
  HashTabSize = size < NODE_HASH_MIN ? NODE_HASH_MIN : size;
  zeltNodeHashP = (HashHead*)cxiMallocPinned(sizeof(HashHead) * (size_t)HashTabSize);
  if (zeltNodeHashP == nullptr && HashTabSize != NODE_HASH_MIN) {
    HashTabSize = NODE_HASH_MIN;
    zeltNodeHashP = (HashHead*)cxiMallocPinned(sizeof(HashHead) * (size_t)HashTabSize);
  }
  if (zeltNodeHashP == nullptr) {
    HashTabSize = 0;
    return E_NOMEM;
  }
  zeltNode_t::classHashInit();
  return E_OK;
}

Errno zeltNode_t::findButDontCreate(StripeGroup* sg, FileUID fid, void** osNodePP,
                                    zeltNode_t** nodePP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  zeltNodeStats[nsSearches]++;
  int b = nodeHashBucket(sg->localId, fid.inodeNum);
  lockSlot(b);
  zeltNode_t* found = nullptr;
  void* osNodeP = nullptr;
  for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr;) {
    zeltNodeStats[nsChainSteps]++;
    if (!sameKey(n, sg->localId, fid.inodeNum, fid.snapId)) {
      n = n->hashNext;
      continue;
    }
    cxiBlockingMutexAcquire(&n->nodeMutex);
    if (n->destroyPending) {
      // The node goes away; its removal wakes the slot's waiters.
      cxiBlockingMutexRelease(&n->nodeMutex);
      cxiWaitEventWait(&slotOf(b).event, &slotOf(b).lock, 0);
      n = zeltNodeHashP[b].head;
      continue;
    }
    osNodeP = n->osNodeP;
    if (osNodeP != nullptr && cxiRefOSNode(nullptr, n, osNodeP, 1) > 0)
      found = n;
    cxiBlockingMutexRelease(&n->nodeMutex);
    break;
  }
  unlockSlot(b);
  if (found == nullptr)
    return E_NOENT;
  *osNodePP = osNodeP;
  *nodePP = found;
  return E_OK;
}

Errno zeltNode_t::findOrCreateLinux(KernelOperation*, zeltVfsData_t* mount, FileUID fid,
                                    OpenFile* ofP, cxiVattr_t* vattrP, void** osNodePP,
                                    zeltNode_t** nodePP)
{
  ASSERT(ofP != nullptr || fid.snapId == SNAPID_SNAPLINK);
  ASSERT(vattrP != nullptr);
  *osNodePP = nullptr;
  *nodePP = nullptr;
  NodeArgs args{makeExternalInodeNum(fid.inodeNum, fid.snapId), fid.inodeNum, fid.snapId, vattrP, 0};
  cxiNode_t* node = nullptr;
  void* osNodeP = nullptr;
  int rc = cxiNewOSNode(mount->osVfsP, &node, &osNodeP, args.extIno, sizeof(zeltNode_t), &args);
  if (rc != 0)
    return rc;
  zeltNodeStats[nsCreated]++;
  auto* zn = static_cast<zeltNode_t*>(node);
  if (!args.done) {
    // An OS inode the layer already had: its attributes are refreshed.
    zn->fileId.gen = GenNum::of(vattrP->va_gen);
    cxiSetOSNode(mount->osVfsP, zn, vattrP);
    cxiSetOSNodeType(zn, vattrP->va_mode, 0);
  }
  if (ofP != nullptr)
    __atomic_or_fetch(&ofP->cacheObjFlags, cofVfsReference, __ATOMIC_SEQ_CST);
  *osNodePP = osNodeP;
  *nodePP = zn;
  return E_OK;
}

int zeltInodeRead(void* osVfs, cxiNode_t* node, uint32_t extIno, void* args)
{
  return zeltNode_t::readOSNode(mountOfOSVfs(osVfs), node, extIno, args);
}

namespace {

// The attributes of an inode the OS reads by number (an NFS file handle),
// under the module's own kernel operation.
Errno readAttrsByNumber(zeltVfsData_t* mount, FileUID fid, cxiVattr_t* va)
{
  KernelOperation ko;
  Errno rc = ko.kBegin(mount, 0, -1, 1);
  if (rc != E_OK)
    return rc;
  LookupDetails ld;
  WhatLocked wl;
  OpenFile* of = nullptr;
  rc = lockGetattr(&ko, mount, fid, 0, ld, wl, of, va);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(!of->isCompact(), "!ofP->isCompact()");
  if (wl.inodeLockMode != LockModes::nl)
    of->inodeLk.unlock_vfs_m(of, wl.inodeLockMode);
  of->cacheObjReleM();
  return E_OK;
}

}  // namespace

int zeltNode_t::readOSNode(zeltVfsData_t* mount, cxiNode_t* node, uint32_t extIno, void* args)
{
  auto* a = static_cast<NodeArgs*>(args);
  if (mount == nullptr)
    return E_NOENT;
  NodeArgs byNumber{extIno, (int32_t)extIno, 0, nullptr, 0};
  cxiVattr_t va;
  if (a == nullptr || a->vattrP == nullptr) {
    if (a != nullptr)
      byNumber = *a;
    Errno rc = readAttrsByNumber(mount, FileUID{byNumber.inodeNum, GenNum(GenNum::any), byNumber.snapId},
                                 &va);
    if (rc != E_OK)
      return rc;
    byNumber.vattrP = &va;
    if (a != nullptr)
      a->done = 1;
    a = &byNumber;
  } else {
    a->done = 1;
  }
  auto* zn = static_cast<zeltNode_t*>(node);
  cxiSetOSNode(mount->osVfsP, zn, a->vattrP);
  zn->localFsId = mount->localId;
  zn->fileId = {a->inodeNum, GenNum::of(a->vattrP->va_gen), a->snapId};
  cxiBlockingMutexInit(&zn->nodeMutex, MTX_NODE);
  cxiWaitEventInit(&zn->nodeEvent);
  zn->lookupDetails = LookupDetails{};
  cxiSetOSNodeType(zn, a->vattrP->va_mode, 0);
  int b = nodeHashBucket(zn->localFsId, a->inodeNum);
  lockSlot(b);
  for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr; n = n->hashNext)
    if (sameKey(n, zn->localFsId, a->inodeNum, a->snapId) && n->osNodeP != nullptr &&
        cxiRefOSNode(nullptr, n, n->osNodeP, 1) > 0)
      ASSERT_FAIL("unexpected gnode found in readOSNode");
  zn->hashPrev = nullptr;
  zn->hashNext = zeltNodeHashP[b].head;
  if (zn->hashNext != nullptr)
    zn->hashNext->hashPrev = zn;
  zeltNodeHashP[b].head = zn;
  unlockSlot(b);
  return E_OK;
}

int zeltInodeFindActor(cxiNode_t* node, uint32_t, void* args)
{
  auto* zn = static_cast<zeltNode_t*>(node);
  auto* a = static_cast<NodeArgs*>(args);
  return zn->fileId.inodeNum == a->inodeNum && zn->fileId.snapId == a->snapId;
}

int zeltGetSnapIdPair(cxiNode_t* node, unsigned* snapP, unsigned* rootSnapP)
{
  auto* zn = static_cast<zeltNode_t*>(node);
  *snapP = (unsigned)zn->fileId.snapId;
  *rootSnapP = zn->fileId.inodeNum == ROOT_INODE ? 0 : (unsigned)zn->fileId.snapId;
  return 0;
}

void zeltReleaseOSNode(void* osVfs, void* osNodeP)
{
  (void)zeltNode_t::rele(nullptr, mountOfOSVfs(osVfs), osNodeP);
}

namespace {

// The file object's key in the file table, from its file system's unique id.
ObjKey fileKeyOf(uint64_t fsUid, const FileUID& fid)
{
  ObjKey k{};
  std::memcpy(&k.w[0], &fsUid, 2 * sizeof(uint32_t));
  k.w[2] = (uint32_t)fid.inodeNum;
  k.w[3] = (uint32_t)fid.snapId;
  return k;
}

// A node that the OS let go: the daemon's file object forgets that the
// kernel has an OS inode for it.  Under an operation already begun (an
// inode's deletion) the work is that operation's: a second operation of the
// same thread would wait for a mailbox right while holding one, and enough
// such threads at once would hold every right and wait for ever.  A mount
// the daemon has unbound already (its unmount came before the OS let its
// last nodes go) still names its files by its unique id: left set, the flag
// would hold a removed file in the cache, and the file system's close
// would panic on it.
void clearVfsReference(KernelOperation* outer, zeltVfsData_t* mount, const FileUID& fid)
{
  if (mount == nullptr)
    return;
  KernelOperation own;
  KernelOperation* ko = outer != nullptr && outer->sgP != nullptr ? outer : &own;
  if (ko == &own && own.kBegin(mount, 0, -1, 1) != E_OK && own.kBegin(nullptr, 0, -1, 1) != E_OK)
    return;   // the daemon is gone, and its file table with it
  uint64_t fsUid = mount->uniqueId;
  if (ko->sgP != nullptr)
    std::memcpy(&fsUid, &ko->sgP->uid, sizeof fsUid);
  SharedHashTab* ht = tableOfClass(ocFile);
  CacheObj* c = nullptr;
  // A file no longer cached has no flag left to clear.  A full object comes
  // back with its mutex held, a compacted one under the table's mutex: the
  // flag goes there, without asking the daemon to expand it.
  if (ht == nullptr ||
      ht->lookupAndHold(&c, fileKeyOf(fsUid, fid), ko->sgP, LO_NOFETCH | LO_COMPACTOK) != E_OK)
    return;
  __atomic_and_fetch(&c->cacheObjFlags, (uint8_t)~cofVfsReference, __ATOMIC_SEQ_CST);
  if (c->isCompact())
    ht->htMutex.release();
  else
    c->cacheObjReleM();
}

// A node that a call held while its mount's uncache passed goes at its
// release: kept, it would outlive the mount, and the next mount of the file
// system (the same local id) would meet it at its first lookup.
bool mountEnding(const zeltVfsData_t* mount)
{
  return mount == nullptr || (mount->vfsFlags & VFS_UNMOUNTING) != 0;
}

}  // namespace

Errno zeltNode_t::rele(KernelOperation* ko, zeltVfsData_t* mount, void* osNodeP)
{
  auto* zn = static_cast<zeltNode_t*>(cxiGetNodeP(osNodeP));
  int b = nodeHashBucket(zn->localFsId, zn->fileId.inodeNum);
  lockSlot(b);
  for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr; n = n->hashNext)
    if (n == zn)
      return zn->remove(ko, mount, osNodeP, b, 1);
  zeltNodeStats[nsLostReleases]++;
  unlockSlot(b);
  return E_OK;
}

Errno zeltNode_t::remove(KernelOperation* ko, zeltVfsData_t* mount, void* osNodeP, int bucket,
                         unsigned canCacheAllowed)
{
  cxiBlockingMutexAcquire(&nodeMutex);
  int canCache = destroyPending || mountEnding(mount) ? 0 : (int)canCacheAllowed;
  int keepInTable = 0;
  void* osVfs = mount != nullptr ? mount->osVfsP : nullptr;
  if (cxiInactiveOSNode(osVfs, this, osNodeP, &canCache, &keepInTable) != 0) {
    ASSERT_FAIL("Linux will free the Inode");
    zeltNodeStats[nsLostReleases]++;
    cxiBlockingMutexRelease(&nodeMutex);
    if (destroyPending)
      cxiWaitEventBroadcast(&slotOf(bucket).event);
    unlockSlot(bucket);
    return E_OK;
  }
  if (mount != nullptr && mount->gnRootP == this)
    mount->gnRootP = nullptr;
  if (canCache) {
    zeltNodeStats[nsCachedReleases]++;
    ASSERT_TEXT(canCacheAllowed, "canCache");
    releaseState = 0;
    cxiBlockingMutexRelease(&nodeMutex);
    unlockSlot(bucket);
    return E_OK;
  }
  if (!keepInTable)
    hRemove(bucket);
  if (destroyPending)
    cxiWaitEventBroadcast(&slotOf(bucket).event);
  unlockSlot(bucket);
  // The cached NFS open's close gives the OS node back through this
  // table, so it runs without the slot lock.
  if (osNodeP != nullptr && cxiGetNfsP(osNodeP) != nullptr)
    CloseNFSnow(osNodeP);
  FileUID fid = fileId;
  cxiFreeOSNode(osVfs, this, osNodeP);
  cxiBlockingMutexRelease(&nodeMutex);
  if (!cxiIsZeltThread())
    clearVfsReference(ko, mount, fid);
  if (!keepInTable) {
    cxiBlockingMutexTerm(&nodeMutex);
    zeltNodeStats[nsFreed]++;
    cxiFreeNodeMem(this);
  }
  return E_OK;
}

void zeltNode_t::hRemove(int bucket)
{
  if (hashPrev != nullptr)
    hashPrev->hashNext = hashNext;
  else {
    ASSERT_TEXT(zeltNodeHashP[bucket].head == this, "zeltNodeHashP[hL].head == this");
    zeltNodeHashP[bucket].head = hashNext;
  }
  if (hashNext != nullptr)
    hashNext->hashPrev = hashPrev;
  hashNext = hashPrev = nullptr;
}

namespace {

// One bucket of the uncache: the mount's nodes that the OS no longer
// uses removed; the count of those a cached NFS open holds.
int unCacheBucket(KernelOperation* ko, zeltVfsData_t* mount, int b)
{
  int heldByNFS = 0;
  lockSlot(b);
  zeltNode_t* n = zeltNodeHashP[b].head;
  while (n != nullptr) {
    void* osNodeP = nullptr;
    if (n->localFsId != mount->localId) {
      n = n->hashNext;
      continue;
    }
    if (cxiCanUncacheOSNode(mount->osVfsP, n, &osNodeP) && osNodeP != nullptr) {
      n->remove(ko, mount, osNodeP, b, 0);
      lockSlot(b);
      n = zeltNodeHashP[b].head;
      heldByNFS = 0;
      continue;
    }
    if (osNodeP != nullptr && (n->nType == cxiVREG || n->nType == cxiVDIR) &&
        cxiGetNfsP(osNodeP) != nullptr)
      heldByNFS++;
    n = n->hashNext;
  }
  unlockSlot(b);
  return heldByNFS;
}

}  // namespace

Errno zeltNode_t::unCache(KernelOperation* ko, zeltVfsData_t* mount)
{
  // A node that a cached NFS open still holds goes once the NFS watcher
  // has closed that open: its pass is awaited and the table walked again.
  for (;;) {
    int heldByNFS = 0;
    for (int b = 0; b < HashTabSize; b++)
      heldByNFS += unCacheBucket(ko, mount, b);
    if (heldByNFS == 0)
      return E_OK;
    NFSWatchKprocWait();
  }
}

Errno zeltNode_unCache(KernelOperation* kop, zeltVfsData_t* vfsP)
{
  return zeltNode_t::unCache(kop, vfsP);
}

Errno zeltNode_t::dumpCache()
{
  if (zeltNodeHashP == nullptr)
    return E_OK;
  for (int b = 0; b < HashTabSize; b++) {
    lockSlot(b);
    for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr; n = n->hashNext)
      cxiDumpOSNode(n);
    unlockSlot(b);
  }
  return E_OK;
}

Errno zeltNode_t::invalidateOSNode(zeltNode_t* node, void* osNodeP, int what)
{
  (void)osNodeP;
  // Whatever made the node's caches stale makes the OS's copies stale too.
  cxiNodeStale(node);
  if ((what & INV_VALID0) && !node->isSnaplinkDir()) {
    node->nodeValidity &= ~1u;
    cxiInvalidatePerm(node);
  }
  if (what & INV_VALID1)
    node->nodeValidity &= ~2u;
  if (what & INV_DESTROY) {
    zeltNodeStats[nsDestroyed]++;
    setBit(&node->nodeBits, NB_DESTROYED);
    cxiDestroyOSNode(node);
  }
  int busy = 0;
  if (what & INV_DCACHE_NOPRUNE) {
    ASSERT_TEXT((what & INV_DCACHE_PRUNE) == 0, "(what & 0x00010000) == 0");
    busy += cxiInvalidateDCacheEntryNoPrune(node);
  }
  if (what & INV_DCACHE_PRUNE) {
    ASSERT_TEXT((what & INV_DCACHE_NOPRUNE) == 0, "(what & 0x00040000) == 0");
    busy += cxiInvalidateDCacheEntry(node);
  }
  if (what & INV_NEG_DCACHE)
    busy += cxiInvalidateNegDCacheEntries(node);
  if ((what & INV_DESTROY_IF_IDLE) && busy == 0) {
    zeltNodeStats[nsDestroyed]++;
    cxiDestroyOSNode(node);
  }
  return busy != 0 ? E_BUSY : E_OK;
}

Errno zeltNode_t::invalidateOSNodeByUID(StripeGroup* sg, FileUID fid, int what)
{
  void* osNodeP;
  zeltNode_t* n;
  if (findButDontCreate(sg, fid, &osNodeP, &n) != E_OK)
    return E_OK;
  Errno rc = invalidateOSNode(n, osNodeP, what);
  cxiPutOSNode(osNodeP);
  return rc;
}

namespace {

// Runs work on every node of bucket b that select accepts, one at a time
// with the slot lock dropped and the node referenced, marking the visited
// ones so that the restart after each dropped lock skips them.  The count of
// nodes for which work answered true.
template <class Select, class Work>
int scanBucket(int b, Select select, Work work)
{
  int count = 0;
  lockSlot(b);
  for (;;) {
    zeltNode_t* pick = nullptr;
    for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr; n = n->hashNext)
      if (select(n) && !testBit(&n->nodeBits, NB_VISITED) && n->osNodeP != nullptr &&
          cxiRefOSNode(nullptr, n, n->osNodeP, 1) > 0) {
        pick = n;
        break;
      }
    if (pick == nullptr)
      break;
    setBit(&pick->nodeBits, NB_VISITED);
    void* osNodeP = pick->osNodeP;
    unlockSlot(b);
    count += work(pick, osNodeP) ? 1 : 0;
    cxiPutOSNode(osNodeP);
    lockSlot(b);
  }
  for (zeltNode_t* n = zeltNodeHashP[b].head; n != nullptr; n = n->hashNext)
    clearBit(&n->nodeBits, NB_VISITED);
  unlockSlot(b);
  return count;
}

}  // namespace

Errno zeltNode_t::invalidateAllOSNode(int localFsId, int what, int limit, int* startBucketP)
{
  zeltNodeStats[nsSearches]++;
  int b = startBucketP != nullptr && *startBucketP < HashTabSize ? *startBucketP : 0;
  if (b < 0)
    b = 0;
  int count = 0;
  for (; b < HashTabSize; b++) {
    count += scanBucket(
        b, [&](zeltNode_t* n) { return localFsId == -1 || n->localFsId == localFsId; },
        [&](zeltNode_t* n, void* osNodeP) { return invalidateOSNode(n, osNodeP, what) != E_BUSY; });
    if (limit != -1 && count >= limit) {
      b++;
      break;
    }
  }
  if (startBucketP != nullptr)
    *startBucketP = b;
  return E_OK;
}

void zeltNode_invalidateAllOSNode(int localId, int flags, int limit, int* startP)
{
  zeltNode_t::invalidateAllOSNode(localId, flags, limit, startP);
}

void zeltNode_t::pruneOSNodes()
{
  int64_t n = (int64_t)(uint32_t)zeltNodeStats[nsCreated] - (int64_t)(uint32_t)zeltNodeStats[nsFreed];
  if (n > 0)
    n /= 20;
  invalidateAllOSNode(-1, INV_PRUNE, (int)n, &nextPruneHash);
  nextPruneHash++;
}

Errno zeltNode_t::invalidateVolatileOSNodes(int localFsId, int what)
{
  ASSERT((what & INV_VOLATILE_REASONS) != 0 && (what & ~INV_VOLATILE_REASONS) == 0);
  zeltNodeStats[nsSearches]++;
  auto select = [&](zeltNode_t* n) {
    if (n->nType != cxiVDIR || n->localFsId != localFsId)
      return false;
    return (n->volatileFlags & VOLATILE_DIR) || (what & INV_ALL_DIRS) ||
           ((what & INV_ROOT_DIR) && n->fileId.inodeNum == ROOT_INODE);
  };
  auto work = [](zeltNode_t* n, void* osNodeP) {
      int inv = !(n->volatileFlags & VOLATILE_DIR) ? INV_NEG_DCACHE | INV_VALID1
              : n->isSnaplinkDir()               ? INV_DCACHE_PRUNE | INV_NEG_DCACHE | INV_VALID1
                                                 : INV_DCACHE_PRUNE | INV_VALID1;
    invalidateOSNode(n, osNodeP, inv);
    return true;
  };
  for (int b = 0; b < HashTabSize; b++)
    scanBucket(b, select, work);
  return E_OK;
}

void zeltNode_t::updateOSNode(OpenFile* ofP, int flag)
{
  FileUID fid{(int32_t)ofP->key.w[2], ofP->metadata.inode.h.generation, (int32_t)ofP->key.w[3]};
  void* osNodeP;
  zeltNode_t* n;
  if (findButDontCreate(ofP->sgP, fid, &osNodeP, &n) != E_OK)
    return;
  statUpdateOSNode(&ofP->metadata, ofP, n, flag);
  cxiPutOSNode(osNodeP);
}

Errno zeltNode_t::mmapLock(int waitMask, int setMask, unsigned* abortP)
{
  cxiBlockingMutexAcquire(&MmapLockWord);
  while ((mmapBits & waitMask) != 0 && (abortP == nullptr || *abortP == 0))
    cxiWaitEventWait(&nodeEvent, &MmapLockWord, 0);
  if (abortP != nullptr && *abortP != 0) {
    cxiBlockingMutexRelease(&MmapLockWord);
    return 1;
  }
  mmapBits |= (uint8_t)setMask;
  cxiBlockingMutexRelease(&MmapLockWord);
  return E_OK;
}

bool zeltNode_t::mmapBitsHeld(int mask)
{
  cxiBlockingMutexAcquire(&MmapLockWord);
  bool held = (mmapBits & mask) != 0;
  cxiBlockingMutexRelease(&MmapLockWord);
  return held;
}

void zeltNode_t::mmapUnlock(int mask)
{
  cxiBlockingMutexAcquire(&MmapLockWord);
  mmapBits &= (uint8_t)~mask;
  cxiWaitEventBroadcast(&nodeEvent);
  cxiBlockingMutexRelease(&MmapLockWord);
}

Errno zeltNode_t::gnType(KernelOperation* ko)
{
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(ko, olmNone, fileId, LockModes::ro, &of, &wl, 0);
  if (rc != E_OK) {
    cxiSetOSNodeType(this, 0, 0);
    return rc;
  }
  ASSERT_TEXT(of->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  const InodeHeader& h = of->metadata.inode.h;
  if (h.status() == 0) {
    rc = E_NOENT;
    cxiSetOSNodeType(this, 0, 0);
  } else {
    fileId.gen = h.generation;
    uint32_t t = h.mode & S_TYPEMASK;
    uint64_t dev = t == S_TYPEBLK || t == S_TYPECHR ? osDeviceNumber(getBE32(of->metadata.inode.ptrArea)) : 0;
    cxiSetOSNodeType(this, h.mode, dev);
  }
  unlockFile(of, wl);
  return rc;
}

namespace {

// The generation is known in full, or need not be (a root directory).
bool fullGenerationKnown(const zeltNode_t* n)
{
  return (n->fileId.gen.value() >> 16) != 0 || n->fileId.inodeNum == ROOT_INODE;
}

}  // namespace

Errno zeltNode_t::getFullGeneration(KernelOperation* ko, zeltVfsData_t* mount, unsigned)
{
  if (fullGenerationKnown(this))
    return E_OK;
  Errno rc = ko->holdDaemonSeg(mount, 1);
  if (rc != E_OK)
    return rc;
  return gnType(ko);
}

Errno zeltNode_t::dmGetFullGeneration(KernelOperation* ko)
{
  return fullGenerationKnown(this) ? E_OK : gnType(ko);
}

// The daemon's request to invalidate the OS node of one of its files: the
// file system's object is shared with the daemon, and read only when a
// served mount is of it (one mounted nowhere has no OS nodes); the file's
// id is in the caller's memory.
int kxInvalidateOSNode(long sgP, long fileUidP, long what)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  FileUID fid;
  if (int rc = cxiCopyIn(reinterpret_cast<void*>(fileUidP), &fid, sizeof fid))
    return rc;
  if (zeltNodeHashP == nullptr || !isServedStripeGroup(reinterpret_cast<void*>(sgP)))
    return E_OK;
  return zeltNode_t::invalidateOSNodeByUID(reinterpret_cast<StripeGroup*>(sgP), fid, (int)what);
}

// The daemon's word that a snapshot's names changed (a new newest, a
// deletion, a new snapshot-directory name): the kernel's names of the
// selected directory nodes go, so the next lookup asks the module again.
// The bits come from the caller and are refused when they name no volatile
// reason, rather than trusted into the assertion below.
int kxInvalidateVolatileOSNodes(long sgP, long what)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if ((what & INV_VOLATILE_REASONS) == 0 || (what & ~long(INV_VOLATILE_REASONS)) != 0)
    return E_INVAL;
  if (zeltNodeHashP == nullptr || !isServedStripeGroup(reinterpret_cast<void*>(sgP)))
    return E_OK;
  return zeltNode_t::invalidateVolatileOSNodes(reinterpret_cast<StripeGroup*>(sgP)->localId,
                                               (int)what);
}

// A snapshot's kernel state goes stale: its mount version counter moves on,
// and the files opened in it before are seen as stale.
int kxInvalidateSnapshot(long sgP, long snapIndex)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(sgP);
  return withSegmentHold([sg, snapIndex]() -> Errno {
    if (sg == nullptr || snapIndex < 0 || snapIndex > 31)
      return E_INVAL;
    zeltVfsData_t* vfs;
    if (int rc = getVfsByMountid(sg->mountId, &vfs))
      return (Errno)rc;
    __atomic_add_fetch(&vfs->mountVersions[snapIndex], 1, __ATOMIC_SEQ_CST);
    return E_OK;
  });
}

// The daemon's word that a file's attributes changed: its cached file is in
// the shared segment, and its OS node (if the kernel holds one) takes the
// fields that flag selects.  Nothing is sent back but the caller check.
int kxUpdateOSNode(long ofP, long flag)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  OpenFile* of = reinterpret_cast<OpenFile*>(ofP);
  if (zeltNodeHashP == nullptr || of == nullptr || !isServedStripeGroup(of->sgP))
    return E_OK;
  zeltNode_t::updateOSNode(of, (int)flag);
  return E_OK;
}
