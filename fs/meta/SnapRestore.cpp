// Bringing a file of the active file system back to its version in a
// snapshot: the full attribute record of the snapshot's inode, one block
// copied back as an ordinary change, and the whole file restored or
// re-created.
#include <cstring>

#include "classes/basic/Atomvar.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/GenNum.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/SnapFileOps.h"
#include "fs/meta/ZeltIattr.h"
#include "fs/names/Create.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int ReadAnyFlags = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE;
constexpr int SnapReadFlags = FSOP_VIA_OPENFILE | FSOP_RANGE_RO | FSOP_ALLOC_OK;
constexpr int ActiveWriteFlags = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;
constexpr int RecreateFlags = 0x242;   // resize, create, replace
constexpr int TruncResize = 0x2;
constexpr uint16_t IA_USER_QUOTA = 0x0002, IA_GROUP_QUOTA = 0x0004, IA_META_REPLICAS = 0x0200,
                   IA_DATA_REPLICAS = 0x0400;
constexpr int InodeFlagsShift = 11;   // the inode's five flags from bit 11 of ia_flags
constexpr uint32_t TypeMask = 0xF000, BlockDev = 0x6000, CharDev = 0x2000;

uint16_t quotaFlags(FileMetadata& m)
{
  StripeGroup* sg = m.sgP();
  const StripeGroupDesc& d = sg->sgDesc;
  int i = m.inodeNum(), s = m.snapId();
  bool user = s == SNAPID_ROOT ? i == d.userQFInode : isSnapQuotaFile(d, i, s, 0);
  bool group = s == SNAPID_ROOT ? i == d.groupQFInode : isSnapQuotaFile(d, i, s, 1);
  return (uint16_t)((user ? IA_USER_QUOTA : 0) | (group ? IA_GROUP_QUOTA : 0));
}

Errno lockAndRead(FSOperation& op, StripeGroup* sg, const FileUID& fid, int mode, OpenFile** ofPP)
{
  Errno e = op.createLockedFile(sg, fid, olmNone, mode, ofPP, nullptr, 0);
  if (e == E_OK)
    e = (*ofPP)->metadata.getInode(GenNum(GenNum::any), ReadAnyFlags, nullptr);
  return e;
}

// The snapshot's file belongs to its snapshot: a user file, or its quota or
// extended-attribute file.
bool ownedBySnapshot(FileMetadata& m)
{
  const StripeGroupDesc& d = m.sgP()->sgDesc;
  return m.inode.h.status() == USERFILE || isSnapQuotaFile(d, m.inodeNum(), m.snapId()) ||
         isSnapXAttrFile(d, m.inodeNum(), m.snapId());
}

// Step 6: every block back, then the snapshot's ACLs, times and marks.
Errno copyBackAll(StripeGroup* sg, OpenFile* snapOf, OpenFile* actOf)
{
  FileMetadata& act = actOf->metadata;
  FileMetadata& snap = snapOf->metadata;
  int64_t last = __atomic_load_n(&snap.lastDataBlock, __ATOMIC_ACQUIRE);
  for (int64_t b = 0; b <= last; b++) {
    Errno e = act.copyDataFromSnapshot(snapOf, b);
    if (e != E_OK)
      return e;
  }
  {
    AVLock av;
    act.inode.h.defaultAcl = snap.inode.h.defaultAcl;
    act.inode.h.extendedAcl = snap.inode.h.extendedAcl;
    act.inode.h.atime = snap.inode.h.atime;
    act.inode.h.ctime = snap.inode.h.ctime;
    act.inode.h.mtime = snap.inode.h.mtime;
  }
  uint32_t newest = (uint32_t)sg->getMaxSnapId();
  act.inode.h.fileModifiedSnapId = newest;
  act.inode.h.dataCopiedSnapId = newest;
  act.setInodeDirtyAndVerify(0);
  return E_OK;
}

}  // namespace

void FileMetadata::cachedInode2iattr(void* buffer, int len)
{
  ASSERT_TEXT(len >= (int)sizeof(zelt_iattr), "len >= sizeof(zelt_iattr)");
  zelt_iattr* a = static_cast<zelt_iattr*>(buffer);
  std::memset(a, 0, sizeof *a);
  const InodeHeader& h = inode.h;
  a->ia_version = 1;
  a->ia_reclen = sizeof *a;
  a->ia_mode = h.mode;
  a->ia_uid = h.uid;
  a->ia_gid = h.gid;
  a->ia_inode = (uint32_t)inodeNum();
  a->ia_gen = h.generation.value();
  a->ia_nlink = h.nlink;
  uint16_t f = quotaFlags(*this);
  if (h.bytes32to39[1] > 1)   // current metadata replicas (inode byte 33)
    f |= IA_META_REPLICAS;
  if (h.bytes32to39[5] > 1)   // current data replicas (inode byte 37)
    f |= IA_DATA_REPLICAS;
  f |= (uint16_t)((h.inodeFlags() & 0x1F) << InodeFlagsShift);
  a->ia_flags = f;
  {
    AVLock av;
    a->ia_atime[0] = h.atime.sec, a->ia_atime[1] = h.atime.nsec;
    a->ia_mtime[0] = h.mtime.sec, a->ia_mtime[1] = h.mtime.nsec;
    a->ia_ctime[0] = h.ctime.sec, a->ia_ctime[1] = h.ctime.nsec;
  }
  uint32_t type = h.mode & TypeMask;
  if (type == BlockDev || type == CharDev) {
    // A device file keeps its number where others keep block addresses.
    uint32_t dev = getBE32(inode.ptrArea);
    a->ia_rdev = (dev >> 16) * 256 + (dev & 0xFF);
  }
  a->ia_hasAcl = h.extendedAcl != 0 ? 1 : 0;
  a->ia_modsnapid = h.fileModifiedSnapId;
}

Errno FileMetadata::copyDataFromSnapshot(OpenFile* srcOfP, int64_t dataBlockNum)
{
  StripeGroup* sg = sgP();
  ASSERT(snapId() == SNAPID_ROOT && srcOfP->metadata.snapId() != SNAPID_ROOT &&
         isSnapshotValid(sg->sgDesc, srcOfP->metadata.snapId()));
  FSOperation srcOp;
  Errno e = srcOp.acquireBuffer(dataBlockNum, LkObj::xw, srcOfP, SnapReadFlags);
  if (e != E_OK)
    return e;
  BufferDesc* s = srcOp.bgP;
  ASSERT(s->addrValid);
  // A hole in the snapshot leaves the active file's block alone.
  if (s->currentAddr().isNULL()) {
    srcOp.releaseBuffer(1, LkObj::nl);
    return E_OK;
  }
  int len = s->calcEOFOffset();
  if (len > 0)
    e = s->makeBufferValid(&srcOp, 0, len, 0);
  if (e == E_OK && len > 0) {
    e = ofP->AcquireFlushFlag(0, 0);
    if (e == E_OK) {
      FSOperation dstOp;
      e = dstOp.acquireBuffer(dataBlockNum, LkObj::xw, ofP, ActiveWriteFlags);
      if (e == E_OK) {
        FilePosition pos{dataBlockNum * dataBytesPerFileBlock, dataBlockNum, 0};
        e = dstOp.bgP->modifyBuffer(&dstOp, s->data(), len, &pos, MB_NO_MTIME);
        if (e != E_OK)
          dstOp.bgP->discardBuffer();
        dstOp.releaseBuffer(1, LkObj::nl);
      }
      ofP->ReleaseFlushFlag(0);
    }
  }
  srcOp.releaseBuffer(1, LkObj::nl);
  return e;
}

Errno KVLRestoreSnapshotFile(StripeGroup* sgP, FileUID snapFileId)
{
  ASSERT(snapFileId.snapId != SNAPID_ROOT && isSnapshotValid(sgP->sgDesc, snapFileId.snapId));
  FileUID activeId{snapFileId.inodeNum, GenNum(GenNum::any), SNAPID_ROOT};
  FSOperation snapOp, actOp;
  OpenFile *snapOf = nullptr, *actOf = nullptr;
  Errno e = lockAndRead(snapOp, sgP, snapFileId, LkObj::xw, &snapOf);
  if (e == E_OK)
    e = lockAndRead(actOp, sgP, activeId, LkObj::xw, &actOf);
  bool flush = false;
  if (e == E_OK) {
    FileMetadata& snap = snapOf->metadata;
    FileMetadata& act = actOf->metadata;
    ASSERT_TEXT(ownedBySnapshot(snap), "the snapshot's file belongs to the snapshot");
    bool users = snap.inode.h.status() == USERFILE && act.inode.h.status() == USERFILE;
    // A file that grew within its last block shares that block with the
    // snapshot unchanged, so its size tells the change too.
    if (users && (int)act.inode.h.fileModifiedSnapId < snapFileId.snapId &&
        act.inode.h.fileSize == snap.inode.h.fileSize) {
      // Unchanged since the snapshot: only a differing access time is set.
      ASSERT(sameGeneration(snap.inode.h.generation.value(), act.inode.h.generation.value()));
      if (std::memcmp(&snap.inode.h.atime, &act.inode.h.atime, sizeof(InodeTime)) != 0) {
        act.inode.h.atime = snap.inode.h.atime;
        act.setInodeDirtyAndVerify(0);
        flush = true;
      }
    } else {
      zelt_iattr attr;
      snap.cachedInode2iattr(&attr, sizeof attr);
      int status = snap.inode.h.status();
      // A quota or attribute file of the snapshot that is still the same
      // reserved file gets its blocks back in place: the file system never
      // gives up one of its own files to a re-creation.
      bool inPlace = status != USERFILE && act.inode.h.status() == status;
      actOp.relAllLocks();
      snapOp.relAllLocks();
      if (!inPlace)
        e = KVLCreateInode(sgP, RecreateFlags, status, &attr, nullptr, 1);
      if (e == E_OK)
        e = lockAndRead(snapOp, sgP, snapFileId, LkObj::xw, &snapOf);
      if (e == E_OK)
        e = lockAndRead(actOp, sgP, activeId, LkObj::wf, &actOf);
      if (e == E_OK && actOf->metadata.inode.h.fileSize > 0)
        e = actOp.lockRange(BRLock::xw);
      if (e == E_OK)
        e = copyBackAll(sgP, snapOf, actOf);
      // What the active file grew by after the snapshot goes.
      int64_t size = snapOf != nullptr ? snapOf->metadata.inode.h.fileSize : 0;
      if (e == E_OK && actOf->metadata.inode.h.fileSize > size)
        e = actOp.truncFile(actOf, TruncResize, size, 0, 0, 0);
      flush = e == E_OK;
    }
  }
  if (flush)
    e = actOf->metadata.flushFile(0, 0, FLUSH_TO_END);
  actOp.relAllLocks();
  snapOp.relAllLocks();
  return e;
}
