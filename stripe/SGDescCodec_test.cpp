// The file-system descriptor's on-disk form: byte positions of the header
// and items, round trips, the defaults of old versions, every refusal of a
// record with its message, and records from disk that no usable descriptor
// has.
#include <gtest/gtest.h>

#include <cstring>

#include "stripe/SGDescTestSupport.h"

using namespace sgdesc;

namespace {

// Several refusals share one of these two texts, so the cases below check the error code as well
// as the message. Each text keeps its newline, which is therefore part of the match.
const char* const BadText = "Bad file system descriptor.\n";
const char* const IncompatibleText =
    "Incompatible file system descriptor version or not formatted.\n";

// Matches a part of the output, not the whole, so a refusal may print other text around the
// expected message.
bool has(const std::string& out, const char* text) { return out.find(text) != std::string::npos; }

TEST_F(SGDescTest, HeaderAndItemsLieAtTheirOffsets)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  Record r(d);
  ASSERT_EQ(r.result, E_OK);
  EXPECT_EQ(r.get32(offMagic), 0x59A2B96Fu);
  EXPECT_EQ(r.get32(offCurFmtVersion), 700u);
  EXPECT_EQ(r.length(), d.calcSize());
  EXPECT_EQ(r.length() % 4, 0);
  EXPECT_EQ(r.get32(offChecksum), CalcChecksum(r.buf.data(), r.length(), offChecksum));
  EXPECT_EQ(r.get32(offConfigVersion), 9u);
  // The uid is compared as raw bytes and not through get32, so this pins the byte order inside it.
  EXPECT_EQ(std::memcmp(r.at(offUid), "\x0D\x0C\x0B\x0A\x44\x33\x22\x11", 8), 0);
  EXPECT_EQ(r.get16(offReadQuorum), 2);
  EXPECT_EQ(r.get16(offWriteQuorum), 2);
  // The stored length counts the closing zero: "fs1" takes 3 + 1 = 4 bytes. The snaplink name
  // below follows the same rule, 5 + 1 = 6 for "links".
  EXPECT_EQ(r.get32(offNameLen), 4u);
  EXPECT_EQ(*r.at(offDescMigratePending), 1);   // complete
  // The time is held in seconds and nanoseconds but stored in milliseconds: 10 s and 500000000 ns
  // become 10 * 1000 + 500 = 10500.
  EXPECT_EQ(r.get32(offLongIOWarnLen), 10500u);
  EXPECT_EQ(r.get16(offSubblocksPerDirBlock), 4);
  EXPECT_EQ(r.get16(offDirAlignmentShift), 5);
  EXPECT_EQ(r.get32(offOrigFmtSysFlags), 0x01000101u);
  struct {
    int off;
    uint32_t value;
  } constants[] = {{offZero152, 0}, {offConst156, 2}, {offZero168, 0},   {offZero196, 0},
                   {offConst408, 80}, {offConst424, 28}, {offConst460, 68}, {offNInode0Addrs, 1},
                   {offNDiskDataItems, 3}, {offNLogDataItems, 1}};
  for (auto& c : constants)
    EXPECT_EQ(r.get32(c.off), c.value) << "offset " << c.off;
  EXPECT_EQ(r.get16(offSnaplinkNameLen), 6);
  EXPECT_EQ(r.get16(offLatestNameLen), 0);

  // Variable part: the name with its zero, inode 0's address, then the
  // first disk item.
  int at = HeaderSize;
  EXPECT_STREQ((const char*)r.at(at), "fs1");
  at += 4;
  EXPECT_EQ(std::memcmp(r.at(at), DiskAddr48(1, 0x123).bytes, 6), 0);
  // A disk address takes 6 bytes, and this record has one for inode 0, so the first disk item
  // starts right behind it.
  at += 6;
  EXPECT_EQ(r.get32(at + diStatus), (uint32_t)DiskInUse);
  // Unlike the file system name, the strings of a disk item are stored with a length that leaves
  // out the closing zero. "d1" has length 2 but fills bytes 22 to 24, which puts the length of the
  // type at 25 and its text at 27.
  EXPECT_EQ(r.get16(at + diNameLen), 2);
  EXPECT_STREQ((const char*)r.at(at + 22), "d1");
  EXPECT_EQ(r.get16(at + 25), 4);
  EXPECT_STREQ((const char*)r.at(at + 27), "file");
  // The 26 fixed bytes are 22 before the name, two closing zeros and the 2-byte type length. With
  // "d1" and "file" the tail starts at 26 + 2 + 4 = 32, and its 48 bytes end the item at 80 = 74 +
  // 2 + 4.
  int tail = at + 26 + 2 + 4;
  EXPECT_EQ(r.get32(tail + 4), 1u);            // failure group
  EXPECT_EQ(r.get32(tail + 12), 100000u);      // sectors
  EXPECT_EQ(r.get32(tail + 36), 0x5151u);      // carried word
  // This is -2 as an unsigned word, so a carried value must keep its sign bit through the
  // encoding.
  EXPECT_EQ(r.get32(tail + 40), 0xFFFFFFFEu);
  // The log item after the three disk items (74 + N + T bytes each).
  int log = at + 3 * 74 + (2 + 4) + (2 + 4) + (2 + 4);
  // The three disk items take 3 * 74 + 3 * 6 = 240 bytes, so a wrong size for any of them shows up
  // here as a wrong log item.
  EXPECT_EQ(r.get32(log), 3u);
  EXPECT_EQ(std::memcmp(r.at(log + 4), DiskAddr48(2, 0x4000).bytes, 6), 0);
  EXPECT_EQ(r.get32(log + 10), 0x77u);
  EXPECT_EQ(std::memcmp(r.at(log + 14), "\x04\x03\x02\x01", 4), 0);   // as held
  EXPECT_EQ(r.get32(log + 22), 2048u);
  // A log item takes 26 bytes. With one log item and no snapshots, the snaplink name follows it
  // directly.
  EXPECT_STREQ((const char*)r.at(log + 26), "links");
}

TEST_F(SGDescTest, DecodedRecordEncodesToTheSameBytes)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  d.snaplinkEnabled = 1;
  addTestSnapshot(d, "snap1");
  // The empty name checks that a snapshot without a name survives the trip; it comes back as a
  // null pointer, not as an empty string.
  addTestSnapshot(d, "");
  d.snapDirLatestP = StripeGroupDesc::allocSnapName("latest", 0);
  std::memcpy(d.resIdSnapId, "ABCDEFGH", 8);
  d.resIdFlags = StripeGroupDesc::ResIdEnabled | StripeGroupDesc::ResIdClean;
  Record r(d);
  ASSERT_EQ(r.result, E_OK);

  StripeGroupDesc e;
  Decoded out = decode(e, r.buf.data(), (int)r.buf.size());
  ASSERT_EQ(out.err, E_OK) << out.messages;
  EXPECT_STREQ(e.nameP, "fs1");
  EXPECT_EQ(e.nDiskDataItems, 3);
  EXPECT_STREQ(e.diskDataPP[2]->devNameHintP, "d3");
  EXPECT_STREQ(e.diskDataPP[2]->driverTypeP, "disk");
  EXPECT_EQ(e.diskDataPP[2]->failureGroupId, -1);
  EXPECT_EQ(e.diskDataPP[0]->allocCarried[1], -2);
  EXPECT_EQ(e.logDataP[0].logGenNum, 0x01020304u);
  EXPECT_TRUE(e.inode0Addr == d.inode0Addr);
  EXPECT_EQ(e.longIOWarnLen, HiResTime(10u, 500000000u));
  EXPECT_EQ(e.xAttrFileInode, 7);
  // The byte on disk has the opposite sense of the field: the stored 1 reads as 0 here, and a
  // stored 0 reads as 1 in the version 5 test.
  EXPECT_EQ(e.descMigratePending, 0);
  EXPECT_EQ(e.nSGSnapItems, 2);
  // The room for snapshots is stored apart from their number, so 2 items with room for 4 must come
  // back as both values.
  EXPECT_EQ(e.maxSGSnapItems, 4);
  EXPECT_STREQ(e.snapDataP[0].snapDirNameP, "snap1");
  EXPECT_EQ(e.snapDataP[1].snapDirNameP, nullptr);
  EXPECT_TRUE(e.snapDataP[0].snapInodeDA == d.snapDataP[0].snapInodeDA);
  EXPECT_EQ(e.snapDataP[0].snapUserQFInode, -1);
  EXPECT_EQ(e.snapDataP[0].snapGroupQFInode, 23);
  EXPECT_EQ(e.snaplinkEnabled, 1);   // forced by the snapshot items
  EXPECT_STREQ(e.snapDirLatestP, "latest");
  EXPECT_STREQ(e.snaplinkNameP, "links");
  // The record carries config version 9, but decoding does not put it into this field.
  EXPECT_EQ(e.configVersionOnDisk, 0u);
  EXPECT_EQ(e.calcSize(), d.calcSize());

  Record again(e);
  ASSERT_EQ(again.result, E_OK);
  // Only the time of encoding (and the checksum over it) may differ.
  for (Record* x : {&r, &again})
    x->put32(offTime, 0);
  // Comparing whole buffers also catches fields that have no check of their own above. It relies
  // on put32 renewing the checksum, since the two sums would otherwise differ whenever the times
  // did.
  EXPECT_EQ(again.buf, r.buf);
}

TEST_F(SGDescTest, LongIOWarningTimeKeepsItsMilliseconds)
{
  // 4294967 is the largest count whose product with 1000 still fits in 32 bits, and 0xFFFFFFFF
  // splits into 4294967 s and 295 ms. A conversion that overflows or rounds fails on one of these.
  for (uint32_t ms : {1u, 999u, 1001u, 10500u, 4294967u, 0xFFFFFFFFu}) {
    StripeGroupDesc d;
    fillTestDesc(d);
    Record r(d);
    // The value is patched into the encoded record, so the trip tested is disk to memory to disk.
    r.put32(offLongIOWarnLen, ms);
    StripeGroupDesc e;
    ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
    Record again(e);
    EXPECT_EQ(again.get32(offLongIOWarnLen), ms);
  }
}

TEST_F(SGDescTest, VersionFiveZeroFieldsReadWithTheirDefaults)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  d.curFmtVersion = d.origFmtVersion = 5;
  // The old name has to be freed before its pointer is overwritten, and the null keeps the encoder
  // from reading freed memory.
  StripeGroupDesc::freeSnapName(d.snaplinkNameP);
  d.snaplinkNameP = nullptr;
  Record r(d);
  ASSERT_EQ(r.result, E_OK);
  // The zeros go in after encoding because the test descriptor holds real values. These fields are
  // 32 bits wide; the next loop needs put16, as put32 would also clear the two bytes behind each
  // field.
  for (int off : {offDescAreaSize, offIoParallelism, offAtomicSectorSize, offLogFileSize,
                  offMaxInodes, offSurplusInodes, offIBitsPerSegment, offNSegmentsPerIRegion,
                  offINRegions, offXAttrFileInode, offDiskAddrSize})
    r.put32(off, 0);
  for (int off : {offSubblocksPerDirBlock, offDirAlignmentShift, offSubblocksPerInodeBlock,
                  offSubblocksPerAllocMapBlock, offSubblocksPerIAllocMapBlock})
    r.put16(off, 0);
  r.put8(offDescMigratePending, 0);

  StripeGroupDesc e;
  Decoded out = decode(e, r.buf.data(), r.length());
  ASSERT_EQ(out.err, E_OK) << out.messages;
  EXPECT_EQ(e.sgDescAreaSize, 65536);
  EXPECT_EQ(e.ioParallelism, 1);
  EXPECT_EQ(e.metadataAtomicSectorSize, 512);
  EXPECT_EQ(e.dirAlignmentShift, 4);
  EXPECT_EQ(e.logFileSize, 245760);
  for (int v : {e.subblocksPerDirBlock, e.subblocksPerInodeBlock, e.subblocksPerAllocMapBlock,
                e.subblocksPerIAllocMapBlock})
    EXPECT_EQ(v, 32);
  EXPECT_EQ(e.maxInodes, 1000);
  EXPECT_EQ(e.surplusInodes, 0);
  EXPECT_EQ(e.nSegmentsPerIRegion, 1);
  EXPECT_EQ(e.imapLayout.nRegions, 8);            // the block map's regions
  // This value builds on the other defaults: 1000 inodes over 8 regions with 1 segment each give
  // 125 bits. It can only be worked out once those are settled.
  EXPECT_EQ(e.imapLayout.nBitsPerSegment, 125);   // ceil(1000 / 8)
  EXPECT_EQ(e.xAttrFileInode, -1);
  EXPECT_EQ(e.diskAddrSize, 6);
  EXPECT_EQ(e.descMigratePending, 1);
  EXPECT_EQ(e.snaplinkNameP, nullptr);   // none below the snapshot format
}

TEST_F(SGDescTest, DefaultSnaplinkNameIsStoredAsNone)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  StripeGroupDesc::freeSnapName(d.snaplinkNameP);
  d.snaplinkNameP = StripeGroupDesc::allocSnapName(".snapshots", 0);
  Record r(d);
  ASSERT_EQ(r.result, E_OK);
  EXPECT_EQ(r.get16(offSnaplinkNameLen), 0);
  // The same record, with a name length of 0, is read on both sides of the limit: version 500
  // gives the default name, version 499 gives none.
  for (int version : {500, 499}) {
    r.put32(offCurFmtVersion, version);
    StripeGroupDesc e;
    ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
    if (version >= 500)
      EXPECT_STREQ(e.snaplinkNameP, ".snapshots");
    else
      EXPECT_EQ(e.snaplinkNameP, nullptr);
  }
}

TEST_F(SGDescTest, GivenSizeIsPaddedAndTooSmallASizeGives7)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  int n = d.calcSize();
  Record big(d, n + 64);
  ASSERT_EQ(big.result, E_OK);
  EXPECT_EQ(big.length(), n + 64);
  for (int i = n; i < n + 64; i++)
    ASSERT_EQ(big.buf[i], 0);
  StripeGroupDesc e;
  // The stored length includes the padding, so the decoder must accept zero bytes after the last
  // item.
  EXPECT_EQ(decode(e, big.buf.data(), n + 64).err, E_OK);

  Record small(d, n - 8, n);
  EXPECT_EQ(small.result, E_2BIG);
  // A refused write must not leave the magic behind, or the buffer could pass for a formatted
  // descriptor.
  EXPECT_NE(small.get32(offMagic), Magic);
  // A record larger than the buffer it is to go into does not fit either.
  std::vector<char> buf(n - 4);
  // The size 0 leaves the record at its own size of n bytes, 4 more than this buffer holds.
  EXPECT_EQ(d.writeToBuf(buf.data(), 0, (int)buf.size()), E_2BIG);
}

TEST_F(SGDescTest, EmptyDiskNamesTake74Bytes)
{
  StripeGroupDesc d;
  fillTestDesc(d, {{"", nullptr, 1, 1, 1, DiskInUse, 1}, {nullptr, "", 2, 1, 1, DiskInUse, 2}});
  // The two disks weigh 1 + 2 = 3, and 2 is above half of that, so the record passes the quorum
  // check when it is decoded.
  d.readQuorum[0] = d.writeQuorum[0] = 2;
  StripeGroupDesc::freeSnapName(d.snaplinkNameP);
  d.snaplinkNameP = nullptr;
  d.nLogDataItems = 0;
  delete[] d.nameP;
  d.nameP = heapCopy("f");
  // Besides the header, only the name "f" with its zero (2 bytes) and inode 0's address (6 bytes)
  // remain, so the rest of the size belongs to the disk items.
  int fixed = HeaderSize + 2 + 6;
  EXPECT_EQ(d.calcSize(), fixed + 2 * 74);
  Record r(d);
  ASSERT_EQ(r.result, E_OK);
  StripeGroupDesc e;
  ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  // An empty string and a null pointer are the same on disk, a length of 0, and both read back as
  // null.
  EXPECT_EQ(e.diskDataPP[0]->devNameHintP, nullptr);
  EXPECT_EQ(e.diskDataPP[1]->driverTypeP, nullptr);
}

// Every frame refusal, with its result and message, against the sound
// record it was made from.
TEST_F(SGDescTest, FrameRefusalsGiveTheirResultAndMessage)
{
  StripeGroupDesc d;
  // The quorum rows below depend on the weights set here, which add up to 3: a read quorum of 1 is
  // not above half of 3. The second quorum pair has size 0, so a write quorum of 1 exceeds it.
  fillTestDesc(d);
  struct Case {
    const char* what;
    std::function<void(Record&)> patch;
    int bufCut;   // bytes the buffer is shorter than the record
    Errno err;
    // Null means that the decoder must print nothing at all, not that the message goes unchecked.
    const char* message;
  } cases[] = {
      {"sound", [](Record&) {}, 0, E_OK, nullptr},
      {"magic", [](Record& r) { r.put32(offMagic, 0x59A2B96E); }, 0, E_NOT_FORMATTED,
       IncompatibleText},
      {"length one past the buffer", [](Record&) {}, 1, E_INVAL, BadText},
      {"checksum", [](Record& r) { putBE32(r.at(offChecksum), 12345); }, 0, E_INVAL, BadText},
      {"no checksum",
       [](Record& r) {
         // Both words are written with putBE32 because put32 would renew the checksum and replace
         // the value under test.
         putBE32(r.at(offChecksum), 66);
         putBE32(r.at(offSgState), 1);
       },
       0, E_OK, nullptr},
      {"version 4", [](Record& r) { r.put32(offCurFmtVersion, 4); }, 0, E_FORMAT,
       IncompatibleText},
      {"version 701", [](Record& r) { r.put32(offCurFmtVersion, 701); }, 0, E_FORMAT,
       IncompatibleText},
      {"version 5", [](Record& r) { r.put32(offCurFmtVersion, 5); }, 0, E_OK, nullptr},
      {"word 152", [](Record& r) { r.put32(offZero152, 1); }, 0, E_FORMAT, IncompatibleText},
      {"12-byte addresses", [](Record& r) { r.put32(offDiskAddrSize, 12); }, 0, E_FORMAT,
       "This filesystem utilizes features that are not available in this version of Zelt.\n"},
      {"8-byte addresses", [](Record& r) { r.put32(offDiskAddrSize, 8); }, 0, E_INVAL, BadText},
      {"read quorum not above half",
       [](Record& r) { r.put16(offReadQuorum, 1); }, 0, E_INVAL,
       "Inconsistent file system quorum. readQuorum=1 writeQuorum=2 quorumSize=3.\n"},
      {"write quorum above the size",
       [](Record& r) { r.put16(offWriteQuorum + 2, 1); }, 0, E_INVAL,
       "Inconsistent file system quorum. readQuorum=0 writeQuorum=1 quorumSize=0.\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row patches a new record, so no patch carries over into the next row.
    Record r(d);
    c.patch(r);
    StripeGroupDesc e;
    // Only the buffer size passed to the decoder shrinks. The length stored in the record stays as
    // it was and so points past the end.
    Decoded out = decode(e, r.buf.data(), r.length() - c.bufCut);
    EXPECT_EQ(out.err, c.err) << out.messages;
    if (c.message != nullptr)
      EXPECT_TRUE(has(out.messages, c.message)) << out.messages;
    else
      EXPECT_EQ(out.messages, "");
  }
  // A buffer shorter than the header holds no descriptor.
  Record r(d);
  StripeGroupDesc e;
  Decoded out = decode(e, r.buf.data(), 100);
  EXPECT_EQ(out.err, E_INVAL);
  EXPECT_TRUE(has(out.messages, BadText));
}

TEST_F(SGDescTest, QuorumOfZeroWeightsWithZeroQuorumsPasses)
{
  StripeGroupDesc d;
  fillTestDesc(d, {{"d1", "file", 1, 1, 1, DiskInUse, 0}});
  // Zero is not above half of zero, so the usual rule would refuse this record. A size of 0 with
  // quorums of 0 is the case let through.
  d.readQuorum[0] = d.writeQuorum[0] = 0;
  Record r(d);
  StripeGroupDesc e;
  EXPECT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  // The catalog weight counts toward the size.
  r.put16(offCatQuorumWeight, 1);
  StripeGroupDesc f;
  Decoded out = decode(f, r.buf.data(), r.length());
  EXPECT_EQ(out.err, E_INVAL);
  EXPECT_TRUE(has(out.messages, "quorumSize=1.")) << out.messages;
}

// Snapshot items of the versions between the snapshot format and 700 are
// both read and written, so the first descriptor write of such a file
// system works.
TEST_F(SGDescTest, SnapshotItemsBelowVersion700AreEncoded)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  d.curFmtVersion = 600;
  addTestSnapshot(d, "s");
  Record r(d);
  ASSERT_EQ(r.result, E_OK);
  // The disk byte stays 0 although the record holds a snapshot; the flag is set only on decoding.
  // The second encoding therefore starts from a descriptor with the flag on and must still succeed
  // at version 600.
  EXPECT_EQ(*r.at(offSnaplinkEnabled), 0);
  StripeGroupDesc e;
  ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  EXPECT_EQ(e.nSGSnapItems, 1);
  EXPECT_EQ(e.snaplinkEnabled, 1);   // forced by the item
  Record again(e);
  EXPECT_EQ(again.result, E_OK);
}

// Records from disk that no usable descriptor has: refused with an error,
// never by an assertion, an overflow or an allocation of their size.
TEST_F(SGDescTest, UnusableRecordsAreRefused)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  // The rows on the snapshot format, snapshot room and replica count need this one item; without
  // it their patched fields would contradict nothing.
  addTestSnapshot(d, "s");
  struct Case {
    const char* what;
    std::function<void(Record&)> patch;
    // E_INVAL marks a value that is out of range by itself, E_2BIG one that is in range but needs
    // more bytes than the record has. So 2049 disk items give E_INVAL and 2048 give E_2BIG. The
    // 100000000 log items would take 2600000000 bytes, more than a signed 32-bit size can hold.
    Errno err;
  } cases[] = {
      {"snapshot items below the snapshot format",
       [](Record& r) { r.put32(offCurFmtVersion, 499); },
       E_INVAL},
      {"more snapshot items than room", [](Record& r) { r.put32(offMaxSGSnapItems, 0); }, E_INVAL},
      {"snapshot room beyond any id", [](Record& r) { r.put32(offMaxSGSnapItems, 1 << 30); },
       E_INVAL},
      {"negative snapshot count", [](Record& r) { r.put32(offNSGSnapItems, 0xFFFFFFFF); }, E_INVAL},
      {"2049 disk items", [](Record& r) { r.put32(offNDiskDataItems, 2049); }, E_INVAL},
      {"negative disk items", [](Record& r) { r.put32(offNDiskDataItems, 0x80000000); }, E_INVAL},
      {"three inode-file addresses", [](Record& r) { r.put32(offNInode0Addrs, 3); }, E_INVAL},
      {"log items beyond the record", [](Record& r) { r.put32(offNLogDataItems, 100000000); },
       E_2BIG},
      {"disk items beyond the record", [](Record& r) { r.put32(offNDiskDataItems, 2048); }, E_2BIG},
      {"name beyond the record", [](Record& r) { r.put32(offNameLen, 0x7FFFFFF0); }, E_2BIG},
      {"negative name length", [](Record& r) { r.put32(offNameLen, 0xFFFFFFFE); }, E_INVAL},
      {"latest name beyond the record", [](Record& r) { r.put16(offLatestNameLen, 0xFFFF); },
       E_2BIG},
      {"negative replica count for snapshot addresses",
       [](Record& r) {
         // Both counts become -1, so neither exceeds the other and only their sign is wrong.
         r.put32(offDefaultMaxMetadataReplicas, 0xFFFFFFFF);
         r.put32(offDefaultMetadataReplicas, 0xFFFFFFFF);
       },
       E_INVAL},
      {"unknown inode map type", [](Record& r) { r.put16(offIMapType, 7); }, E_INVAL},
      {"sector size 0", [](Record& r) { r.put32(offSectorSize, 0); }, E_INVAL},
      {"cluster map without subsegments", [](Record& r) { r.put16(offIMapType, 1); }, E_INVAL},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r(d);
    c.patch(r);
    StripeGroupDesc e;
    Decoded out = decode(e, r.buf.data(), r.length());
    EXPECT_EQ(out.err, c.err) << out.messages;
  }
  // A record cut short runs past the end of its buffer.
  Record r(d);
  int n = r.length();
  // The stored length shrinks together with the buffer, so the frame check passes. The counts
  // still describe n bytes, and the shortage is found only while the items are read.
  r.put32(offLength, n - 40);
  StripeGroupDesc e;
  EXPECT_EQ(decode(e, r.buf.data(), n - 40).err, E_2BIG);
}

TEST_F(SGDescTest, RecordWithoutRegionsDecodes)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  d.nAllocRegions = 0;
  d.imapLayout.nRegions = 0;
  // A stored 0 asks the decoder to work the value out by dividing by the number of regions, which
  // is 0 here. The result must be 0, not a division by zero.
  d.imapLayout.nBitsPerSegment = 0;
  Record r(d);
  StripeGroupDesc e;
  ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  EXPECT_EQ(e.imapLayout.nBitsPerSegment, 0);
  EXPECT_EQ(e.activeInodesPerISegment, 0);
}

TEST_F(SGDescTest, RecycleFreesAndZeroesForTheNextDecode)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  addTestSnapshot(d, "s");
  Record r(d);
  StripeGroupDesc e;
  ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  // Decoding builds this bitmap; without this check, the null expected after recycle would prove
  // nothing.
  ASSERT_NE(e.failureGroupBitmapP[0], nullptr);
  EXPECT_EQ(e.recycle(), E_OK);
  EXPECT_EQ(e.nameP, nullptr);
  EXPECT_EQ(e.diskDataPP[0], nullptr);
  EXPECT_EQ(e.snapDataP, nullptr);
  EXPECT_EQ(e.failureGroupBitmapP[0], nullptr);
  // The count must drop to 0 along with the pointers, or a later walk over the disk items would
  // follow null entries.
  EXPECT_EQ(e.nDiskDataItems, 0);
  // The same object takes the same record again, so anything recycle left behind would disturb
  // this second decode.
  ASSERT_EQ(decode(e, r.buf.data(), r.length()).err, E_OK);
  EXPECT_STREQ(e.nameP, "fs1");
}

}  // namespace
