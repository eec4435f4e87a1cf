// The module's build of the block cache's lists, on records laid out as in
// the segment: the dirty list and its per-sync counts, and the done list.
#include <gtest/gtest.h>

#include <new>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "tasking/SharedSeg.h"

namespace {

struct ListFixture : ::testing::Test {
  void SetUp() override
  {
    // The module keeps the segment's address as a word of the same name.
    SharedSegmentBase = reinterpret_cast<SharedSeg*>(segMem);
    seg().fsGlobalsP = &g();
    for (int i = 0; i < 2; i++) {
      BufferDesc& d = desc(i);
      d.cached = 1;
      d.whichBufList = noBufList;
    }
  }
  void TearDown() override { SharedSegmentBase = nullptr; }
  // Raw storage, as in the segment: the daemon constructs these records.
  alignas(64) char segMem[sizeof(SharedSeg)] = {};
  alignas(64) char gMem[sizeof(GlobalFS)] = {};
  alignas(64) char descMem[2][sizeof(BufferDesc)] = {};
  SharedSeg& seg() { return *reinterpret_cast<SharedSeg*>(segMem); }
  GlobalFS& g() { return *reinterpret_cast<GlobalFS*>(gMem); }
  BufferDesc& desc(int i) { return *reinterpret_cast<BufferDesc*>(descMem[i]); }
};

TEST_F(ListFixture, TheModuleCountsDirtyBlocksBySyncNumber)
{
  g().syncNum = 4;
  desc(0).becomesDirty();
  g().syncNum = 5;
  desc(1).becomesDirty();
  EXPECT_EQ(g().numBufsOnDirtyList[0], 1);
  EXPECT_EQ(g().numBufsOnDirtyList[1], 1);
  EXPECT_EQ(g().dirtyListHeadP, &desc(0));
  EXPECT_EQ(g().dirtyListTailP, &desc(1));
  desc(0).becomesClean();
  desc(0).becomesClean();
  EXPECT_EQ(g().numBufsOnDirtyList[0], 0);
  EXPECT_EQ(g().bufferDirtyListChangeCount, 3);
  desc(1).becomesClean();
  EXPECT_EQ(g().dirtyListHeadP, nullptr);
  EXPECT_EQ(g().dirtyListTailP, nullptr);
}

TEST_F(ListFixture, TheModuleAppendsAndUnlinksOnTheDoneList)
{
  desc(0).moveToDoneM();
  desc(1).moveToDoneM();
  EXPECT_EQ(g().doneListHeadP, &desc(0));
  EXPECT_EQ(desc(0).nextBdOnListP, &desc(1));
  desc(0).removeFromDoneOrWritebehindM();
  EXPECT_EQ(g().doneListHeadP, &desc(1));
  EXPECT_EQ(desc(1).prevBdOnListP, nullptr);
  desc(1).removeFromDoneOrWritebehindM();
  EXPECT_EQ(g().doneListTailP, nullptr);
  EXPECT_EQ(desc(1).whichBufList, noBufList);
}

}  // namespace
