/*
 * Exercises the cache of indirect-block descriptors, the refusals of buffer steals and the on-disk
 * block header. Cache and steal tests obtain a locked descriptor for a test owner, set its fields
 * by hand (dirty, being flushed, holding a buffer), then unlock it and check what stays linked and
 * what the counters read. Owners are locals whose lists hold the descriptors, so a test that links
 * any ends with dropAll while its owners still exist. The format test works on a plain byte array
 * and needs no environment.
 */
#include "fs/meta/IndBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fs/meta/IndBlockTestEnv.h"
#include "fs/ll/LLTestEnv.h"
#include "lockmgr/SharedHashTab.h"

namespace {

class IndBlockCache : public ::testing::Test, protected IndBlockTestEnv {
 protected:
  // The default file count of 0 gives the cache the limit IND_DESC_MIN_LIMIT, which the recycling
  // test relies on.
  void SetUp() override { ASSERT_TRUE(setUpCache()); }
  void TearDown() override { tearDownCache(); }

  // The block must not be cached yet. The descriptor comes back locked, and the caller has to
  // unlock it before it can be recycled or stolen.
  indBlockDesc* link(TestIndOwner& t, int level, uint64_t index)
  {
    indBlockDesc* d = nullptr;
    bool created = false;
    EXPECT_EQ(getIndirectDescriptor(&t.o, level, index, LO_CREAT, &d, &created), E_OK);
    EXPECT_TRUE(created);
    return d;
  }
};

template <typename F>
bool waitFor(F done)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asks once more after the loop, so a condition that turns true right at the deadline still
  // counts.
  return done();
}

}  // namespace

TEST_F(IndBlockCache, LookupWithoutCreateOfAnUncachedBlock)
{
  TestIndOwner t(sg(), 7);
  indBlockDesc* d = nullptr;
  EXPECT_EQ(getIndirectDescriptor(&t.o, 1, 5, 0, &d, nullptr), E_NOENT);
  EXPECT_EQ(d, nullptr);
  EXPECT_TRUE(t.o.list.isEmpty());
  EXPECT_EQ(indBlockCache.inUse, 0);

  // The index needs more than 32 bits: indBlockKey puts its high part, 256, beside the level as
  // 0x02000100, and 3 in the last word.
  d = link(t, 2, (1ULL << 40) + 3);
  EXPECT_EQ(d->getIndLevel(), 2);
  EXPECT_EQ(d->getIndIndex(), (1ULL << 40) + 3);
  d->unlock();
  indBlockDesc* again = nullptr;
  // Starts as true so that the check below proves the call stored false.
  bool created = true;
  EXPECT_EQ(getIndirectDescriptor(&t.o, 2, (1ULL << 40) + 3, LO_CREAT, &again, &created), E_OK);
  EXPECT_EQ(again, d);
  EXPECT_FALSE(created);
  again->unlock();
  EXPECT_EQ(indBlockCache.inUse, 1);
  // Linking the block counted as a change of the owner's list; the two lookups did not.
  EXPECT_EQ(t.o.changeCount, 1);
  dropAll(t);
  EXPECT_EQ(indBlockCache.inUse, 0);
}

// At the limit, a new descriptor recycles from the least recently used end:
// a dirty one is written first, one being flushed or locked is passed over.
TEST_F(IndBlockCache, LinkingPastTheLimitRecyclesFromTheOldEnd)
{
  ASSERT_EQ(indBlockCache.limit, IND_DESC_MIN_LIMIT);
  TestIndOwner t(sg(), 9);
  std::vector<indBlockDesc*> ds;
  // Fills the cache exactly to its limit, in index order, so ds[0] is the least recently used.
  for (int i = 0; i < IND_DESC_MIN_LIMIT; i++)
    ds.push_back(link(t, 1, i));
  ds[0]->assignedIndDA.append(DiskAddr48(1, 100));
  ds[0]->setDirty(true);
  ds[1]->beingFlushed = 1;
  for (int i = 0; i < IND_DESC_MIN_LIMIT; i++)
    if (i != 2)
      ds[i]->unlock();   // 2 stays locked

  indBlockDesc* n = link(t, 1, 1000);
  // One descriptor left for the one that came in, so the count stays at the limit.
  EXPECT_EQ(indBlockCache.inUse, IND_DESC_MIN_LIMIT);
  EXPECT_EQ(t.writes, 1);
  EXPECT_FALSE(ds[0]->isLinked());   // written, then dropped
  EXPECT_TRUE(ds[1]->isLinked());
  EXPECT_TRUE(ds[2]->isLinked());
  EXPECT_TRUE(ds[3]->isLinked());
  n->unlock();
  ds[2]->unlock();

  // A dirty block whose write fails is kept: the next one goes instead.
  ds[1]->beingFlushed = 0;
  ds[1]->assignedIndDA.append(DiskAddr48(1, 200));
  ds[1]->setDirty(true);
  t.writeResult = E_IO;
  indBlockDesc* m = link(t, 1, 1001);
  EXPECT_TRUE(ds[1]->isLinked());
  EXPECT_TRUE(ds[1]->isDirty());
  // ds[2] was passed over before because of its lock; unlocked, it is now the first that can go
  // after ds[1].
  EXPECT_FALSE(ds[2]->isLinked());
  EXPECT_EQ(indBlockCache.inUse, IND_DESC_MIN_LIMIT);
  m->unlock();
  ds[1]->setDirty(false);
  ds[1]->assignedIndDA = fsDiskAddr();
  dropAll(t);
}

TEST_F(IndBlockCache, PseudoDescriptorsDoNotCount)
{
  // An owner hands its own address and that of its mutex to o.init, so it must not move when the
  // vector grows.
  std::vector<std::unique_ptr<TestIndOwner>> files;
  for (int i = 0; i < 1000; i++) {
    files.push_back(std::make_unique<TestIndOwner>(sg(), 100 + i));
    TestIndOwner& t = *files.back();
    indBlockDesc* d = link(t, 1, 0);
    // Marked and counted before the unlock, so that the next link cannot meet an unlocked
    // descriptor not yet known as a pseudo block.
    t.o.pseudoIbdP = d;
    addPseudoCount(1);
    d->unlock();
  }
  // Pseudo descriptors are counted in both numbers, and none was recycled to make room for a later
  // one.
  EXPECT_EQ(indBlockCache.inUse, 1000);
  EXPECT_EQ(indBlockCache.pseudo, 1000);
  for (auto& f : files)
    EXPECT_TRUE(f->o.pseudoIbdP->isLinked());
  for (auto& f : files)
    dropAll(*f);
  // Nothing here lowers the count by hand: deleting a pseudo descriptor takes it back.
  EXPECT_EQ(indBlockCache.pseudo, 0);
  EXPECT_EQ(indBlockCache.inUse, 0);
}

TEST_F(IndBlockCache, PseudoAndSharedPoolBuffersStay)
{
  TestIndOwner t(sg(), 11);
  indBlockDesc* q = link(t, 1, 4);
  Buffer shared{};
  shared.setMemArea(Buffer::memAreaShAlloc);
  q->bufferP = &shared;
  q->unlock();
  q->mutex.acquire();
  // The hold is taken under the descriptor's mutex. Recycling leaves the block linked here, so the
  // test gives the hold back itself.
  q->cacheObjHoldM();
  q->mutex.release();
  q->recycleIndBlockDesc();
  EXPECT_TRUE(q->isLinked());
  indBlockIterator::releaseHold(q);
  // The buffer is a local of the test and must be detached before dropAll deletes the descriptor.
  q->bufferP = nullptr;

  indBlockDesc* p = link(t, 1, 0);
  t.o.pseudoIbdP = p;
  addPseudoCount(1);
  Buffer b{};
  p->bufferP = &b;
  EXPECT_EQ(p->stealIndirect(&b, 0, 1, nullptr), E_WOULDBLOCK);   // locked
  p->unlock();
  // A lock and a pseudo block are refused with the same code, so the call is repeated unlocked to
  // show that the second reason suffices.
  EXPECT_EQ(p->stealIndirect(&b, 0, 1, nullptr), E_WOULDBLOCK);   // the pseudo block
  p->mutex.acquire();
  p->cacheObjHoldM();
  p->mutex.release();
  p->recycleIndBlockDesc();
  EXPECT_TRUE(p->isLinked());
  indBlockIterator::releaseHold(p);
  p->bufferP = nullptr;
  dropAll(t);
}

TEST_F(IndBlockCache, ReservationsWaitAtTheLimit)
{
  // Leaves room for one more: 255 + 2 = 257 has to wait, while 254 + 2 = 256 fits after the
  // release of one.
  indBlockDesc::GetDescriptorReservation(255);
  std::atomic<bool> got{false};
  std::thread th([&] {
    indBlockDesc::GetDescriptorReservation(2);
    got = true;
  });
  // The waiter must be seen first; otherwise got could be false merely because the thread had not
  // started.
  EXPECT_TRUE(waitFor([] { return indBlockDesc::reservationWaiters() == 1; }));
  EXPECT_FALSE(got);
  indBlockDesc::ReleaseDescriptorReservation(1);
  EXPECT_TRUE(waitFor([&] { return got.load(); }));
  th.join();
  EXPECT_EQ(indBlockDesc::descriptorsReserved(), 256);
  // The count is static and outlives the test, so all 256 are given back.
  indBlockDesc::ReleaseDescriptorReservation(256);
}

TEST(IndBlockFormat, HeaderAndRecoveryCheck)
{
  char b[4096];
  // A known fill shows which bytes the two builders leave alone.
  std::memset(b, IND_FILL_BYTE, sizeof b);
  buildIndBlockHeader(b, GenNum::of(0x00020003), 0x0102030405ULL, 77, 3);
  setIndBlockSlots(b, 0, indBlockSlots(4096, 6), DiskAddr48());
  // Level 3 is stored as 2 in byte 27, and 0x42 is the NoChecksum word. The bytes after the level
  // are zero because the builder clears the whole header.
  const uint8_t want[44] = {0x11, 0x2D, 0xF3, 0x07, 0, 2, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5,
                            0, 0, 0, 77, 0, 0, 0, 0x42, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(b, want, 44), 0);
  // The 44 header bytes come off first: 4052 / 6 gives 675 slots with 2 bytes left over. The
  // pseudo block below is the reverse, 44 + 68 * 6 = 452.
  EXPECT_EQ(indBlockSlots(4096, 6), 675);
  EXPECT_EQ(indBlockSlots(16384, 6), 2723);
  EXPECT_EQ(indBlockSlots(32768, 6), 5454);
  EXPECT_EQ(indBlockSlots(16384, 12), 1361);
  EXPECT_EQ(pseudoIndBlockSize(6, 68), 452);
  // The last byte of slot 674 is at 4093; the fill byte at 4094 shows that the end of the range is
  // exclusive.
  EXPECT_EQ((uint8_t)b[44 + 674 * 6 + 5], 0xFF);
  EXPECT_EQ((uint8_t)b[44 + 675 * 6], IND_FILL_BYTE);

  IndBlockExpected e{77, 3, 0x0102030405ULL};
  EXPECT_EQ(ValidateIndBlock(b, &e), E_OK);
  b[0] = 0;   // magic and generation do not count here
  b[5] = 9;
  EXPECT_EQ(ValidateIndBlock(b, &e), E_OK);
  // Each expectation is wrong in a single field, so inode number, level and index are each shown
  // to be checked.
  for (IndBlockExpected bad : {IndBlockExpected{78, 3, 0x0102030405ULL},
                               IndBlockExpected{77, 2, 0x0102030405ULL},
                               IndBlockExpected{77, 3, 0x0102030406ULL}})
    EXPECT_EQ(ValidateIndBlock(b, &bad), E_VALIDATE);
}

namespace {

class IndBlockSteal : public LLTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpLL()); }
  void TearDown() override { tearDownLL(); }
};

}  // namespace

// A block whose key the page pool saw stolen and read again keeps its
// buffer, unless the history is to be ignored.
TEST_F(IndBlockSteal, ABlockReadAgainSoonAfterItsStealKeepsItsBuffer)
{
  ASSERT_NE(PagePoolP, nullptr);
  ASSERT_NE(PagePoolP->keyHistoryP, nullptr);
  TestIndOwner t(sg(), 12);
  indBlockDesc* d = nullptr;
  bool created = false;
  ASSERT_EQ(getIndirectDescriptor(&t.o, 1, 3, LO_CREAT, &d, &created), E_OK);
  d->unlock();
  Buffer b{};
  d->bufferP = &b;
  ASSERT_EQ(d->stealIndirect(&b, 0, 0, nullptr), E_OK);   // never stolen before
  // The steal leaves in the buffer the key under which the pool's history knows the block.
  uint32_t key = b.reaccessKey;
  EXPECT_NE(key, 0u);
  PagePoolP->mutex.acquire();
  // Plays the part of the pool noticing the reread; the history is changed under the pool's mutex.
  PagePoolP->keyHistoryP->record(key, 7);
  PagePoolP->mutex.release();

  d->bufferP = &b;   // read in again
  unsigned short seq = 0;
  // The refusal also hands back the number recorded in the history, here 7.
  EXPECT_EQ(d->stealIndirect(&b, 0, 0, &seq), E_BUSY);
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(d->bufferP, &b);
  EXPECT_EQ(d->stealIndirect(&b, 0, 1, nullptr), E_OK);
  EXPECT_EQ(d->bufferP, nullptr);
  dropAll(t);
}

// The steal engine calls without its pool mutex: a buffer that the block
// gave back meanwhile (it holds another, or none) is not taken from it.
TEST_F(IndBlockSteal, ABufferTheBlockNoLongerHoldsIsRefused)
{
  TestIndOwner t(sg(), 13);
  indBlockDesc* d = nullptr;
  bool created = false;
  ASSERT_EQ(getIndirectDescriptor(&t.o, 1, 5, LO_CREAT, &d, &created), E_OK);
  d->unlock();
  Buffer old{}, now{};
  // The third argument of 1 overrides the history, but not the check that the block holds this
  // very buffer.
  EXPECT_EQ(d->stealIndirect(&old, 0, 1, nullptr), E_BUSY);   // holds none
  d->bufferP = &now;
  EXPECT_EQ(d->stealIndirect(&old, 0, 1, nullptr), E_BUSY);
  EXPECT_EQ(d->bufferP, &now);
  EXPECT_EQ(d->stealIndirect(&now, 0, 1, nullptr), E_OK);
  EXPECT_EQ(d->bufferP, nullptr);
  dropAll(t);
}
