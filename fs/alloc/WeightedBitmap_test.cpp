// The weighted disk bitmap: draws per cycle follow the truncated weights,
// fractions carry over refills, exclusions and removals, copies are
// independent, and the disk limit.
#include "fs/alloc/WeightedBitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/RandomInteger.h"

namespace {

// Checks the draws of a WeightedBitmap without an allocator: the Fixture writes weights straight
// into the initial array and starts a cycle, as AssignWeights would after fetching them. Both
// sources begin with all bits set, so the weights alone decide what can be drawn. The disks come
// in random order, but drawCycle empties a whole cycle and the counts per disk are therefore
// exact.
struct Fixture {
  Bitmap base;
  Bitmap second;
  WeightedBitmap* wb;

  explicit Fixture(std::vector<float> weights)
      : base(int(weights.size()), OneBit), second(int(weights.size()), OneBit)
  {
    RandomInteger::classInit();
    wb = newWeightedBitmap(&base, &second);
    for (size_t d = 0; d < weights.size(); d++)
      wb->initialWeights()[d] = weights[d];
    wb->assignInitialWeights();
  }
  // The destructor body runs before the members are destroyed, so the bitmaps outlive the object
  // that points to them.
  ~Fixture() { delete wb; }

  // Draws until the cycle is used up; the draws per disk.
  std::vector<int> drawCycle(WeightedBitmap* w, const Bitmap* exclude = nullptr)
  {
    std::vector<int> n(base.getSize(), 0);
    // Each pass uses up one unit, so the loop ends once no disk outside exclude has a whole unit.
    for (int d; (d = w->findRandomOneBit(exclude)) >= 0;) {
      n[d]++;
      w->decrementWeight(d);
    }
    return n;
  }
};

TEST(WeightedBitmap, DrawsFollowWeightsAndFractionsCarryOver)
{
  Fixture f({3.0f, 1.0f, 0.5f});
  EXPECT_EQ(f.wb->getCycleLength(), 4);
  EXPECT_EQ(f.wb->currentWeight(2), 0.0f);
  // Disk 2 goes through the weights 0, 0.5, 1.0, 0.5, 1.0 at the start of the five cycles and is
  // drawn when it reaches 1.
  std::vector<std::vector<int>> expected = {{3, 1, 0}, {3, 1, 0}, {3, 1, 1}, {3, 1, 0}, {3, 1, 1}};
  std::vector<int> lengths = {4, 4, 5, 4, 5};
  for (size_t c = 0; c < expected.size(); c++) {
    if (c > 0)
      f.wb->RefreshWeights();
    EXPECT_EQ(f.wb->getCycleLength(), lengths[c]) << "cycle " << c;
    EXPECT_EQ(f.drawCycle(f.wb), expected[c]) << "cycle " << c;
  }
}

TEST(WeightedBitmap, ExcludedDisksAreNotDrawnAndKeepTheirWeights)
{
  Fixture f({2.0f, 2.0f});
  Bitmap all(2, OneBit);
  // Here -1 comes with all four units still unspent, so it does not by itself mean the cycle is
  // over.
  EXPECT_EQ(f.wb->findRandomOneBit(&all), -1);
  EXPECT_EQ(f.wb->numberOfOnes(nullptr), 4);
  Bitmap first(2, ZeroBit);
  Bit old;
  first.setToOne(0, &old);
  EXPECT_EQ(f.drawCycle(f.wb, &first), (std::vector<int>{0, 2}));
  EXPECT_EQ(f.wb->currentWeight(0), 2.0f);
}

TEST(WeightedBitmap, RemovedDiskReturnsOnlyWhileBothSourcesAllowIt)
{
  Fixture f({1.0f, 1.0f, 1.0f});
  EXPECT_EQ(f.wb->setToZero(1), E_OK);
  EXPECT_EQ(f.wb->setToZero(3), E_INVAL);
  EXPECT_EQ(f.wb->testBit(1), 0);
  EXPECT_EQ(f.drawCycle(f.wb), (std::vector<int>{1, 0, 1}));
  f.wb->RefreshWeights();
  EXPECT_EQ(f.wb->testBit(1), 1);

  // Out of the second source: gone after the refill, back after the next.
  Bit old;
  f.second.setToZero(2, &old);
  f.wb->RefreshWeights();
  EXPECT_EQ(f.wb->testBit(2), 0);
  // The unit it had not spent is dropped, not carried over.
  EXPECT_EQ(f.wb->currentWeight(2), 0.0f);
  f.second.setToOne(2, &old);
  f.wb->RefreshWeights();
  EXPECT_EQ(f.wb->testBit(2), 1);
}

TEST(WeightedBitmap, CopyIsIndependent)
{
  Fixture f({2.0f, 1.5f});
  WeightedBitmap* c = copyWeightedBitmap(f.wb);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getCycleLength(), 3);
  EXPECT_EQ(f.drawCycle(c), (std::vector<int>{2, 1}));
  EXPECT_EQ(f.wb->currentWeight(0), 2.0f);
  EXPECT_EQ(f.wb->currentWeight(1), 1.5f);
  EXPECT_EQ(f.wb->numberOfOnes(nullptr), 3);
  Bitmap snap(2, ZeroBit);
  f.wb->copyCurrentDiskmap(&snap);
  // Two disks are set in the snapshot, while numberOfOnes gives 3 because it counts units, 2 + 1.
  EXPECT_EQ(snap.getNumberOfOnes(), 2);
  delete c;
}

TEST(WeightedBitmap, RefusedSources)
{
  Bitmap a(4, OneBit), b(5, OneBit);
  EXPECT_EQ(newWeightedBitmap(&a, nullptr), nullptr);
  EXPECT_EQ(newWeightedBitmap(&a, &b), nullptr);
  Bitmap big(WeightedBitmap::MaxDisks + 1, OneBit);
  // Too many disks trip an assertion in the constructor instead of giving null, so this needs a
  // death test, which matches the assertion's text.
  EXPECT_DEATH(newWeightedBitmap(&big, &big), "<= 2048");
}

}  // namespace
