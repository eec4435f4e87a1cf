// Stripe methods: the round-robin order across failure groups of different
// sizes, replicas never sharing a failure group, exclusion of full disks,
// weighted first replicas, the restricted disk and the method values.
#include "fs/alloc/StripeMethods.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "classes/basic/RandomInteger.h"
#include "fs/alloc/AllocTestSupport.h"
#include "tasking/DebugOutput.h"

namespace {

// Drives the stripe methods through the allocator of an AllocTestFs, whose first list gives the
// failure group of each disk. A method hands out disks through selectDisk(replica, fg), which in
// the choosing methods records that replica's group index in fg, so one array has to be passed for
// all replicas of an allocation. makeMethod prepares the random generator, creates the method and
// resets it under the descriptor mutex, which leaves it ready for selectDisk. Tests that look at a
// method before its reset, or expect the reset to fail, call newStripeMethod themselves.
std::unique_ptr<BaseStripeMethod> makeMethod(AllocTestFs& fs, StripeMethod m, int disk = -1)
{
  RandomInteger::classInit();
  std::unique_ptr<BaseStripeMethod> sm(newStripeMethod(&fs.fa, m, 1, disk));
  // The gtest ASSERT macros return void and cannot be used in a function that returns a pointer,
  // so the check here goes on after a failure and the reset below needs its own null test.
  EXPECT_NE(sm, nullptr);
  // The allocator resets its method with the descriptor mutex held.
  fs.sg->sgMutex.acquire();
  if (sm != nullptr) {
    EXPECT_EQ(sm->resetDisk(), E_OK);
  }
  fs.sg->sgMutex.release();
  return sm;
}

// StripeRestricted is absent because it gives the same disk to both replicas, so the failure group
// checks that loop over this list would not hold for it.
const StripeMethod ChoosingMethods[] = {StripeRoundRobin, StripeRandom, StripeBalancedRandom,
                                        StripeBalancedRandomCapacity};

TEST(StripeMethods, RoundRobinVisitsGroupsInTurn)
{
  AllocTestFs fs({1, 1, 2, 3, 3});   // A = {0, 1}, B = {2}, C = {3, 4}
  auto sm = makeMethod(fs, StripeRoundRobin);
  auto* rr = static_cast<RoundRobinStripeMethod*>(sm.get());
  rr->resetAllocationCycle(rr->cycleFor(0), 1);
  // This call takes disk 0 out of the cycle, which is why the selections below begin with disk 2.
  EXPECT_EQ(rr->getFirstDiskInAllocationCycle(rr->cycleFor(0), 0), 0);
  std::vector<int> got;
  for (int i = 0; i < 9; i++) {
    int fg[1];
    got.push_back(rr->selectDisk(0, fg));
    EXPECT_EQ(fg[0], fs.sg->getFailureGroupIndex(got.back()));
  }
  // The groups take turns A, B, C, A, C, as B has no second disk to offer. The first four
  // selections finish the cycle begun with disk 0 (2, 3, 1, 4) and the other five are one whole
  // cycle: 0, 2, 3, 1, 4.
  EXPECT_EQ(got, (std::vector<int>{2, 3, 1, 4, 0, 2, 3, 1, 4}));
}

TEST(StripeMethods, ReplicasNeverShareAFailureGroup)
{
  for (StripeMethod m : ChoosingMethods) {
    AllocTestFs fs({1, 1, 2, 2});
    auto sm = makeMethod(fs, m);
    std::vector<int> uses(4, 0);
    for (int i = 0; i < 1000; i++) {
      // Replica 0 writes its group to fg[0], and the choice for replica 1 has to avoid that group,
      // so the two calls must run in this order on the same array.
      int fg[2];
      int d0 = sm->selectDisk(0, fg);
      int d1 = sm->selectDisk(1, fg);
      // These stop the test before a -1 could be used as an index into uses.
      ASSERT_GE(d0, 0) << m;
      ASSERT_GE(d1, 0) << m;
      ASSERT_NE(fg[0], fg[1]) << m << " allocation " << i;
      uses[d0]++;
      uses[d1]++;
    }
    for (int d = 0; d < 4; d++)
      EXPECT_GT(uses[d], 0) << m << " disk " << d;
  }
}

TEST(StripeMethods, OneFailureGroupHasNoDiskForASecondReplica)
{
  for (StripeMethod m : ChoosingMethods) {
    AllocTestFs fs({1, 1});
    auto sm = makeMethod(fs, m);
    // The nines show that both slots are written: the first becomes index 0, since fg holds the
    // group's index and not its number 1, and the second becomes -1 when no other group is left.
    int fg[2] = {9, 9};
    EXPECT_GE(sm->selectDisk(0, fg), 0) << m;
    EXPECT_EQ(fg[0], 0) << m;
    EXPECT_EQ(sm->selectDisk(1, fg), -1) << m;
    EXPECT_EQ(fg[1], -1) << m;
  }
}

TEST(StripeMethods, RoundRobinSkipsAnExcludedDiskUntilTheRefill)
{
  AllocTestFs fs({1, 2, 3});
  auto sm = makeMethod(fs, StripeRoundRobin);
  auto* rr = static_cast<RoundRobinStripeMethod*>(sm.get());
  rr->resetAllocationCycle(rr->cycleFor(0), 1);
  rr->getFirstDiskInAllocationCycle(rr->cycleFor(0), 0);
  int fg[1];
  sm->excludeDisk(1);
  // Disk 1 is gone from this cycle; the refill brings it back.
  std::vector<int> got;
  for (int i = 0; i < 4; i++)
    got.push_back(sm->selectDisk(0, fg));
  // Disk 0 was taken before the loop and disk 1 is excluded, so disk 2 ends the first cycle; the
  // refilled one then gives 0, 1, 2.
  EXPECT_EQ(got, (std::vector<int>{2, 0, 1, 2}));

  // Taken out of the allocator's bitmap as well, it stays out.
  sm->excludeDisk(1);
  fs.allowAlloc(1, false);
  got.clear();
  for (int i = 0; i < 4; i++)
    got.push_back(sm->selectDisk(0, fg));
  EXPECT_EQ(got, (std::vector<int>{0, 2, 0, 2}));
}

TEST(StripeMethods, BalancedRandomFollowsTheWeights)
{
  // 2000 and 1000 subblocks of 16 sectors: weights 2 and 1.
  AllocTestFs fs({1, 2}, {32000, 16000});
  auto sm = makeMethod(fs, StripeBalancedRandomCapacity);
  auto* br = static_cast<BalancedRandomStripeMethod*>(sm.get());
  // The cycle length counts draws, not disks: 2 + 1 = 3.
  EXPECT_EQ(br->primaryDiskmap()->getCycleLength(), 3);
  for (int cycle = 0; cycle < 5; cycle++) {
    std::vector<int> n(2, 0);
    for (int i = 0; i < 3; i++) {
      int fg[1];
      n[sm->selectDisk(0, fg)]++;
    }
    // The order within a cycle is random but the counts are not, because each draw uses up one
    // unit of weight and three draws empty the cycle.
    EXPECT_EQ(n, (std::vector<int>{2, 1})) << "cycle " << cycle;
  }

  // An excluded disk is out until the weights are refilled.
  sm->excludeDisk(0);
  EXPECT_EQ(br->primaryDiskmap()->testBit(0), 0);
  EXPECT_EQ(br->replicaDiskmap()->testBit(0), 0);
}

TEST(StripeMethods, RestrictedUsesOnlyItsDisk)
{
  AllocTestFs fs({1, 2, 3});
  auto sm = makeMethod(fs, StripeRestricted, 2);
  int fg[2] = {7, 7};
  EXPECT_EQ(sm->selectDisk(0, fg), 2);
  EXPECT_EQ(sm->selectDisk(1, fg), 2);
  // The restricted method leaves fg alone, so the 7 survives, and it gives disk 2 to the second
  // replica although that repeats the failure group.
  EXPECT_EQ(fg[0], 7);
  fs.allowAlloc(2, false);
  // No reset comes in between: the method notices at the next selection that its disk is closed to
  // allocation.
  EXPECT_EQ(sm->selectDisk(0, fg), -1);
  EXPECT_EQ(sm->selectDisk(1, fg), -1);
  EXPECT_EQ(sm->isRestrictedAlloc(), 1);
}

TEST(StripeMethods, MethodValues)
{
  AllocTestFs fs({1, 2});
  // The value asked for and the value reported differ for StripeBalancedRoundRobin, which is
  // served by the plain round-robin method.
  struct Case {
    StripeMethod made;
    StripeMethod reported;
  } cases[] = {{StripeBalancedRandom, StripeBalancedRandom},
               {StripeRandom, StripeRandom},
               {StripeRoundRobin, StripeRoundRobin},
               {StripeBalancedRoundRobin, StripeRoundRobin},
               {StripeBalancedRandomCapacity, StripeBalancedRandomCapacity}};
  for (const Case& c : cases) {
    std::unique_ptr<BaseStripeMethod> sm(newStripeMethod(&fs.fa, c.made, 1, -1));
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->getStripeMethod(), c.reported) << c.made;
    EXPECT_EQ(sm->isRestrictedAlloc(), 0);
  }
  EXPECT_EQ(newStripeMethod(&fs.fa, StripeMethod(6), 1, -1), nullptr);
  EXPECT_STREQ(stripeMethodName(4), "BalancedRoundRobin");
  EXPECT_STREQ(stripeMethodName(6), "??");
}

TEST(StripeMethods, RoundRobinWithoutAllocatableDisks)
{
  AllocTestFs fs({1, 2});
  fs.allowAlloc(0, false);
  fs.allowAlloc(1, false);
  std::unique_ptr<BaseStripeMethod> sm(newStripeMethod(&fs.fa, StripeRoundRobin, 1, -1));
  // Creating the method works without a usable disk; the shortage shows when the reset tries to
  // build a cycle.
  EXPECT_EQ(sm->resetDisk(), E_NOSPC);
}

// The text a method's display prints through the thread's dump stream.
std::string displayed(BaseStripeMethod* sm)
{
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  FILE* old = setDumpStream(f);
  sm->display();
  // The old stream goes back before f is closed, so that the thread's dump stream never refers to
  // a closed file.
  setDumpStream(old);
  // open_memstream guarantees buf and len only after a flush or close, so the text is read after
  // this; the buffer then belongs to the caller and is freed below.
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

TEST(StripeMethods, DisplayBeforeAndAfterReset)
{
  AllocTestFs fs({1, 2});
  // The expected texts are fragments, and those with an address stop at 0x because the digits vary
  // between runs.
  struct Case {
    StripeMethod m;
    int disk;
    const char* fresh;   // before the first reset
    const char* reset;
  } cases[] = {
      {StripeRoundRobin, -1, "     allocCycleBitmapP is NULL\n", "      fg[1] nextOriginalDisk"},
      {StripeRandom, -1, "     replicaDisksBitmapP is NULL\n", "Choosable disks for allocation:"},
      {StripeBalancedRandom, -1, "    primaryDiskmapP is NULL\n",
       "    weighted replicaDiskmapP WeightedBitmap: 0x"},
      {StripeRestricted, 1, "    Restricted Disk = 1 avail=1/1 alloc=1\n", "   this 0x"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<BaseStripeMethod> sm(newStripeMethod(&fs.fa, c.m, 1, c.disk));
    EXPECT_NE(displayed(sm.get()).find(c.fresh), std::string::npos) << displayed(sm.get());
    fs.sg->sgMutex.acquire();
    EXPECT_EQ(sm->resetDisk(), E_OK);
    fs.sg->sgMutex.release();
    EXPECT_NE(displayed(sm.get()).find(c.reset), std::string::npos) << displayed(sm.get());
  }
}

}  // namespace
