// The per-file commands of the restore interface (see FileAttrOps.h): the
// inode scan of GET_INODE_BLOCK, which hands a backup program the inodes of
// one inode-file block as attribute records, the open of a file by inode
// number and the store of its times, the change records between
// snapshots and the attribute images of an open file.
#include "classes/basic/Checksum.h"
#include "fs/cache/OpenFile.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/Inode.h"
#include "kernext/FattrRecords.h"
#include "kernext/FsRequests.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/linux/FileAttrOps.h"
#include "kernext/linux/FileOperations.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/XAttrImages.h"
#include "pagemgr/KernelPool.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t SNAP_ROOT_BASE = 0xFFFF0000u;
constexpr int OPEN_CREATE = 0x40, OPEN_TRUNC = 0x200;
constexpr int INODE_RECORD_BYTES = 120;   // what the scan reads of each inode

// The open flags of a by-inode open: the record's access mode (0 read,
// 1 write, 2 both, 3 none) in the two low bits.
int openFlagsOf(uint32_t flags)
{
  static constexpr int access[4] = {1, 2, 3, 0};
  return (int)(flags & ~3u) | access[flags & 3];
}

bool isQuotaFile(StripeGroup* sg, int ino, int snapId, int which)
{
  if (snapId != 0) {
    const StripeGroupDesc& d = sg->sgDesc;
    for (int i = 0; i < d.nSGSnapItems; i++)
      if (d.snapDataP[i].snapId == snapId)
        return ino == (which == 0 ? d.snapDataP[i].snapUserQFInode : d.snapDataP[i].snapGroupQFInode);
    return false;
  }
  int q = which == 0 ? sg->sgDesc.userQFInode : sg->sgDesc.groupQFInode;
  return q != -1 && ino == q;
}

}  // namespace

void inode2iattr(StripeGroup* sg, int ino, int snapId, const Inode& in, unsigned char* rec)
{
  std::memset(rec, 0, IATTR_BYTES);
  using namespace iattr_off;
  putHost32(rec + version, 1);
  putHost32(rec + recLen, IATTR_BYTES);
  putHost32(rec + mode, in.status() != 0 ? in.mode() : 0);
  putHost32(rec + owner, getBE32(in.bytes() + inode_off::uid));
  putHost32(rec + group, getBE32(in.bytes() + inode_off::gid));
  putHost32(rec + inodeNum, (uint32_t)ino);
  putHost32(rec + generation, getBE32(in.bytes() + inode_off::generation));
  putHost16(rec + nlink, (uint16_t)in.nlink());
  uint16_t f = 0;
  if (in.currentMetadataReplicas() > 1)
    f |= IATTR_META_REPLICATED;
  if (in.currentDataReplicas() > 1)
    f |= IATTR_DATA_REPLICATED;
  // Inode flag bits 16, 8, 4, 2, 1 become 0x800 ... 0x8000.
  static constexpr uint16_t flagBits[5] = {0x8000, 0x4000, 0x2000, 0x1000, 0x0800};
  for (int b = 0; b < 5; b++)
    if (in.inodeFlags() & (1 << b))
      f |= flagBits[b];
  if (isQuotaFile(sg, ino, snapId, 0))
    f |= IATTR_USER_QUOTA;
  if (isQuotaFile(sg, ino, snapId, 1))
    f |= IATTR_GROUP_QUOTA;
  putHost16(rec + flags, f);
  int64_t perBlock = int64_t(1) << in.fblockSize();
  int64_t sbSize = sg->sgDesc.subblockSize;
  putHost32(rec + blockSize, (uint32_t)(perBlock * sbSize));
  int64_t subblocks = in.nFullBlocks() * perBlock;
  if (in.lastBlockSubblocks() != perBlock)
    subblocks += (int64_t)in.lastBlockSubblocks() * in.currentDataReplicas();
  int64_t sz = in.fileSize();
  uint32_t type = in.mode() & 0xF000;
  uint32_t dev = 0;
  if (type == 0x6000 || type == 0x2000) {
    uint32_t word = getBE32(in.bytes() + inode_off::diskAddrs);
    dev = (word >> 16) * 256 + (word & 0xFF);
    sz = 0;
  } else if (type == 0x4000 && in.currentMetadataReplicas() > 0) {
    int r = in.currentMetadataReplicas();
    sz = (subblocks + r - 1) / r * sbSize;
  }
  putHost64(rec + size, (uint64_t)sz);
  putHost64(rec + blocks, (uint64_t)((subblocks * sbSize + 511) / 512));
  std::memcpy(rec + atime, in.bytes() + inode_off::atime, 24);
  for (int t = 0; t < 6; t++)   // times from disk order to host order
    putHost32(rec + atime + 4 * t, getBE32(in.bytes() + inode_off::atime + 4 * t));
  putHost32(rec + device, dev);
  putHost32(rec + aclFlag, getBE32(in.bytes() + inode_off::extendedAcl) != 0 ? 1 : 0);
  putHost32(rec + modSnapId, in.fileModifiedSnapId());
  putHost32(rec + checksum, CalcChecksum(rec, IATTR_BYTES, checksum));
}

namespace {

// One inode-file block of the scan into the caller's buffer.
class InodeScan {
 public:
  explicit InodeScan(FattrCall& call) : c(call) {}
  Errno run();

 private:
  Errno takeInode(const Inode& in, uint32_t ino, unsigned char* rec);
  Errno walk(Buffer* block, int length);

  FattrCall& c;
  zelt_iscan s{};
  zelt_snap_ident prev{}, scanned{};
  bool incremental = false;
  uint32_t first = 0;
};

Errno InodeScan::takeInode(const Inode& in, uint32_t ino, unsigned char* rec)
{
  StripeGroup* sg = c.kop->sgP;
  int snap = (int)(uint32_t)scanned.snapId;
  inode2iattr(sg, (int)ino, snap, in, rec);
  int inodeSize = sg->sgDesc.inodeSize;
  if (Inode::validateInode(reinterpret_cast<const char*>(in.bytes()), inodeSizeArg(inodeSize)) != E_OK)
    putHost16(rec + iattr_off::flags, getHost16(rec + iattr_off::flags) | IATTR_DAMAGED);
  if (s.bufUsed + IATTR_BYTES > (uint32_t)s.bufLen)
    return E_NOMEM;
  void* to = reinterpret_cast<char*>(s.bufP) + s.bufUsed;
  if (Errno e = Errno(cxiCopyOut(rec, to, IATTR_BYTES)))
    return e;
  s.bufUsed += IATTR_BYTES;
  return E_OK;
}

Errno InodeScan::walk(Buffer* block, int length)
{
  StripeGroup* sg = c.kop->sgP;
  int inodeSize = sg->sgDesc.inodeSize;
  int n = length / inodeSize;
  int snap = (int)(uint32_t)scanned.snapId;
  for (int k = 0; k < n; k++) {
    uint32_t ino = first + (uint32_t)k;
    Inode in(block->iob.dataAddr + (size_t)k * inodeSize);
    int status = in.status();
    if (status >= 2 && !isQuotaFile(sg, (int)ino, snap, 0) && !isQuotaFile(sg, (int)ino, snap, 1))
      continue;
    if (ino < s.nextIno || (s.termIno != 0 && ino >= s.termIno))
      continue;
    bool take = incremental ? in.fileModifiedSnapId() >= (uint32_t)prev.snapId : status != 0;
    if (!take)
      continue;
    unsigned char rec[IATTR_BYTES];
    if (Errno e = takeInode(in, ino, rec))
      return e;
  }
  if (first + (uint32_t)n > s.nextIno)
    s.nextIno = first + (uint32_t)n;
  return E_OK;
}

Errno InodeScan::run()
{
  if (c.a1 == nullptr)
    return E_INVAL;
  if (Errno e = Errno(cxiCopyIn(c.a1, &s, sizeof s)))
    return e;
  prev = zelt_snap_ident::decode(s.prevId);
  scanned = zelt_snap_ident::decode(s.scanSnapId);
  if (prev.magic == SNAP_IDENT_MAGIC) {
    if ((int64_t)prev.snapId <= 0)
      return E_BAD_SNAP_IDENT;
    incremental = true;
  }
  if (scanned.magic != SNAP_IDENT_MAGIC)
    return E_BAD_SNAP_IDENT;
  StripeGroup* sg = c.kop->sgP;
  int perBlock = sg->sgDesc.fullBlockSize / sg->sgDesc.inodeSize;
  int64_t blockIndex = s.nextIno / (uint32_t)perBlock;
  Buffer* block = nullptr;
  int length = 0;
  c.resultToA2 = true;
  Errno e = kKVLGetInodeBlock(c.kop, (int)(uint32_t)scanned.snapId, s.scanId, blockIndex, &block,
                              &length);
  if (e != E_OK) {
    // The next call goes on with the next block.
    s.nextIno = (uint32_t)((blockIndex + 1) * perBlock);
    cxiCopyOut(&s, c.a1, sizeof s);
    return e;
  }
  first = (uint32_t)(blockIndex * (length / sg->sgDesc.inodeSize));
  s.bufUsed = 0;
  e = walk(block, length);
  if (e == E_OK)
    e = Errno(cxiCopyOut(&s, c.a1, sizeof s));
  kKVLFreeInodeBlock(c.kop, block);
  return e;
}

// ZELT_IOPEN: the file's generation, mode and size; with creation or
// truncation the restore's inode made from the caller's attribute record.
Errno iopenLookup(FattrCall& c)
{
  zelt_ifile f;
  if (Errno e = copyInIfile(c, &f, true))
    return e;
  c.resultToA2 = true;
  int snapId = (int)(uint32_t)f.snapId;
  uint32_t ino = f.inodeNum;
  if (ino > SNAP_ROOT_BASE) {
    if ((uint32_t)(f.snapId % 65536) + SNAP_ROOT_BASE != ino)
      return E_INVAL;
    ino = 3;
  }
  bool create = (f.flags & (OPEN_CREATE | OPEN_TRUNC)) != 0;
  // A restore may create inodes up to the file system's limit: the daemon
  // extends the inode file to them.
  const StripeGroupDesc& d = c.kop->sgP->sgDesc;
  uint32_t limit = (uint32_t)((f.flags & OPEN_CREATE) ? d.maxInodes : d.nInodes);
  if (ino <= 2 || ino >= limit)
    return (f.flags & OPEN_CREATE) ? E_NOSPC : E_NOENT;
  if (create)
    return iopenCreate(c, &f, openFlagsOf(f.flags));
  FileUID fid{(int32_t)ino, GenNum::any, snapId};
  Errno e = lockFile(c.kop, olmRead, fid, LockModes::ro, &c.of, &c.wl, LF_ACCESS);
  if (e != E_OK)
    return e;
  const InodeHeader& h = c.of->metadata.inode.h;
  f.gen = h.generation.value();
  f.mode = h.mode & 0xFFFF;
  f.fileSize = h.fileSize;
  bool large = (h.mode & 0xF000) == 0x8000 && h.fileSize > c.kop->sgP->sgDesc.fullBlockSize;
  if (!large)
    f.blockMark = -1;
  return Errno(cxiCopyOut(&f, c.a1, sizeof f));
}

// ZELT_ICLOSE: the file's three times from an attribute record, a time of
// 0 seconds taken as now.
Errno iclose(FattrCall& c)
{
  zelt_ifile f;
  if (Errno e = copyInIfile(c, &f, false))
    return e;
  if (f.iattrP != 0) {
    unsigned char rec[IATTR_BYTES];
    if (Errno e = Errno(cxiCopyIn(reinterpret_cast<void*>(f.iattrP), rec, sizeof rec)))
      return e;
    cxiTimeStruc_t t[3];
    for (int i = 0; i < 3; i++) {
      t[i].tv_sec = getHost32(rec + iattr_off::atime + 8 * i);
      t[i].tv_nsec = getHost32(rec + iattr_off::atime + 8 * i + 4);
      if (t[i].tv_sec == 0)
        cxiGetTOD(&t[i].tv_sec, &t[i].tv_nsec);
    }
    FileUID fid{(int32_t)f.inodeNum, GenNum::any, (int32_t)(uint32_t)f.snapId};
    if (Errno e = kKVLSettime(c.kop, c.vfs, fid, V_STIME, &t[0], &t[1], &t[2], nullptr, nullptr))
      return e;
  }
  return Errno(cxiCopyOut(&f, c.a1, sizeof f));
}

// ZELT_IREADX: the change records of a file from an older snapshot to a
// newer one, the older id the smaller.  The active file system (0) is
// never the newer of two: only its own map, asked with a negative older
// id, is given.
Errno ireadx(FattrCall& c)
{
  zelt_ifile f;
  if (Errno e = copyInIfile(c, &f, true))
    return e;
  StripeGroup* sg = c.kop->sgP;
  static const unsigned char kNone[8] = {};
  int64_t prev = (int32_t)(uint32_t)f.prevSnapId;
  if (std::memcmp(f.fsId, &sg->uid, 8) != 0 && (prev != 0 || std::memcmp(f.fsId, kNone, 8) != 0))
    return E_DOM;
  // Without an older snapshot (0 or less) the answer is the newer
  // version's map.
  if (f.snapId <= prev)
    return E_RANGE;
  if (f.deltaBufLen < DELTA_REC_BYTES)
    return E_INVAL;
  int size = f.deltaBufLen < IREADX_MAX_BUFFER ? f.deltaBufLen : IREADX_MAX_BUFFER;
  int err = 0;
  void* buf = kShAlloc(size, 0, 0, "IReadX delta buffer", &err);
  if (buf == nullptr)
    return E_NOMEM;
  FileUID fid{(int32_t)f.inodeNum, GenNum(f.gen), (int32_t)(uint32_t)f.snapId};
  int n = 0;
  long long pos = f.deltaPos;
  Errno e = kKVLIReadX(c.kop, fid, (int)prev, f.offset, &pos, buf, size, &n);
  if (e == E_OK) {
    f.deltaPos = pos;
    f.nDeltas = n;
    e = Errno(cxiCopyOut(buf, reinterpret_cast<void*>(f.deltaP), (size_t)n * DELTA_REC_BYTES));
  }
  kShFree(buf, 0);
  if (e != E_OK)
    return e;
  return Errno(cxiCopyOut(&f, c.a1, sizeof f));
}

// The caller's write permission on the locked file, unless it has the file
// open for writing.
Errno checkWriteAccess(FattrCall& c)
{
  if (c.openFlags & 0x2)   // bit 1: open for writing
    return E_OK;
  const InodeHeader& h = c.of->metadata.inode.h;
  if (h.extendedAcl == 0)
    return IaccessNoAcl(h.mode, h.uid, h.gid, 2, c.cred);
  return IaccessAcl(c.kop, c.vfs, h.mode, h.uid, h.gid, h.extendedAcl, c.vfs->fsId,
                    (int)c.of->key.w[2], 2, 0x100, c.cred);
}

Errno attributeImage(FattrCall& c)
{
  bool get = c.code == GET_ALL_ATTRS || c.code == GET_XATTR;
  xattrsparms parms{};
  if (c.code == GET_ALL_ATTRS || c.code == PUT_ALL_ATTRS) {
    if (Errno e = Errno(cxiCopyIn(c.a1, &parms, sizeof parms)))
      return e;
    if (parms.version != 0)
      return E_INVAL;
  }
  // The snapshot directory has no file behind it: no attributes, and none
  // can be set.
  if (c.node->isSnaplinkDir()) {
    const int32_t empty = 0;
    if (!get)
      return E_ROFS;
    return c.code == GET_XATTR ? kKVLXAttrNone(c.a1) : Errno(cxiCopyOut(&empty, parms.sizeP, sizeof empty));
  }
  Errno e = lockFile(c.kop, get ? olmRead : olmWrite, c.node->fileId, get ? LockModes::ro : LockModes::xw,
                     &c.of, &c.wl, get ? LF_ACCESS : LF_ATTR_CHANGE);
  if (e == E_OK && !get)
    e = checkWriteAccess(c);
  if (e != E_OK)
    return e;
  switch (c.code) {
    case GET_ALL_ATTRS:
      return kKVLGetAttrs(c.kop, c.vfs, c.node, c.of, parms.buffer, parms.length, parms.sizeP,
                          c.cred);
    case PUT_ALL_ATTRS: return kKVLPutAttrs(c.kop, c.vfs, c.node, c.of, parms.buffer, c.cred);
    case GET_XATTR: return kKVLXAttrGet(c.kop, c.of, c.a1, c.cred);
    default: return kKVLXAttrSet(c.kop, c.of, c.a1, c.cred);
  }
}

}  // namespace

Errno fattrRestoreCommand(FattrCall& c)
{
  switch (c.code) {
    case GET_ALL_ATTRS: case PUT_ALL_ATTRS: case GET_XATTR: case SET_XATTR:
      return attributeImage(c);
    case GET_INODE_BLOCK: {
      InodeScan scan(c);
      return scan.run();
    }
    case ZELT_IOPEN: return iopenLookup(c);
    case ZELT_OPEN_FSSNAPHANDLE: {
      if (c.a1 == nullptr)
        return E_INVAL;
      zelt_fssnap_handle h;
      if (Errno e = Errno(cxiCopyIn(c.a1, &h, sizeof h)))
        return e;
      Errno e = initFsSnapHandle(c.kop->sgP, c.node->fileId.snapId, &h);
      Errno ce = Errno(cxiCopyOut(&h, c.a1, sizeof h));
      return e != E_OK ? e : ce;
    }
    case ZELT_ICLOSE: return iclose(c);
    case ZELT_IREADX: return ireadx(c);
    default: return fattrByInodeCommand(c);
  }
}
