// A disk's plates, holes and done list: holes from a plate's free mask,
// the pool limits, the done list's first-in first-out memory, the fullest
// plate, and the lists' consistency after a mix of operations.
#include "defrag/DefragPerDisk.h"

#include <gtest/gtest.h>

namespace {

blockObj block(uint32_t n, uint32_t mask)
{
  blockObj b;
  b.blockNum = n;
  b.freeMask = mask;
  b.nUsed = (uint8_t)(32 - countFree(mask));
  return b;
}

// A mask with the first `free` subblocks free.
uint32_t leadingFree(int free) { return free == 0 ? 0 : ~0u << (32 - free); }

}  // namespace

TEST(DefragPerDisk, HolesAreTheRunsOfFreeSubblocks)
{
  defragDataPerDisk pd(16, 0);
  ASSERT_TRUE(pd.valid());
  EXPECT_EQ(pd.nHoles, 256);
  EXPECT_EQ(pd.nDones, 2048);
  blockObj b = block(7, 0x0F0F0000u);
  ASSERT_EQ(pd.insertPlate(&b), 0);
  blockObj* p = pd.findPlate(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->nHoles, 2);
  auto* h1 = static_cast<fragmHole*>(pd.holes.get_next_item(4));
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1->first, 4);
  EXPECT_EQ(h1->length, 4);
  EXPECT_EQ(pd.holes.cnt_alloc(), 2);
  fragmHole key{12, 4, p, nullptr};
  EXPECT_NE(pd.holes.search(4, &key), nullptr) << "{12, 4} shares queue 4";
  blockObj all = block(9, 0x7FFFFFFFu);
  ASSERT_EQ(pd.insertPlate(&all), 0);
  auto* h = static_cast<fragmHole*>(pd.holes.get_next_item(31));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->first, 1);
  EXPECT_EQ(h->length, 31);
  EXPECT_EQ(pd.checkConsistency(48), 0);
}

TEST(DefragPerDisk, PoolsAndTheDoneListHaveTheirLimits)
{
  defragDataPerDisk pd(16, 0);
  for (uint32_t i = 0; i < 16; i++) {
    blockObj b = block(100 + i, leadingFree(4));
    ASSERT_EQ(pd.insertPlate(&b), 0);
  }
  blockObj extra = block(200, leadingFree(4));
  EXPECT_EQ(pd.insertPlate(&extra), 1) << "a 17th plate finds no free object";
  for (uint32_t i = 0; i < 2049; i++) {
    blockObj b = block(1000 + i, 0);
    pd.updatedoneList(&b, 0);
  }
  EXPECT_FALSE(pd.isDone(1000)) << "the first entered is forgotten";
  EXPECT_TRUE(pd.isDone(1001));
  EXPECT_TRUE(pd.isDone(3048));
  EXPECT_EQ(pd.dones.nItems, 2048);
  EXPECT_EQ(pd.checkConsistency(48), 0);
}

TEST(DefragPerDisk, TheFullestPlateAndItsReplacement)
{
  defragDataPerDisk pd(16, 0);
  EXPECT_EQ(pd.fulls.fullest_plate(), 16) << "no plate";
  for (int f : {3, 20, 1}) {
    blockObj b = block(50 + f, leadingFree(f));
    ASSERT_EQ(pd.insertPlate(&b), 0);
  }
  EXPECT_EQ(pd.fulls.fullest_plate(), 1);
  // A plate that filled up sits in queue 0, never taken by a replacement.
  blockObj full = block(60, 0);
  ASSERT_EQ(pd.insertPlate(&full), 0);
  blockObj fresh = block(70, leadingFree(10));
  ASSERT_EQ(pd.replace_fullest_plate(&fresh), 0);
  EXPECT_EQ(pd.findPlate(51), nullptr) << "the plate with 1 free subblock went";
  EXPECT_TRUE(pd.isDone(51));
  EXPECT_NE(pd.findPlate(60), nullptr);
  EXPECT_NE(pd.findPlate(70), nullptr);
  EXPECT_EQ(pd.retireFullPlates(), 1);
  EXPECT_EQ(pd.findPlate(60), nullptr);
  EXPECT_EQ(pd.checkConsistency(48), 0);
}

TEST(DefragPerDisk, AHoleUsedUpOrShortenedKeepsTheListsConsistent)
{
  defragDataPerDisk pd(16, 0);
  blockObj b = block(5, 0x0F000000u);   // subblocks 4-7 free
  ASSERT_EQ(pd.insertPlate(&b), 0);
  blockObj* p = pd.findPlate(5);
  auto* h = static_cast<fragmHole*>(pd.holes.get_next_item(4));
  ASSERT_NE(h, nullptr);
  // Three subblocks taken from the front of the hole.
  int oldLen = h->length;
  h->first += 3;
  h->length -= 3;
  ASSERT_EQ(pd.updateHoleList(oldLen, h), 0);
  EXPECT_EQ(pd.holes.get_next_item(1), h);
  int oldKey = 32 - p->nUsed;
  p->nUsed += 3;
  ASSERT_EQ(pd.updateFullList(oldKey, p), 0);
  EXPECT_EQ(pd.fulls.fullest_plate(), 1);
  // The last one: the hole goes and the plate is full.
  ASSERT_EQ(p->removeHole(&pd.holes, &pd.holePool, h), 0);
  oldKey = 32 - p->nUsed;
  p->nUsed += 1;
  ASSERT_EQ(pd.updateFullList(oldKey, p), 0);
  EXPECT_EQ(pd.fulls.fullest_plate(), 0);
  EXPECT_EQ(pd.checkConsistency(48), 0);
  // The block changed under the run: rebuilt from its real mask.
  blockObj now = block(5, 0xF0000000u);
  ASSERT_EQ(pd.updatePlate(p, &now), 0);
  EXPECT_EQ(pd.findPlate(5)->nHoles, 1);
  EXPECT_EQ(pd.checkConsistency(48), 0);
}
