// The kernel's hash requests end to end: the module's test entry sends
// mailboxes 20, 18 and 35 through a host of its own to a daemon process
// whose handlers are the lock layer's, on a table in the shared segment
// that this test reads in place.
#include <gtest/gtest.h>

#include "lockmgr/LockTestEnv.h"
#include "logger/Assert.h"
#include "tasking/MailboxTestRig.h"

namespace {

using namespace mbrig;

// In the daemon process, before mailbox phase 2.
void lockLayerSetUp()
{
  registerTestType();
  multiNode = 0;
  void* p = shAlloc(sizeof(SharedHashTab), 3, 0, nullptr, "test table");
  ASSERT(p != nullptr);
  new (p) SharedHashTab(&sharedOps, ocAlloc, 0, 16, 1, 0);
  SharedHashTab::registerMBHandlers();
  SharedSegmentBase->ready = 1;
}

struct HashMailbox : testing::Test, protected MailboxRig {
  void SetUp() override
  {
    daemonExtraSetUp = lockLayerSetUp;
    std::string why;
    ASSERT_TRUE(start(0, &why)) << why;
  }
  void TearDown() override { EXPECT_EQ(stop(), 0); }
};

void until(const std::function<bool()>& done)
{
  for (int i = 0; i < 3000 && !done(); i++)
    usleep(1000);
  ASSERT_TRUE(done());
}

TEST_F(HashMailbox, LookupFetchWithALockAndTheLastReleaseRecycle)
{
  registerTestType();   // this process reads the objects by the same registry
  SharedHashTab* tab = seg()->SharedHashTables[ocAlloc];
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(testCall(12, 0, 5), 0);   // 20: created and held for the kernel
  ASSERT_EQ(tab->nRegularInUse, 1);
  CacheObj* cP = (CacheObj*)tab->lruListHead[0].lruPrevP;
  EXPECT_EQ(cP->key.w[0], 5u);
  EXPECT_EQ(cP->holdCount, 1);
  EXPECT_FALSE(cP->cached);
  EXPECT_FALSE(cP->mutex.isLocked());
  LkObj* loP = cP->lkObjP(otAlloc);

  ASSERT_EQ(testCall(12, 1, LkObj::nl), 0);   // 18 with nl: content only
  EXPECT_EQ(loP->status, LkObj::valid);
  EXPECT_EQ(loP->lock_state, 0u);
  ASSERT_EQ(testCall(12, 1, LkObj::xw), 0);   // 18 with xw: the lock goes to the kernel thread
  EXPECT_EQ(loP->lock_state, lsXwLock);
  EXPECT_GT(loP->writer, 0);
  EXPECT_EQ(loP->lock_flags & lfDaemonWriter, 0);
  EXPECT_EQ(cP->holdCount, 2);

  // The kernel thread's unlock (in place), then its last hold by 35.
  loP->lock_state = 0;
  loP->writer = -1;
  cP->holdCount--;
  ASSERT_EQ(testCall(12, 2), 0);
  // The daemon counts the object out of use before it reaches the free list.
  until([&] { return tab->nRegularInUse == 0 && tab->nRegularFree == 1; });
  EXPECT_EQ(tab->nRegularFree, 1);
  EXPECT_EQ(tab->stats[hsRemoves], 1u);

  // The next look-up reuses the free object; the one after finds the free
  // list empty and has the daemon make one.
  uint32_t created = tab->stats[hsCreated];
  ASSERT_EQ(testCall(12, 0, 6), 0);
  EXPECT_EQ(tab->nRegularFree, 0);
  EXPECT_EQ(tab->stats[hsCreated], created);
  ASSERT_EQ(testCall(12, 0, 7), 0);
  EXPECT_EQ(tab->stats[hsCreated], created + 1);
  EXPECT_EQ(tab->nRegularInUse, 2);
}

}  // namespace
