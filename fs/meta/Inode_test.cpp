/*
 * Pins down the disk form of inodes byte by byte: the header's layout, the checksum, what follows
 * the header, generation numbers and block size codes. The header and record tests start from one
 * sample header, turn it into 512-byte records and read these back through import or through an
 * Inode laid over the buffer. Expected bytes are written out by hand, so a change of layout or
 * byte order fails here even when export and import still agree with each other. The tests share
 * no state.
 */
#include "fs/meta/Inode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/Checksum.h"

namespace {

constexpr int kInodeSize = 512;

InodeHeader sampleHeader()
{
  InodeHeader h{};
  h.objectVersion = 0x0102030405060708;
  h.setStatus(USERFILE);
  h.setIndirectionLevel(2);
  h.dirHashLevel = 0xE3;             // carried bits 5-7 and level 3
  // The block size code sits in the top three bits and the flags below it: 5 << 5 | 4 gives 0xA4.
  h.flagsBlockSize = (uint8_t)(5 << 5 | IF_UNBALANCED);
  h.lastBlockSubblocks = 7;
  h.fileSize = 0x1122334455;
  h.nFullBlocks = 42;
  const uint8_t rest[8] = {0x60, 1, 0x82, 2, 0xAB, 1, 0xCD, 2};
  std::memcpy(h.bytes32to39, rest, 8);
  h.atime = {100, 200};
  h.mtime = {300, 400};
  h.ctime = {500, 600};
  h.generation = GenNum::of(0x00010005);
  h.mode = 0100644;
  h.uid = 1000;
  h.gid = 100;
  h.dataRate = 9;
  h.nlink = 3;
  h.carried86 = 0xBEEF;
  h.fileModifiedSnapId = 4;
  h.dataCopiedSnapId = 5;
  h.extendedAcl = 6;
  h.defaultAcl = 7;
  return h;
}

}  // namespace

TEST(Inode, HeaderBytesFollowTheLayout)
{
  InodeHeader h = sampleHeader();
  uint8_t rec[kInodeSize] = {};
  exportInodeHeader(h, rec);
  // Every number is stored high byte first: the time value 300 becomes 0, 0, 1, 44 (256 + 44), and
  // mode 0100644 becomes 0x81A4. The fields add up to 104 bytes, which is where the addresses
  // start in the tests below.
  const uint8_t want[INODE_HEADER_SIZE] = {
      1, 2, 3, 4, 5, 6, 7, 8,                      // objectVersion
      2 << 3 | USERFILE, 0xE3, 5 << 5 | 4, 7,      // level/status, hash, flags/code, last
      0, 0, 0, 0,                                  // checksum (0 in the header)
      0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55,       // fileSize
      0, 0, 0, 0, 0, 0, 0, 42,                     // nFullBlocks
      0x60, 1, 0x82, 2, 0xAB, 1, 0xCD, 2,          // bytes 32-39
      0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 1, 44, 0, 0, 1, 144, 0, 0, 1, 244, 0, 0, 2, 88,
      0, 1, 0, 5,                                  // generation
      0, 0, 0x81, 0xA4, 0, 0, 3, 232, 0, 0, 0, 100, 0, 0, 0, 9,
      0, 3, 0xBE, 0xEF,                            // nlink, carried
      0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7};
  EXPECT_EQ(std::memcmp(rec, want, INODE_HEADER_SIZE), 0);

  // Exporting the imported header again also covers bits that no accessor returns, such as the
  // carried bits of 0xE3.
  InodeHeader back{};
  importInodeHeader(rec, &back);
  uint8_t again[kInodeSize] = {};
  exportInodeHeader(back, again);
  EXPECT_EQ(std::memcmp(rec, again, INODE_HEADER_SIZE), 0);
  EXPECT_EQ(back.indirectionLevel(), 2);
  EXPECT_EQ(back.maxDataReplicas(), 2);
  EXPECT_EQ(back.maxMetadataReplicas(), 2);
  Inode view(rec);
  EXPECT_EQ(view.fileSize(), 0x1122334455);
  EXPECT_EQ(view.dirMaxHashLevel(), 3);
  EXPECT_EQ(view.fblockSize(), 5);
  EXPECT_EQ(view.generation().value(), 0x00010005u);
}

TEST(Inode, ChecksumRule)
{
  uint8_t rec[kInodeSize];
  // The pattern also fills bytes 12-15, where the checksum lives, so seal() has to overwrite a
  // stale value.
  for (int i = 0; i < kInodeSize; i++)
    rec[i] = (uint8_t)(i * 7);
  Inode ino(rec);
  ino.seal(kInodeSize);
  EXPECT_EQ(ino.checksum(), CalcChecksum(rec, kInodeSize, 12));
  // The record size travels as an integer inside the void* argument, not as a pointer to a size.
  EXPECT_EQ(Inode::validateInode((const char*)rec, (void*)(intptr_t)kInodeSize), E_OK);
  // Byte 300 lies far behind the header, so this shows that the checksum covers the whole record.
  rec[300] ^= 1;
  EXPECT_EQ(Inode::validateInode((const char*)rec, (void*)(intptr_t)kInodeSize), E_VALIDATE);
  ino.setChecksum(NoChecksum);   // 66 is accepted whatever the contents
  EXPECT_EQ(Inode::validateInode((const char*)rec, (void*)(intptr_t)kInodeSize), E_OK);
}

TEST(Inode, WriteFormsOfLiveDeletedAndDeviceInodes)
{
  // 512 bytes less the 104 of the header leave 408, room for 68 addresses of 6 bytes.
  const int nDAs = nInodeDAs(kInodeSize, 6);
  ASSERT_EQ(nDAs, 68);
  std::vector<DiskAddr48> addrs(nDAs);
  addrs[0] = DiskAddr48(2, 0x1000);
  addrs[1] = DiskAddr48(3, 0x2000);
  uint8_t rec[kInodeSize];
  std::memset(rec, 0xAA, sizeof rec);

  InodeHeader h = sampleHeader();
  h.setIndirectionLevel(1);
  // One byte less than the inode size is refused with E_NOMEM.
  EXPECT_EQ(produceInodeRecord(h, {addrs.data(), 0, {}}, rec, kInodeSize - 1, kInodeSize, 6),
            E_NOMEM);
  ASSERT_EQ(produceInodeRecord(h, {addrs.data(), 0, {}}, rec, kInodeSize, kInodeSize, 6), E_OK);
  EXPECT_EQ(std::memcmp(rec + 104, &addrs[0], 6), 0);
  EXPECT_EQ(std::memcmp(rec + 110, &addrs[1], 6), 0);
  EXPECT_EQ(std::memcmp(rec + 116, DiskAddr48::invalidDiskAddrP, 6), 0);
  EXPECT_EQ(Inode::validateInode((const char*)rec, (void*)(intptr_t)kInodeSize), E_OK);

  h.setStatus(INODE_DELETED);   // cached addresses do not reach the disk
  ASSERT_EQ(produceInodeRecord(h, {addrs.data(), 0, {}}, rec, kInodeSize, kInodeSize, 6), E_OK);
  Inode del(rec);
  EXPECT_EQ(del.indirectionLevel(), 0);
  EXPECT_EQ(del.fileSize(), 0);
  EXPECT_EQ(del.nFullBlocks(), 0);
  EXPECT_EQ(del.lastBlockSubblocks(), 0);
  EXPECT_EQ(del.nlink(), 3);   // the rest of the header keeps its values
  // The 68 addresses end at 104 + 6 * 68 = 512, so the loop checks everything behind the header.
  for (int i = 0; i < nDAs; i++)
    EXPECT_EQ(std::memcmp(rec + 104 + 6 * i, DiskAddr48::invalidDiskAddrP, 6), 0) << i;

  InodeHeader dev = sampleHeader();
  dev.setIndirectionLevel(0);
  dev.mode = 020644;
  // A device inode needs no address array; the device number and the two further values take its
  // place, 4 bytes each.
  ASSERT_EQ(produceInodeRecord(dev, {nullptr, 0x00080001, {11, 12}}, rec, kInodeSize, kInodeSize, 6),
            E_OK);
  const uint8_t devWant[12] = {0, 8, 0, 1, 0, 0, 0, 11, 0, 0, 0, 12};
  EXPECT_EQ(std::memcmp(rec + 104, devWant, 12), 0);
  EXPECT_EQ(rec[116], 0);
}

TEST(GenNum, NextAndMatching)
{
  // Small values jump to 65536, and 0xFFFFFFFE goes back there instead of yielding 0xFFFFFFFF.
  struct { uint32_t from, to; } cases[] = {
      {0, 65536}, {1, 65536}, {65535, 65536}, {65536, 65537},
      {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 65536}, {0xFFFFFFFF, 65536}};
  for (auto c : cases) {
    GenNum n = GenNum::of(c.from).next();
    EXPECT_EQ(n.value(), c.to) << c.from;
  }
  GenNum first = GenNum::of(0).next();   // stored in disk byte order
  const uint8_t want[4] = {0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(&first.raw, want, 4), 0);

  EXPECT_TRUE(genMatches(5, 5));
  // A second argument that fits in 16 bits is compared with the low half only; once both have a
  // high half, these must agree too.
  EXPECT_TRUE(genMatches(0x00070005, 5));
  EXPECT_FALSE(genMatches(0x00070005, 0x00030005));
  EXPECT_FALSE(genMatches(6, 5));
  EXPECT_TRUE(genMatches(GenNum::any, 0x00030005));
}

TEST(Inode, BlockSizeCodes)
{
  int code = -1;
  EXPECT_EQ(GetFblockSize(3, &code), E_INVAL);
  // A refused size leaves the caller's code untouched.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(GetFblockSize(128, &code), E_OK);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(GetFblockSize(1, &code), E_OK);
  EXPECT_EQ(code, 0);
  // Codes are powers of two, 128 being 2 to the 7th; 256 would need code 8, which three bits
  // cannot hold.
  EXPECT_EQ(GetFblockSize(256, &code), E_INVAL);
}
