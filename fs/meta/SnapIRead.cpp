// The incremental read: the byte ranges of a file that changed from an
// older snapshot to a newer one, each marked data or hole, found from
// block addresses alone.  When the two versions cannot be compared (or
// there is no older one) the answer is the newer version's map.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr long long kNothingLeft = 0x7FFFFFFFFFFFFFFFLL;
constexpr int kDeltaBytes = 20;   // hole (32 bits), start and end (64 bits each)
constexpr unsigned kTypeMask = 0xF000, kDirType = 0x4000;
constexpr int kReadAny = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE;
constexpr Errno E_IS_DIR = 21;

// One version of the file, held in ro through its own operation, with a
// byte-range lock in ro over the blocks the walk reads.
struct Version {
  FSOperation op;
  OpenFile* of = nullptr;
  ByteRange range{0, 0};
  void* handle = nullptr;
  bool ranged = false;

  Errno open(StripeGroup* sg, FileUID id)
  {
    Errno e = op.createLockedFile(sg, id, olmNone, LkObj::ro, &of, nullptr, 0);
    if (e == E_OK)
      e = of->metadata.getInode(GenNum(GenNum::any), kReadAny, nullptr);
    if (e != E_OK)
      release();
    return e;
  }
  FileMetadata& m() const { return of->metadata; }
  Errno lockBlocks(int64_t first, int64_t end, int64_t bs)
  {
    range = ByteRange{(uint64_t)(first * bs), (uint64_t)(end * bs - 1)};
    Errno e = of->brl.brLock(range, BRLock::ro, &handle, 0, 0, nullptr);
    ranged = e == E_OK;
    return e;
  }
  void release()
  {
    if (ranged)
      of->brl.brUnlock(range, BRLock::ro, handle);
    ranged = false;
    op.relAllLocks();
    of = nullptr;
  }
  ~Version() { release(); }
};

// Block b's address in a version, a ditto entry resolved through the newer
// versions up to (not into) the snapshot limit (0: none).  A ditto answer
// means that the block is the same from this version to the limit.
Errno blockAddr(FileMetadata& m, int64_t b, int limit, fsDiskAddr* daP)
{
  unsigned ditto = 1;
  int snap = limit;
  return m.retrieveDataBlockDiskAddr(b, &ditto, daP, &snap);
}

// The records of one call, in the caller's buffer: a kind per block, runs
// of one kind joined.
struct Deltas {
  unsigned char* buf;
  int max;
  int64_t bs;
  long long from;      // the call's start: a record never begins before it
  int n = 0;
  int openKind = -1;   // the kind of the record still open; -1 none

  void put(int i, int hole, long long start, long long end)
  {
    unsigned char* r = buf + i * kDeltaBytes;
    putHost32(r, (uint32_t)hole);
    putHost64(r + 4, (uint64_t)start);
    putHost64(r + 12, (uint64_t)end);
  }
  long long field(int i, int off) const { return (long long)getHost64(buf + i * kDeltaBytes + off); }
  void close(int64_t b)
  {
    if (openKind >= 0)
      putHost64(buf + (n - 1) * kDeltaBytes + 12, (uint64_t)(b * bs));
    openKind = -1;
  }
  // Block b's kind (0 data, 1 hole, -1 unchanged); false when a record
  // would be needed and the buffer is full.
  bool add(int64_t b, int kind)
  {
    if (kind != openKind)
      close(b);
    if (kind < 0 || openKind == kind)
      return true;
    if (n == max)
      return false;
    put(n++, kind, b * bs > from ? b * bs : from, 0);
    openKind = kind;
    return true;
  }
  // What every answer must be: records in order, inside the call's
  // range, touching ones of different kinds.
  void check(long long start, long long end) const
  {
    for (int i = 0; i < n; i++) {
      long long s = field(i, 4), e = field(i, 12);
      uint32_t hole = getHost32(buf + i * kDeltaBytes);
      ASSERT(s < e && s >= start && e <= end && hole <= 1);
      if (i > 0) {
        long long pe = field(i - 1, 12);
        ASSERT(pe <= s);
        ASSERT(pe != s || getHost32(buf + (i - 1) * kDeltaBytes) != hole);
      }
    }
  }
};

struct IReadCall {
  StripeGroup* sg;
  FileUID fileId;
  int prevSnapId;
  Version older, newer;
  bool haveOlder = false;
  int64_t bs = 0, firstBlock = 0, lastBlock = 0, prevEnd = 0;
  long long endOffset = 0;
  bool fullyAllocated = false;

  bool canCompare(long long startOffset) const
  {
    if (!haveOlder)
      return false;
    const InodeHeader &o = older.m().inode.h, &n = newer.m().inode.h;
    return (int64_t)n.dataCopiedSnapId <= prevSnapId && o.status() == n.status() &&
           sameGeneration(o.generation.value(), n.generation.value()) &&
           __atomic_load_n(&o.fileSize, __ATOMIC_ACQUIRE) > startOffset && firstBlock < prevEnd;
  }
  // Block b's kind; comparing: while b lies in the older version.
  Errno classify(int64_t b, bool comparing, int* kindP)
  {
    fsDiskAddr da;
    if (comparing) {
      if (Errno e = blockAddr(older.m(), b, fileId.snapId, &da))
        return e;
      if (da.isDITTO()) {
        *kindP = -1;
        return E_OK;
      }
      if (fullyAllocated) {
        *kindP = 0;
        return E_OK;
      }
    }
    Errno e = blockAddr(newer.m(), b, 0, &da);
    *kindP = da.isNULL() ? 1 : 0;
    return e;
  }
  Errno walk(bool comparing, Deltas* d, int64_t* curP)
  {
    int64_t b = firstBlock;
    for (; b < lastBlock; b++) {
      if (comparing && b == prevEnd) {
        older.release();
        comparing = false;
      }
      int kind = 0;
      if (Errno e = classify(b, comparing, &kind))
        return e;
      if (!d->add(b, kind))
        break;
    }
    *curP = b;
    return E_OK;
  }
};

}  // namespace

Errno KVLIReadX(StripeGroup* sgP, FileUID fileId, int prevSnapId, long long startOffset,
                long long* offsetP, void* deltaBuf, int deltaSize, int* nDeltasP)
{
  *nDeltasP = 0;
  // The request comes from a program: a wrong order of the two versions
  // (the older snapshot's id is the smaller) or a buffer without room for
  // one record is refused, not trusted.
  if (prevSnapId >= fileId.snapId || deltaSize < kDeltaBytes || startOffset < 0)
    return E_INVAL;
  IReadCall c{sgP, fileId, prevSnapId, {}, {}};
  Errno e = E_OK;
  if (prevSnapId > 0 && isSnapshotValid(sgP->sgDesc, prevSnapId)) {
    if ((e = c.older.open(sgP, FileUID{fileId.inodeNum, GenNum(GenNum::any), prevSnapId})) != E_OK)
      return e;
    c.haveOlder = true;
  }
  if ((e = c.newer.open(sgP, fileId)) != E_OK)
    return e;
  FileMetadata& n = c.newer.m();
  if ((n.inode.h.mode & kTypeMask) == kDirType)
    return E_IS_DIR;
  // Blocks get their addresses and counts when their data is written out:
  // what this node holds unwritten of the active file goes first, or it
  // would read as holes (other nodes write theirs for the byte-range lock).
  if (fileId.snapId == SNAPID_ROOT && n.inode.h.status() != INODE_DELETED &&
      (e = n.flushFile(0, 0, FLUSH_TO_END)) != E_OK)
    return e;
  long long size = __atomic_load_n(&n.inode.h.fileSize, __ATOMIC_ACQUIRE);
  c.endOffset = *offsetP < size ? *offsetP : size;
  if (n.inode.h.status() == INODE_DELETED || startOffset >= c.endOffset) {
    *offsetP = kNothingLeft;
    return E_OK;
  }
  c.bs = n.dataBytesPerFileBlock;
  c.firstBlock = startOffset / c.bs;
  c.lastBlock = (c.endOffset + c.bs - 1) / c.bs;
  c.prevEnd = c.lastBlock;
  if (c.haveOlder) {
    long long oldSize = __atomic_load_n(&c.older.m().inode.h.fileSize, __ATOMIC_ACQUIRE);
    if (oldSize < c.endOffset)
      c.prevEnd = oldSize / c.bs;
  }
  int64_t allocated = (int64_t)n.inode.h.nFullBlocks + (n.inode.h.lastBlockSubblocks != 0 ? 1 : 0);
  c.fullyAllocated = allocated * c.bs >= size;

  Deltas d{static_cast<unsigned char*>(deltaBuf), deltaSize / kDeltaBytes, c.bs, startOffset};
  int64_t cur = c.lastBlock;
  bool comparing = c.canCompare(startOffset);
  if (!comparing && c.haveOlder) {
    c.older.release();
    c.haveOlder = false;
  }
  if (!comparing && c.fullyAllocated) {
    d.add(c.firstBlock, 0);
  } else {
    e = c.newer.lockBlocks(c.firstBlock, c.lastBlock, c.bs);
    if (e == E_OK && comparing)
      e = c.older.lockBlocks(c.firstBlock, c.prevEnd, c.bs);
    if (e == E_OK)
      e = c.walk(comparing, &d, &cur);
    if (e != E_OK)
      return e;
  }
  d.close(cur);
  if (d.n > 0 && d.field(d.n - 1, 12) > c.endOffset)
    putHost64(d.buf + (d.n - 1) * kDeltaBytes + 12, (uint64_t)c.endOffset);
  d.check(startOffset, c.endOffset);
  *nDeltasP = d.n;
  *offsetP = cur * c.bs >= size ? kNothingLeft : cur * c.bs;
  return E_OK;
}
