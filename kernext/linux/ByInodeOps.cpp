// The per-file commands of the restore interface that name their file by
// inode number (see FileAttrOps.h): the open of the named file (its OS node
// held, and for data transfers a use of its cached NFS open), the transfers
// of directory entries, data, link targets and attribute images over it,
// and the restore's creation of inodes and directory entries.
#include <cstring>

#include "classes/basic/Checksum.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/ZeltIattr.h"
#include "kernext/FattrRecords.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/KernelOperation.h"
#include "kernext/NamespaceRequests.h"
#include "kernext/NfsOpenCache.h"
#include "kernext/TruncOps.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/DirOps.h"
#include "kernext/linux/FileAttrOps.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
#include "kernext/linux/XAttrImages.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"
#include "platform/host/CxiUio.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int IATTR_DAMAGED_FLAG = 0x8;
constexpr int LINK_TEXT_MAX = 1024;
constexpr int DIR_ENTRY_CREATE_FLAGS = 0xC2;
constexpr int NFS_READ = 1, NFS_WRITE = 2;
constexpr size_t RESTORE_ENTRY_BYTES = 272, RESTORE_ENTRY_NAME = 16;

// The file a by-inode command names, and what the command holds of it:
// the OS node's reference and a use of its cached NFS open, both given
// back on every exit.
struct ByInode {
  zelt_ifile f{};
  zeltNode_t* node = nullptr;
  void* osNode = nullptr;
  KARVVInfo* nfs = nullptr;

  ~ByInode()
  {
    if (nfs != nullptr)
      ReleaseNFS(osNode);
    if (osNode != nullptr)
      cxiPutOSNode(osNode);
  }
  FileUID fid() const
  {
    return FileUID{(int32_t)f.inodeNum, GenNum::of(f.gen), (int32_t)(uint32_t)f.snapId};
  }
};

// The named file's node (held), and with nfsMode 1 or 2 a use of its
// cached NFS open.
Errno iopen(FattrCall& c, ByInode& b, int nfsMode)
{
  if (Errno e = copyInIfile(c, &b.f, true))
    return e;
  c.resultToA2 = true;
  if (b.f.inodeNum == (uint32_t)ROOT_INODE)
    b.f.gen = 1;
  zeltNode_t* node = nullptr;
  void* os = nullptr;
  Errno e = zeltNode_t::findOrCreateWithAttrs(c.kop, c.vfs, b.fid(), &os, &node, nullptr);
  if (e != E_OK)
    return e;
  b.node = node;
  b.osNode = os;
  b.f.vP = reinterpret_cast<uint64_t>(os);
  if (nfsMode == 0)
    return E_OK;
  int access = nfsMode;
  return Errno(zeltGetNFS(os, &b.nfs, &access));
}

Errno copyBack(FattrCall& c, ByInode& b)
{
  b.f.vP = 0;
  return Errno(cxiCopyOut(&b.f, c.a1, sizeof b.f));
}

// The caller's buffer as a transfer of the record's length (its low 32
// bits) at its offset.
cxiUio_t transferOf(const zelt_ifile& f, cxiIovec_t* iov)
{
  uint32_t len = (uint32_t)f.length;
  if (len > 0x7FFFFFFFu)
    len = 0x7FFFFFFFu;
  iov->iov_base = reinterpret_cast<char*>(f.bufP);
  iov->iov_len = len;
  cxiUio_t uio{};
  uio.uio_iov = iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = f.offset;
  uio.uio_resid = (int32_t)len;
  uio.uio_segflg = UIO_USERSPACE;
  return uio;
}

void transferred(zelt_ifile& f, const cxiUio_t& uio)
{
  f.length = (int64_t)(uint32_t)f.length - uio.uio_resid;
  f.offset = uio.uio_offset;
}

// The operations table's entries answer in the caller's numbers, which
// the dispatcher's conversion leaves as they are.
Errno fromTable(int rc) { return Errno(rc); }

Errno getDirBlock(FattrCall& c)
{
  ByInode b;
  if (Errno e = iopen(c, b, 0))
    return e;
  if (b.f.bufP == 0 || b.f.bufLen <= 0)
    return E_INVAL;
  FillDirBuffer out{reinterpret_cast<char*>(b.f.bufP), b.f.bufLen, 0, 0};
  int64_t cookie = b.f.dirOffset;
  Errno e = fromTable(zeltReaddir(c.vfs, b.node, &out, nullptr, &cookie, 1));
  if (e != E_OK)
    return e;
  b.f.dirOffset = cookie;
  b.f.length = out.used;
  b.f.nDeltas = out.entries;
  return copyBack(c, b);
}

// A restore's entry name: zero-terminated within the record, one path
// component.
Errno entryName(const unsigned char* rec, char* name)
{
  std::memcpy(name, rec + RESTORE_ENTRY_NAME, RESTORE_ENTRY_BYTES - RESTORE_ENTRY_NAME);
  size_t n = strnlen(name, RESTORE_ENTRY_BYTES - RESTORE_ENTRY_NAME);
  if (n == RESTORE_ENTRY_BYTES - RESTORE_ENTRY_NAME)
    return E_NAMETOOLONG;
  if (n == 0 || std::strchr(name, '/') != nullptr)
    return E_INVAL;
  return E_OK;
}

Errno dirCreate(FattrCall& c, zeltNode_t* dir, zelt_iattr* a, char* name)
{
  if (std::strcmp(name, ".") == 0)
    return E_OK;
  if (dir->nType != cxiVDIR)
    return E_NOTDIR;
  Errno e = kKVLCreateMix(c.kop, dir->fileId, name, DIR_ENTRY_CREATE_FLAGS, c.cred, nullptr, a);
  if (e == E_OK)
    cxiNodeStale(dir);
  return e;
}

Errno setDirEntry(FattrCall& c)
{
  ByInode b;
  if (Errno e = iopen(c, b, 0))
    return e;
  unsigned char rec[RESTORE_ENTRY_BYTES];
  if (Errno e = Errno(cxiCopyIn(reinterpret_cast<void*>(b.f.bufP), rec, sizeof rec)))
    return e;
  if (getHost32(rec) != 1)
    return E_FORMAT;
  char name[RESTORE_ENTRY_BYTES - RESTORE_ENTRY_NAME];
  if (Errno e = entryName(rec, name))
    return e;
  zelt_iattr a{};
  a.ia_inode = getHost32(rec + 8);
  a.ia_gen = getHost32(rec + 12);
  a.ia_mode = (uint32_t)(getHost16(rec + 6) & 0xF) << 12;
  if (Errno e = dirCreate(c, b.node, &a, name))
    return e;
  return copyBack(c, b);
}

Errno readData(FattrCall& c)
{
  ByInode b;
  if (Errno e = iopen(c, b, NFS_READ))
    return e;
  cxiIovec_t iov;
  cxiUio_t uio = transferOf(b.f, &iov);
  Errno e = fromTable(zeltRead(c.vfs, b.node, OF_READ, &uio, b.nfs, nullptr, nullptr, c.cred, 1));
  if (e != E_OK)
    return e;
  transferred(b.f, uio);
  b.f.hole = 0;
  return copyBack(c, b);
}

// A range of the file cleared: the cached open is opened first when no
// request has needed it yet.
Errno clearRange(FattrCall& c, ByInode& b)
{
  if (b.f.offset < 0 || b.f.length < 0)
    return E_INVAL;
  if (c.vfs->vfsFlags & VFS_READONLY)
    return E_ROFS;
  if (b.f.snapId != 0)
    return E_PERM;
  if (b.nfs->oiP == nullptr)
    if (Errno e = openNFS(c.kop, c.vfs, b.node, b.nfs, OF_WRITE, c.cred))
      return e;
  vinfoLock(b.nfs);
  Errno e = mountCurrent(c.vfs, b.nfs) ? kKVLClear(c.kop, b.nfs, OF_WRITE, b.f.offset, b.f.length, c.cred)
                                       : E_NOT_MOUNTED;
  vinfoUnlock(b.nfs);
  // What the OS cached of the file's size and blocks is stale now.
  if (e == E_OK)
    cxiNodeStale(b.node);
  return e;
}

Errno writeData(FattrCall& c)
{
  ByInode b;
  if (Errno e = iopen(c, b, NFS_WRITE))
    return e;
  if (b.f.hole != 0)
    return clearRange(c, b);
  cxiIovec_t iov;
  cxiUio_t uio = transferOf(b.f, &iov);
  Errno e = fromTable(zeltWrite(c.vfs, b.node, OF_WRITE, &uio, b.nfs, nullptr, nullptr, c.cred, 1));
  if (e != E_OK)
    return e;
  cxiNodeStale(b.node);
  transferred(b.f, uio);
  return copyBack(c, b);
}

Errno readSymlink(FattrCall& c)
{
  ByInode b;
  if (Errno e = iopen(c, b, 0))
    return e;
  cxiIovec_t iov;
  cxiUio_t uio = transferOf(b.f, &iov);
  Errno e = fromTable(zeltReadlink(c.vfs, b.node, &uio));
  if (e != E_OK)
    return e;
  transferred(b.f, uio);
  return copyBack(c, b);
}

Errno attributeImage(FattrCall& c, bool get)
{
  ByInode b;
  if (Errno e = iopen(c, b, 0))
    return e;
  Errno e = lockFile(c.kop, get ? olmRead : olmWrite, b.fid(), get ? LockModes::ro : LockModes::xw,
                     &c.of, &c.wl, get ? LF_ACCESS : LF_ATTR_CHANGE);
  if (e != E_OK)
    return e;
  char* buf = reinterpret_cast<char*>(b.f.bufP);
  if (get)
    return kKVLGetAttrs(c.kop, c.vfs, b.node, c.of, buf, b.f.bufLen,
                        reinterpret_cast<int32_t*>(b.f.sizeP), c.cred);
  e = kKVLPutAttrs(c.kop, c.vfs, b.node, c.of, buf, c.cred);
  // The OS's copies go once the file is let go: on a mapped file they
  // include its pages, whose drop waits for a page-in that may be waiting
  // for this very lock.
  unlockFile(c.of, c.wl);
  c.of = nullptr;
  c.wl = WhatLocked{};
  if (e == E_OK)
    cxiNodeStale(b.node);
  return e;
}

// The attribute record of a restore's creation, checked.
Errno restoreAttributes(const zelt_ifile& f, zelt_iattr* a)
{
  if (f.iattrP == 0)
    return E_INVAL;
  unsigned char rec[IATTR_BYTES];
  if (Errno e = Errno(cxiCopyIn(reinterpret_cast<void*>(f.iattrP), rec, sizeof rec)))
    return e;
  if (getHost32(rec + iattr_off::version) != 1)
    return E_FORMAT;
  if (getHost32(rec + iattr_off::checksum) != CalcChecksum(rec, IATTR_BYTES, iattr_off::checksum))
    return E_IATTR_CHECKSUM;
  if (getHost16(rec + iattr_off::flags) & IATTR_DAMAGED_FLAG)
    return E_IO;
  static_assert(sizeof(zelt_iattr) == IATTR_BYTES);
  std::memcpy(a, rec, sizeof rec);
  return E_OK;
}

}  // namespace

Errno copyInIfile(FattrCall& c, zelt_ifile* f, bool checkMagic)
{
  if (c.a1 == nullptr)
    return E_INVAL;
  if (Errno e = Errno(cxiCopyIn(c.a1, f, sizeof *f)))
    return e;
  f->vP = 0;
  return !checkMagic || f->magic == IFILE_MAGIC ? E_OK : E_BAD_IFILE_MAGIC;
}

Errno iopenCreate(FattrCall& c, zelt_ifile* f, int openFlags)
{
  zelt_iattr a;
  if (Errno e = restoreAttributes(*f, &a))
    return e;
  char link[LINK_TEXT_MAX];
  bool hasLink = f->linkP != 0;
  if (hasLink) {
    size_t len = 0;
    if (Errno e = Errno(cxiCopyInstr(reinterpret_cast<void*>(f->linkP), link, sizeof link, &len)))
      return e;
  }
  if (c.node->nType != cxiVDIR)
    return E_NOTDIR;
  Errno e = kKVLCreateMix(c.kop, c.node->fileId, nullptr, openFlags, c.cred, hasLink ? link : nullptr,
                          &a);
  if (e != E_OK)
    return e;
  f->gen = a.ia_gen;
  f->mode = a.ia_mode;
  f->fileSize = (int64_t)((uint64_t)a.ia_pad2[1] << 32 | a.ia_pad2[0]);
  return Errno(cxiCopyOut(f, c.a1, sizeof *f));
}

Errno fattrByInodeCommand(FattrCall& c)
{
  switch (c.code) {
    case GET_DIR_BLOCK: return getDirBlock(c);
    case SET_DIR_ENTRY: return setDirEntry(c);
    case ZELT_IREAD: return readData(c);
    case ZELT_IWRITE: case ZELT_IWRITEX: return writeData(c);
    case ZELT_IREAD_SYMLINK: return readSymlink(c);
    case ZELT_IGET_ATTRS: return attributeImage(c, true);
    case ZELT_IPUT_ATTRS: return attributeImage(c, false);
    default: return E_INVAL;
  }
}
