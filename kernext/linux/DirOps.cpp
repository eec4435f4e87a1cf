// Directory listing and link reads in the module (see DirOps.h).  A listing
// walks the directory's hash tree in order: each block covers an interval
// of the bit-reversed hash space, and a cookie names the place (block and
// depth) the walk was in and the position after the last entry delivered.
// A split keeps every entry at its position, so a place that split since
// the cookie was made is read as the merge of the blocks it became, and a
// place deeper than its block reads that block's entries of the place only.
#include "kernext/linux/DirOps.h"

#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "fs/names/Direct.h"
#include "fs/cache/OpenFile.h"
#include "kernext/FileRequests.h"
#include "kernext/FsRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelLookup.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/ReadWrite.h"
#include "lockmgr/BRLock.h"
#include "platform/host/CxiIOBuffer.h"
#include "platform/host/CxiUio.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MAX_DELIVERED_NAME = 255;
constexpr cxiContext_t DM_OWN_CONTEXT = 4;
constexpr int NODE_TYPE_LINK = 5;

// Where a listing delivers: the layer's routine, or fixed records.
struct Sink {
  void* arg;
  zeltFillDir_t fill;
  int deliver(const char* name, int len, int64_t cookie, uint32_t ino, unsigned mode,
              uint32_t gen) const
  {
    if (len > MAX_DELIVERED_NAME)
      len = MAX_DELIVERED_NAME;
    if (fill != nullptr)
      return fill(arg, name, len, cookie, ino, (mode >> 12) & 0xF) < 0 ? -1 : 0;
    return myFillDir(static_cast<FillDirBuffer*>(arg), name, len, cookie, ino, mode, gen);
  }
};

// One place of the hash tree: block b at depth d.
struct Place {
  int64_t block;
  int depth;
};

uint32_t reversed(uint32_t x, int bits) { return bits == 0 ? 0 : bitReverse(x, bits); }

// The walk over one directory.
struct DirWalk {
  KernelOperation* kop;
  OpenFile* of;
  FileUID dir;
  const DirLayout* layout;
  int maxLevel;          // D
  int64_t lastBlock;
  Sink sink;
  int64_t* cookieP;
  Dirblock db;
  Direct view;

  LocalFileId lfid() const
  {
    return makeLocalFileId(of->sgP->cacheKeyNumber(), dir.snapId, dir.inodeNum);
  }
  int64_t cookieOf(Place p, int pos) const
  {
    return layout->readdirOffset(p.block, p.depth, maxLevel, pos);
  }
  int posOf(Place p, int64_t cookie) const
  {
    int pos = int(cookie & ((1LL << layout->slotShift) - 1));
    return p.block == 0 ? pos - READDIR_BLOCK0_SKIP : pos;
  }
  // The place a cookie names (Data model of the listing's cookie).
  Place decode(int64_t cookie) const
  {
    uint32_t b = uint32_t(cookie >> layout->slotShift);
    if (b == 0)
      return {0, 0};
    if ((b >> (maxLevel + 1)) != 0)
      return {int64_t(b) - (int64_t(1) << maxLevel), maxLevel + 1};
    int k = __builtin_ctz(b);
    int d = maxLevel - k;
    return {int64_t(reversed(b >> (k + 1), d)), d};
  }
  // The first point of the reversed hash space that a place covers, and the
  // first one after it.
  uint32_t firstPoint(Place p) const
  {
    return reversed(uint32_t(p.block), p.depth) << (maxLevel - p.depth);
  }
  uint32_t endPoint(Place p) const
  {
    return (reversed(uint32_t(p.block), p.depth) + 1) << (maxLevel - p.depth);
  }
  // The block whose interval holds point x, mapped in view.
  Errno leafAt(uint32_t x, Place* leafP)
  {
    uint32_t h = reversed(x, maxLevel);
    for (int level = maxLevel;; level--) {
      int64_t b = h & ((1u << level) - 1);
      Errno rc = db.daccess(kop, of, lfid(), b, &view);
      if (rc == E_OK) {
        int own = view.getHashTreeLevel();
        if (own <= level && (h & ((1u << own) - 1)) == b) {
          *leafP = {b, own};
          return E_OK;
        }
      } else if (rc != E_BLOCK_OUTSIDE) {
        return rc;
      }
      if (level == 0)
        return E_VALIDATE;
    }
  }

  Errno walk(int64_t cookie);
  Errno readPlace(Place p, int pos);
  Errno readBlock(Place p, int pos);
  Errno readSplitPlace(Place p, int pos);
  template <class Fn>
  Errno forLeaves(Place p, Fn fn);
  int deliverEntry(const Direct& d, Place p, int off, int after);
};

// The OS inode number of an entry naming inode ino.
uint32_t entryOsIno(const FileUID& dir, int ino)
{
  if (dir.snapId > 0 && ino == ROOT_INODE)
    return dir.inodeNum == ROOT_INODE ? SNAPLINK_EXT_INO : makeExternalInodeNum(ROOT_INODE, dir.snapId);
  return makeExternalInodeNum(ino, dir.snapId);
}

// The entries of view d that belong to place `filter` (all when the
// block is not shallower than it), in position order: fn(offset, position
// after the entry) returns nonzero to stop, which scan returns.
template <class Fn>
int scan(const Direct& d, Place filter, Fn fn)
{
  bool filtered = filter.depth > d.getHashTreeLevel();
  uint32_t mask = (1u << filter.depth) - 1;
  int end = d.hashTabOffset();
  int off = d.hdrSize();
  while (off < end) {
    if (d.isFree(off)) {
      off += d.freeLen(off);
      continue;
    }
    int after = off + d.entryLen(off);
    if (!filtered || (hashExternal(foldName(d.entryName(off))) & mask) == uint32_t(filter.block))
      if (int stop = fn(off, after >> d.layoutP->alignShift))
        return stop;
    off = after;
  }
  return off == end ? 0 : E_DIR_WALK;
}

// Delivers the entry at off of view d, in place p; -1 when refused.
int DirWalk::deliverEntry(const Direct& d, Place p, int off, int after)
{
  int64_t next = cookieOf(p, after);
  unsigned mode = dirModeOfType((d.entryWord(off) & dirent::typeMask) >> dirent::typeShift);
  uint32_t gen = getBE16(d.at(off) + dirent::genLow);
  if (sink.deliver(d.entryName(off), d.entryNameLen(off), next, entryOsIno(dir, d.entryInode(off)),
                   mode, gen) != 0)
    return -1;
  *cookieP = next;
  return 0;
}

// The entries of the block in view (place p, or a deeper place that it
// holds) that end after pos.  0 at the end, -1 when one was refused.
Errno DirWalk::readBlock(Place p, int pos)
{
  Direct& d = view;
  return Errno(scan(d, p, [&](int off, int after) {
    return after > pos ? deliverEntry(d, p, off, after) : 0;
  }));
}

// Place p split into several blocks since the cookie was made.  A split
// keeps entries at their positions, and an entry records the depth of the
// block it was added to: the entries of the place as it was (depth tag at
// most its depth) still lie at distinct positions, and are delivered by
// position across the blocks, so that the cookie's position keeps its
// meaning.  Entries added since the split came during this listing.
Errno DirWalk::readSplitPlace(Place p, int pos)
{
  auto old = [&](int off) { return view.entryLevel(off) <= p.depth; };
  for (;;) {
    int least = INT32_MAX;
    Errno rc = forLeaves(p, [&](Place) {
      scan(view, p, [&](int off, int after) {
        if (after > pos && after < least && old(off))
          least = after;
        return 0;
      });
      return 0;
    });
    if (rc != E_OK || least == INT32_MAX)
      return rc;
    rc = forLeaves(p, [&](Place) {
      return scan(view, p, [&](int off, int after) {
        return after == least && old(off) ? deliverEntry(view, p, off, after) : 0;
      });
    });
    if (rc != E_OK)
      return rc;
    pos = least;
  }
}

template <class Fn>
Errno DirWalk::forLeaves(Place p, Fn fn)
{
  for (uint32_t x = firstPoint(p); x < endPoint(p);) {
    Place leaf;
    Errno rc = leafAt(x, &leaf);
    if (rc != E_OK)
      return rc;
    if (int stop = fn(leaf))
      return Errno(stop);
    x = endPoint(leaf);
  }
  return E_OK;
}

// Reads place p from pos: the block itself, its part of a shallower block,
// or the blocks it split into.
Errno DirWalk::readPlace(Place p, int pos)
{
  if (p.depth > maxLevel) {   // an overflow block
    Errno rc = db.daccess(kop, of, lfid(), p.block, &view);
    return rc == E_OK ? readBlock(p, pos) : rc;
  }
  Place leaf;
  Errno rc = leafAt(firstPoint(p), &leaf);
  if (rc != E_OK)
    return rc;
  return leaf.depth > p.depth ? readSplitPlace(p, pos) : readBlock(p, pos);
}

Errno DirWalk::walk(int64_t cookie)
{
  Place p;
  int pos;
  if (cookie == READDIR_START) {
    Errno rc = leafAt(0, &p);
    if (rc != E_OK)
      return rc;
    int64_t next = cookieOf(p, 0);
    if (sink.deliver(".", 1, next, entryOsIno(dir, dir.inodeNum), DIR_S_IFDIR, 0) != 0)
      return Errno(-1);
    *cookieP = next;
    pos = 0;
  } else {
    p = decode(cookie);
    pos = posOf(p, cookie);
  }
  while (p.depth <= maxLevel) {
    Errno rc = readPlace(p, pos);
    if (rc != E_OK)
      return rc;
    uint32_t x = endPoint(p);
    if (x >= (1u << maxLevel))
      break;
    rc = leafAt(x, &p);
    if (rc != E_OK)
      return rc;
    pos = 0;
  }
  // The overflow blocks follow the tree, by number.
  int64_t from = p.depth > maxLevel ? p.block : int64_t(1) << maxLevel;
  for (int64_t b = from; b <= lastBlock; b++, pos = 0) {
    Errno rc = readPlace({b, maxLevel + 1}, pos);
    if (rc != E_OK && rc != E_BLOCK_OUTSIDE)
      return rc;
  }
  return E_OK;
}

// The snapshot-link directory of the directory it belongs to.
Errno readSnapLinkDir(KernelOperation* kop, zeltNode_t* node, const Sink& sink, int64_t* cookieP)
{
  const LookupDetails& ld = node->lookupDetails;
  FileUID parent{ld.parentInode, GenNum::of(uint32_t(ld.parentGen)), ld.parentSnapId};
  int minId = 0;
  Errno rc = kKVLGetSnapDirMinSnapId(kop, parent, &minId);
  if (rc != E_OK)
    return rc;
  int64_t start = *cookieP == READDIR_START ? -1 : *cookieP;
  if (readSnapLinkEntries(kop->sgP, node->fileId, parent, minId, start, sink.arg, sink.fill,
                          cookieP) == 0)
    *cookieP = READDIR_END;
  return E_OK;
}

// The virtual entry of the snapshot-link directory after a directory's own
// entries, where it is shown and no entry has its name.
Errno deliverSnapLink(KernelOperation* kop, DirWalk& w, zeltNode_t* node)
{
  const StripeGroupDesc& s = w.of->sgP->sgDesc;
  if (w.dir.snapId != 0 || !s.snaplinkEnabled || s.snaplinkNameP == nullptr ||
      s.snaplinkNameP[0] == '\0' || w.sink.fill == nullptr)
    return E_OK;
  if (!s.snaplinkAllDirs && w.dir.inodeNum != ROOT_INODE)
    return E_OK;
  LkObj::LockModeEnum mode = LockModes::rf;
  FileUID fid;
  unsigned type = 0;
  LookupDetails ld;
  unsigned seq = 0;
  Errno rc = DirSearch(kop, w.of, &mode, node, nullptr, s.snaplinkNameP, &fid, &type, &ld, &seq);
  if (rc == E_OK)
    return E_OK;
  if (rc != E_NOENT)
    return rc;
  int limit = w.layout->maxOverflow;
  int64_t next = w.layout->readdirOffset(limit, w.maxLevel + 1, w.maxLevel, 0);
  int len = int(std::strlen(s.snaplinkNameP));
  if (w.sink.deliver(s.snaplinkNameP, len, next, SNAPLINK_EXT_INO, DIR_S_IFDIR, 0) != 0)
    return Errno(-1);
  *w.cookieP = next;
  return E_OK;
}

// touchAtime: a listing marks the directory's access time, as a read of a
// file does.
Errno readDirectory(KernelOperation* kop, zeltNode_t* node, const Sink& sink, int64_t* cookieP,
                    bool touchAtime)
{
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmNone, node->fileId, LockModes::rf, &of, &wl, LF_READDIR);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(of->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  // A directory removed since it was opened (here or on another node) has
  // no entries left to list, and its blocks may be gone already: Linux
  // answers ENOENT for a directory removed under an open descriptor.
  if (of->metadata.inode.h.nlink == 0) {
    unlockFile(of, wl);
    return E_NOENT;
  }
  // The daemon's inode prefetch counts the lookups that follow a listing.
  of->metadata.ipState.lastReaddir = HiResTime::now();
  DirWalk w{kop, of, node->fileId, static_cast<const DirLayout*>(of->metadata.dirLayoutP),
            of->metadata.inode.h.dirMaxHashLevel(),
            __atomic_load_n(&of->metadata.lastDataBlock, __ATOMIC_RELAXED), sink, cookieP, {}, {}};
  int64_t limitCookie = w.layout->readdirOffset(w.layout->maxOverflow, w.maxLevel + 1, w.maxLevel, 0);
  if (*cookieP >= limitCookie) {
    // Past the virtual entry: the listing is over.
  } else {
    rc = w.walk(*cookieP);
    if (rc == E_OK)
      rc = deliverSnapLink(kop, w, node);
  }
  w.db.drelease();
  if (rc == E_OK)
    *cookieP = READDIR_END;
  if ((rc == E_OK || rc == Errno(-1)) && touchAtime) {
    setFileTimes(of, TIMES_ACCESS);
    statUpdateOSNode(&of->metadata, of, node, SU_ATIME);
  }
  unlockFile(of, wl);
  return rc == Errno(-1) ? E_OK : rc;
}

}  // namespace

int myFillDir(FillDirBuffer* buf, const char* name, int len, int64_t, uint32_t ino,
              unsigned mode, uint32_t gen)
{
  if (len > MAX_DELIVERED_NAME)
    len = MAX_DELIVERED_NAME;
  int recLen = (FILLDIR_HEADER + len + 1 + 3) & ~3;
  if (buf->used + recLen >= buf->size)
    return -1;
  char rec[FILLDIR_HEADER + MAX_DELIVERED_NAME + 4] = {};
  uint32_t one = 1, type = mode >> 12;
  uint16_t l16 = uint16_t(recLen), t16 = uint16_t(type);
  std::memcpy(rec, &one, 4);
  std::memcpy(rec + 4, &l16, 2);
  std::memcpy(rec + 6, &t16, 2);
  std::memcpy(rec + 8, &ino, 4);
  std::memcpy(rec + 12, &gen, 4);
  std::memcpy(rec + FILLDIR_HEADER, name, size_t(len));
  if (cxiCopyOut(rec, buf->addr + buf->used, size_t(recLen)) != 0)
    return -1;
  buf->used += recLen;
  buf->entries++;
  return 0;
}

int readSnapLinkEntries(StripeGroup* sg, const FileUID& dir, const FileUID& parent, int minSnapId,
                        int64_t start, void* arg, zeltFillDir_t fill, int64_t* cookieP)
{
  ASSERT_TEXT(dir.snapId == SNAPID_SNAPLINK, "dirId.snapId == ((SGSnapId) -2)");
  Sink sink{arg, fill};
  if (start < 0) {
    if (sink.deliver(".", 1, 1, SNAPLINK_EXT_INO, DIR_S_IFDIR, 0) != 0)
      return -1;
    *cookieP = 1;
    start = 0;
  }
  if (start < 2) {
    uint32_t up = makeExternalInodeNum(parent.inodeNum, parent.snapId);
    if (sink.deliver("..", 2, 2, up, DIR_S_IFDIR, 0) != 0)
      return -1;
    *cookieP = start = 2;
  }
  if (fill == nullptr)
    return 0;   // fixed records list no snapshots
  StripeGroupDesc& d = sg->sgDesc;
  if (sg->sgMutex.kAcquire() != E_OK)
    return -1;
  int rc = 0;
  for (int64_t i = start - 2; i < d.nSGSnapItems; i++) {
    const SGSnapData& s = d.snapDataP[i];
    bool shown = (s.snapStatus == SnapValid || s.snapStatus == SnapRestoring) &&
                 s.snapId >= minSnapId && s.snapDirNameP != nullptr;
    if (shown) {
      // In the root each snapshot shows as its own root directory.
      uint32_t ino = parent.inodeNum == ROOT_INODE ? makeExternalInodeNum(ROOT_INODE, s.snapId)
                                                  : uint32_t(parent.inodeNum);
      if (sink.deliver(s.snapDirNameP, int(std::strlen(s.snapDirNameP)), i + 3, ino, DIR_S_IFDIR,
                       0) != 0) {
        rc = -1;
        break;
      }
    }
    *cookieP = i + 3;
  }
  sg->sgMutex.release();
  return rc;
}

int zeltReaddir(zeltVfsData_t* vfs, zeltNode_t* dirNode, void* arg, zeltFillDir_t fill,
                int64_t* cookieP, int ctx)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, ctx);
  if (rc != E_OK)
    return tracedErrno(rc, "readdir", dirNode);
  if (ctx >= DM_OWN_CONTEXT)
    kop.dmEventsAllowed = 0;
  if (dirNode->nType != cxiVDIR)
    return PelorToOruErrno(E_NOTDIR);
  if (*cookieP < 0)
    return PelorToOruErrno(E_INVAL);
  if (*cookieP == READDIR_END)
    return 0;
  Sink sink{arg, fill};
  rc = dirNode->isSnaplinkDir() ? readSnapLinkDir(&kop, dirNode, sink, cookieP)
                                : readDirectory(&kop, dirNode, sink, cookieP,
                                                updatesAccessTime(&kop, vfs));
  return tracedErrno(rc, "readdir", dirNode);
}

int zeltReadlink(zeltVfsData_t* vfs, zeltNode_t* node, cxiUio_t* uio)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  if (rc != E_OK)
    return tracedErrno(rc, "readlink", node);
  if (node->nType != NODE_TYPE_LINK)
    return PelorToOruErrno(E_INVAL);
  OpenFile* of = nullptr;
  WhatLocked wl;
  rc = lockFile(&kop, olmNone, node->fileId, LockModes::rf, &of, &wl, LF_READDIR);
  if (rc != E_OK)
    return tracedErrno(rc, "readlink", node);
  int64_t size = __atomic_load_n(&of->metadata.inode.h.fileSize, __ATOMIC_RELAXED);
  if (size > uio->uio_resid) {
    rc = E_RANGE;
  } else if (size > 0) {
    MetaFileBlock blk;
    BufferDesc* bd = nullptr;
    LocalFileId lfid = makeLocalFileId(of->sgP->cacheKeyNumber(), node->fileId.snapId, node->fileId.inodeNum);
    rc = blk.xaccess(&kop, of, lfid, 0, brSymlinkRead, &bd);
    if (rc == E_OK) {
      int n = int(size < int64_t(uio->uio_iov->iov_len) ? size : int64_t(uio->uio_iov->iov_len));
      cxiMapState_t map{};
      rc = Errno(cxiMapContiguousRO(&bd->dataBufP->iob, &blk.attachment, 0, n, &map));
      if (rc == E_OK) {
        rc = Errno(cxiUXfer(map.addr, n, CXI_UIO_READ, uio));
        cxiUnmapContiguousRO(&bd->dataBufP->iob, &map);
      }
    }
    blk.release();
  }
  unlockFile(of, wl);
  return tracedErrno(rc, "readlink", node);
}
