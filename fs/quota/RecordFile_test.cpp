// Record-oriented files on a one-node file system: a file created with
// 128-byte sector-aligned records, its records placed, appended, written,
// read back (also after a remount) and forced, and reads past the end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/cache/FileOpenClose.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/names/Create.h"
#include "fs/names/FSOperation.h"

namespace {

// The fixture mounts a fresh file system for each test, and each test creates its own record file
// there. Geometry is read from the OpenFile behind the open instance, while reads, writes, appends
// and flushes go through the instance itself. Most expectations are worked out from the mounted
// block and sector sizes, so they don't depend on one block size. An instance must be closed
// before the file system is unmounted.
constexpr int REC = 128;

class RecordFile : public FileLifeTestEnv {
 protected:
  void SetUp() override { setUpLife(); }
  void TearDown() override { tearDownLife(); }

  ext_cred_t root{};
  FileUID fid{};

  // Returns null when creation fails, so callers test the pointer before they use it. It also
  // fills fid, by which the file is opened again after a remount.
  OpenInstance* createRecordFile()
  {
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    EXPECT_EQ(KVLCreate(sg(), rootUID(), "user.quota", KO_READ | KO_WRITE, &root, CREATE_USERFILE,
                        0100000, 0, 0, &fid, nullptr, &oi, 0, REC, &existed),
              E_OK);
    return oi;
  }
  std::vector<char> record(char fill) { return std::vector<char>(REC, fill); }
};

TEST_F(RecordFile, RecordsArePlacedOnePerSectorAndAWholeNumberPerBlock)
{
  OpenInstance* oi = createRecordFile();
  ASSERT_NE(oi, nullptr);
  OpenFile* of = oi->ofP;
  int ss = sg()->getSectorSize();
  int B = of->metadata.dataBytesPerFileBlock;
  EXPECT_EQ(of->recordSize, REC);
  EXPECT_TRUE(of->sectorAligned);
  EXPECT_EQ(of->sectorsPerRecord, 1);
  EXPECT_EQ(of->OnDiskRecSize(), ss);
  int perBlock = of->recordsPerBlock;
  // A 128-byte record takes a whole sector, so the count follows from sectors and not from REC.
  EXPECT_EQ(perBlock, sg()->sgDesc.subblockSize * of->metadata.subblocksPerFileBlock / ss);
  ByteRange r;
  long long b;
  int o;
  of->PrepAccessRecord(perBlock - 1, REC, &r, &b, &o);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(o, (perBlock - 1) * ss);
  of->PrepAccessRecord(perBlock, REC, &r, &b, &o);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(o, 0);
  EXPECT_EQ(r.start, (uint64_t)B);
  // The range is inclusive and spans the record's 128 bytes, not its whole sector.
  EXPECT_EQ(r.end, (uint64_t)B + REC - 1);
  EXPECT_EQ(of->GetNumRecords(), 0);
  EXPECT_EQ(of->NeedAppendBlockRecords(perBlock - 1), 0) << "the first record write makes block 0";
  EXPECT_EQ(KVLClose(oi, 0), E_OK);
}

TEST_F(RecordFile, WrittenRecordsReadBackAndReadsPastTheEndGive27)
{
  OpenInstance* oi = createRecordFile();
  ASSERT_NE(oi, nullptr);
  OpenFile* of = oi->ofP;
  int perBlock = of->recordsPerBlock;
  std::vector<char> out(REC);
  // The range would end at byte 127, and the size is 0.
  EXPECT_EQ(oi->readRecord(0, REC, out.data()), E_FBIG);
  EXPECT_EQ(of->NeedAppendBlockRecords(0), 0) << "an empty file counts as having block 0";

  // The first record makes block 0; a record that ends at the end reads.
  ASSERT_EQ(oi->writeRecord(0, REC, record('a').data()), E_OK);
  ASSERT_EQ(oi->readRecord(0, REC, out.data()), E_OK);
  EXPECT_EQ(out, record('a'));
  EXPECT_EQ(oi->readRecord(perBlock, REC, out.data()), E_FBIG);

  // The next block appended whole, once.
  std::vector<char> block((size_t)of->metadata.dataBytesPerFileBlock, 0);
  EXPECT_EQ(of->NeedAppendBlockRecords(perBlock), 1);
  ASSERT_EQ(oi->AppendBlockOfRecords(perBlock, block.data()), E_OK);
  // The second call finds the block already there and returns E_OK without writing, so a repeated
  // append does no harm.
  ASSERT_EQ(oi->AppendBlockOfRecords(perBlock, block.data()), E_OK);
  // The append writes a full block, which takes the size to two blocks. Block 0 therefore counts
  // in full, although only its first record was written.
  EXPECT_EQ(of->GetNumRecords(), 2 * perBlock);
  EXPECT_EQ(of->NeedAppendBlockRecords(2 * perBlock - 1), 0);
  ASSERT_EQ(oi->readRecord(perBlock, REC, out.data()), E_OK);
  EXPECT_EQ(out, record('\0'));
  ASSERT_EQ(oi->writeRecord(2 * perBlock - 1, REC, record('z').data()), E_OK);
  EXPECT_EQ(oi->readRecord(2 * perBlock, REC, out.data()), E_FBIG);
  // This forces block 0 only. The 'z' record lies in block 1, so its survival below rests on the
  // close and unmount.
  EXPECT_EQ(oi->FlushRecord(0), E_OK);
  EXPECT_EQ(oi->FlushRecord(0), E_OK) << "a clean block is not written again";
  EXPECT_EQ(KVLClose(oi, 0), E_OK);

  // What the disks hold after a remount.
  unmount();
  mount();
  OpenInstance* again = nullptr;
  ASSERT_EQ(KVLOpen(sg(), &fid, KO_READ | KO_WRITE, OpenOrdinary, &root, nullptr, &again, 0, REC, 1),
            E_OK);
  EXPECT_EQ(again->ofP->GetNumRecords(), 2 * perBlock);
  for (auto [rec, fill] : {std::pair{0, 'a'}, {2 * perBlock - 1, 'z'}}) {
    ASSERT_EQ(again->readRecord(rec, REC, out.data()), E_OK) << rec;
    EXPECT_EQ(out, record(fill)) << rec;
  }
  EXPECT_EQ(KVLClose(again, 0), E_OK);
}

// The placement in a file system of 256-kilobyte blocks and 512-byte
// sectors, sector-aligned and not.
TEST_F(RecordFile, PlacementInLargeBlocks)
{
  OpenInstance* oi = createRecordFile();
  ASSERT_NE(oi, nullptr);
  OpenFile* of = oi->ofP;
  // With aligned records, 511 * 512 = 261632. Unaligned ones are packed, 262144 / 128 = 2048 to a
  // block, so record 2049 is the second of block 1, at offset 128.
  struct { int perBlock, sectorsPer; unsigned aligned; long long rec, block; int offset; } cases[] = {
      {512, 1, 1, 511, 0, 261632}, {512, 1, 1, 512, 1, 0}, {2048, -1, 0, 3, 0, 384},
      {2048, -1, 0, 2049, 1, 128},
  };
  for (const auto& c : cases) {
    // Only the placement fields are replaced, and no record is read or written with them. The byte
    // range still uses the mounted file's block size and is not checked.
    of->recordsPerBlock = c.perBlock, of->sectorsPerRecord = c.sectorsPer;
    of->sectorAligned = c.aligned;
    ByteRange r;
    long long b;
    int o;
    of->PrepAccessRecord(c.rec, REC, &r, &b, &o);
    EXPECT_EQ(b, c.block) << c.rec;
    EXPECT_EQ(o, c.offset) << c.rec;
  }
  EXPECT_EQ(KVLClose(oi, 0), E_OK);
}

}  // namespace
