// Copy-on-write of a file into the previous snapshot: before a file's inode
// or blocks change, the next older snapshot gets its own copy of the inode
// record and of the blocks it still shares through ditto entries; and the
// metanode's check that an inode reached that snapshot.
#include "classes/basic/GenNum.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/SnapFileOps.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int RootDirInode = 3;
constexpr int ReadAnyFlags = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE;

// The previous snapshot that copies go to: past one being emptied, whose
// version of the inode is pushed down first.  -1 none; *eP the push's error.
int copyTarget(StripeGroup* sg, int snapId, int inodeNum, Errno* eP)
{
  *eP = E_OK;
  unsigned deleting = 0;
  int prev = sg->getPrevSnapshotId(snapId, &deleting);
  if (prev == -1 || !deleting)
    return prev;
  unsigned deleting2 = 0;
  int prev2 = sg->getPrevSnapshotId(prev, &deleting2);
  if (prev2 != -1) {
    ASSERT(!deleting2);
    *eP = KVLPushSnapshotFile(sg, FileUID{inodeNum, GenNum(GenNum::any), prev}, prev2);
  }
  return prev2;
}

void noteCopied(FileMetadata* mdP)
{
  mdP->inodeCopiedSnapId = mdP->snapId() == SNAPID_ROOT ? mdP->sgP()->getMaxSnapId() : mdP->snapId();
  mdP->inodeCopiedSnapIdValid = 1;
}

// Whether the inode is a file of its version that snapshots keep: a user
// or deleted file, or the quota or extended-attribute file of its snapshot
// or of the active file system.
bool isCopiedKind(FileMetadata& m)
{
  if (m.inode.h.status() < 2)
    return true;
  StripeGroup* sg = m.sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  int i = m.inodeNum();
  if (m.snapId() != SNAPID_ROOT)
    return isSnapQuotaFile(d, i, m.snapId()) || isSnapXAttrFile(d, i, m.snapId());
  return i == d.userQFInode || i == d.groupQFInode || i == d.xAttrFileInode;
}

// The active file's change after the newest snapshot, noted once.
void updateFileModifiedSnapId(FileMetadata& m)
{
  uint32_t latest = (uint32_t)m.sgP()->getMaxSnapId();
  if (m.inode.h.fileModifiedSnapId >= latest)
    return;
  m.inode.h.fileModifiedSnapId = latest;
  m.fileModifiedSnapIdLsn = 0;
  m.setInodeDirtyAndVerify(0);
}

}  // namespace

Errno copyInodeToPrevSnapshot(FileMetadata* mdP)
{
  StripeGroup* sg = mdP->sgP();
  Errno e = E_OK;
  int prev = copyTarget(sg, mdP->snapId(), mdP->inodeNum(), &e);
  if (e != E_OK)
    return e;
  if (prev == -1) {
    noteCopied(mdP);
    return E_OK;
  }
  LLOpenFile* prevFile = sg->getSnapshotFileP(prev);
  if (prevFile == nullptr)
    return E_SNAPFILE_UNAVAIL;
  e = prevFile->checkInodeAddr(mdP->inodeNum(), nullptr);
  if (e == E_HOLE) {
    // The checker's recovery rebuilds the snapshots' inode files itself.
    if (sg->fsckRecoveryRunning)
      return E_OK;
    LLOpenFile* own = fileInodeFileOf(sg, mdP->snapId());
    if (own == nullptr)
      return E_SNAPFILE_UNAVAIL;
    e = own->copyBlockToSnapshot(mdP->inodeNum());
    if (e != E_OK)
      return e;
    // Another node's view of the snapshot's inode file learns of the new
    // block later: the manager, which copied it, is asked.
    e = prevFile->checkInodeAddr(mdP->inodeNum(), nullptr);
    if (e == E_HOLE && !sg->isSGMgr())
      e = prevFile->checkInodeAddrAtSGMgr(mdP->inodeNum());
    ASSERT_TEXT(e == E_OK, "inode copied to the previous snapshot");
  }
  if (e == E_OK)
    noteCopied(mdP);
  return e;
}

Errno verifyInodeWasCopied(FileMetadata* mdP)
{
  StripeGroup* sg = mdP->sgP();
  unsigned deleting = 0;
  int prev = sg->getPrevSnapshotId(mdP->snapId(), &deleting);
  if (prev == -1)
    return E_OK;
  LLOpenFile* f = sg->getSnapshotFileP(prev);
  if (f == nullptr)
    return E_SNAPFILE_UNAVAIL;
  Errno e = f->checkInodeAddr(mdP->inodeNum(), nullptr);
  if (e == E_HOLE && deleting) {
    unsigned deleting2 = 0;
    int prev2 = sg->getPrevSnapshotId(prev, &deleting2);
    if (prev2 == -1) {
      e = E_OK;
    } else {
      ASSERT(!deleting2);
      LLOpenFile* f2 = sg->getSnapshotFileP(prev2);
      e = f2 == nullptr ? Errno(E_SNAPFILE_UNAVAIL) : f2->checkInodeAddr(mdP->inodeNum(), nullptr);
      if (e == E_HOLE)
        e = f->checkInodeAddrAtSGMgr(mdP->inodeNum());
    }
  } else if (e == E_HOLE) {
    e = f->checkInodeAddrAtSGMgr(mdP->inodeNum());
  }
  if (e == E_OK)
    noteCopied(mdP);
  return e;
}

// Both versions are held in xw through the whole copy, a short copy too:
// the inode token keeps every writer of either out while blocks are copied
// or handed over, so no byte-range lock is needed beside it.
static Errno copyOnWriteLocked(StripeGroup* sg, FileUID fileId, int move, long long fromBlock,
                               long long toBlock, int prev, FSOperation& snapOp,
                               FSOperation& srcOp)
{
  Errno e = E_OK;
  OpenFile* snapOf = nullptr;
  int64_t snapLast = 0;
  if (prev != -1) {
    FileUID snapId{fileId.inodeNum, GenNum(GenNum::any), prev};
    e = snapOp.createLockedFile(sg, snapId, olmNone, LkObj::xw, &snapOf, nullptr, 0);
    if (e == E_OK)
      e = snapOf->metadata.getInode(GenNum(GenNum::any), ReadAnyFlags, nullptr);
    if (e != E_OK)
      return e;
    snapLast = __atomic_load_n(&snapOf->metadata.lastDataBlock, __ATOMIC_ACQUIRE);
    if (snapLast < toBlock)
      toBlock = snapLast;
  }
  // The source is changed under xw even without a previous snapshot: its
  // snapshot marks move.
  OpenFile* srcOf = nullptr;
  e = srcOp.createLockedFile(sg, fileId, olmNone, LkObj::xw, &srcOf, nullptr, 0);
  if (e == E_OK)
    e = srcOf->metadata.getInode(fileId.gen, ReadAnyFlags, nullptr);
  if (e != E_OK)
    return e;
  FileMetadata& src = srcOf->metadata;
  if (!src.inodeDAm.getDiskAddr().isALLOC() || !isCopiedKind(src))
    return E_OK;
  if (src.inodeCopiedSnapId < sg->getMaxSnapId()) {
    e = copyInodeToPrevSnapshot(&src);
    if (e != E_OK)
      return e;
  }
  if (fileId.snapId == SNAPID_ROOT)
    updateFileModifiedSnapId(src);
  bool nothing = prev == -1 || src.inode.h.status() == INODE_DELETED ||
                 snapOf->metadata.inode.h.status() == INODE_DELETED ||
                 !sameGeneration(src.inode.h.generation.value(),
                                 snapOf->metadata.inode.h.generation.value());
  if (nothing) {
    fromBlock = toBlock = snapLast = 0;
  } else if (fromBlock <= snapLast) {
    long long lsn = 0;
    if (move) {
      e = src.flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_INODE_COUNTS_WRITTEN, 0, FLUSH_TO_END);
      if (e == E_OK)
        e = snapOf->metadata.flushFile(FLUSH_WRITE_INDIRECTS, 0, FLUSH_TO_END);
    }
    if (e == E_OK)
      e = snapOf->metadata.copyDataOnWrite(srcOf, move, fromBlock, toBlock, &lsn);
    if (e == E_OK && !move)
      e = snapOf->metadata.flushFile(FLUSH_INODE_COUNTS_WRITTEN, 0, FLUSH_TO_END);
    if (e == E_OK && move && lsn != 0)
      e = snapOf->metadata.flushFile(FLUSH_WRITE_INDIRECTS, 0, FLUSH_TO_END);
    if (e != E_OK)
      return e;
  }
  if (fileId.snapId == SNAPID_ROOT && src.committedFileModifiedSnapId < src.inode.h.fileModifiedSnapId) {
    e = src.flushFile(FLUSH_SNAPID_ONLY, 0, FLUSH_TO_END);
    if (e != E_OK)
      return e;
  }
  snapOp.relAllLocks();
  if (fromBlock == 0 && toBlock == snapLast &&
      src.inode.h.dataCopiedSnapId < (uint32_t)sg->getMaxSnapId()) {
    src.inode.h.dataCopiedSnapId = (uint32_t)sg->getMaxSnapId();
    src.setInodeDirtyAndVerify(0);
  }
  return E_OK;
}

Errno KVLCopyDataOnWrite(StripeGroup* sg, FileUID fileId, int move, long long fromBlock,
                         long long toBlock)
{
  Errno e = E_OK;
  int prev = copyTarget(sg, fileId.snapId, fileId.inodeNum, &e);
  if (e != E_OK)
    return e;
  if (fileId.snapId == SNAPID_ROOT && fileId.inodeNum == RootDirInode)
    move = 0;
  if (prev == -1 && fileId.snapId != SNAPID_ROOT)
    return E_OK;
  FSOperation snapOp, srcOp;
  e = copyOnWriteLocked(sg, fileId, move, fromBlock, toBlock, prev, snapOp, srcOp);
  srcOp.relAllLocks();
  snapOp.relAllLocks();
  return e;
}
