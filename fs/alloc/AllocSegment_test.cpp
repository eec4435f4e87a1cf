// Allocation segments over a map file on memory disks: formatting the map
// from the format-time allocator, reading records back, reserved areas,
// marking sector ranges, buffer steals and the free-space summary, and the
// changes that need a log.
#include <gtest/gtest.h>

#include <cstring>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMapTestEnv.h"
#include "classes/basic/TestDumpCapture.h"
#include "fs/ll/LLAllocMap.h"
#include "tasking/TriggerPoint.h"

namespace {

// Runs segments against a map file on memory disks, once for each of the two block map types. Most
// tests format the map first through formatWithMetadata, then change a segment in memory and look
// at the record on disk to see what has been written. There is no log, so allocations that must
// succeed use the unlogged path. The map's read and write counters show whether an answer came
// from memory or from disk.
class AllocSegmentTest : public AllocMapTestEnv, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpMap(GetParam())); }
  void TearDown() override { tearDownMap(); }

  AllocSegment* seg(int r) { return mapP->segment(r, 0); }
  // Formats the map with disk 0's first chunks and a partly used one given
  // out; the chunks handed out are returned in subblocks.
  void formatWithMetadata(int* firstP, int* endP, int* holeP)
  {
    Errno e;
    LLAllocMap ll(MemDisks::nDisks, 32, 1, &e);
    ASSERT_EQ(e, E_OK);
    for (int i = 0; i < MemDisks::nDisks; i++)
      ll.setDiskExtents(i, descStart + descSectors, diskSectors - 1, 0);
    DiskAddr48 da;
    long long lsn;
    int r1, r2;
    // da is overwritten by each call and ends up at the 8-subblock piece. That piece opens a third
    // chunk of 32, so the hole starts 8 after it and is 24 long.
    for (int n : {32, 32, 8})
      ASSERT_EQ(ll.alloc(0, n, &da, &lsn, &r1, &r2, 0), E_OK);
    int n;
    // The range in use covers whole chunks, so it includes the hole of the partly used one.
    ll.getSectorRangeInUse(0, firstP, &n);
    *endP = *firstP + n;
    *holeP = (int)da.getSector() + 8;
    ASSERT_EQ(mapP->format(&ll, 0), E_OK);
  }
};

TEST_P(AllocSegmentTest, FormattedRecordsReadBackWithTheirReservedAndUsedSpace)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  for (int r = 0; r < nRegions; r++) {
    std::vector<char> rec = record(r);
    const unsigned char* h = (const unsigned char*)rec.data();
    EXPECT_EQ(getBE32(h + as_off::magic), ALLOC_SEG_MAGIC);
    EXPECT_EQ(getBE64(h + as_off::objectVersion), 0u);
    // 360 is the record's data length, the same figure that the dump test expects as dataLen.
    AllocValidateInfo info{sg(), 360, 0};
    EXPECT_EQ(AllocSegment::validateAlloc(rec.data(), &info), E_OK) << r;
    for (int i = 0; i < MemDisks::nDisks; i++)
      EXPECT_EQ(getBE32(h + areaOffset(i)), areaTag(i));
  }
  // Each range is checked on all disks and subblock by subblock, so a failure names the exact
  // place.
  struct Range {
    const char* what;
    int from, to;   // subblocks, exclusive end
    bool free;
  };
  const Range ranges[] = {
      {"the label and disk descriptor", 0, 8, false},
      {"the descriptor area", descStart, descStart + descSectors, false},
      {"inode 0", inode0Sector, inode0Sector + 1, false},
      {"past the disk's end", diskSectors, nRegions * bitsPerRegion, false},
      {"free space", 100, 110, true},
  };
  for (int d = 0; d < MemDisks::nDisks; d++)
    for (const Range& g : ranges)
      for (int s = g.from; s < g.to; s++)
        ASSERT_EQ(isFreeOnDisk(d, s), g.free) << g.what << " disk " << d << " subblock " << s;
  // What the format-time allocator gave out on disk 0, but for its hole.
  for (int s = first; s < end; s++)
    ASSERT_EQ(isFreeOnDisk(0, s), s >= hole && s < hole + 24) << s;
  // The format-time allocations were made on disk 0 alone, so the same place on disk 1 must still
  // be free.
  EXPECT_TRUE(isFreeOnDisk(1, first));
}

TEST_P(AllocSegmentTest, AReadAfterAStolenBufferGivesContentsAndTheSummaryServesMeanwhile)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  AllocSegment* s = seg(0);
  int p = -1;
  // This value selects allocation without a log, which the fixture needs.
  long long lsn = UNLOGGED_ALLOC_LSN;
  ASSERT_EQ(s->alloc(1, 32, &p, &lsn, nullptr), E_OK);
  ASSERT_GE(p, 0);
  int before = 0;
  // allocMutex is held around this call, which passes 0 for noMutexCheck; the later call without
  // the mutex passes 1.
  mapP->allocMutex.acquire();
  ASSERT_EQ(s->getTotalSpace(&before, 1, 0, nullptr, 0), E_OK);
  mapP->allocMutex.release();
  ASSERT_NE(s->dataP, nullptr);
  // The page pool takes the buffer: the record is written, the summary kept.
  EXPECT_EQ(StealAllocSegmentBufferCallback(s->dataP->bufP, s, 0, 1, nullptr), E_OK);
  EXPECT_EQ(s->dataP, nullptr);
  EXPECT_TRUE(s->isValid());
  // The allocation had been made in memory only, so finding it on disk shows that the steal wrote
  // the record. The sector mapping takes the disk number from 1, hence 2 for index 1.
  EXPECT_FALSE(isFreeOnDisk(1, SGAllocMap::allocSubblk2DiskSector(0, p, 2, &sg()->sgDesc)));
  DumpCapture d;
  s->dump(1, d.out());
  EXPECT_NE(d.text.find("dataP is NULL"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("No data cached; free space summmary: " + std::to_string(before) + " total"),
            std::string::npos)
      << d.text;
  // The buffer is gone but the summary is still valid, so the total must come back unchanged and
  // without another read.
  int reads = mapP->nReads, summary = 0;
  EXPECT_EQ(s->getTotalSpace(&summary, 0, 0, nullptr, 1), E_OK);
  EXPECT_EQ(summary, before);
  EXPECT_EQ(mapP->nReads, reads);
  // Per-disk statistics need the bitmaps: the record is read again.
  freeInfoPerDisk info[MemDisks::nDisks] = {};
  ASSERT_EQ(s->collectPerdiskStats(info, MemDisks::nDisks - 1), E_OK);
  // Exactly one read more: the bitmaps had to be fetched again.
  EXPECT_EQ(mapP->nReads, reads + 1);
  int64_t sum = 0;
  for (const freeInfoPerDisk& f : info)
    sum += f.full + f.sub;
  EXPECT_EQ(sum, before);
  // Disks 1 and 2 got nothing at format time, so they differ by just the 32 subblocks allocated on
  // disk 1. Disk 0 is no use for this comparison because of its metadata.
  EXPECT_EQ(info[1].full + info[1].sub + 32,
            info[2].full + info[2].sub);
}

TEST_P(AllocSegmentTest, ABufferStolenLatelyStaysOnTheFirstPassOnly)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  AllocSegment* s = seg(0);
  // Locking and unlocking once brings the record into a buffer that can then be stolen.
  ASSERT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_OK);
  s->unlock(LkObj::xw);
  // The key must be built from the same mount, inode and record values as the callback uses, or
  // the history entry below would not be found.
  uint32_t key = ReaccessKey(sg()->mountId, mapFileP->inode().generation(), mapFileP->inodeNum,
                             (unsigned long long)s->recordNo);
  PagePoolP->keyHistoryP->record(key, 7);
  unsigned short seq = 0;
  // Whatever the steal mode, the first pass keeps it; the next takes it.
  for (int mode : {0, 1}) {
    // On the first pass the callback refuses with E_BUSY, stores the key in the buffer and returns
    // the sequence number 7 recorded for it.
    EXPECT_EQ(StealAllocSegmentBufferCallback(s->dataP->bufP, s, mode, 0, &seq), E_BUSY) << mode;
    ASSERT_NE(s->dataP, nullptr);
    EXPECT_EQ(s->dataP->bufP->reaccessKey, key);
    EXPECT_EQ(seq, 7);
  }
  // The second pass takes the buffer in spite of the history, and a null sequence pointer is
  // accepted.
  EXPECT_EQ(StealAllocSegmentBufferCallback(s->dataP->bufP, s, 0, 1, nullptr), E_OK);
  EXPECT_EQ(s->dataP, nullptr);
}

TEST_P(AllocSegmentTest, ReadsThatMayNotHappenOrFailLeaveTheSegmentInvalid)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  AllocSegment* s = seg(1);
  int reads = 0;
  // A budget of 0 reads stops the access before the record is fetched. The failed accesses in this
  // test are not followed by an unlock.
  EXPECT_EQ(s->access(LkObj::xw, 1, 1, &reads, 0), E_REGION_BUDGET);
  EXPECT_FALSE(s->isValid());
  // Armed with 1, the point makes the next read fail; -1 disarms it so that the access after it
  // can succeed.
  ASSERT_TRUE(TriggerPoint::arm("allocSegmentReadError", 1));
  EXPECT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_INTR);
  EXPECT_FALSE(s->isValid());
  TriggerPoint::arm("allocSegmentReadError", -1);
  EXPECT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_OK);
  EXPECT_TRUE(s->isValid());
  s->unlock(LkObj::xw);
  // A record that fails its check is not used.
  s->flushAndDiscardData();
  memDisksP->sectors.clear();
  EXPECT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_VALIDATE);
  EXPECT_FALSE(s->isValid());
}

TEST_P(AllocSegmentTest, SectorRangesAreRoundedToSubblocksAndClippedToTheRegion)
{
  sg()->sgDesc.sectorsPerSubblock = 8;
  AllocSegment* s = seg(0);
  // The second argument is 0, so nothing is read: this map has not been formatted, and markAllFree
  // builds the contents instead.
  ASSERT_EQ(s->access(LkObj::lx, 0, 1, nullptr, 0), E_OK);
  ASSERT_EQ(s->markAllFree(), E_OK);
  auto freeSubblocks = [&] { return s->dataP->subAllocPP[0]->getTotalFragmentedSpace() +
                                    s->dataP->subAllocPP[0]->getTotalUnfragmentedSpace(); };
  int all = freeSubblocks();
  EXPECT_EQ(all, bitsPerRegion);
  EXPECT_EQ(s->markSectorRange(0, 5, 8, 0), E_OK);   // 5..12 in use: subblocks 0 and 1
  EXPECT_EQ(freeSubblocks(), all - 2);
  EXPECT_EQ(s->markSectorRange(0, 5, 8, 1), E_OK);   // freeing 5..12 frees nothing
  EXPECT_EQ(freeSubblocks(), all - 2);
  EXPECT_EQ(s->markSectorRange(0, 5, 16, 1), E_OK);  // 5..20 frees subblock 1 only
  EXPECT_EQ(freeSubblocks(), all - 1);
  Bit b;
  // A one bit stands for a free subblock, so this confirms that subblock 1 is the one that was
  // freed.
  s->dataP->subAllocPP[0]->testSubblock(1, &b);
  EXPECT_EQ(b, OneBit);
  // A range wholly in another region marks nothing here.
  unsigned r;
  int p;
  int otherRegionSector = 0;
  // Steps by one full block, 8 sectors times 32 subblocks, until the sector maps to a region other
  // than 0. With type 0 regions change from block to block; with type 1 only at a region's end.
  // The loop has no limit of its own and relies on the map having a second region.
  for (int sec = 0;; sec += 8 * 32) {
    SGAllocMap::diskSector2AllocSubblk(sec, 1, &sg()->sgDesc, r, p);
    if (r != 0) {
      otherRegionSector = sec;
      break;
    }
  }
  EXPECT_EQ(s->markSectorRange(0, otherRegionSector, 8, 0), E_OK);
  EXPECT_EQ(freeSubblocks(), all - 1);
  s->unlock(LkObj::lx);
}

// The revoke callback as the lock layer calls it, with the object mutex held
// and the token as this node holds it.
Errno revoke(AllocSegment* s, int keep)
{
  s->lk.eff_token_mode = LkObj::xw;
  s->mutex.acquire();
  Errno e = AllocSegment::token_revoke(s, &s->lk, LkObj::xw, 2, 0, nullptr, 0, &keep, nullptr);
  s->mutex.release();
  return e;
}

TEST_P(AllocSegmentTest, ARevokeWritesTheRecordAndDropsItOnlyWhenNothingIsKept)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  AllocSegment* s = seg(2);
  int p = -1;
  long long lsn = UNLOGGED_ALLOC_LSN;
  ASSERT_EQ(s->alloc(2, 1, &p, &lsn, nullptr), E_OK);
  int sector = SGAllocMap::allocSubblk2DiskSector(2, p, 3, &sg()->sgDesc);
  // Still free on disk, because the allocation has so far changed only the cached copy; the check
  // after the revoke depends on this.
  ASSERT_TRUE(isFreeOnDisk(2, sector));
  // Set to this segment's region so that the revoke can be seen to reset it to -1.
  mapP->curRegion = 2;
  EXPECT_EQ(revoke(s, LkObj::ro), E_OK);
  EXPECT_FALSE(isFreeOnDisk(2, sector));
  EXPECT_TRUE(s->isValid());
  EXPECT_NE(s->dataP, nullptr);
  EXPECT_EQ(mapP->curRegion, -1);
  EXPECT_EQ(revoke(s, LkObj::nl), E_OK);
  EXPECT_FALSE(s->isValid());
  // With nothing valid cached, a second revoke must leave the write count as it is.
  int writes = mapP->nWrites;
  EXPECT_EQ(revoke(s, LkObj::nl), E_OK);   // nothing valid: nothing written
  EXPECT_EQ(mapP->nWrites, writes);
  int reads = mapP->nReads;
  ASSERT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_OK);
  // The dropped contents have to be read again, once.
  EXPECT_EQ(mapP->nReads, reads + 1);
  s->unlock(LkObj::xw);
}

TEST_P(AllocSegmentTest, TheCheckersDumpNamesEachDisksArea)
{
  int first, end, hole;
  formatWithMetadata(&first, &end, &hole);
  AllocSegment* s = seg(0);
  // Formatting leaves nothing cached in this segment, so the dump before the first access has no
  // contents to show.
  DumpCapture none;
  s->dbfs_dump(none.out(), 1);
  EXPECT_NE(none.text.find("  No data cached\n"), std::string::npos) << none.text;
  ASSERT_EQ(s->access(LkObj::xw, 1, 1, nullptr, 0), E_OK);
  DumpCapture brief, full;
  s->dbfs_dump(brief.out(), 0);
  s->dbfs_dump(full.out(), 1);
  s->unlock(LkObj::xw);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(brief.text.rfind("regNo 0 segNo 0: OK  nDisks 3 unfrag ", 0), 0u) << brief.text;
  EXPECT_NE(full.text.find("magic=0x4535474 (OK) format=1 dataLen=360"), std::string::npos)
      << full.text;
  EXPECT_NE(full.text.find("\n  Total: 3 nDisks, "), std::string::npos) << full.text;
  EXPECT_NE(full.text.find("\n  Disk 2: "), std::string::npos) << full.text;
}

TEST_P(AllocSegmentTest, LoggedChangesNeedALog)
{
  AllocSegment* s = seg(0);
  // p starts at 0 so that the -1 expected below proves it was set. An lsn of 0 is not the unlogged
  // marker, so alloc takes the logged path and stops at the missing log before locking. The map
  // therefore need not be formatted.
  int p = 0;
  long long lsn = 0;
  EXPECT_EQ(s->alloc(0, 1, &p, &lsn, nullptr), E_NO_LOG);
  EXPECT_EQ(p, -1);
  EXPECT_EQ(s->dealloc(0, 0, 1), E_NO_LOG);
  deallocFuncshipElement el{0, 1, 0};
  EXPECT_EQ(s->deallocMultiple(&el, 1), E_NO_LOG);
}

TEST_P(AllocSegmentTest, TotalsBeyondTheMapsSegmentsAreZero)
{
  AllocSegment beyond;
  // Segment 1 of region 0 lies past the single segment that the map has per region.
  beyond.init(mapP.get(), 0, 1);
  // Both start at -1, so the zeros must have been written by the call. That dataP stays null shows
  // that no record was loaded.
  int n = -1, m = -1;
  EXPECT_EQ(beyond.getTotalSpace(&n, 0, 1, &m, 1), E_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(beyond.dataP, nullptr);
  beyond.recycle();
}

// The values are block map types: 0 spreads a region's blocks over the disk, 1 keeps each region
// in one stretch.
INSTANTIATE_TEST_SUITE_P(MapTypes, AllocSegmentTest, testing::Values(0, 1));

}  // namespace
