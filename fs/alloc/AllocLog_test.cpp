// Logged changes of allocation segments and their replay: one record per
// change with the version raised, replay of a node that failed before its
// segments were written, a second replay that changes nothing, a version
// gap, batched frees with a failed element, and a failing batch in replay
// that leaves the record as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocLogTestEnv.h"

using namespace logtest;

namespace {

class AllocLogTest : public AllocLogTestEnv {
 protected:
  void SetUp() override { setUpLogged(); }
  void TearDown() override { tearDownLogged(); }
  // Replays the log without marking it available, so that it can be
  // replayed again.
  Errno replay(std::vector<char>* bufP = nullptr)
  {
    LogRecovery rec(sg(), nullptr);
    unsigned need = 0;
    Errno e = rec.open(GROUP, rda, &need);
    if (e != E_OK)
      return e;
    EXPECT_EQ(need, 1u);
    e = rec.recover(4);
    if (bufP != nullptr) {
      Buffer* b = nullptr;
      LogRecovery::Handle h = nullptr;
      if (rec.lookupData(recda0, &b, &h) == E_OK)
        bufP->assign(b->getDataAddr(), b->getDataAddr() + recordSize);
    }
    return e;
  }
  AllocSegment* seg(int r) { return mapP->segment(r, 0); }
  int64_t versionOnDisk(int r)
  {
    return (int64_t)getBE64((const unsigned char*)record(r).data() + as_off::objectVersion);
  }
  bool isFreeInRegion0(int disk, int p)
  {
    return isFreeOnDisk(disk, SGAllocMap::allocSubblk2DiskSector(0, p, disk + 1, &sg()->sgDesc));
  }
  int allocLogged(int disk, int n)
  {
    int p = -1;
    long long lsn = 0, before = lf->lastRecLsn;
    int64_t v = seg(0)->dataP != nullptr ? seg(0)->objectVersion() : 0;
    EXPECT_EQ(seg(0)->alloc(disk, n, &p, &lsn, nullptr), E_OK);
    EXPECT_GT(lsn, before);
    EXPECT_EQ(lsn, lf->lastRecLsn);   // one record
    EXPECT_EQ(seg(0)->objectVersion(), v + 1);
    recda0 = seg(0)->dataP->recda.recDA;
    return p;
  }

  RepDiskAddr recda0;
};

TEST_F(AllocLogTest, ReplayRestoresWhatTheFailedNodeNeverWroteAndASecondReplayChangesNothing)
{
  uint32_t formatted = getBE32((const unsigned char*)record(0).data() + as_off::totalSpace);
  int a = allocLogged(0, 4);
  int b = allocLogged(1, 8);
  long long before = lf->lastRecLsn;
  ASSERT_EQ(seg(0)->dealloc(0, a, 4), E_OK);
  EXPECT_GT(lf->lastRecLsn, before);
  EXPECT_EQ(seg(0)->objectVersion(), 3);
  EXPECT_EQ(versionOnDisk(0), 0);   // the segment was never written
  fail();

  ASSERT_EQ(replay(), E_OK);
  std::vector<char> once = record(0);
  EXPECT_EQ(versionOnDisk(0), 3);
  EXPECT_TRUE(isFreeInRegion0(0, a));
  EXPECT_FALSE(isFreeInRegion0(1, b));
  AllocValidateInfo info{sg(), 360, 0};
  EXPECT_EQ(AllocSegment::validateAlloc(once.data(), &info), E_OK);
  // The totals follow the runs: 8 subblocks are still taken.
  EXPECT_EQ(getBE32((const unsigned char*)once.data() + as_off::totalSpace), formatted - 8);

  ASSERT_EQ(replay(), E_OK);
  EXPECT_EQ(record(0), once);
}

// A segment write that fails is reported, not taken for done: the change
// stays on the log's list of changed blocks, and the next flush writes it.
TEST_F(AllocLogTest, AFailedSegmentWriteIsReportedAndTheChangeKept)
{
  allocLogged(0, 4);
  // The log is on disk already: only the segment's copies are written.
  lf->acquire();
  ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
  lf->release();
  logtest::fsP->failWritesOnDisk = 0;
  logtest::fsP->failWritesRc = E_NODEV;
  EXPECT_EQ(seg(0)->flush(nullptr), E_NODEV);
  logtest::fsP->failWritesOnDisk = -1;
  logtest::fsP->failWritesRc = E_IO;
  EXPECT_NE(seg(0)->allocUpdate.firstUpdateLsn, 0);
  EXPECT_EQ(versionOnDisk(0), 0);
  EXPECT_EQ(seg(0)->flush(nullptr), E_OK);
  EXPECT_EQ(versionOnDisk(0), 1);
}

TEST_F(AllocLogTest, ARecordTwoVersionsAheadIsAGap)
{
  int a = allocLogged(0, 4);
  long long lsn = 0;
  ASSERT_EQ(lf->append(lrtAlloc, SingleLogRec, 0, 0, &lsn, LogConfig::specifiedFormat(lrtAlloc),
                       &recda0, 1, 3LL, 0, a + 4, 4),
            E_OK);
  fail();
  EXPECT_EQ(replay(), E_VERSION_GAP);
}

TEST_F(AllocLogTest, ABatchOfFreesLogsOneRecordWithTheFailedElementMarked)
{
  int a = allocLogged(0, 4);
  int b = allocLogged(1, 8);
  deallocFuncshipElement els[] = {{0, 4, a}, {1, 4, b + 16}, {1, 8, b}};
  long long before = lf->lastRecLsn;
  ASSERT_EQ(seg(0)->deallocMultiple(els, 3), E_OK);
  EXPECT_GT(lf->lastRecLsn, before);
  EXPECT_EQ(els[0].diskIndex, 0);
  EXPECT_EQ(els[1].diskIndex, -1);   // already free
  EXPECT_EQ(els[2].diskIndex, 1);
  EXPECT_EQ(seg(0)->objectVersion(), 3);
  EXPECT_EQ(sg()->deallocErrors[0], 1);
  fail();

  ASSERT_EQ(replay(), E_OK);
  EXPECT_EQ(versionOnDisk(0), 3);
  EXPECT_TRUE(isFreeInRegion0(0, a));
  EXPECT_TRUE(isFreeInRegion0(1, b));
}

TEST_F(AllocLogTest, ABatchThatFailsInReplayLeavesTheRecordAsItWas)
{
  int a = allocLogged(0, 4);
  forceAll();
  // Version 2 frees a, then a run that is free: the second element fails.
  int32_t els[6] = {0, 4, a, 0, 4, a + 64};
  long long lsn = 0;
  ASSERT_EQ(lf->reserve(lrtDeallocMultiple, (int)sizeof els, 1), E_OK);
  ASSERT_EQ(lf->append(lrtDeallocMultiple, SingleLogRec, LRF_RES_REQUIRED, (int)sizeof els, &lsn,
                       LogConfig::specifiedFormat(lrtDeallocMultiple), &recda0, 1, 0, 2LL, 2,
                       (int)sizeof els, els),
            E_OK);
  sg()->sgDesc.diskAddrSize = 12;   // 12-byte elements
  fail();
  std::vector<char> buf;
  EXPECT_EQ(replay(&buf), E_BUSY);
  ASSERT_FALSE(buf.empty());
  EXPECT_EQ(getBE64((const unsigned char*)buf.data() + as_off::objectVersion), 1u);
  std::unique_ptr<Suballocator> sa(newSuballocator(
      bitsPerRegion, 1, reinterpret_cast<SuballocData*>(buf.data() + areaOffset(0) + 4)));
  Bit free = OneBit;
  sa->testSubblock(a, &free);
  EXPECT_EQ(free, ZeroBit);   // the first element is not half-applied
}

TEST_F(AllocLogTest, ARunThatCannotBeAppliedLeavesTheTotals)
{
  std::vector<char> rec = record(0);
  uint32_t total = getBE32((const unsigned char*)rec.data() + as_off::totalSpace);
  uint32_t unfrag = getBE32((const unsigned char*)rec.data() + as_off::totalUnfragSpace);
  // Subblock 200 is free after the format: freeing it again fails.
  EXPECT_EQ(applyAllocRun(sg(), rec.data(), lrtDealloc, 0, 100, 4), E_BUSY);
  EXPECT_EQ(getBE32((const unsigned char*)rec.data() + as_off::totalSpace), total);
  EXPECT_EQ(getBE32((const unsigned char*)rec.data() + as_off::totalUnfragSpace), unfrag);
  EXPECT_EQ(applyAllocRun(sg(), rec.data(), lrtAlloc, 0, 100, 4), E_OK);
  EXPECT_EQ(getBE32((const unsigned char*)rec.data() + as_off::totalSpace), total - 4);
  // Another disk's tag in the area is a damaged record.
  putBE32((unsigned char*)rec.data() + areaOffset(1), areaTag(2));
  EXPECT_EQ(applyAllocRun(sg(), rec.data(), lrtAlloc, 1, 0, 1), E_VALIDATE);
}

}  // namespace
