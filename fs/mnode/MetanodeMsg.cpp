// The metanode's message bodies, field by field: raw fields are copied as
// they stand, the others are written in this node's order and read in the
// sender's (the reader's order flag).
#include "fs/mnode/MetanodeMsg.h"

#include <bit>
#include <cstring>

// Turns each message record into a flat body and back: an mnPut appends fields to a ByteWriter and
// the matching mnGet takes them from a ByteReader in the same order, so the two must be changed
// together. Larger records call the functions of the records they hold, such as a key or a disk
// address. Several decoders read straight through and test r.ok() once at the end, so a nested
// check has to mark the reader with r.fail() to be noticed. Where a count announces a tail, it is
// compared with the bytes left before a vector is sized.
bool mnBigEndian() { return std::endian::native == std::endian::big; }

// The first two words are copied as memory bytes and so keep their layout on the wire; the other
// two are taken as numbers, which mnPut converts.
FileKey FileKey::of(const ObjKey& k)
{
  FileKey f;
  std::memcpy(f.fsId, &k.w[0], 4);
  std::memcpy(f.fsId + 4, &k.w[1], 4);
  f.inodeNum = k.w[2];
  f.snapId = k.w[3];
  return f;
}

ObjKey FileKey::objKey() const
{
  ObjKey k{};
  std::memcpy(&k.w[0], fsId, 4);
  std::memcpy(&k.w[1], fsId + 4, 4);
  // The cast drops the high word, so 1 << 40 would become inode 0; a key that passed mnGet has no
  // high word and loses nothing.
  k.w[2] = (uint32_t)inodeNum;
  k.w[3] = snapId;
  return k;
}

void mnPut(ByteWriter& w, const FileKey& k)
{
  w.bytes(k.fsId, sizeof k.fsId);
  w.u64(k.inodeNum);
  w.u32(k.snapId);
  // Fills the key up to FILEKEY_LEN, 8 + 8 + 4 + 4 = 24 bytes; the decoder skips these four.
  w.u32(0);
}

bool mnGet(ByteReader& r, FileKey* k)
{
  r.bytes(k->fsId, sizeof k->fsId);
  k->inodeNum = r.u64();
  k->snapId = r.u32();
  r.skip(4);
  // Inode numbers are 32 bits here: a key with a high word names no file.
  if (r.ok() && (k->inodeNum >> 32) != 0)
    r.fail();
  return r.ok();
}

// Each replica slot is written whether valid or not, which keeps the record at 4 + 2 * 12 + 4 = 32
// bytes and nSubblocks at offset 28.
void mnPut(ByteWriter& w, const fsDiskAddr& da)
{
  w.u8(da.brokenFlag);
  w.u8(da.nValidDiskAddrs);
  w.u16(0);
  for (int i = 0; i < MAX_DISKADDR_REPLICAS; i++) {
    DiskAddr96 wide;
    wide = da.diskAddr[i];
    w.bytes(wide.bytes, DISKADDR96_SIZE);
  }
  w.u8(da.nSubblocks);
  w.u8(0);
  w.u16(0);
}

bool mnGet(ByteReader& r, fsDiskAddr* da)
{
  da->brokenFlag = r.u8();
  da->nValidDiskAddrs = r.u8();
  r.skip(2);
  for (int i = 0; i < MAX_DISKADDR_REPLICAS; i++) {
    DiskAddr96 wide;
    // from96 runs only on bytes that were really read. Its refusal is put in the reader, so
    // callers that drop this function's result still see it through r.ok().
    if (r.bytes(wide.bytes, DISKADDR96_SIZE) && da->diskAddr[i].from96(wide) != E_OK)
      r.fail();
  }
  da->nSubblocks = r.u8();
  r.skip(3);
  // The count describes a fixed array of two slots; a 3 let through would carry a loop bounded by
  // it past the end.
  if (r.ok() && da->nValidDiskAddrs > MAX_DISKADDR_REPLICAS)
    r.fail();
  return r.ok();
}

void mnPut(ByteWriter& w, const IndirectUpdate& u)
{
  w.u64((uint64_t)u.dataBlockNum);
  mnPut(w, u.addr);
}

bool mnGet(ByteReader& r, IndirectUpdate* u)
{
  u->dataBlockNum = r.i64();
  // A negative block number shows in the return value alone and leaves r.ok() true, so callers
  // must test the result, as mnGetUpdates does.
  return mnGet(r, &u->addr) && u->dataBlockNum >= 0;
}

void mnPut(ByteWriter& w, const AuxGetInodeData& a)
{
  w.u64((uint64_t)a.synchedFSize);
  w.u64(a.flushVersion);
  w.u32(a.syncedSnapId);
  w.u32(a.assignedFlags);
  w.u32((uint32_t)a.dsMode);
  w.u32(0);
  w.bytes(a.dsId, sizeof a.dsId);
  w.u32((uint32_t)a.dsPartitionSize);
  w.u32((uint32_t)a.agents.size());
  for (int32_t n : a.agents)
    w.u32((uint32_t)n);
}

bool mnGet(ByteReader& r, AuxGetInodeData* a)
{
  a->synchedFSize = r.i64();
  a->flushVersion = r.u64();
  a->syncedSnapId = r.u32();
  a->assignedFlags = r.u32();
  a->dsMode = r.i32();
  r.skip(4);
  r.bytes(a->dsId, sizeof a->dsId);
  a->dsPartitionSize = r.i32();
  uint32_t n = r.u32();
  // The count sizes nothing before the body is known to hold its entries.
  if (!r.ok() || n > r.remaining() / 4) {
    r.fail();
    return false;
  }
  // Here n is at most remaining() / 4. Dividing the bytes left, instead of multiplying n by 4,
  // keeps a huge count from wrapping round and passing.
  a->agents.resize(n);
  for (uint32_t i = 0; i < n; i++)
    a->agents[i] = r.i32();
  return r.ok();
}

void mnPutInodeImage(ByteWriter& w, const uint8_t image[INODE_IMAGE_LEN])
{
  static const uint8_t reserved[INODE96_LEN - INODE_IMAGE_LEN] = {};
  w.bytes(image, INODE_IMAGE_LEN);
  w.bytes(reserved, sizeof reserved);
}

bool mnGetInodeImage(ByteReader& r, uint8_t image[INODE_IMAGE_LEN])
{
  r.bytes(image, INODE_IMAGE_LEN);
  r.skip(INODE96_LEN - INODE_IMAGE_LEN);
  return r.ok();
}

void mnPut(ByteWriter& w, const AuxPutInodeData& a)
{
  w.u64((uint64_t)a.synchedFSize);
  w.u64(a.flushVersionBefore);
  w.u64(a.flushVersionAfter);
}

bool mnGet(ByteReader& r, AuxPutInodeData* a)
{
  a->synchedFSize = r.i64();
  a->flushVersionBefore = r.u64();
  a->flushVersionAfter = r.u64();
  return r.ok();
}

void mnPut(ByteWriter& w, const UpdateDBDA& u)
{
  mnPut(w, u.key);
  w.u64((uint64_t)u.senderSize);
  w.u32((uint32_t)u.senderSubblocks);
  w.u32(0);
  w.u64(u.range.start);
  w.u64(u.range.end);
  w.u32((uint32_t)u.flags);
  // The count is written as given; the caller must append that many IndirectUpdate records itself.
  w.u32(u.count);
}

bool mnGet(ByteReader& r, UpdateDBDA* u)
{
  // The result can be dropped because a bad key has failed the reader, which the final r.ok()
  // reports.
  mnGet(r, &u->key);
  u->senderSize = r.i64();
  u->senderSubblocks = r.i32();
  r.skip(4);
  u->range.start = r.u64();
  u->range.end = r.u64();
  u->flags = r.i32();
  u->count = r.u32();
  return r.ok();
}

bool mnGetUpdates(ByteReader& r, UpdateDBDA* u, std::vector<IndirectUpdate>* ups)
{
  // The fixed part must decode before its count is used. With count 2 and a single 40-byte update
  // left, 40 / 40 = 1 and the request is refused with ups untouched.
  if (!mnGet(r, u) || u->count > r.remaining() / IU96_LEN)
    return false;
  ups->resize(u->count);
  for (IndirectUpdate& x : *ups)
    if (!mnGet(r, &x))
      return false;
  return true;
}

void mnPut(ByteWriter& w, const FileSyncReply& s)
{
  w.u64(s.flushVersion);
  w.u64((uint64_t)s.synchedFSize);
  w.u32(s.syncedSnapId);
}

bool mnGet(ByteReader& r, FileSyncReply* s)
{
  s->flushVersion = r.u64();
  s->synchedFSize = r.i64();
  s->syncedSnapId = r.u32();
  return r.ok();
}

void mnPut(ByteWriter& w, const MtimeAttrs& m)
{
  // The mtime pair has to stay first: the 8-byte old form is exactly this prefix.
  for (const uint32_t* t : {m.mtime, m.atime, m.ctime}) {
    w.u32(t[0]);
    w.u32(t[1]);
  }
  w.u64(m.nBlocks);
}

bool mnGet(ByteReader& r, MtimeAttrs* m)
{
  // Decided before the first read, since reading lowers remaining(). A body of 8 to 31 bytes
  // yields the mtime only, and the other fields keep what they held before the call.
  m->oldForm = r.remaining() < MTIME_LEN;
  m->mtime[0] = r.u32();
  m->mtime[1] = r.u32();
  if (m->oldForm)
    return r.ok();
  for (uint32_t* t : {m->atime, m->ctime}) {
    t[0] = r.u32();
    t[1] = r.u32();
  }
  m->nBlocks = r.u64();
  return r.ok();
}

void mnPut(ByteWriter& w, const DoubleUpdParms& d)
{
  mnPut(w, d.key);
  w.u64((uint64_t)d.newSize);
  w.u64((uint64_t)d.block1);
  w.u64((uint64_t)d.block2);
  for (const fsDiskAddr* da : {&d.old1, &d.new1, &d.old2, &d.new2})
    mnPut(w, *da);
}

bool mnGet(ByteReader& r, DoubleUpdParms* d)
{
  mnGet(r, &d->key);
  d->newSize = r.i64();
  d->block1 = r.i64();
  d->block2 = r.i64();
  for (fsDiskAddr* da : {&d->old1, &d->new1, &d->old2, &d->new2})
    mnGet(r, da);
  return r.ok() && d->block1 >= 0 && d->block2 >= 0;
}

void mnPut(ByteWriter& w, const SubIndirectBlock& s)
{
  w.u64(s.indBlockIndex);
  w.u32((uint32_t)s.firstDataBlock);
  w.u32((uint32_t)s.lastDataBlock);
}

bool mnGet(ByteReader& r, SubIndirectBlock* s)
{
  s->indBlockIndex = r.u64();
  s->firstDataBlock = r.i32();
  s->lastDataBlock = r.i32();
  // A range of one block, first equal to last, is accepted; a negative start is refused.
  return r.ok() && s->firstDataBlock >= 0 && s->firstDataBlock <= s->lastDataBlock;
}

void mnPut(ByteWriter& w, const GetDBDA& g)
{
  w.u64((uint64_t)g.fileSize);
  w.u64(g.synchedFSize);
  w.u64(g.flushVersion);
  w.u32((uint32_t)g.lastBlockSubblocks);
  w.u32(g.headerLen);
  w.u32(g.daSize);
  w.u32(g.nDiskAddrs);
}

bool mnGet(ByteReader& r, GetDBDA* g)
{
  g->fileSize = r.i64();
  g->synchedFSize = r.u64();
  g->flushVersion = r.u64();
  g->lastBlockSubblocks = r.i32();
  g->headerLen = r.u32();
  g->daSize = r.u32();
  g->nDiskAddrs = r.u32();
  // The order of these tests matters: daSize is known to be non-zero before it divides, and the
  // header is known to fit before its length is subtracted. With 1044 bytes left, a 44-byte header
  // and 12-byte addresses, up to 1000 / 12 = 83 addresses pass. The header and addresses are only
  // measured here, not consumed.
  if (r.ok() && (g->headerLen != INDBLOCK_DISKADDR_OFFSET ||
                 (g->daSize != DISKADDR48_SIZE && g->daSize != DISKADDR96_SIZE) ||
                 r.remaining() < g->headerLen ||
                 g->nDiskAddrs > (r.remaining() - g->headerLen) / g->daSize))
    r.fail();
  return r.ok();
}

void mnPut(ByteWriter& w, const ForceFlagsReq& f)
{
  mnPut(w, f.key);
  w.u32((uint32_t)f.flags);
  w.u32(f.set ? 1 : 0);
}

bool mnGet(ByteReader& r, ForceFlagsReq* f)
{
  mnGet(r, &f->key);
  f->flags = r.i32();
  f->set = r.u32() != 0 ? 1 : 0;
  return r.ok();
}

void mnPut(ByteWriter& w, const FileSyncReq& f)
{
  w.u32((uint32_t)f.lockMode);
  mnPut(w, f.key);
}

bool mnGet(ByteReader& r, FileSyncReq* f)
{
  // Unlike ForceFlagsReq, the word comes before the key, which therefore starts at offset 4.
  f->lockMode = r.i32();
  return mnGet(r, &f->key);
}
