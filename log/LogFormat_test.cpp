// The recovery log's on-disk structures: the descriptor, sector and record
// headers byte for byte, the layout of a replica's blocks, and LSN
// arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "log/LogFormat.h"

namespace {
typedef std::vector<unsigned char> Bytes;
Bytes slice(const Bytes& b, int from, int n) { return Bytes(b.begin() + from, b.begin() + from + n); }
}  // namespace

TEST(LogFormat, DescriptorByteExact)
{
  LogFileDescriptor d;
  d.lastUpdateSec = 0x5F000001;
  d.lastUpdateNsec = 250000000;
  d.status = lfsNeedsRecovery;
  d.nLogDataSectorsInUse = 1000;
  d.tailSectorOffset = 7;
  d.tailLsn = 0x123456789A00LL;
  d.lastLogGroupNum = 3;
  d.lastLogUser = 2;
  Bytes sector(512, 0xEE);
  d.encode(sector.data(), 512);
  EXPECT_EQ(slice(sector, 0, 8), (Bytes{0x10, 0x2B, 0x87, 0x5E, 0, 0, 0, 1}));
  EXPECT_EQ(slice(sector, 20, 12), (Bytes{0, 0, 0, 1, 0, 0, 0x03, 0xE8, 0, 0, 0, 7}));
  EXPECT_EQ(slice(sector, 32, 8), (Bytes{0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0}));
  EXPECT_EQ(slice(sector, 40, 12), (Bytes{0, 0, 0, 3, 0, 0, 0, 2, 0x01, 0, 0x01, 0x01}));
  EXPECT_EQ(slice(sector, 52, 460), Bytes(460, 0));
  EXPECT_EQ(getBE32(sector.data() + 16), CalcChecksum(sector.data(), 512, 16));

  LogFileDescriptor back;
  ASSERT_EQ(back.decode(sector.data(), 512), E_OK);
  EXPECT_EQ(back.tailLsn, d.tailLsn);
  EXPECT_EQ(back.tailSectorOffset, 7);
  EXPECT_EQ(back.lastLogUser, 2);
  EXPECT_EQ(back.sysFlags, 0x01000101u);
  EXPECT_EQ(back.checksum, d.checksum);

  // A changed byte anywhere in the sector fails the checksum; 66 is taken
  // unchecked.
  sector[300] = 1;
  EXPECT_EQ(back.decode(sector.data(), 512), E_INVAL);
  putBE32(sector.data() + 16, NoChecksum);
  EXPECT_EQ(back.decode(sector.data(), 512), E_OK);

  // A fresh descriptor is one never opened.
  LogFileDescriptor fresh;
  EXPECT_EQ(fresh.status, lfsAvailable);
  EXPECT_EQ(fresh.tailSectorOffset, -1);
  EXPECT_EQ(fresh.lastLogUser, -1);
}

TEST(LogFormat, WritersByteOrder)
{
  LogFileDescriptor d;
  EXPECT_FALSE(d.fieldsNeedSwap());   // our own logs
  d.sysFlags = 0x01000100;            // a big-endian writer
  EXPECT_TRUE(d.fieldsNeedSwap());
}

TEST(LogFormat, SectorAndRecordHeaders)
{
  LogSectorHeader h;
  h.sectorLsn = 0x0000000100000200ull;
  h.firstRecOffset = 16;
  h.validLen = 496;
  Bytes b(16, 0xEE);
  h.encode(b.data());
  EXPECT_EQ(b, (Bytes{0, 0, 0, 1, 0, 0, 2, 0, 0, 16, 0x01, 0xF0, 0, 0, 0, 0}));
  LogSectorHeader back;
  back.decode(b.data());
  EXPECT_EQ(back.sectorLsn, h.sectorLsn);
  EXPECT_EQ(back.firstRecOffset, 16);
  EXPECT_EQ(back.validLen, 496);

  unsigned char r[2];
  encodeLogRecordHeader(r, BeginCompoundRec, lrtDirEntryInsert);
  EXPECT_EQ(r[0], 0x10);
  EXPECT_EQ(r[1], 0x11);
  CompoundLogRecordKind kind;
  LogRecordType type;
  decodeLogRecordHeader(r, &kind, &type);
  EXPECT_EQ(kind, BeginCompoundRec);
  EXPECT_EQ(type, lrtDirEntryInsert);
}

TEST(LogFormat, ReplicaLayout)
{
  struct Case {
    int blockSize, inodeSize, nBlocks;
    int buf0Block, buf0Sector, buf1Block, buf1Sector;
    int data0, data1, nData;
  } cases[] = {
      // SPB 4, H 1, R 1: block 0 ends with buffer 0, block 1 starts with buffer 1.
      {2048, 512, 5, 0, 3, 1, 0, 0, 3, 4 * 5 - 5},
      // SPB 4, H 2, R 0: both buffers in block 1.
      {2048, 1024, 3, 1, 0, 1, 1, 0, 2, 4 * 3 - 6},
      // SPB 8, H 1, R 5: everything in block 0, then data.
      {4096, 512, 2, 0, 3, 0, 4, 3, 8, 8 * 2 - 5},
  };
  for (const Case& c : cases) {
    LogReplicaLayout l;
    ASSERT_EQ(l.init(c.blockSize, 512, c.inodeSize, c.nBlocks), E_OK);
    int b, s;
    l.partialBuffer(0, &b, &s);
    EXPECT_EQ(b * 100 + s, c.buf0Block * 100 + c.buf0Sector) << c.blockSize << "/" << c.inodeSize;
    l.partialBuffer(1, &b, &s);
    EXPECT_EQ(b * 100 + s, c.buf1Block * 100 + c.buf1Sector) << c.blockSize << "/" << c.inodeSize;
    EXPECT_EQ(l.dataSectorsOfBlock(0), c.data0);
    EXPECT_EQ(l.dataSectorsOfBlock(1), c.data1);
    EXPECT_EQ(l.nDataSectors(), c.nData);
    int sum = 0;
    for (int i = 0; i < c.nBlocks; i++)
      sum += l.dataSectorsOfBlock(i);
    EXPECT_EQ(sum, c.nData);
  }
  // Ring sectors are the last sectors of their blocks, in block order.
  LogReplicaLayout l;
  ASSERT_EQ(l.init(2048, 512, 512, 5), E_OK);
  int b, s;
  l.locate(0, &b, &s);
  EXPECT_EQ(b * 100 + s, 101);
  l.locate(2, &b, &s);
  EXPECT_EQ(b * 100 + s, 103);
  l.locate(3, &b, &s);
  EXPECT_EQ(b * 100 + s, 200);
  l.locate(4 * 5 - 6, &b, &s);
  EXPECT_EQ(b * 100 + s, 403);

  // Block 0 too small for the inode and both descriptor copies; a replica
  // too small for its header.
  EXPECT_EQ(l.init(1024, 512, 512, 4), E_INVAL);
  EXPECT_EQ(l.init(2048, 512, 1024, 1), E_INVAL);
  EXPECT_EQ(calcLogHeaderSize(512, 512), 2560);
}

TEST(LogFormat, LsnArithmetic)
{
  // Tail at ring sector 5, LSN 10 sectors in, 20 sectors in use.
  struct Case {
    int64_t lsn;
    int ring;
  } cases[] = {{10 * 512, 5}, {24 * 512, 19}, {25 * 512, 0}, {30 * 512, 5}, {10 * 512 + 100, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(logRingIndex(c.lsn, 5, 10 * 512, 512, 20), c.ring) << c.lsn;
  // A tail move: the new offset is the ring index of the new tail.
  EXPECT_EQ(logRingIndex(12 * 512, 19, 4 * 512, 512, 20), 7);

  EXPECT_EQ(logNewTailLsn(5120, 100, 512), 5120 + 102 * 512);
  EXPECT_EQ(logNewTailLsn(5200, 100, 512), 5120 + 102 * 512);
  EXPECT_EQ(logNewTailLsn(0, 0, 512), 1024);
}
