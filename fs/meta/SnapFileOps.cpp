// Handing a deleted snapshot's inodes and blocks down to the next older
// snapshot, which may still share them: whole inode-file blocks where the
// older one has nothing of its own there, else each file pushed and
// destroyed.
#include "fs/meta/SnapFileOps.h"

#include "classes/basic/GenNum.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

// A push first tries to hand over the whole inode-file block, judged by its address in both
// snapshots; only the answer 310 leads on to the single file. There the inode is copied down
// first, then its data, and the snapshot's own version is destroyed last, since the copies are
// made from it.
constexpr long long WholeFileEnd = 0x7FFFFFFFFFFFFFFF;
constexpr int MoveMode = 1;
constexpr int ReadAnyFlags = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE;

// On failure the locks are already dropped, so callers just return; on success they must release
// op themselves.
Errno lockAndRead(FSOperation& op, StripeGroup* sg, const FileUID& fid, OpenFile** ofPP)
{
  Errno e = op.createLockedFile(sg, fid, olmNone, LkObj::xw, ofPP, nullptr, 0);
  if (e == E_OK)
    e = (*ofPP)->metadata.getInode(GenNum(GenNum::any), ReadAnyFlags, nullptr);
  if (e != E_OK)
    op.relAllLocks();
  return e;
}

bool ownsNothing(const FileMetadata& m)
{
  return !m.inodeDAm.getDiskAddr().isALLOC() || !m.isInodeHeaderValid() ||
         m.inode.h.status() == INODE_DELETED;
}

}  // namespace

Errno KVLPushSnapshotFile(StripeGroup* sgP, FileUID fileId, int prevSnapId)
{
  LLOpenFile* snapFile = sgP->getSnapshotFileP(fileId.snapId);
  LLOpenFile* prevFile = sgP->getSnapshotFileP(prevSnapId);
  if (snapFile == nullptr || prevFile == nullptr)
    return E_OK;
  Errno r = KVLDeleteSnapshotBlock(fileId.inodeNum, snapFile, prevFile);
  if (r == E_FILE_MUST_BE_COPIED)
    r = KVLDeleteSnapshotFile(sgP, fileId, prevSnapId);
  return r;
}

Errno KVLDeleteSnapshotBlock(int inodeNum, LLOpenFile* snapFileP, LLOpenFile* prevFileP)
{
  RepDiskAddr a;
  Errno e = snapFileP->checkInodeAddr(inodeNum, &a);
  if (e == E_HOLE)
    return E_OK;
  if (e != E_OK)
    return e;
  if (prevFileP == nullptr)
    return E_FILE_MUST_BE_COPIED;
  RepDiskAddr b;
  e = prevFileP->checkInodeAddr(inodeNum, &b);
  if (e != E_OK && e != E_HOLE)
    return e;
  // A different address means that the older snapshot has its own version of this block, which a
  // move of the whole block would not keep. A hole or the same address lets the move go ahead.
  if (e == E_OK && b != a)
    return E_FILE_MUST_BE_COPIED;
  return snapFileP->moveBlockToSnapshot(inodeNum, prevFileP);
}

Errno KVLDeleteSnapshotFile(StripeGroup* sgP, FileUID fileId, int prevSnapId)
{
  ASSERT(sgP->isSnapshotDeleting(fileId.snapId));
  ASSERT(prevSnapId == -1 || isSnapshotValid(sgP->sgDesc, prevSnapId));
  FSOperation op;
  OpenFile* of = nullptr;
  Errno e = lockAndRead(op, sgP, fileId, &of);
  if (e != E_OK)
    return e;
  FileMetadata& m = of->metadata;
  if (ownsNothing(m)) {
    op.relAllLocks();
    return E_OK;
  }
  if (prevSnapId != -1) {
    // With prevSnapId 5, a mark of 3 means that the older snapshot still lacks the inode; a mark
    // of 5 or more skips the copy.
    if (m.inodeCopiedSnapId < prevSnapId && (e = copyInodeToPrevSnapshot(&m)) != E_OK) {
      op.relAllLocks();
      return e;
    }
    if ((int32_t)m.inode.h.dataCopiedSnapId < prevSnapId) {
      // The copy finds the file by its id, so the lock is given up first. The file may change
      // meanwhile: it is locked and read anew, m is not used again, and the check for a deleted
      // inode is repeated.
      op.relAllLocks();
      e = KVLCopyDataOnWrite(sgP, fileId, MoveMode, 0, WholeFileEnd);
      if (e == E_OK)
        e = lockAndRead(op, sgP, fileId, &of);
      if (e != E_OK)
        return e;
      if (!of->metadata.isInodeHeaderValid() || of->metadata.inode.h.status() == INODE_DELETED) {
        op.relAllLocks();
        return E_OK;
      }
    }
  }
  // The cached object goes when the deletion discards the snapshot's
  // files on every node.
  e = of->metadata.destroyFile();
  op.relAllLocks();
  return e;
}
