// Memory-mapped files in the module: a node's mappings and the mmap open
// that a mapped node keeps with the daemon, the flush of a range's mapped
// pages, the page-ins and page-outs that the host's request threads (our
// pager threads) hand over, and the daemon's mapping requests.
#include "kernext/MemoryMap.h"

#include <cstring>
#include <new>

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountCatalog.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"
#include "tasking/Mailbox.h"

namespace {

constexpr Errno E_MMAP_STOPPED = (Errno)38;   // mapping while the pager is stopped

const ByteRange wholeFile{0, ByteRange::infinity};

FileUID fileOf(const zeltNode_t* node) { return node->fileId; }

// The file's mapped flags, under a lock of the file (flags as lockFile's).
void setMappedFlags(KernelOperation* kop, zeltNode_t* node, bool mapped, bool rw,
                    bool* cachedPagesP)
{
  OpenFile* ofP = nullptr;
  WhatLocked wl;
  if (lockFile(kop, olmNone, fileOf(node), LockModes::ro, &ofP, &wl, 0) != E_OK)
    return;
  ofP->flag1157 = mapped;   // the mapped flag close reads
  if (!mapped || rw)
    ofP->mappedRW = rw;
  if (cachedPagesP != nullptr)
    *cachedPagesP = ofP->invalidateCachedPages != 0;
  unlockFile(ofP, wl);
}

// Counting one more mapping of the node (its mmap lock held).
void countMapping(zeltNode_t* node, int isWrite, int newMapping, bool cachedPages)
{
  if (node->readMapCount == 0 && node->writeMapCount == 0)
    __atomic_add_fetch(&node->openCount, 1, __ATOMIC_SEQ_CST);
  if (!isWrite) {
    node->readMapCount++;
    return;
  }
  // Pages read in for reading are dropped before a first write mapping,
  // so that every page it may dirty comes in under the write lock.
  if (newMapping && !node->writeMapSeen && cachedPages)
    mmFlushseg(node, nullptr, wholeFile, MMFLUSH_BYTE_RANGE);
  node->writeMapCount++;
  node->writeMapSeen = 1;
}

// The mmap open through the daemon, with a copy of the mapper's
// credentials that all of the node's mapped I/O runs with.
Errno openForMapping(KernelOperation* kop, zeltVfsData_t* vfsP, zeltNode_t* node,
                     ext_cred_t* cred, bool* copiedP)
{
  if (node->mmapCredP == nullptr) {
    int n = cred->nGroups > 32 ? 32 : cred->nGroups;
    void* copy = ::operator new(CRED_INLINE_BYTES, std::nothrow);
    if (copy == nullptr)
      return E_NOMEM;
    std::memcpy(copy, cred, size_t(credBytes(n)));
    node->mmapCredP = static_cast<ext_cred_t*>(copy);
    node->mmapCredP->nGroups = uint16_t(n);
    *copiedP = true;
  }
  FileUID fid = fileOf(node);
  OpenInstance* oi = nullptr;
  Errno rc = kKVLOpen(kop, &fid, 0, &oi, node->mmapCredP, vfsP, 0, 0, node);
  if (rc != E_OK)
    return rc;
  auto* vi = static_cast<KARVVInfo*>(oi->vinfoP);
  ASSERT_TEXT(vi->oiP == oi, "oiP->vinfoP->oiP == oiP");
  node->mmapVinfoP = vi;
  getMountVersion(vfsP, node, vi);
  vi->viInUse = 1;
  node->mmapVfsP = vfsP;
  mmIncMappers();
  return E_OK;
}

int mapAgain(zeltVfsData_t*, zeltNode_t* node, void* osNodeP, int isWrite)
{
  node->mmapLock(MMLOCK_CHANGE, MMLOCK_CHANGE, nullptr);
  ASSERT_TEXT(cxiRefOSNode(nullptr, node, osNodeP, 1) != 0, "refcount != 0");
  countMapping(node, isWrite, 0, false);
  node->mmapUnlock(MMLOCK_CHANGE);
  return 0;
}

bool mountChanged(zeltVfsData_t* vfsP, const KARVVInfo* vi)
{
  int index = vi->openMountIndex;
  ASSERT_TEXT(index >= 0 && index < 32, "(index >= 0) && (index < (31 + 1))");
  return vfsP->mountVersions[index] != vi->openMountVersion;
}

void bufdone(Errno err, cxibuf_t* b)
{
  if (err != E_OK) {
    b->b_error = PelorToOruErrno(err);
    b->b_flags |= B_ERROR;
  }
  mmCount(&mcounts.buffers);
  if (b->b_flags & B_READ)
    mmCount(&mcounts.reads);
  if (b->b_flags & B_STORE)
    mmCount(&mcounts.stores);
  if (b->b_flags & B_PROTECTION)
    mmCount(&mcounts.protectionFaults);
  if (b->b_flags & B_ERROR) {
    mmCount(&mcounts.errors);
    if (err == E_PAGE_BEYOND_EOF)
      mmCount(&mcounts.eofErrors);
  }
  IoDone(b);
}

// A page-in reads through the node's mmap open (its prefetch history is
// the mapping's, and the opens of read(2) keep their fast path); a page-out
// writes through the writable open that the kernel names, as the write
// path checks an open's right to write.
KARVVInfo* recordOf(zeltNode_t* node, cxibuf_t* b)
{
  auto* given = static_cast<KARVVInfo*>(b->b_vinfoP);
  if (b->b_flags & B_READ)
    return node->mmapVinfoP != nullptr ? node->mmapVinfoP : given;
  return given != nullptr ? given : node->mmapVinfoP;
}

// All mapped I/O of the node runs with the credentials of its mmap open.
ext_cred_t* credOf(zeltNode_t* node) { return node->mmapCredP; }

// The open a transfer runs through, of the mount as it is now.
Errno transferRecord(zeltVfsData_t* vfsP, zeltNode_t* node, cxibuf_t* b, KARVVInfo** viP)
{
  *viP = recordOf(node, b);
  if (*viP == nullptr)
    return E_PAGE_CANCELLED;
  return mountChanged(vfsP, *viP) ? E_NOT_MOUNTED : E_OK;
}

// The page as an I/O request over host memory.
cxiUio_t pageRequest(cxibuf_t* b, cxiIovec_t* iovP)
{
  *iovP = cxiIovec_t{b->b_page, b->b_bcount};
  return cxiUio_t{iovP, 1, getFilePos(b), (int32_t)b->b_bcount, UIO_SYSSPACE};
}

Errno pageIn(zeltVfsData_t* vfsP, zeltNode_t* node, cxibuf_t* b)
{
  if (node->mmapLock(MMLOCK_CHANGE | MMLOCK_PAGEOUT, MMLOCK_CHANGE, nullptr) != E_OK)
    return E_PAGE_CANCELLED;
  KARVVInfo* vi;
  Errno e = transferRecord(vfsP, node, b, &vi);
  if (e == E_OK) {
    cxiIovec_t iov;
    cxiUio_t uio = pageRequest(b, &iov);
    e = kKVLPageIn(vfsP, node, vi, &uio, credOf(node), node->writeMapSeen != 0);
    b->b_resid = (uint32_t)uio.uio_resid;
    // Pages read in for reading are dropped before a first write mapping.
    if (e == E_OK && vi->oiP != nullptr)
      vi->oiP->ofP->invalidateCachedPages = 1;
    if (e == E_OK && (b->b_flags & B_PAGE_EOF) && b->b_resid == b->b_bcount)
      e = E_PAGE_BEYOND_EOF;
  }
  node->mmapUnlock(MMLOCK_CHANGE);
  return e;
}

// The page's bytes that the file's cached blocks take, with the file held
// in nl only (the daemon's segment held, no mount-state check).
Errno pageOutCached(zeltVfsData_t* vfsP, zeltNode_t* node, KARVVInfo* vi, cxiUio_t* uioP)
{
  KernelOperation kop;
  Errno e = kop.holdDaemonSeg(vfsP, 0);
  if (e != E_OK || vi->oiP == nullptr)
    return e;
  OpenFile* ofP = nullptr;
  WhatLocked wl;
  e = lockFile(&kop, olmNone, fileOf(node), LockModes::nl, &ofP, &wl, 0);
  if (e != E_OK)
    return E_OK;   // the general path answers for the file
  if (ofP == vi->oiP->ofP)
    e = kKVLPageOutCached(&kop, vfsP, node, vi, ofP, uioP);
  unlockFile(ofP, wl);
  return e;
}

// A page-out goes into the file's cached blocks where they serve it (a
// revoke that drops the node's mapped pages waits for it), and the rest
// through the general write path, which asks for the byte-range token when
// the node lacks it, and copies a block that the latest snapshot still
// shares first.
Errno pageOut(zeltVfsData_t* vfsP, zeltNode_t* node, cxibuf_t* b)
{
  if (node->mmapLock(MMLOCK_PAGEOUT, MMLOCK_PAGEOUT, nullptr) != E_OK)
    return E_PAGE_CANCELLED;
  KARVVInfo* vi;
  Errno e = transferRecord(vfsP, node, b, &vi);
  if (e == E_OK && (vfsP->vfsFlags & VFS_READONLY))
    e = E_PERM;
  cxiIovec_t iov;
  cxiUio_t uio = pageRequest(b, &iov);
  if (e == E_OK)
    e = pageOutCached(vfsP, node, vi, &uio);
  b->b_resid = (uint32_t)uio.uio_resid;
  if (e == E_OK && uio.uio_resid > 0) {
    int rc = zeltWrite(vfsP, node, OF_WRITE, &uio, vi, nullptr, nullptr, credOf(node), 0);
    b->b_resid = (uint32_t)uio.uio_resid;
    // The table's write answers in Linux numbers already.
    if (rc != 0) {
      b->b_error = rc;
      b->b_flags |= B_ERROR;
    }
  }
  node->mmapUnlock(MMLOCK_PAGEOUT);
  return e;
}

void processClump(cxibuf_t* chain, bool isRead)
{
  mmCount(&mcounts.requests);
  while (chain != nullptr) {
    cxibuf_t* b = chain;
    chain = b->b_next;
    b->b_next = nullptr;
    ASSERT_TEXT(((b->b_flags & B_READ) != 0) == isRead, "bufP direction matches the clump");
    auto* node = static_cast<zeltNode_t*>(b->b_vp);
    auto* vfsP = static_cast<zeltVfsData_t*>(b->b_vfsP);
    b->b_resid = b->b_bcount;
    if (b->b_bcount == 0) {
      bufdone(E_OK, b);
      continue;
    }
    Errno e = vfsP == nullptr ? E_PAGE_CANCELLED : isRead ? pageIn(vfsP, node, b) : pageOut(vfsP, node, b);
    bufdone(e, b);
  }
}

}  // namespace

int zeltMmap(zeltVfsData_t* vfsP, zeltNode_t* node, void* osNodeP, ext_cred_t* cred,
             KernelOperation* op, int isWrite, int newMapping)
{
  if (!newMapping)
    return mapAgain(vfsP, node, osNodeP, isWrite);
  KernelOperation local;
  if (op == nullptr) {
    Errno rc = local.kBegin(vfsP, KOP_MUST_BE_MOUNTED, -1, 1);
    if (rc != E_OK)
      return PelorToOruErrno(rc);
    op = &local;
  }
  if (!mmIsRunning())
    return PelorToOruErrno(E_MMAP_STOPPED);
  node->mmapLock(MMLOCK_CHANGE, MMLOCK_CHANGE, nullptr);
  bool cachedPages = false;
  setMappedFlags(op, node, true, isWrite != 0, &cachedPages);
  ASSERT_TEXT(cxiRefOSNode(nullptr, node, osNodeP, 1) != 0, "refcount != 0");
  bool copied = false;
  Errno rc = node->mmapVinfoP == nullptr ? openForMapping(op, vfsP, node, cred, &copied) : E_OK;
  if (rc == E_OK) {
    countMapping(node, isWrite, newMapping, cachedPages);
  } else {
    if (copied) {
      ::operator delete(node->mmapCredP);
      node->mmapCredP = nullptr;
    }
    if (node->mmapVinfoP == nullptr)
      setMappedFlags(op, node, false, false, nullptr);
    cxiPutOSNode(osNodeP);
  }
  node->mmapUnlock(MMLOCK_CHANGE);
  return PelorToOruErrno(rc);
}

int zeltUnmap(zeltVfsData_t* vfsP, zeltNode_t* node, int flags)
{
  if (!mmIsRunning())
    return PelorToOruErrno(E_MMAP_STOPPED);
  node->mmapLock(MMLOCK_CHANGE, MMLOCK_CHANGE, nullptr);
  int32_t* count = (flags & UNMAP_READ) ? &node->readMapCount : &node->writeMapCount;
  ASSERT_TEXT(*count > 0, "map count > 0");
  (*count)--;
  Errno rc = E_OK;
  if (node->readMapCount == 0 && node->writeMapCount == 0) {
    int old = __atomic_fetch_sub(&node->openCount, 1, __ATOMIC_SEQ_CST);
    ASSERT_TEXT(old > 0, "oldcnt > 0");
    if (old == 1)
      rc = terminateMmap(nullptr, vfsP, node);
  }
  node->mmapUnlock(MMLOCK_CHANGE);
  return PelorToOruErrno(rc);
}

Errno terminateMmap(KernelOperation* op, zeltVfsData_t* vfsP, zeltNode_t* node)
{
  KernelOperation local;
  KARVVInfo* vi = node->mmapVinfoP;
  if (vi == nullptr) {
    if (op != nullptr && op->sgP != nullptr)
      setMappedFlags(op, node, false, false, nullptr);
    return E_OK;
  }
  Errno flushed = mmFlushseg(node, nullptr, wholeFile, MMFLUSH_ALL);
  vi->rwPageDone = 0;
  node->mmapLock(MMLOCK_PAGEOUT, MMLOCK_PAGEOUT, nullptr);
  node->mmapVinfoP = nullptr;
  node->mmapVfsP = nullptr;
  node->writeMapSeen = 0;
  node->mmapUnlock(MMLOCK_PAGEOUT);
  Errno closed;
  if (!mountChanged(vfsP, vi)) {
    closed = local.kBegin(vfsP, KOP_MUST_BE_MOUNTED, -1, 1);
    if (closed == E_OK) {
      setMappedFlags(&local, node, false, false, nullptr);
      closed = (Errno)closeFile(&local, vfsP, node, 0, vi);
    } else {
      VinfoDiscard(vi);
    }
  } else {
    // The mount changed since the open: its record belongs to no daemon
    // state any more.
    closed = E_NOT_MOUNTED;
    VinfoDiscard(vi);
  }
  ::operator delete(node->mmapCredP);
  node->mmapCredP = nullptr;
  mmDecMappers();
  return closed == E_OK ? flushed : closed;
}

int zeltQueueBufs(cxibuf_t* chain)
{
  if (chain == nullptr)
    return 0;
  // An asynchronous buffer would wait for a pager thread of the module;
  // there is none (the host's threads bring transfers synchronously).
  if ((chain->b_flags & B_ASYNC) || mmAborted()) {
    cancelBufs(chain);
    return 0;
  }
  bool isRead = (chain->b_flags & B_READ) != 0;
  bool marked = !isRead && cxiSetPageoutThread() == 0;
  processClump(chain, isRead);
  if (marked)
    cxiClearPageoutThread();
  return 0;
}

