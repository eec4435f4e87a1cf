// The update logger against a real log on memory disks: the logged-update
// list, the force before a block's write, begin records of replicated
// blocks, done records, reservations and the wrap's flush.
#include <gtest/gtest.h>

#include <new>

#include "classes/basic/CondvarNames.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/UpdateLogger.h"
#include "tasking/TaskingTestEnv.h"

using namespace logtest;

// Cached record addresses of the test: each names a one-replica inode
// record; the one that migrates is chosen by the test.
namespace {
RepDiskAddr recDA[2];
LLCachedRecAddr* const recAddr[2] = {(LLCachedRecAddr*)&recDA[0], (LLCachedRecAddr*)&recDA[1]};
LLCachedRecAddr* migrating;
}  // namespace
const RepDiskAddr* llRecAddrDiskAddr(LLCachedRecAddr* p) { return (const RepDiskAddr*)p; }
int llRecAddrNSectors(LLCachedRecAddr*) { return INODE / S; }
bool llRecAddrIsMigrating(LLCachedRecAddr* p) { return p == migrating; }
void llRecAddrWaitForMigrate(LLCachedRecAddr*) {}

namespace {

constexpr int GROUP = 5;
constexpr int BLOCK_SECTORS = BLOCK / S;

int flushes;
Errno flushBlock(void*, Buffer*)
{
  flushes++;
  return E_OK;
}

class UpdateLoggerTest : public testing::Test {
 protected:
  void SetUp() override
  {
    resetFS();
    flushes = 0;
    rda = makeLog(8, {1});
    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(testSG(), GROUP, rda, MAX_LOG_BUFFERS, 4096), E_OK);
    one.append(DiskAddr48(5, 100));
    two.append(DiskAddr48(5, 200));
    two.append(DiskAddr48(6, 200));
  }
  void TearDown() override
  {
    for (UpdateLogger* u : loggers)
      u->~UpdateLogger();
    deleteLog(lf);
  }
  UpdateLogger* newLogger()
  {
    void* p = testSegmentArea(sizeof(UpdateLogger));
    loggers.push_back(new (p) UpdateLogger(flushBlock, nullptr, cvUpdateLoggerInstanceCondVar));
    return loggers.back();
  }
  long long appendRecord()
  {
    static const DiskAddr48 da(7, 44);
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtTest, SingleLogRec, 0, 0, &lsn, "248dr", 1, 2, 3LL, &da,
                         RepDiskAddr::nullRepDA),
              E_OK);
    return lsn;
  }
  // One logged change of the block.
  long long update(UpdateLogger* u, const RepDiskAddr* block, unsigned int force = 1)
  {
    EXPECT_EQ(u->beginUpdate(lf, LLIndBlock, nullptr, block, BLOCK_SECTORS, 0), E_OK);
    long long lsn = appendRecord();
    u->endUpdate(lsn, lsn, force);
    return lsn;
  }
  Errno write(UpdateLogger* u, const RepDiskAddr* block, Errno result = E_OK,
              unsigned int reserved = 0)
  {
    Errno rc = u->beginWrite(lf, LLIndBlock, -1, 1, reserved, nullptr, block, BLOCK_SECTORS);
    if (rc != E_OK)
      return rc;
    return u->endWrite(result, 1);
  }
  void wrapToEnd()
  {
    lf->acquire();
    ASSERT_EQ(lf->wrapLogInternal(LogFile::wrapToEnd, 0), E_OK);
    lf->release();
  }

  RepDiskAddr rda, one, two;
  LogFile* lf = nullptr;
  std::vector<UpdateLogger*> loggers;
};

TEST_F(UpdateLoggerTest, TheFirstUpdateListsTheObjectInOrderOfItsFirstChange)
{
  UpdateLogger *a = newLogger(), *b = newLogger(), *c = newLogger();
  long long next = lf->getNextLsn();
  // a and b begin at the same LSN and keep the order of listing.
  ASSERT_EQ(a->beginUpdate(lf, LLIndBlock, nullptr, &one, BLOCK_SECTORS, 0), E_OK);
  ASSERT_EQ(b->beginUpdate(lf, LLIndBlock, nullptr, &two, BLOCK_SECTORS, 0), E_OK);
  long long la = appendRecord();
  a->endUpdate(la, la, 0);
  long long lb = appendRecord();
  b->endUpdate(lb, lb, 0);
  update(c, &one);
  EXPECT_EQ(a->firstUpdateLsn, next);
  EXPECT_EQ(b->firstUpdateLsn, next);
  EXPECT_EQ(lf->loggedUpdatesHeadP, a);
  EXPECT_EQ(a->nextLoggedUpdateP, b);
  EXPECT_EQ(b->nextLoggedUpdateP, c);
  EXPECT_EQ(lf->nLoggedUpdates, 3);

  // A later update keeps a's first LSN and place.
  update(a, &one);
  EXPECT_EQ(a->firstUpdateLsn, next);
  EXPECT_EQ(lf->loggedUpdatesHeadP, a);

  // An update that logs nothing unlists only an object it listed itself.
  UpdateLogger* d = newLogger();
  ASSERT_EQ(d->beginUpdate(lf, LLIndBlock, nullptr, &one, BLOCK_SECTORS, 0), E_OK);
  d->endUpdate(0, 0, 0);
  EXPECT_EQ(d->firstUpdateLsn, 0);
  ASSERT_EQ(a->beginUpdate(lf, LLIndBlock, nullptr, &one, BLOCK_SECTORS, 0), E_OK);
  a->cancelUpdate();
  EXPECT_EQ(a->firstUpdateLsn, next);
  EXPECT_EQ(lf->nLoggedUpdates, 3);
}

// The log is forced to the block's last update before the write; a done
// record follows it and the object is clean.
TEST_F(UpdateLoggerTest, AWriteForcesTheLogFirstAndEndsWithADoneRecord)
{
  UpdateLogger* u = newLogger();
  long long lsn = update(u, &one);
  EXPECT_LT(lf->getForceLsn(), lsn);
  ASSERT_EQ(u->beginWrite(lf, LLIndBlock, -1, 1, 0, nullptr, &one, BLOCK_SECTORS), E_OK);
  EXPECT_GE(lf->getForceLsn(), lsn);
  EXPECT_EQ(lf->getLastLsn(), lsn) << "no begin record for a single-replica block";
  ASSERT_EQ(u->endWrite(E_OK, 1), E_OK);
  EXPECT_EQ(u->firstUpdateLsn, 0);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  EXPECT_GT(u->doneLsn, lsn);
  EXPECT_EQ(u->doneLsn, lf->getLastDoneLsn());
  EXPECT_EQ(u->writeWhat, UnknownBlock);
}

TEST_F(UpdateLoggerTest, AFailedWriteLeavesTheObjectDirty)
{
  UpdateLogger* u = newLogger();
  long long lsn = update(u, &one);
  ASSERT_EQ(write(u, &one, E_IO), E_OK);
  EXPECT_NE(u->firstUpdateLsn, 0);
  EXPECT_TRUE(u->forceBeforeFlush);
  EXPECT_EQ(lf->loggedUpdatesHeadP, u);
  EXPECT_LT(u->doneLsn, lsn);
}

// A replicated block whose updates are still in the live log needs no
// begin record; once a wrap has flushed it and moved the tail past them,
// its next write is announced and the log forced to the announcement.
TEST_F(UpdateLoggerTest, BeginRecordsOnlyForReplicatedBlocksWithoutLiveUpdates)
{
  UpdateLogger* u = newLogger();
  long long lsn = update(u, &two, 0);
  ASSERT_EQ(u->beginWrite(lf, LLIndBlock, -1, 1, 0, nullptr, &two, BLOCK_SECTORS), E_OK);
  EXPECT_EQ(lf->getLastLsn(), lsn);
  ASSERT_EQ(u->endWrite(E_IO, 0), E_OK);   // still dirty

  wrapToEnd();
  EXPECT_EQ(flushes, 1) << "the wrap wrote the block";
  EXPECT_EQ(u->firstUpdateLsn, 0);
  EXPECT_LT(u->lastUpdateLsn, lf->getTail());

  long long before = lf->getLastLsn();
  ASSERT_EQ(u->beginWrite(lf, LLIndBlock, -1, 1, 0, nullptr, &two, BLOCK_SECTORS), E_OK);
  long long begin = lf->getLastLsn();
  EXPECT_GT(begin, before);
  EXPECT_EQ(u->lastUpdateLsn, begin);
  EXPECT_GE(lf->getForceLsn(), begin);
  ASSERT_EQ(u->endWrite(E_OK, 1), E_OK);
  EXPECT_GT(u->doneLsn, begin);

  // Allocation-map-like writes (no begin allowed) and intendWrite followed
  // by beginWrite: one begin record in all.
  UpdateLogger* v = newLogger();
  before = lf->getLastLsn();
  ASSERT_EQ(v->intendWrite(lf, LLIndBlock, -1, nullptr, &two, BLOCK_SECTORS), E_OK);
  long long intended = lf->getLastLsn();
  EXPECT_GT(intended, before);
  ASSERT_EQ(v->beginWrite(lf, LLIndBlock, -1, 1, 0, nullptr, &two, BLOCK_SECTORS), E_OK);
  EXPECT_EQ(lf->getLastLsn(), intended);
  ASSERT_EQ(v->endWrite(E_OK, 0), E_OK);
}

// A done record is not needed for changes the log no longer holds.
TEST_F(UpdateLoggerTest, NoDoneRecordBelowTheTail)
{
  UpdateLogger* u = newLogger();
  long long lsn = update(u, &one, 0);
  wrapToEnd();
  long long last = lf->getLastLsn();
  ASSERT_EQ(u->doneUpdate(1), E_OK);
  EXPECT_EQ(u->doneLsn, lsn);
  EXPECT_EQ(lf->getLastLsn(), last);
}

// With reservations and no begin record needed, the begin record's
// reservation is given back at once and the done record's is used by
// endWrite.
TEST_F(UpdateLoggerTest, ReservationsOfAWrite)
{
  UpdateLogger* u = newLogger();
  update(u, &two);
  int before = lf->nBytesReserved;
  ASSERT_EQ(UpdateLogger::reserveLogSpace(lf, LLIndBlock), E_OK);
  int both = lf->nBytesReserved - before;
  ASSERT_EQ(u->beginWrite(lf, LLIndBlock, -1, 1, 1, nullptr, &two, BLOCK_SECTORS), E_OK);
  int doneOnly = lf->nBytesReserved - before;
  EXPECT_GT(doneOnly, 0);
  EXPECT_LT(doneOnly, both);
  ASSERT_EQ(u->endWrite(E_OK, 1), E_OK);
  EXPECT_EQ(lf->nBytesReserved, before);
}

// A migration writes every logger whose record's block moves, with its
// done record, and leaves the others alone.
TEST_F(UpdateLoggerTest, AMigrationFlushesTheLoggersOfTheMovingBlock)
{
  recDA[0] = one;
  recDA[1] = one;
  recDA[1].replace(0, DiskAddr48(5, 300));
  UpdateLogger *moving = newLogger(), *staying = newLogger();
  for (int k = 0; k < 2; k++) {
    UpdateLogger* u = k == 0 ? moving : staying;
    ASSERT_EQ(u->beginUpdate(lf, InodeBlock, recAddr[k], nullptr, INODE / S, 0), E_OK);
    long long lsn = appendRecord();
    u->endUpdate(lsn, lsn, 1);
  }
  migrating = recAddr[0];
  long long maxDone = 0;
  ASSERT_EQ(UpdateLogger::LLMigrateRtn(lf, nullptr, &maxDone), E_OK);
  migrating = nullptr;
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(moving->firstUpdateLsn, 0);
  EXPECT_GT(moving->doneLsn, moving->lastUpdateLsn);
  EXPECT_EQ(maxDone, lf->getLastLsn()) << "the done record is the last record";
  EXPECT_NE(staying->firstUpdateLsn, 0);
  EXPECT_EQ(lf->loggedUpdatesHeadP, staying);
}

}  // namespace
