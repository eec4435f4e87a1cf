// The metanode's message bodies: each record has its wire size and its
// fields at their offsets, in the sender's byte order both ways, and every
// body cut short or carrying a count or value it cannot hold is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/mnode/MetanodeMsg.h"

namespace {

// Builds an address with one valid replica in slot 0; the second slot keeps its default, yet is
// still encoded.
fsDiskAddr addr(int disk, uint32_t sector, int subblocks)
{
  fsDiskAddr da;
  da.nValidDiskAddrs = 1;
  da.diskAddr[0] = DiskAddr48(disk, sector);
  da.nSubblocks = (uint8_t)subblocks;
  return da;
}

// The id bytes A0 to A7 all differ, so a swapped or shifted id would show, and the inode number
// fits the 32 bits that the decoder demands.
FileKey key()
{
  FileKey k;
  for (int i = 0; i < 8; i++)
    k.fsId[i] = uint8_t(0xA0 + i);
  k.inodeNum = 0x1234;
  k.snapId = 7;
  return k;
}

// The unsigned type matters: through a signed char the byte 0xA0 would read as -96 and not equal
// 0xA0. The pointer is into the writer's own buffer, so it is used before anything more is
// appended.
const unsigned char* at(const ByteWriter& w, int off)
{
  return (const unsigned char*)w.data() + off;
}

TEST(MetanodeMsg, BodiesHaveTheirSizesAndFieldOffsets)
{
  const bool big = true;   // offsets are checked in the order a big-endian peer sends
  {
    ByteWriter w(big);
    mnPut(w, key());
    ASSERT_EQ(w.len(), (int)FILEKEY_LEN);
    EXPECT_EQ(at(w, 0)[0], 0xA0) << "the file-system id travels raw";
    EXPECT_EQ(getBE64(at(w, 8)), 0x1234u);
    EXPECT_EQ(getBE32(at(w, 16)), 7u);
    EXPECT_EQ(getBE32(at(w, 20)), 0u);
  }
  {
    ByteWriter w(big);
    IndirectUpdate u{0x55, addr(3, 0x1000, 8)};
    mnPut(w, u);
    ASSERT_EQ(w.len(), (int)IU96_LEN);
    EXPECT_EQ(getBE64(at(w, 0)), 0x55u);
    EXPECT_EQ(at(w, 8 + 1)[0], 1) << "valid replicas";
    DiskAddr96 wide(0, 0, 0);
    wide = DiskAddr48(3, 0x1000);
    // Offset 12 is the 8-byte block number plus the address's four leading bytes. The expected
    // bytes come from the same widening assignment that mnPut uses.
    EXPECT_EQ(std::string((const char*)at(w, 12), 12), std::string((char*)wide.bytes, 12));
    // Within the address, 28 is 4 leading bytes plus two 12-byte replica slots.
    EXPECT_EQ(at(w, 8 + 28)[0], 8) << "subblocks";
  }
  // Pairs an encoder call with the length it must produce, so that records of different types
  // share one loop.
  struct Sized {
    const char* what;
    std::function<void(ByteWriter&)> put;
    uint32_t len;
  };
  AuxGetInodeData g;
  // Two agents add two four-byte words to the fixed 48, giving 56 bytes.
  g.agents = {4, 5};
  UpdateDBDA upd;
  upd.key = key();
  upd.senderSize = 9000;
  upd.senderSubblocks = 3;
  upd.range = {0, ByteRange::infinity};
  upd.flags = 16;
  // Only the fixed part is encoded from this record, so the count needs no updates behind it here.
  upd.count = 2;
  uint8_t image[INODE_IMAGE_LEN] = {1};
  // The lambdas hold g, upd and image by reference; these must outlive the loop below.
  const Sized sized[] = {
      {"get-inode aux with two agents", [&](ByteWriter& w) { mnPut(w, g); }, AUXGET_LEN + 8},
      {"inode image", [&](ByteWriter& w) { mnPutInodeImage(w, image); }, INODE96_LEN},
      {"put-inode aux", [](ByteWriter& w) { mnPut(w, AuxPutInodeData{}); }, AUXPUT_LEN},
      {"update request", [&](ByteWriter& w) { mnPut(w, upd); }, UPDDBDA_LEN},
      {"file-sync reply", [](ByteWriter& w) { mnPut(w, FileSyncReply{}); }, SYNC_REPLY_LEN},
      {"mtime attributes", [](ByteWriter& w) { mnPut(w, MtimeAttrs{}); }, MTIME_LEN},
      {"double update", [](ByteWriter& w) { mnPut(w, DoubleUpdParms{}); }, DOUBLEUPD_LEN},
      {"sub-indirect block", [](ByteWriter& w) { mnPut(w, SubIndirectBlock{}); }, SUBIND_LEN},
      {"indirect-block reply", [](ByteWriter& w) { mnPut(w, GetDBDA{}); }, GETDBDA_LEN},
      {"force flags", [](ByteWriter& w) { mnPut(w, ForceFlagsReq{}); }, FILEKEY_LEN + 8},
      {"file-sync request", [](ByteWriter& w) { mnPut(w, FileSyncReq{}); }, FILEKEY_LEN + 4},
  };
  for (const Sized& s : sized) {
    // A fresh writer for each record makes w.len() the size of that record alone.
    ByteWriter w(big);
    s.put(w);
    EXPECT_EQ(w.len(), (int)s.len) << s.what;
  }
  ByteWriter w(big);
  mnPut(w, upd);
  // The offsets follow from the 24-byte key: size at 24, subblocks at 32, four zero bytes at 36,
  // range start at 40 and end at 48, then flags at 56 and count at 60.
  EXPECT_EQ(getBE64(at(w, 24)), 9000u);
  EXPECT_EQ(getBE32(at(w, 32)), 3u);
  EXPECT_EQ(getBE64(at(w, 48)), ByteRange::infinity);
  EXPECT_EQ(getBE32(at(w, 56)), 16u);
  EXPECT_EQ(getBE32(at(w, 60)), 2u);
}

TEST(MetanodeMsg, ABodyReadsBackInTheSendersOrder)
{
  // One of the two orders differs from the host's whichever machine runs this, so both the
  // converting and the plain path are covered.
  for (bool big : {false, true}) {
    UpdateDBDA u;
    u.key = key();
    // A negative size checks that the cast to unsigned on writing and the signed read give the
    // same value back.
    u.senderSize = -1;
    u.range = {4096, 8191};
    // Must equal the number of updates appended below, since mnGetUpdates decodes exactly this
    // many.
    u.count = 2;
    ByteWriter w(big);
    mnPut(w, u);
    mnPut(w, IndirectUpdate{10, addr(1, 77, 32)});
    mnPut(w, IndirectUpdate{11, addr(2, 99, 4)});
    ByteReader r(w.data(), (uint32_t)w.len(), big);
    UpdateDBDA got;
    std::vector<IndirectUpdate> ups;
    ASSERT_TRUE(mnGetUpdates(r, &got, &ups)) << big;
    // Compared as ObjKey, which also takes the key through the conversion that narrows the inode
    // number.
    EXPECT_EQ(got.key.objKey(), u.key.objKey());
    EXPECT_EQ(got.senderSize, -1);
    EXPECT_EQ(got.range.end, 8191u);
    ASSERT_EQ(ups.size(), 2u);
    // The second update is the one examined: it reads correctly only if the first consumed exactly
    // its 40 bytes.
    EXPECT_EQ(ups[1].dataBlockNum, 11);
    EXPECT_TRUE(ups[1].addr.diskAddr[0] == DiskAddr48(2, 99));
    EXPECT_EQ(ups[1].addr.nSubblocks, 4);

    MtimeAttrs m;
    m.mtime[0] = 100;
    m.ctime[1] = 5;
    m.nBlocks = 64;
    ByteWriter mw(big);
    mnPut(mw, m);
    MtimeAttrs mg;
    ByteReader mr(mw.data(), MTIME_LEN, big);
    ASSERT_TRUE(mnGet(mr, &mg));
    EXPECT_FALSE(mg.oldForm);
    EXPECT_EQ(mg.ctime[1], 5u);
    EXPECT_EQ(mg.nBlocks, 64u);
    // The same encoded body seen through its first 8 bytes stands for the old form. mg is reused,
    // so oldForm must be set afresh by the decoder.
    ByteReader old(mw.data(), MTIME_OLD_LEN, big);
    ASSERT_TRUE(mnGet(old, &mg)) << "an older peer's 8-byte reply";
    EXPECT_TRUE(mg.oldForm);
    EXPECT_EQ(mg.mtime[0], 100u);
  }
}

// A peer's body is refused, never trusted: short bodies of every record,
// and counts or values that the body cannot hold.
TEST(MetanodeMsg, MalformedBodiesAreRefused)
{
  // Encodes into a little-endian body and returns it by value, so that a case can cut it or keep
  // it after the writer is gone.
  auto bodyOf = [](std::function<void(ByteWriter&)> put) {
    ByteWriter w(false);
    put(w);
    return w.s;
  };
  UpdateDBDA twoUpdates;
  // Set without any updates, because mnPut of the fixed part does not check the count against what
  // follows.
  twoUpdates.count = 2;
  AuxGetInodeData manyAgents;
  manyAgents.agents = {1};
  FileKey wideInode = key();
  // Bit 40 lies in the high word, so a key of full length is refused for its value alone.
  wideInode.inodeNum = 1ull << 40;
  fsDiskAddr threeCopies = addr(1, 1, 1);
  // One more than the two slots of the array; the encoder writes the count as it stands, which
  // lets the decoder meet it.
  threeCopies.nValidDiskAddrs = 3;
  SubIndirectBlock backwards{0, 5, 4};
  GetDBDA badSize;
  badSize.daSize = 7;
  GetDBDA noHeader;
  // A valid address size gets the decoder past that test, so the refusal comes from the header: 0
  // bytes remain where 44 are announced.
  noHeader.daSize = DISKADDR48_SIZE;
  struct Case {
    const char* what;
    std::string body;
    std::function<bool(ByteReader&)> get;
  };
  // Cases made of zero bytes are one byte shorter than their record. The agent case keeps 48 + 2
  // bytes: one agent is announced, but 2 / 4 = 0 entries fit.
  const Case cases[] = {
      {"key cut short", bodyOf([](ByteWriter& w) { mnPut(w, key()); }).substr(0, 23),
       [](ByteReader& r) { FileKey k; return mnGet(r, &k); }},
      {"key with an inode above 32 bits", bodyOf([&](ByteWriter& w) { mnPut(w, wideInode); }),
       [](ByteReader& r) { FileKey k; return mnGet(r, &k); }},
      {"update request without its second update",
       bodyOf([&](ByteWriter& w) {
         mnPut(w, twoUpdates);
         // Only 40 bytes follow the fixed part, room for one update where the count says two.
         mnPut(w, IndirectUpdate{1, addr(1, 1, 1)});
       }),
       [](ByteReader& r) {
         UpdateDBDA u;
         std::vector<IndirectUpdate> v;
         return mnGetUpdates(r, &u, &v);
       }},
      {"update with three replicas",
       bodyOf([&](ByteWriter& w) { mnPut(w, IndirectUpdate{1, threeCopies}); }),
       [](ByteReader& r) { IndirectUpdate u; return mnGet(r, &u); }},
      {"update of a negative block",
       bodyOf([](ByteWriter& w) { mnPut(w, IndirectUpdate{-2, addr(1, 1, 1)}); }),
       [](ByteReader& r) { IndirectUpdate u; return mnGet(r, &u); }},
      {"agent count beyond the body",
       bodyOf([&](ByteWriter& w) { mnPut(w, manyAgents); }).substr(0, AUXGET_LEN + 2),
       [](ByteReader& r) { AuxGetInodeData a; return mnGet(r, &a); }},
      {"inode image cut short", std::string(INODE96_LEN - 1, '\0'),
       [](ByteReader& r) { uint8_t im[INODE_IMAGE_LEN]; return mnGetInodeImage(r, im); }},
      {"put reply cut short", std::string(AUXPUT_LEN - 1, '\0'),
       [](ByteReader& r) { AuxPutInodeData a; return mnGet(r, &a); }},
      {"sync reply cut short", std::string(SYNC_REPLY_LEN - 1, '\0'),
       [](ByteReader& r) { FileSyncReply s; return mnGet(r, &s); }},
      {"mtime shorter than the old form", std::string(MTIME_OLD_LEN - 1, '\0'),
       [](ByteReader& r) { MtimeAttrs m; return mnGet(r, &m); }},
      {"double update cut short", std::string(DOUBLEUPD_LEN - 1, '\0'),
       [](ByteReader& r) { DoubleUpdParms d; return mnGet(r, &d); }},
      {"sub-indirect range backwards", bodyOf([&](ByteWriter& w) { mnPut(w, backwards); }),
       [](ByteReader& r) { SubIndirectBlock s; return mnGet(r, &s); }},
      {"indirect reply with a bad address size", bodyOf([&](ByteWriter& w) { mnPut(w, badSize); }),
       [](ByteReader& r) { GetDBDA g; return mnGet(r, &g); }},
      {"indirect reply without its header", bodyOf([&](ByteWriter& w) { mnPut(w, noHeader); }),
       [](ByteReader& r) {
         GetDBDA g;
         return mnGet(r, &g);
       }},
      {"force flags cut short", std::string(FILEKEY_LEN + 7, '\0'),
       [](ByteReader& r) { ForceFlagsReq f; return mnGet(r, &f); }},
      {"file sync cut short", std::string(FILEKEY_LEN + 3, '\0'),
       [](ByteReader& r) { FileSyncReq f; return mnGet(r, &f); }},
  };
  for (const Case& c : cases) {
    // The order flag matches the little-endian writer in bodyOf; otherwise a count or value would
    // be refused for being misread, not for what the case sets up.
    ByteReader r(c.body.data(), (uint32_t)c.body.size(), false);
    EXPECT_FALSE(c.get(r)) << c.what;
  }
}

}  // namespace
