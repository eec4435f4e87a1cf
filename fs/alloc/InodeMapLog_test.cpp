// The inode allocation map with a log: allocation, the end of a creation,
// frees and their history, the records they write, their replay after a
// node failed before its segments were written, damaged records in replay,
// and growth of the inode file and the map when the inodes are used up.
#include <gtest/gtest.h>

#include <sched.h>

#include <cctype>
#include <string>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeMapTestEnv.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "tasking/TestThreads.h"

using namespace logtest;

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int LOG_INODE = 4;

// What the manager answers a request for more inodes: growth of the map
// of the test, or none; with onlyWithLeast, none unless a least count is
// asked (as when another node's growth was seen already and used up).
SGInodeMap* growMapP = nullptr;
int growRequests = 0;
bool onlyWithLeast = false;

}  // namespace

Errno sgCheckAndAddInodes(StripeGroup*, int64_t inodeNum)
{
  growRequests++;
  if (growMapP == nullptr || (onlyWithLeast && inodeNum < 0))
    return E_OK;
  return growMapP->Expand(1, inodeNum >= 0, (int)inodeNum);
}

namespace {

class InodeMapLogTest : public InodeMapTestEnv {
 protected:
  void SetUp() override
  {
    resetFS();
    SGInodeMap::classInit();
    ASSERT_TRUE(setUpIMap(imScatter, 8, [] { useLogDisksForFiles(testSG()); }, true));
    ASSERT_EQ(imP->formatIAlloc(firstFree, 0), E_OK);
    rda = makeLogIn(*this, inodeFileP, LOG_INODE, 8, {1});
    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(sg(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    imP->lfP = lf;
    growMapP = nullptr;
    growRequests = 0;
    onlyWithLeast = false;
    // The history without read-ahead: no prefetch thread.
    savedPrefetch = maxInodeDeallocPrefetch;
    maxInodeDeallocPrefetch = 0;
  }
  void TearDown() override
  {
    if (lf != nullptr)
      fail();
    growMapP = nullptr;
    maxInodeDeallocPrefetch = savedPrefetch;
    tearDownIMap();
  }
  // The node fails with its log forced and its segments not written.
  void fail()
  {
    lf->acquire();
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
    imP->lfP = nullptr;
    for (int s = 0; s < imP->nSegmentsPerIRegion; s++)
      for (int r = 0; r < iRegions; r++) {
        InodeAllocSegment* seg = imP->segment(r, s);
        seg->allocUpdate.cleanup(1);
        delete seg->inodesInTransit;
        seg->inodesInTransit = nullptr;
        seg->modified = false;
        ASSERT_EQ(seg->flushAndDiscard(), E_OK);
      }
    deleteLog(lf);
    lf = nullptr;
    fsP->logP = nullptr;
  }
  Errno replay()
  {
    LogRecovery rec(sg(), nullptr);
    unsigned need = 0;
    Errno e = rec.open(GROUP, rda, &need);
    return e != E_OK ? e : rec.recover(4);
  }
  int alloc(long long* lsnP = nullptr)
  {
    int ino = -1;
    long long lsn = 0, before = lf->lastRecLsn;
    EXPECT_EQ(imP->allocInode(&ino, &lsn), E_OK);
    EXPECT_GT(lsn, before);
    EXPECT_EQ(lsn, lf->lastRecLsn);   // one record
    if (lsnP != nullptr)
      *lsnP = lsn;
    return ino;
  }
  FatBit state(int ino)
  {
    FatBit v = InvalidFatBit;
    EXPECT_EQ(imP->queryInode(ino, &v), E_OK);
    return v;
  }
  // Appends a record of the map as a damaged or replayed one would be.
  void appendRecord(LogRecordType type, int ino, long long version, int bit)
  {
    IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), ino);
    InodeAllocSegment* seg = imP->segment(p.r, p.s);
    long long lsn = 0;
    ASSERT_EQ(lf->append(type, SingleLogRec, 0, 0, &lsn, LogConfig::specifiedFormat(type),
                         &seg->recda.recDA, (int)seg->recda.nSec, version, bit),
              E_OK);
  }

  RepDiskAddr rda;
  LogFile* lf = nullptr;
  int savedPrefetch = 0;
};

TEST_F(InodeMapLogTest, AnInodeFreedIsHandedOutAgainAndEveryChangeIsOneRecord)
{
  long long lsn = 0;
  int ino = alloc(&lsn);
  ASSERT_GE(ino, firstFree);
  EXPECT_EQ(state(ino), BeingCreatedBit);
  EXPECT_EQ(imP->IsInTransit(ino), E_BUSY);

  long long before = lf->lastRecLsn;
  ASSERT_EQ(imP->finishAllocation(ino, lsn), E_OK);
  EXPECT_EQ(state(ino), InodeUsedBit);
  EXPECT_EQ(imP->IsInTransit(ino), E_OK);
  EXPECT_GE(lf->lastRecLsn, before);   // a record of its own only when needed

  unsigned wasFree = 1;
  before = lf->lastRecLsn;
  ASSERT_EQ(imP->deallocInode(ino, 0, &wasFree), E_OK);
  EXPECT_EQ(wasFree, 0u);
  EXPECT_GT(lf->lastRecLsn, before);
  EXPECT_EQ(state(ino), InodeFreeBit);
  EXPECT_EQ(alloc(), ino);
  EXPECT_EQ(imP->allocCount[SGInodeMap::srcHistory], 1);
}

TEST_F(InodeMapLogTest, TheEndOfACreationWritesItsOwnRecordOnlyWhenTheAllocationIsOnDisk)
{
  // Its allocation not yet written: the creation's own record covers it.
  long long lsn = 0;
  int a = alloc(&lsn);
  long long before = lf->lastRecLsn;
  ASSERT_EQ(imP->finishAllocation(a, lsn), E_OK);
  EXPECT_EQ(lf->lastRecLsn, before);
  // Written meanwhile: the change to used needs a record of its own.
  int b = alloc(&lsn);
  ASSERT_EQ(imP->flushIAlloc(), E_OK);
  before = lf->lastRecLsn;
  ASSERT_EQ(imP->finishAllocation(b, lsn), E_OK);
  EXPECT_GT(lf->lastRecLsn, before);
  EXPECT_EQ(state(a), InodeUsedBit);
  EXPECT_EQ(state(b), InodeUsedBit);
}

// A segment write that fails is reported, not taken for done: the change
// stays on the log's list of changed blocks (the log's wrap writes it
// later from the segment's record, which must stay), and the next flush
// writes it.
TEST_F(InodeMapLogTest, AFailedSegmentWriteIsReportedAndTheChangeKept)
{
  int ino = alloc();
  IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), ino);
  InodeAllocSegment* seg = imP->segment(p.r, p.s);
  // The log is on disk already: only the segment's copies are written.
  lf->acquire();
  ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
  lf->release();
  logtest::fsP->failWritesOnDisk = 0;
  logtest::fsP->failWritesRc = E_NODEV;
  EXPECT_EQ(imP->flushIAlloc(), E_NODEV);
  logtest::fsP->failWritesOnDisk = -1;
  logtest::fsP->failWritesRc = E_IO;
  EXPECT_NE(seg->allocUpdate.firstUpdateLsn, 0);
  EXPECT_TRUE(seg->modified);
  EXPECT_EQ(imP->flushIAlloc(), E_OK);
  EXPECT_EQ(seg->allocUpdate.firstUpdateLsn, 0);
}

TEST_F(InodeMapLogTest, AnExactHintThatIsNoLongerFreeGivesNothingAndWritesNothing)
{
  int a = alloc();
  IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), a);
  int bit = p.b, left = 0;
  long long lsn = 0, before = lf->lastRecLsn;
  ASSERT_EQ(imP->segment(p.r, p.s)->allocInode(&bit, &lsn, &left, 1), E_OK);
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(lf->lastRecLsn, before);
  // A history entry taken meanwhile is counted and skipped.
  imP->enqueueDeallocHistory(a);
  int ino = alloc();
  EXPECT_NE(ino, a);
  EXPECT_EQ(imP->historyNotFree, 1);
}

TEST_F(InodeMapLogTest, TheScanForInodesToDeleteFindsThoseBeingCreatedToo)
{
  // Inodes 6 (region 0) and 5 (region 1) of the scatter map.
  const int first = 6, second = 5;
  ASSERT_EQ(imP->markAllocated(first, 0), E_OK);
  ASSERT_EQ(imP->markToBeDeleted(first), E_OK);
  int bit = SGInodeMap::inode2IAllocSeg(imP->layout(), second).b, left = 0;
  long long lsn = 0;
  ASSERT_EQ(imP->segment(1, 0)->allocInode(&bit, &lsn, &left, 1), E_OK);
  ASSERT_EQ(bit, SGInodeMap::inode2IAllocSeg(imP->layout(), second).b);
  int ino = -1;
  FatBit v;
  ASSERT_EQ(imP->findNextToBeDeleted(&ino, &v), E_OK);
  EXPECT_EQ(ino, first);   // region 0 first, though its number is higher
  EXPECT_EQ(v, ToBeDeletedBit);
  ASSERT_EQ(imP->findNextToBeDeleted(&ino, &v), E_OK);
  EXPECT_EQ(ino, second);
  EXPECT_EQ(v, BeingCreatedBit);
  ASSERT_EQ(imP->findNextToBeDeleted(&ino, &v), E_OK);
  EXPECT_EQ(ino, -1);
  ASSERT_EQ(imP->finishAllocation(second, lsn), E_OK);
}

TEST_F(InodeMapLogTest, FreeingAFreeInodeWritesNothing)
{
  int ino = firstFree + 1;
  long long before = lf->lastRecLsn;
  unsigned wasFree = 0;
  EXPECT_EQ(imP->deallocInode(ino, 0, &wasFree), E_BUSY);
  EXPECT_EQ(wasFree, 1u);
  EXPECT_EQ(imP->deallocInode(ino, 1, &wasFree), E_OK);
  EXPECT_EQ(wasFree, 1u);
  EXPECT_EQ(lf->lastRecLsn, before);
  EXPECT_EQ(imP->size, 0);   // not in the history
}

TEST_F(InodeMapLogTest, ReplayAfterAFailureBringsBackWhatTheNodeNeverWrote)
{
  int a = alloc();
  int b = alloc();
  ASSERT_EQ(imP->finishAllocation(b, lf->lastRecLsn), E_OK);
  ASSERT_EQ(imP->markToBeDeleted(b), E_OK);
  EXPECT_EQ(stateOnDisk(a), InodeFreeBit);   // never written
  fail();

  ASSERT_EQ(replay(), E_OK);
  EXPECT_EQ(stateOnDisk(a), BeingCreatedBit);
  EXPECT_EQ(stateOnDisk(b), ToBeDeletedBit);
  IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), a);
  std::vector<char> once = imapRecord(p.s * iRegions + p.r);
  ASSERT_EQ(replay(), E_OK);
  EXPECT_EQ(imapRecord(p.s * iRegions + p.r), once);
}

// A record after an allocation, and what its replay gives.
struct RedoCase {
  const char* what;
  LogRecordType type;
  long long version;   // the allocation's is 1
  int bitOffset;       // from the allocated bit; kBeyond for past the segment
  Errno want;
};
constexpr int kBeyond = 1000;

class InodeMapRedoTest : public InodeMapLogTest, public testing::WithParamInterface<RedoCase> {};

TEST_P(InodeMapRedoTest, DamagedOrInconsistentRecordsFailTheReplay)
{
  const RedoCase& c = GetParam();
  int a = alloc();
  IMapPos p = SGInodeMap::inode2IAllocSeg(imP->layout(), a);
  appendRecord(c.type, a, c.version, c.bitOffset == kBeyond ? bitsPerSegment : p.b + c.bitOffset);
  fail();
  EXPECT_EQ(replay(), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InodeMapRedoTest,
    testing::Values(RedoCase{"two versions ahead", lrtUnused2, 3, 0, E_VERSION_GAP},
                    RedoCase{"a bit beyond the segment", lrtIalloc, 2, kBeyond, E_VALIDATE},
                    RedoCase{"a negative bit", lrtIdealloc, 2, -1000000, E_VALIDATE},
                    RedoCase{"allocating an inode being created", lrtIalloc, 2, 0, E_BUSY},
                    RedoCase{"marking used whatever it was", lrtUnused2, 2, 0, E_OK}),
    [](const testing::TestParamInfo<RedoCase>& i) {
      std::string n;
      for (const char* c = i.param.what; *c != 0; c++)
        if (std::isalnum((unsigned char)*c))
          n += *c;
      return n;
    });

TEST_F(InodeMapLogTest, UsingUpTheInodesGrowsTheInodeFileAndTheMap)
{
  SGMgrData::of(sg())->sgMgr = myNodeAddr;
  growMapP = imP;
  int got = 0, first = -1;
  for (int i = firstFree; i < nInodes; i++)
    if (int ino = alloc(); ino >= 0) {
      got++;
      first = first < 0 ? ino : first;
    }
  EXPECT_EQ(got, nInodes - firstFree);
  EXPECT_EQ(growRequests, 0);
  // The next allocation asks for growth: a quarter of the inodes, at least
  // 32 per region, which needs a third segment in each region.
  int ino = alloc();
  EXPECT_EQ(growRequests, 1);
  EXPECT_GE(ino, nInodes);
  // 100 / 4 = 25 is below 32 per region: 64, in whole blocks of the three
  // disks' inodes: 66.
  const int grown = nInodes + 66;
  EXPECT_EQ(sg()->sgDesc.nInodes, grown);
  EXPECT_EQ(sg()->sgDesc.nSegmentsPerIRegion, 3);
  EXPECT_EQ(imP->nSegmentsPerIRegion, 3);
  EXPECT_EQ(sg()->sgDesc.surplusInodes, iRegions * 3 * bitsPerSegment - grown);
  int nFree = 0;
  ASSERT_EQ(imP->getTotalNumberOfFreeInodes(&nFree), E_OK);
  EXPECT_EQ(nFree, 65);
  EXPECT_EQ(stateOnDisk(grown - 1), InodeFreeBit);
  EXPECT_EQ(stateOnDisk(grown), InodeUsedBit);
  // The map was rebuilt; what this node is creating is still in transit.
  EXPECT_EQ(imP->IsInTransit(first), E_BUSY);
}

// A node that finds no inode while growth adds nothing it sees asks again
// with its count as the least, and gets one of the inodes that adds.
TEST_F(InodeMapLogTest, GrowthThatAddsNothingIsAskedAgainWithALeastCount)
{
  SGMgrData::of(sg())->sgMgr = myNodeAddr;
  growMapP = imP;
  onlyWithLeast = true;
  for (int i = firstFree; i < nInodes; i++)
    alloc();
  EXPECT_GE(alloc(), nInodes);
  EXPECT_EQ(growRequests, 2);
  EXPECT_GT(sg()->sgDesc.nInodes, nInodes);
}

// Another node's growth to the most inodes is in every descriptor and map
// while it still frees the inodes it added.  A create that finds none then
// is refused growth: the refusal comes once that growth has ended, and the
// create gets one of its inodes instead of no space, although its node's
// hints still call every segment full.
TEST_F(InodeMapLogTest, ARefusalAtTheMostWaitsForTheGrowthStillFreeingItsInodes)
{
  SGMgrData::of(sg())->sgMgr = myNodeAddr;
  growMapP = imP;
  for (int i = firstFree; i < nInodes; i++)
    alloc();
  StripeGroupDesc& d = sg()->sgDesc;
  const int grown = nInodes + 20;
  d.nInodes = d.maxInodes = grown;
  d.surplusInodes -= 20;
  d.calcActiveInodesPerISegment();
  ASSERT_EQ(imP->reinitMap(), E_OK);
  imP->expandInProgress = true;
  static SGInodeMap* mapP;
  static int got;
  mapP = imP;
  got = -2;
  runOnThreads(
      2,
      [](int i, void*) {
        if (i == 0) {
          long long lsn = 0;
          EXPECT_EQ(mapP->allocInode(&got, &lsn), E_OK);
          return;
        }
        // The growth ends once the create has asked for more.
        while (__atomic_load_n(&growRequests, __ATOMIC_ACQUIRE) == 0 &&
               __atomic_load_n(&got, __ATOMIC_ACQUIRE) == -2)
          sched_yield();
        EXPECT_EQ(mapP->markInodeRangeFree(nInodes, nInodes + 20), E_OK);
        // The creating node's hints are its own: they still say full.
        for (int s = 0; s < mapP->nSegmentsPerIRegion; s++)
          for (int r = 0; r < iRegions; r++)
            mapP->setHint(r, s, NoInodes);
        mapP->expandMutex.acquire();
        mapP->expandInProgress = false;
        mapP->expandCond.broadcast(0);
        mapP->expandMutex.release();
      },
      nullptr);
  EXPECT_GE(got, nInodes);
  EXPECT_LT(got, grown);
  EXPECT_EQ(growRequests, 2);
}

TEST_F(InodeMapLogTest, GrowthThatAddsNothingEndsTheSearch)
{
  for (int i = firstFree; i < nInodes; i++)
    alloc();
  int ino = 0;
  long long lsn = 0;
  EXPECT_EQ(imP->allocInode(&ino, &lsn), E_OK);
  EXPECT_EQ(ino, -1);
  EXPECT_LE(growRequests, 5);
}

TEST_F(InodeMapLogTest, AnOldFormatCannotGrow)
{
  SGMgrData::of(sg())->sgMgr = myNodeAddr;
  sg()->sgDesc.curFmtVersion = IMAP_GROW_FORMAT_VERSION - 1;
  EXPECT_EQ(imP->Expand(1, 1, -1), 1);
  sg()->sgDesc.curFmtVersion = IMAP_GROW_FORMAT_VERSION;
  EXPECT_EQ(imP->Expand(1, 1, 1000), 1);   // beyond the most inodes
  EXPECT_EQ(sg()->sgDesc.nInodes, nInodes);
}

}  // namespace
