// Frees of the mounted block allocation map over a log: direct frees in
// owned segments, the queue that waits for the log, its entries, the
// segments' dealloc chains and what becomes of shipped frees, the flush
// flag between flushers, and the helper thread of a full queue.
#include <gtest/gtest.h>

#include <atomic>

#include "classes/basic/Suballocator.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocLogTestEnv.h"
#include "tasking/TestThreads.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

namespace {

// The owner of a segment as this program plays it.
struct FakeOwner {
  int calls = 0;
  int32_t target = -1;
  int n = 0;
  int32_t status = VrcReply::success;
  Errno err = E_OK;
} owner;

bool waitFor(const std::function<bool()>& done)
{
  HiResTime deadline = HiResTime::now() + HiResTime(30, 0);
  while (!done()) {
    if (HiResTime::now() > deadline)
      return false;
    Thread::cede(wrCededProcessor, "test waits");
  }
  return true;
}

}  // namespace

Errno almSendOwnerDealloc(AllocMgrServer*, int32_t target, int, int,
                          const deallocFuncshipElement*, int n, VrcReply* replyP)
{
  owner.calls++;
  owner.target = target;
  owner.n = n;
  replyP->status = owner.status;
  replyP->err = owner.err;
  return owner.err;
}

namespace {

class DeallocTest : public AllocLogTestEnv {
 protected:
  void SetUp() override
  {
    owner = FakeOwner();
    setUpLogged();
    almsvP->allocMapP = mapP.get();   // as the map's init binds them
  }
  void TearDown() override
  {
    ASSERT_EQ(mapP->deallocHeadP, nullptr);
    ASSERT_EQ(almsvP->nTotDeallocFuncship, 0);
    tearDownLogged();
  }
  AllocSegment* seg(int r) { return mapP->segment(r, 0); }
  // n subblocks taken in region r with a log record; the subblock's position.
  int take(int disk, int n, int r = 0)
  {
    int p = -1;
    long long lsn = 0;
    EXPECT_EQ(seg(r)->alloc((short)disk, n, &p, &lsn, nullptr), E_OK);
    EXPECT_GE(p, 0);
    return p;
  }
  fsDiskAddr addr(int disk, int p, int n, int r = 0)
  {
    fsDiskAddr a;
    a.append(DiskAddr48(disk + 1,
                        (uint32_t)SGAllocMap::allocSubblk2DiskSector(r, p, disk + 1,
                                                                     &sg()->sgDesc)));
    a.setNSubblocks(n);
    return a;
  }
  bool isFree(int disk, int p, int r = 0)
  {
    Bit b = ZeroBit;
    EXPECT_EQ(seg(r)->dataP->subAllocPP[disk]->testSubblock(p, &b), E_OK);
    return b == OneBit;
  }
  // The segment seen as another node's, off this node's owned list.
  void ownedBy(int r, int node)
  {
    client_segment_info& csi = seg(r)->alm.csi;
    sg()->almServerMutex.acquire();
    almsvP->RemoveFromListOWN(&csi);
    sg()->almServerMutex.release();
    csi.state = OTHER;
    csi.owner = node;
  }
  int stat(AllocMgrServer::Stat s) const { return almsvP->statTotal[s]; }
};

TEST_F(DeallocTest, AFreeWithoutLogDependencyInAnOwnedSegmentIsDoneAtOnce)
{
  int p = take(0, 4);
  ASSERT_EQ(mapP->dealloc(addr(0, p, 4), 0, 0), E_OK);
  EXPECT_TRUE(isFree(0, p));
  EXPECT_EQ(mapP->deallocHighSeqNum, 0);
  EXPECT_EQ(mapP->flushQueueInUse, 0);
}

TEST_F(DeallocTest, AQueuedFreeWaitsUntilTheLogIsForcedPastItsRecord)
{
  int p = take(1, 8);
  long long removal = lf->lastRecLsn;   // the record that made the space free
  ASSERT_LT(lf->getForceLsn(), removal);
  ASSERT_EQ(mapP->dealloc(addr(1, p, 8), removal, 0), E_OK);
  EXPECT_FALSE(isFree(1, p));
  ASSERT_NE(mapP->deallocHeadP, nullptr);
  EXPECT_EQ(mapP->deallocHeadP->maxLsn, removal);
  EXPECT_EQ(mapP->totSubblocksInDeallocQueue, 8);

  ASSERT_EQ(mapP->flushDeallocQueue(SGAllocMap::flushOnDemand), E_OK);
  EXPECT_GE(lf->getForceLsn(), removal);
  EXPECT_TRUE(isFree(1, p));
  EXPECT_EQ(mapP->deallocFlushedSeqNum, 8);
  EXPECT_EQ(mapP->totSubblocksInDeallocQueue, 0);
  EXPECT_EQ(stat(AllocMgrServer::statFreeOwned), 1);   // owned here: hop 0
  EXPECT_EQ(mapP->flushQueueInUse, 0);
}

TEST_F(DeallocTest, The65thFreeOpensAnEntryAndLsnMinusOneTakesTheLastLsn)
{
  std::vector<int> ps;
  for (int i = 0; i < SGAllocMap::DeallocEntryFrees + 1; i++)
    ps.push_back(take(2, 1));
  for (int p : ps)
    ASSERT_EQ(mapP->dealloc(addr(2, p, 1), -1, 0), E_OK);
  DeallocQueueEntry* first = mapP->deallocHeadP;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->count, SGAllocMap::DeallocEntryFrees);
  EXPECT_EQ(first->maxLsn, lf->getLastLsn());
  EXPECT_EQ(first->next->seqNum, SGAllocMap::DeallocEntryFrees);
  EXPECT_EQ(first->next->count, 1);

  ASSERT_EQ(mapP->flushDeallocQueue(SGAllocMap::flushForSync), E_OK);
  for (int p : ps)
    EXPECT_TRUE(isFree(2, p)) << p;
  EXPECT_EQ(mapP->deallocFlushedSeqNum, SGAllocMap::DeallocEntryFrees + 1);
}

TEST_F(DeallocTest, ChainsGiveTheirNewestBlockFirstAndArePerformedIn256Batches)
{
  AllocMgr& a = seg(0)->alm;
  for (int i = 0; i < 97; i++)
    ASSERT_EQ(a.pushDeallocFuncshipChain(0, i, 1), E_OK);
  EXPECT_EQ(almsvP->num_dealloc_segs, 1);
  std::vector<deallocFuncshipElement> out(97);
  sg()->almServerMutex.acquire();
  a.clientMutex.acquire();
  ASSERT_EQ(a.takeChain(out.data()), 97);
  almsvP->update_nTotDeallocFuncship_count(-97, 1);
  almsvP->rm_from_dealloc_segments(0, 0, &a);
  a.clientMutex.release();
  sg()->almServerMutex.release();
  EXPECT_EQ(out[0].subblock, 96);
  for (int i = 1; i < 97; i++)
    EXPECT_EQ(out[i].subblock, i - 1);

  // 300 frees of one segment: two batch records.
  std::vector<std::pair<int, int>> taken;
  for (int d = 0; d < 3; d++)
    for (int i = 0; i < 100; i++)
      taken.push_back({d, take(d, 1)});
  for (auto [d, p] : taken)
    ASSERT_EQ(a.pushDeallocFuncshipChain((short)d, p, 1), E_OK);
  int64_t version = seg(0)->objectVersion();
  EXPECT_EQ(almsvP->deallocFuncship(), E_OK);
  EXPECT_EQ(seg(0)->objectVersion(), version + 2);
  for (auto [d, p] : taken)
    EXPECT_TRUE(isFree(d, p));
  EXPECT_EQ(almsvP->num_dealloc_segs, 0);
  EXPECT_EQ(almsvP->deallocFuncship(), E_OK);   // nothing left: nothing sent
  EXPECT_EQ(owner.calls, 0);
}

TEST_F(DeallocTest, FreesOfAnotherNodesSegmentAreShippedAndDoneHereWhenItDoesNotTakeThem)
{
  struct Case {
    const char* what;
    int32_t status;
    Errno err;
    bool doneHere;
    Errno result;
  } cases[] = {
      {"the owner is not ready", VrcReply::handler_error, E_NOTREADY, true, E_OK},
      {"the owner is no manager", VrcReply::handler_error, E_NOT_MANAGER, true, E_OK},
      {"the owner failed", VrcReply::node_failed, E_NODE_FAILED, true, E_OK},
      {"the message was not sent", VrcReply::send_failed, E_IO, true, E_OK},
      {"the owner's file system panicked", VrcReply::handler_error, E_PANIC, true, E_OK},
      {"the owner freed them", VrcReply::success, E_OK, false, E_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int p = take(0, 2);
    ownedBy(0, 7);
    owner = FakeOwner();
    owner.status = c.status;
    owner.err = c.err;
    int noInfo = stat(AllocMgrServer::statFreeNoOwner);
    ASSERT_EQ(mapP->dealloc(addr(0, p, 2), 0, 0), E_OK);
    EXPECT_FALSE(isFree(0, p));   // not owned here: queued
    EXPECT_EQ(mapP->flushDeallocQueue(SGAllocMap::flushOnDemand), c.result);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(owner.target, 7);
    EXPECT_EQ(owner.n, 1);
    EXPECT_EQ(isFree(0, p), c.doneHere);
    EXPECT_EQ(stat(AllocMgrServer::statFreeNoOwner), noInfo + (c.doneHere ? 1 : 0));
    seg(0)->alm.csi.state = OWNED;
  }
}

TEST_F(DeallocTest, ADiskOutsideTheFileSystemGives22AndTheOtherReplicaIsFreed)
{
  int p = take(0, 4);
  fsDiskAddr a = addr(0, p, 4);
  fsDiskAddr both;
  both.append(DiskAddr48(9, 64));
  both.append(a.diskAddr[0]);
  both.setNSubblocks(4);
  EXPECT_EQ(mapP->dealloc(both, 0, 0), E_INVAL);
  EXPECT_TRUE(isFree(0, p));

  // A disk not in use is a damaged structure, reported and left alone.
  sg()->sgDesc.diskDataPP[1]->status = DiskNotInUse;
  EXPECT_EQ(mapP->dealloc(addr(1, 0, 4), 0, 0), E_OK);
  EXPECT_EQ(mapP->deallocHighSeqNum, 0);
  sg()->sgDesc.diskDataPP[1]->status = DiskInUse;
}

TEST_F(DeallocTest, AFailedFreeIsReportedAndNotCountedAsDone)
{
  // Freeing space that is free fails in the segment: the direct free
  // queues it, and the flush that retries it reports the failure.
  int p = take(0, 4);
  ASSERT_EQ(mapP->dealloc(addr(0, p, 4), 0, 0), E_OK);
  ASSERT_EQ(mapP->dealloc(addr(0, p, 4), 0, 0), E_OK);
  EXPECT_EQ(mapP->deallocHighSeqNum, 4);
  EXPECT_EQ(mapP->flushDeallocQueue(SGAllocMap::flushOnDemand), E_INVAL);
  EXPECT_GE(sg()->deallocErrors[0], 2);
}

TEST_F(DeallocTest, AFailedForceKeepsItsEntryForTheNextFlush)
{
  int p = take(1, 4);
  long long removal = lf->lastRecLsn;
  ASSERT_EQ(mapP->dealloc(addr(1, p, 4), removal, 0), E_OK);
  logtest::fsP->failWritesOnDisk = 1;   // the log's disk
  EXPECT_NE(mapP->flushDeallocQueue(SGAllocMap::flushOnDemand), E_OK);
  logtest::fsP->failWritesOnDisk = -1;
  ASSERT_NE(mapP->deallocHeadP, nullptr);
  EXPECT_EQ(mapP->totSubblocksInDeallocQueue, 4);
  EXPECT_EQ(mapP->deallocFlushedSeqNum, 0);
  EXPECT_EQ(mapP->flushQueueInUse, 0);
  EXPECT_FALSE(isFree(1, p));
  // The log is gone with the panic: a later flush keeps the entry again.
  EXPECT_EQ(mapP->flushDeallocQueue(SGAllocMap::flushOnDemand), E_PANIC);
  EXPECT_EQ(mapP->totSubblocksInDeallocQueue, 4);
  ASSERT_TRUE(logtest::fsP->panicked);
  std::free(mapP->deallocHeadP);
  mapP->deallocHeadP = mapP->deallocTailP = nullptr;
  mapP->totSubblocksInDeallocQueue = 0;
}

TEST_F(DeallocTest, AFlushWhoseTargetIsReachedTakesNoFlag)
{
  unsigned flushed = 0;
  ASSERT_EQ(mapP->acquireFlushFlag(SGAllocMap::flushOnDemand, &flushed), E_OK);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(mapP->flushQueueInUse, 0);
}

TEST_F(DeallocTest, WaitersForTheFlushFlagTellTheHolderWhoTheyAre)
{
  // The holder waits until the waiter's options show in signal, then
  // gives the flag up; the waiter's free or flush then completes.
  struct Case {
    const char* what;
    int holder;
    bool directFree;   // else a full queue's flush
    int seen;          // what the holder must see in signal
  } cases[] = {
      {"a flush behind a close's flush", SGAllocMap::flushForClose, false,
       SGAllocMap::flushQueueFull},
      {"a direct free asks the helper to stop", SGAllocMap::flushByHelper, true,
       SGAllocMap::flushAskStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Shared {
      DeallocTest* t;
      const Case* c;
      fsDiskAddr a;
      std::atomic<int> stage{0};
      Errno result = E_NOSYS;
      bool sawWaiter = false;
    } sh{this, &c, {}};
    int p = take(0, 4);
    sh.a = addr(0, p, 4);
    if (!c.directFree) {
      ASSERT_EQ(mapP->dealloc(sh.a, lf->lastRecLsn, 0), E_OK);
    }
    runOnThreads(
        2,
        [](int i, void* arg) {
          auto* s = static_cast<Shared*>(arg);
          SGAllocMap* m = s->t->mapP.get();
          if (i == 0) {
            m->acquireFlushFlag(s->c->holder, nullptr);
            s->stage = 1;
            s->sawWaiter = waitFor([m, s] {
              SGAllocMap::classMutex().acquire();
              bool w = (m->signal & s->c->seen) == s->c->seen;
              SGAllocMap::classMutex().release();
              return w;
            });
            m->releaseFlushFlag();
          } else {
            waitFor([s] { return s->stage.load() == 1; });
            s->result = s->c->directFree ? m->dealloc(s->a, 0, 0)
                                         : m->flushDeallocQueue(SGAllocMap::flushQueueFull);
          }
        },
        &sh);
    EXPECT_TRUE(sh.sawWaiter);
    EXPECT_EQ(sh.result, E_OK);
    EXPECT_EQ(mapP->flushQueueInUse, 0);
    EXPECT_TRUE(isFree(0, p));
  }
}

TEST_F(DeallocTest, AFullQueueStartsTheHelperUnlessTheFreeMustNotWait)
{
  // Space of disk 2 queued while in use, then skipped at the flush as the
  // disk's references are being removed.
  const int blocks = (int)(SGAllocMap::DeallocQueueFull / 32) + 1;
  for (int i = 0; i < blocks; i++)
    ASSERT_EQ(mapP->dealloc(addr(2, 0, 32), 1, SGAllocMap::deallocNoWait), E_OK);
  EXPECT_GT(mapP->totSubblocksInDeallocQueue, SGAllocMap::DeallocQueueFull);
  EXPECT_EQ(mapP->deallocThreadRunning, 0);
  EXPECT_EQ(mapP->nDeallocThreadRuns, 0);
  sg()->sgDesc.diskDataPP[2]->status = DiskReferencesBeingRemoved;
  sg()->useCount++;   // the mount's use

  int p = take(0, 4);
  ASSERT_EQ(mapP->dealloc(addr(0, p, 4), lf->lastRecLsn, 0), E_OK);
  // The helper gives up its pin after it has said it no longer runs.
  EXPECT_TRUE(waitFor([this] {
    SGAllocMap::classMutex().acquire();
    bool done = !mapP->deallocThreadRunning && mapP->deallocHeadP == nullptr;
    SGAllocMap::classMutex().release();
    return done && sg()->getThUseCount(thnDeallocHelper) == 0;
  })) << "the helper still runs or still holds its pin";
  EXPECT_GE(mapP->nDeallocThreadRuns, 1);
  EXPECT_EQ(mapP->deallocFlushedSeqNum, mapP->deallocHighSeqNum);
  EXPECT_TRUE(isFree(0, p));
  sg()->useCount--;
  sg()->sgDesc.diskDataPP[2]->status = DiskInUse;
}

// A kick (what a file's free asks for) performs the queued free at once, on
// a thread of its own, and forces the record of that free too: a node that
// fails after the kick has its free replayed from its log.
TEST_F(DeallocTest, AKickPerformsTheQueuedFreesAndForcesTheirRecords)
{
  sg()->useCount++;   // the mount's use
  int p = take(1, 8);
  long long removal = lf->lastRecLsn;
  ASSERT_EQ(mapP->dealloc(addr(1, p, 8), removal, 0), E_OK);
  mapP->kickDeallocQueue();
  EXPECT_TRUE(waitFor([this] {
    SGAllocMap::classMutex().acquire();
    bool done = !mapP->deallocKickRunning;
    SGAllocMap::classMutex().release();
    return done && sg()->getThUseCount(thnDeallocHelper) == 0;
  })) << "the kick still runs or still holds its pin";
  EXPECT_TRUE(isFree(1, p));
  EXPECT_EQ(mapP->deallocHeadP, nullptr);
  EXPECT_GT(lf->lastRecLsn, removal);   // the free's own record
  EXPECT_GE(lf->getForceLsn(), lf->lastRecLsn);
  sg()->useCount--;
}

TEST_F(DeallocTest, AnArmedNoDeallocQueueDrainsTheQueueAtEveryFree)
{
  int p = take(1, 4);
  ASSERT_TRUE(TriggerPoint::arm("noDeallocQueue", 0));
  Errno e = mapP->dealloc(addr(1, p, 4), lf->lastRecLsn, 0);
  TriggerPoint::arm("noDeallocQueue", -1);
  ASSERT_EQ(e, E_OK);
  EXPECT_TRUE(isFree(1, p));
  EXPECT_EQ(mapP->deallocHeadP, nullptr);
}

}  // namespace
