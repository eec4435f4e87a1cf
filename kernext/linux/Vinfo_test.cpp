// The module's per-open records on open instances and files laid out as in
// the daemon's segment: their set-up, reuse after a discard, and the
// clean-ups of one file system and of the whole list.
#include <gtest/gtest.h>

#include <vector>

#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelState.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/HashRequestStandIn.h"

namespace {

template <class T>
struct Raw {
  alignas(64) char mem[sizeof(T)] = {};
  T* get() { return reinterpret_cast<T*>(mem); }
};

struct VinfoTest : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override
  {
    ASSERT_EQ(kxThreadInitOrTerm(2), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    ASSERT_EQ(cleanupVinfos(nullptr, -1), 0);
    savedCanMap = CanMapSharedSeg;
    CanMapSharedSeg = 1;
    // Files 0 and 1 of file system A, file 2 of B; file 1 is of snapshot 3.
    for (int i = 0; i < 3; i++) {
      files[i].get()->sgP = i < 2 ? sgA() : sgB();
      files[i].get()->key.w[3] = i == 1 ? 3 : 0;
    }
    for (int i = 0; i < 6; i++) {
      inst[i].get()->ofP = files[i % 3].get();
      ASSERT_EQ(allocVinfo(inst[i].get()), 0);
    }
  }
  void TearDown() override
  {
    // Idle records go at once, the open ones at their discard.
    std::vector<KARVVInfo*> stillOpen = inUse();
    cleanupVinfos(nullptr, -1);
    for (KARVVInfo* v : stillOpen)
      VinfoDiscard(v);
    CanMapSharedSeg = savedCanMap;
  }
  StripeGroup* sgA() { return (StripeGroup*)&sgs[0]; }
  StripeGroup* sgB() { return (StripeGroup*)&sgs[1]; }
  KARVVInfo* vinfo(int i) { return (KARVVInfo*)inst[i].get()->vinfoP; }
  // An OS open of instance i.
  KARVVInfo* open(int i)
  {
    KARVVInfo* v = vinfo(i);
    v->viInUse = 1;
    opened.push_back(v);
    return v;
  }
  std::vector<KARVVInfo*> inUse()
  {
    std::vector<KARVVInfo*> v;
    for (KARVVInfo* p : opened)
      if (p->viInUse)
        v.push_back(p);
    opened.clear();
    return v;
  }
  bool listed(const KARVVInfo* v) const
  {
    for (KARVVInfo* p = vinfoListHeadP; p != nullptr; p = p->vinfoNext)
      if (p == v)
        return true;
    return false;
  }

  Raw<OpenFile> files[3];
  Raw<OpenInstance> inst[6];
  int sgs[2] = {};
  std::vector<KARVVInfo*> opened;
  int savedCanMap = 0;
};

TEST_F(VinfoTest, ANewRecordIsListedIdleAndPointsBothWays)
{
  KARVVInfo* v = vinfo(5);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(vinfoListHeadP, v);   // pushed at the head
  EXPECT_EQ(v->oiP, inst[5].get());
  EXPECT_EQ(v->viInUse, 0);
  EXPECT_EQ(v->disconnected, 0);
  EXPECT_EQ(v->openMountIndex, -1);
  EXPECT_EQ(v->osWord, -1);
  EXPECT_EQ(v->pendingSyncRange.start, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(v->pendingSyncRange.end, 0u);
  EXPECT_EQ(v->pendingSyncFlags, 0x200);
  // A discard of an attached record keeps it for the next open.
  open(5)->rwPageDone = 1;
  VinfoDiscard(v);
  EXPECT_EQ(v->viInUse, 0);
  EXPECT_EQ(v->rwPageDone, 0);
  EXPECT_EQ(vinfo(5), v);
  EXPECT_TRUE(listed(v));
}

TEST_F(VinfoTest, CleanupOfAFileSystemDisconnectsOnlyItsRecordsInUse)
{
  open(0);   // A, snapshot 0
  open(1);   // A, snapshot 3
  open(2);   // B
  KARVVInfo* v0 = vinfo(0);
  KARVVInfo* v1 = vinfo(1);
  KARVVInfo* v3 = vinfo(3);
  // Without the segment nothing is touched.
  CanMapSharedSeg = 0;
  EXPECT_EQ(cleanupVinfos(sgA(), -1), E_DAEMON_DEATH);
  EXPECT_EQ(vinfo(0), v0);
  CanMapSharedSeg = 1;

  ASSERT_EQ(cleanupVinfos(sgA(), 3), 0);   // one snapshot
  EXPECT_EQ(inst[1].get()->vinfoP, nullptr);
  EXPECT_EQ(v1->disconnected, 1);
  EXPECT_EQ(v1->oiP, VINFO_DISCONNECTED_OI);
  EXPECT_FALSE(listed(v1));
  EXPECT_EQ(vinfo(0), v0);

  ASSERT_EQ(cleanupVinfos(sgA(), -1), 0);   // the whole file system
  EXPECT_EQ(inst[0].get()->vinfoP, nullptr);
  EXPECT_FALSE(listed(v0));
  EXPECT_EQ(vinfo(3), v3);   // idle: stays listed and attached
  EXPECT_TRUE(listed(v3));
  EXPECT_NE(vinfo(2), nullptr);   // the other file system's
  EXPECT_TRUE(listed(vinfo(2)));
}

TEST_F(VinfoTest, CleanupOfEverythingFreesIdleRecordsAndLeavesOpenOnesToTheirDiscard)
{
  KARVVInfo* v = open(4);
  ASSERT_EQ(cleanupVinfos(nullptr, -1), 0);
  EXPECT_EQ(vinfoListHeadP, nullptr);
  EXPECT_EQ(v->disconnected, 1);
  EXPECT_EQ(v->oiP, VINFO_DISCONNECTED_OI);
  EXPECT_EQ(inst[4].get()->vinfoP, v);   // the instances are not touched
}

}  // namespace
