// Holder bitmaps across their three levels and holder lists.
#include <gtest/gtest.h>

#include <set>
#include <random>
#include <thread>

#include "tm/HolderSet.h"
#include "tm/TmServices.h"

namespace {
// Checks the bitmap tree through its public fields as well as its calls: one helper reads the
// members back by walking, the other verifies counts, origins and levels recursively. The tests
// drive sets across level boundaries, compare them with a std::set model, and provoke the
// assertions in death tests. Some also read or limit the shared HolderBitmap subpool, so a limit
// set there has to be lifted again before other tests allocate.
std::set<int> members(const HolderBitmap& b)
{
  std::set<int> s;
  for (int n = b.hbGetNextOneBit(0); n >= 0; n = b.hbGetNextOneBit(n + 1)) s.insert(n);
  return s;
}

// Every bitmap below the root holds something, sits at its slot's origin,
// and counts its members; the root has the lowest level that holds them.
int checkBitmap(const HolderBitmap* b, bool isRoot)
{
  int count = 0;
  if (b->hbLevel == 0) {
    for (int w = 0; w < 8; w++) count += __builtin_popcount(b->hbWords[w]);
    EXPECT_EQ(b->hbOrigin % 256, 0);
  } else {
    int children = 0;
    // A child of a level-1 bitmap covers 256 nodes and a child of a level-2 bitmap 2048, so slot 3
    // at level 1 starts 768 past the parent's origin.
    unsigned span = b->hbLevel == 1 ? 256 : 2048;
    for (int i = 0; i < 8; i++) {
      const HolderBitmap* c = b->hbChild[i];
      if (c == nullptr) continue;
      children++;
      EXPECT_EQ(c->hbLevel, b->hbLevel - 1);
      EXPECT_EQ(c->hbOrigin, b->hbOrigin + span * i);
      EXPECT_GT(c->hbNHolders, 0);
      count += checkBitmap(c, false);
    }
    // Only the root needs two children. In {3, 2100} each level-1 bitmap below the root has just
    // one.
    if (isRoot) {
      EXPECT_GE(children, 2);
    }
  }
  EXPECT_EQ(count, b->hbNHolders);
  return count;
}
}

TEST(HolderBitmap, WidensAndCollapses)
{
  long before = tmSubpoolInUse(spHolderBitmap);
  HolderBitmap b;
  EXPECT_EQ(b.hbAdd(3), 0);
  EXPECT_EQ(b.hbLevel, 0u);
  EXPECT_EQ(b.hbAdd(300), 0);
  EXPECT_EQ(b.hbLevel, 1u);
  EXPECT_EQ(b.hbOrigin, 0);
  EXPECT_EQ(b.hbNHolders, 2);
  ASSERT_NE(b.hbChild[0], nullptr);
  ASSERT_NE(b.hbChild[1], nullptr);
  EXPECT_EQ(b.hbChild[1]->hbOrigin, 256);
  EXPECT_EQ(b.hbAdd(2100), 0);
  EXPECT_EQ(b.hbLevel, 2u);
  EXPECT_NE(b.hbChild[0], nullptr);
  EXPECT_NE(b.hbChild[1], nullptr);
  checkBitmap(&b, true);
  // Five children: level-1 bitmaps for 0-2047 and 2048-4095, and level-0 bitmaps holding 3, 300
  // and 2100. The root is a local variable and takes nothing from the subpool.
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), before + 5);

  b.hbRemove(2100);   // {3, 300}: back to level 1
  EXPECT_EQ(b.hbLevel, 1u);
  EXPECT_EQ(b.hbOrigin, 0);
  checkBitmap(&b, true);
  b.hbRemove(300);    // {3}: level 0
  EXPECT_EQ(b.hbLevel, 0u);
  EXPECT_EQ(members(b), std::set<int>{3});
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), before);   // every child freed

  b.hbAdd(2100);      // {3, 2100} removing 2100 drops two levels
  EXPECT_EQ(b.hbLevel, 2u);
  b.hbRemove(2100);
  EXPECT_EQ(b.hbLevel, 0u);
  EXPECT_EQ(members(b), std::set<int>{3});
  b.hbRemove(3);      // an empty level-0 root moves its origin freely
  EXPECT_EQ(b.hbAdd(5000), 0);
  EXPECT_EQ(b.hbLevel, 0u);
  // 5000 & ~255 is 4864.
  EXPECT_EQ(b.hbOrigin, 4864);
}

TEST(HolderBitmap, AddReportsExistingMembersAtEveryLevel)
{
  HolderBitmap b;
  // 7 fits level 0, 300 forces level 1 and 9000 level 2; 16383 and 0 are the ends of the range.
  // After each add, the earlier members must still be found in the widened tree.
  const int nodes[] = {7, 300, 9000, 16383, 0};
  for (int n : nodes) {
    EXPECT_EQ(b.hbAdd(n), 0);
    for (int m : nodes) {
      EXPECT_EQ(b.hbAdd(m), 1);
      if (m == n) break;
    }
  }
  EXPECT_EQ(b.hbNHolders, 5);
  EXPECT_TRUE(b.hbIsMember(16383));
  EXPECT_FALSE(b.hbIsMember(16382));
  checkBitmap(&b, true);
}

TEST(HolderBitmap, NextOneBitWalksInOrder)
{
  HolderBitmap b;
  b.hbAdd(7);
  b.hbAdd(300);
  b.hbAdd(9000);
  EXPECT_EQ(b.hbGetNextOneBit(0), 7);
  // Nothing follows 7 in its level-0 bitmap, so the search moves to the next slot; from 301 it has
  // to move on at level 2.
  EXPECT_EQ(b.hbGetNextOneBit(8), 300);
  EXPECT_EQ(b.hbGetNextOneBit(301), 9000);
  EXPECT_EQ(b.hbGetNextOneBit(9001), -1);
  EXPECT_EQ(b.hbGetNextOneBit(16384), -1);
  HolderBitmap e;
  EXPECT_EQ(e.hbGetNextOneBit(0), -1);
}

TEST(HolderBitmap, CompareAndCopy)
{
  HolderBitmap a, b;
  for (int i = 0; i < 8; i++) {
    a.hbAdd(i);
    b.hbAdd(256 + i);
  }
  EXPECT_FALSE(a.hbCompareBitmap(&b));   // same words, other origin
  HolderBitmap c;
  // Starting with 9000 makes the later adds widen a root whose origin is not 0: 8960 at level 0,
  // then 8192 at level 1.
  c.hbAdd(9000);
  c.hbAdd(3);
  c.hbAdd(300);
  HolderBitmap d;
  d.hbCopyFrom(&c);
  EXPECT_TRUE(d.hbCompareBitmap(&c));
  EXPECT_EQ(members(d), members(c));
  d.hbRemove(300);
  EXPECT_FALSE(d.hbCompareBitmap(&c));
  EXPECT_TRUE(members(c).count(300));   // the copy is deep
  HolderBitmap e1, e2;
  EXPECT_TRUE(e1.hbCompareBitmap(&e2));
}

// Random adds and removes against a set: members, counts, levels.
TEST(HolderBitmap, RandomAgainstSet)
{
  std::mt19937 rng(18);
  HolderBitmap b;
  std::set<int> model;
  for (int step = 0; step < 20000; step++) {
    // Each block of 2000 steps draws from another range: below 600, below 5000, then all nodes,
    // and round again.
    int spread = (step / 2000) % 3 == 0 ? 600 : (step / 2000) % 3 == 1 ? 5000 : 16384;
    int n = rng() % spread;
    // hbRemove asserts membership, so only nodes in the model are removed.
    if (model.count(n) && rng() % 2) {
      b.hbRemove(n);
      model.erase(n);
    } else {
      EXPECT_EQ(b.hbAdd(n), model.count(n) ? 1 : 0);
      model.insert(n);
    }
    if (step % 97 == 0) {
      checkBitmap(&b, true);
      ASSERT_EQ(members(b), model);
      HolderBitmap copy;
      copy.hbCopyFrom(&b);
      EXPECT_TRUE(copy.hbCompareBitmap(&b));
    }
  }
}

TEST(HolderBitmap, SubpoolRefusalWaitsAndRetries)
{
  HolderBitmap b;
  b.hbAdd(1);
  // With the limit at the present use, the next allocation is refused until the thread lifts it.
  tmSubpoolSetLimit(spHolderBitmap, tmSubpoolInUse(spHolderBitmap));
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tmSubpoolSetLimit(spHolderBitmap, -1);
  });
  EXPECT_EQ(b.hbAdd(1000), 0);   // needs two objects: waits for the limit to lift
  t.join();
  EXPECT_EQ(b.hbLevel, 1u);
}

TEST(HolderList, AddRemove)
{
  HolderList* l = new HolderList;
  for (int n : {10, 11, 12}) l->hlAddUnique(n);
  l->hlRemove(10);   // the last entry moves into its place
  EXPECT_EQ(l->hlNHolders, 2);
  EXPECT_EQ(l->hlNodes[0], 12);
  EXPECT_EQ(l->hlNodes[1], 11);
  for (int n : {1, 2, 3, 4, 5}) l->hlAddUnique(n);
  // The death test runs its statement in a child process, so the full list here stays as it was.
  EXPECT_DEATH(l->hlAddUnique(6), "hlNHolders < 7");
  EXPECT_DEATH(l->hlRemove(99), "cannot find node");
  delete l;
  HolderList one;
  one.hlAddUnique(4);
  EXPECT_DEATH(one.hlRemove(4), "hlNHolders >= 2");
  EXPECT_DEATH(one.hlAddUnique(4), "hlNodes");
}

TEST(HolderBitmapDeath, Misuse)
{
  HolderBitmap b;
  b.hbAdd(5);
  EXPECT_DEATH(b.hbAdd(16384), "node <");
  // 6 lies in the root's range but its bit is clear, while 300 already fails the origin test.
  EXPECT_DEATH(b.hbRemove(6), "mask & word");
  EXPECT_DEATH(b.hbRemove(300), "hbOrigin == l0Origin");
}
