// The inode allocation map without a log: where inode numbers lie for both
// map types, record sizes, the formatted map on disk, old-version records,
// the checks of a record read, the refusals of changes without a log and
// of inodes beyond the map, and the ring of recently freed inodes.
#include <gtest/gtest.h>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/TestDumpCapture.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeMapTestEnv.h"

namespace {

// The last two fields are products of the others: the inodes in one row of segments, which are
// those with the same index in each region, and the inodes in one row of runs. For the cluster
// layout below, 3 regions of 64 bits with runs of 32 give 192 and 96.
InodeAllocMapLayout layoutOf(int type, int regions, int bits, int sub)
{
  return {type, regions, bits, sub, bits * regions, sub * regions};
}

TEST(InodeMapLayout, InodeNumbersAndPositions)
{
  struct Case {
    const char* what;
    InodeAllocMapLayout l;
    int ino, r, s, b;
  };
  const InodeAllocMapLayout scatter = layoutOf(imScatter, 7, 100, 0);
  const InodeAllocMapLayout cluster = layoutOf(imCluster, 3, 64, 32);
  // Scatter deals consecutive inodes to the regions in turn, so with 7 regions inode 7 is back in
  // region 0 at bit 1, and 7 * 100 = 700 opens segment 1. Cluster gives each region a run of 32
  // first: inode 96 = 3 * 32 returns to region 0 at bit 32, and 192 = 3 * 64 opens segment 1.
  const Case cases[] = {
      {"scatter first", scatter, 0, 0, 0, 0},     {"scatter region 6", scatter, 6, 6, 0, 0},
      {"scatter next bit", scatter, 7, 0, 0, 1},  {"scatter next segment", scatter, 700, 0, 1, 0},
      {"cluster run", cluster, 31, 0, 0, 31},      {"cluster region 1", cluster, 32, 1, 0, 0},
      {"cluster region 2", cluster, 64, 2, 0, 0},  {"cluster second run", cluster, 96, 0, 0, 32},
      {"cluster next segment", cluster, 192, 0, 1, 0},
  };
  for (const Case& c : cases) {
    IMapPos p = SGInodeMap::inode2IAllocSeg(c.l, c.ino);
    EXPECT_EQ(p.r, c.r) << c.what;
    EXPECT_EQ(p.s, c.s) << c.what;
    EXPECT_EQ(p.b, c.b) << c.what;
    EXPECT_EQ(SGInodeMap::iAllocSeg2Inode(c.l, c.r, c.s, c.b), c.ino) << c.what;
  }
  // Every position of both types goes there and back, and the boundaries
  // of any inode count sum to it over the segments.
  for (const InodeAllocMapLayout& l : {scatter, cluster}) {
    const int nSegs = 3;
    for (int s = 0; s < nSegs; s++)
      for (int r = 0; r < l.nRegions; r++)
        for (int b = 0; b < l.nBitsPerSegment; b++) {
          IMapPos p = SGInodeMap::inode2IAllocSeg(l, SGInodeMap::iAllocSeg2Inode(l, r, s, b));
          ASSERT_TRUE(p.r == r && p.s == s && p.b == b) << l.imType << " " << r << s << b;
        }
    // The boundary is a segment's share of the first n inodes. 95, 96 and 97 lie around the end of
    // the cluster map's first row of runs, 250 ends partway through a row in both types, and the
    // last value fills all three segment rows.
    for (int n : {0, 1, 95, 96, 97, 250, l.inodesPerSegmentRow * nSegs}) {
      int sum = 0;
      for (int s = 0; s < nSegs; s++)
        for (int r = 0; r < l.nRegions; r++)
          sum += SGInodeMap::ino2imapboundary(l, n, r, s);
      EXPECT_EQ(sum, n) << "type " << l.imType;
    }
  }
  // A record is a 40-byte header and 32-bit words of 16 two-bit entries: 32 entries take two
  // words, 40 + 8 = 48, and a 33rd entry takes a whole third word.
  EXPECT_EQ(SGInodeMap::calcBytesPerSegment(32), 48);
  EXPECT_EQ(SGInodeMap::calcBytesPerSegment(33), 52);
  // A damaged descriptor's segment size does not overflow.
  EXPECT_EQ(SGInodeMap::calcBytesPerSegment(INT32_MAX), 40 + 4 * (int)((INT32_MAX + 15LL) / 16));
  // The way back counts the entries that fit, not those asked for: (52 - 40) / 4 * 16 = 48,
  // although 33 entries already need 52 bytes.
  EXPECT_EQ(SGInodeMap::calcInodesPerSegment(52), 48);
}

// Runs each test once for each map type, on a map opened without a log and formatted so that
// inodes 0 to 4 are used.
class InodeMapTest : public InodeMapTestEnv, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpIMap(GetParam()));
    ASSERT_EQ(imP->formatIAlloc(firstFree, 0), E_OK);
  }
  void TearDown() override { tearDownIMap(); }
};

TEST_P(InodeMapTest, AFormattedMapHasTheInodesFromTheFirstFreeAndTheRestUsed)
{
  int nFree = 0;
  ASSERT_EQ(imP->getTotalNumberOfFreeInodes(&nFree), E_OK);
  EXPECT_EQ(nFree, nInodes - firstFree);
  // The loop covers all 2 * 2 * 32 = 128 positions, not just the 100 inodes. Positions 100 to 127
  // have to read as used, or an allocation could hand out a number with no inode behind it. The
  // state is compared both through the map and in the record on disk.
  for (int ino = 0; ino < iRegions * iSegments * bitsPerSegment; ino++) {
    FatBit want = ino >= firstFree && ino < nInodes ? InodeFreeBit : InodeUsedBit;
    FatBit got = InvalidFatBit;
    ASSERT_EQ(imP->queryInode(ino, &got), E_OK);
    ASSERT_EQ(got, want) << ino;
    ASSERT_EQ(stateOnDisk(ino), want) << ino;
  }
  std::vector<char> rec = imapRecord(0);
  const unsigned char* h = (const unsigned char*)rec.data();
  EXPECT_EQ(getBE32(h + ia_off::magic), IALLOC_SEG_MAGIC);
  EXPECT_EQ(getBE32(h + ia_off::version), IALLOC_SEG_VERSION);
  EXPECT_EQ(getBE32(h + ia_off::length), 48u);
  EXPECT_EQ(getBE64(h + ia_off::objectVersion), 0u);
  IAllocValidateInfo info{48};
  EXPECT_EQ(InodeAllocSegment::validate(rec.data(), &info), E_OK);
}

TEST_P(InodeMapTest, ChangesWithoutALogAndInodesBeyondTheMapAreRefused)
{
  int ino = -1;
  long long lsn = 0;
  EXPECT_EQ(imP->allocInode(&ino, &lsn), E_NO_LOG);
  EXPECT_EQ(ino, -1);
  EXPECT_EQ(imP->deallocInode(firstFree, 0, nullptr), E_NO_LOG);
  EXPECT_EQ(imP->markToBeDeleted(firstFree), E_NO_LOG);
  FatBit v;
  // 128 is the first number without a position in the map. Inodes 100 to 127 do have one, so a
  // query accepts them although the file system has no such inodes yet.
  int beyond = iRegions * iSegments * bitsPerSegment;
  EXPECT_EQ(imP->queryInode(beyond, &v), E_INVAL);
  // The map has no log here either, so E_INVAL instead of E_NO_LOG shows that the range is checked
  // before the log.
  EXPECT_EQ(imP->deallocInode(beyond, 1, nullptr), E_INVAL);
  EXPECT_EQ(imP->IsInTransit(beyond), E_INVAL);
  EXPECT_EQ(imP->IsInTransit(firstFree), E_OK);
}

TEST_P(InodeMapTest, RecordChecks)
{
  std::vector<char> rec = imapRecord(1);
  unsigned char* h = (unsigned char*)rec.data();
  IAllocValidateInfo info{48};
  // The record gets a computed sum first, so that it passes as it stands and each case below
  // departs from a valid record in a single field.
  putBE32(h + ia_off::checksum, CalcChecksum(rec.data(), 48, ia_off::checksum));
  EXPECT_EQ(InodeAllocSegment::validate(rec.data(), &info), E_OK);
  struct Case {
    const char* what;
    int off;
    uint32_t value;
  };
  const Case bad[] = {
      {"magic", ia_off::magic, 0x3E587B35},
      {"version 3", ia_off::version, 3},
      {"wrong sum", ia_off::checksum, 0x1234},
      // A length past the record is refused before any sum is taken over it.
      {"length past the record", ia_off::length, 0x7FFFFFF0},
  };
  for (const Case& c : bad) {
    std::vector<char> copy = rec;
    putBE32((unsigned char*)copy.data() + c.off, c.value);
    EXPECT_EQ(InodeAllocSegment::validate(copy.data(), &info), E_VALIDATE) << c.what;
  }
}

TEST_P(InodeMapTest, AnOldVersionRecordReadsItsTailAsUsedAndIsRewrittenAsVersionTwo)
{
  // An old record whose every entry claims free.
  InodeAllocSegment* seg = imP->segment(0, 1);
  // Records are numbered by segment, then region: segment 1 of region 0 is 1 * 2 + 0 = 2, the same
  // one as seg.
  std::vector<char> rec = imapRecord(2);
  unsigned char* h = (unsigned char*)rec.data();
  putBE32(h + ia_off::version, IALLOC_SEG_OLD_VERSION);
  std::memset(rec.data() + ia_off::bitmap, 0xFF, 8);
  // The sum comes after the version and the bitmap are changed. Taken earlier it would not match,
  // and the record would be refused as damaged instead of being converted.
  putBE32(h + ia_off::checksum, CalcChecksum(rec.data(), 48, ia_off::checksum));
  Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
  std::memcpy(b->getDataAddr(), rec.data(), rec.size());
  LLCachedRecAddr recda;
  // This goes straight to the map's file and not through seg, so the access below has to read and
  // convert the old record itself.
  ASSERT_EQ(imP->llFileP->writeRecord(2, b, 48, &recda, nullptr, InodeAllocSegmentBlock, 0),
            E_OK);
  delete b;
  sg()->sgDesc.curFmtVersion = IMAP_V2_FORMAT_VERSION;
  // With all 100 inodes the tail would start at entry 50, past this segment's 32 entries, and
  // nothing would be cleared. The count is lowered only for the access that converts the record.
  sg()->sgDesc.nInodes = 30;
  ASSERT_EQ(seg->accessIAlloc(LkObj::ro, 0, 1), E_OK);
  sg()->sgDesc.nInodes = nInodes;
  // ceil(30 / 2) = 15 meaningful entries: word 0 holds them, word 1 is cleared.
  EXPECT_EQ(seg->mapP->getFreq(InodeFreeBit), 16);
  EXPECT_EQ(getBE32((unsigned char*)seg->dataP + ia_off::version), IALLOC_SEG_VERSION);
  // Releases the lock that accessIAlloc took; mapP and dataP are read before this, while it is
  // still held.
  seg->unlock(LkObj::ro);
  EXPECT_EQ(imP->hint(0, 1), HasInodes);
}

TEST_P(InodeMapTest, TheDumpShowsTheCountersHintsAndHistory)
{
  // The status line lists the regions of segment 0, then those of segment 1. Region 1 of segment 0
  // is therefore the second letter, N, and region 0 of segment 1 the third, I. The two hints not
  // set here show as i.
  imP->setHint(1, 0, NoInodes);
  imP->setHint(0, 1, HasInodes);
  DumpCapture c;
  imP->display(0, c.out());
  const char* lines[] = {
      "Inode allocation dump for stripe group ",
      "  total inodes 100 nRegions 2 nSegmentsPerIRegion 2\n",
      "  0 inodes allocated from current ialloc segment\n",
      "  IAlloc segment status:\n      0: iNIi",
      "\n  Recently deallocated or prefetched inodes:\n    size 0 oldestIndex 0 nextIndex 0 "
      "prefetchThreads 0",
  };
  for (const char* l : lines)
    EXPECT_NE(c.text.find(l), std::string::npos) << l << "\n" << c.text;
  EXPECT_EQ(c.text.find("InodeAllocSegment"), std::string::npos);   // segments at level 1
  DumpCapture full;
  imP->display(1, full.out());
  EXPECT_NE(full.text.find("    region 1, segment 1: "), std::string::npos) << full.text;
}

INSTANTIATE_TEST_SUITE_P(BothTypes, InodeMapTest, testing::Values(imScatter, imCluster));

// The map is not formatted here: the ring holds bare inode numbers, and the test reads no segment.
class InodeMapHistory : public InodeMapTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpIMap(imScatter, 3)); }
  void TearDown() override { tearDownIMap(); }
};

TEST_F(InodeMapHistory, ARingOfThreeKeepsTheNewest)
{
  for (int i = 1; i <= 4; i++)
    imP->enqueueDeallocHistory(i);
  EXPECT_EQ(imP->size, 3);
  // The fourth entry pushed out inode 1, the oldest. The rest come out oldest first, and -1 says
  // that the ring is empty.
  for (int want : {2, 3, 4, -1})
    EXPECT_EQ(imP->dequeueDeallocHistory(), want);
}

}  // namespace
