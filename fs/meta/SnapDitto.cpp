// A ditto entry of a snapshot file resolved: the block is the next newer
// version's, of the same inode, found by walking towards the active file
// system until a version holds it itself, holds nothing there, or is
// another file (a broken address, reported as an invalid structure).
#include "classes/basic/GenNum.h"
#include "fs/cache/OpenFile.h"
#include "fs/ll/FSError.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

// A quota file is reserved in the version that keeps it as quota file and
// a user file in the others.
bool isQuotaFileOf(StripeGroup* sg, const FileMetadata& m)
{
  int ino = m.inodeNum();
  if (m.snapId() == SNAPID_ROOT)
    return ino == sg->sgDesc.userQFInode || ino == sg->sgDesc.groupQFInode;
  return isSnapQuotaFile(sg->sgDesc, ino, m.snapId());
}

bool sameFile(StripeGroup* sg, const FileMetadata& older, const FileMetadata& newer)
{
  const InodeHeader &o = older.inode.h, &n = newer.inode.h;
  if (!sameGeneration(o.generation.value(), n.generation.value()))
    return false;
  if (o.status() == n.status())
    return true;
  if (o.status() == RESERVED && n.status() == USERFILE)
    return isQuotaFileOf(sg, older);
  if (o.status() == USERFILE && n.status() == RESERVED)
    return isQuotaFileOf(sg, newer);
  return false;
}

// Block b's address in a newer version, read under a read lock on the
// block's bytes so that no writer there changes it meanwhile.
Errno newerEntry(OpenFile* of, int64_t b, unsigned* dittoP, fsDiskAddr* daP, int* snapIdP)
{
  ByteRange range = blockRange(of, b);
  void* handle = nullptr;
  Errno e = of->brl.brLock(range, BRLock::ro, &handle, 0, 0, nullptr);
  if (e != E_OK)
    return e;
  e = of->metadata.retrieveDataBlockDiskAddr(b, dittoP, daP, snapIdP);
  of->brl.brUnlock(range, BRLock::ro, handle);
  return e;
}

}  // namespace

Errno FileMetadata::getSnapDataBlockDiskAddr(indBlockDesc*, int64_t b, unsigned* dittoP,
                                             fsDiskAddr* daP, int* snapIdP)
{
  ASSERT(daP->isDITTO());
  StripeGroup* sg = sgP();
  int limit = snapIdP != nullptr ? *snapIdP : 0;
  int cur = snapId();
  for (;;) {
    unsigned beingDeleted = 0;
    int next = sg->getNextSnapshotId(cur, &beingDeleted);
    ASSERT(next != -1);
    if (limit != 0 && next != SNAPID_ROOT && next >= limit) {
      if (snapIdP != nullptr)
        *snapIdP = cur;
      return E_OK;
    }
    FSOperation op;
    OpenFile* of = nullptr;
    Errno e = op.createLockedFile(sg, FileUID{inodeNum(), GenNum(GenNum::any), next}, olmNone,
                                  LkObj::ro, &of, nullptr, 0);
    if (e == E_OK)
      e = of->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE, nullptr);
    if (e != E_OK) {
      op.relAllLocks();
      return e;
    }
    FileMetadata& n = of->metadata;
    if (beingDeleted && n.inode.h.status() == INODE_DELETED) {
      op.relAllLocks();
      cur = next;
      continue;
    }
    if (sameFile(sg, *this, n)) {
      e = newerEntry(of, b, dittoP, daP, snapIdP);
      op.relAllLocks();
      return e;
    }
    LogFSError(FSErrSnapDataAddr, sg->nameP, "4444 4444 8", inodeNum(),
               (int)inode.h.generation.value(), snapId(), inode.h.status(), n.inodeNum(),
               (int)n.inode.h.generation.value(), n.snapId(), n.inode.h.status(), (long long)b);
    op.relAllLocks();
    if (dittoP != nullptr)
      *dittoP = 1;
    if (snapIdP != nullptr)
      *snapIdP = next;
    *daP = fsDiskAddr();
    daP->setBroken();
    return E_SNAP_ADDR_MISMATCH;
  }
}
