// Bitmap: bit order, exact counts, searches, reuse and padding, set
// operations and the display forms.
#include "classes/basic/RandomInteger.h"
#include "classes/basic/Bitmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "classes/basic/TestDumpCapture.h"

// The count matches the words and nothing is set beyond size.
static void expectConsistent(const Bitmap& b)
{
  EXPECT_EQ(b.countOnes(), b.getNumberOfOnes());
  // After a reuse getNWords() can exceed the words in use, so the end mask applies to the last
  // used word and the words behind it are checked apart.
  int used = Bitmap::calcNWords(b.getSize());
  EXPECT_EQ(b.getBits()[used - 1] & ~b.getEndMask(), 0u);
  for (int w = used; w < b.getNWords(); w++)
    EXPECT_EQ(b.getBits()[w], 0u);
}

TEST(Bitmap, BitZeroIsTheMostSignificantBitOfWordZero)
{
  // 33 bits fill one word and take a single bit of the next, so the end mask has just its top bit.
  Bitmap b(33, OneBit);
  ASSERT_EQ(b.getNWords(), 2);
  EXPECT_EQ(b.getEndMask(), 0x80000000u);
  EXPECT_EQ(b.getBits()[0], 0xFFFFFFFFu);
  EXPECT_EQ(b.getBits()[1], 0x80000000u);
  EXPECT_EQ(b.getNumberOfOnes(), 33);

  Bitmap z(64, ZeroBit);
  // The last bit of word 0 and the first of word 1 pin down the step between words.
  struct { int bit; int word; unsigned int value; } cases[] = {
      {0, 0, 0x80000000u}, {31, 0, 0x00000001u}, {32, 1, 0x80000000u}};
  for (auto& c : cases) {
    z.setAllToZero();
    ASSERT_EQ(z.setToOne(c.bit, nullptr), 0);
    EXPECT_EQ(z.getBits()[c.word], c.value) << c.bit;
    EXPECT_EQ(z.getNumberOfOnes(), 1);
  }
}

TEST(Bitmap, SettersKeepTheCountAndRefuseOutsideIndexes)
{
  Bitmap b(40, ZeroBit);
  Bit old = ZeroBit;
  EXPECT_EQ(b.setToOne(7, &old), 0);
  EXPECT_EQ(old, ZeroBit);
  // Setting a bit twice must report OneBit and leave the count at 1.
  EXPECT_EQ(b.setToOne(7, &old), 0);
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(b.getNumberOfOnes(), 1);
  EXPECT_EQ(b.setToZero(7, &old), 0);
  EXPECT_EQ(old, OneBit);
  EXPECT_EQ(b.setToZero(7, &old), 0);
  EXPECT_EQ(old, ZeroBit);
  EXPECT_EQ(b.getNumberOfOnes(), 0);

  // Index 40 would still fit in the second word, so the refusal has to come from size and not from
  // the allocation.
  for (int i : {-1, 40, 41}) {
    Bit v;
    EXPECT_EQ(b.setToOne(i, nullptr), E_INVAL);
    EXPECT_EQ(b.setToZero(i, nullptr), E_INVAL);
    EXPECT_EQ(b.getValue(i, &v), E_INVAL);
    EXPECT_EQ(b.testBit(i), 0);
  }
  EXPECT_EQ(b.getNumberOfOnes(), 0);
  expectConsistent(b);
}

TEST(Bitmap, SearchesFromHintsWrapAndRandomStarts)
{
  RandomInteger::classInit();  // as the daemon does at start-up
  Bitmap b(64, ZeroBit);
  EXPECT_EQ(b.findOneBit(0), -1);
  EXPECT_EQ(b.findNextOneBit(0), -1);
  EXPECT_EQ(b.findRandomOneBit(), -1);
  b.setToOne(3, nullptr);
  b.setToOne(40, nullptr);
  // The mask hides bit 3 in word 0, so the search moves on to word 1.
  EXPECT_EQ(b.findNextOneBit(4), 40);
  EXPECT_EQ(b.findNextOneBit(41), 3);   // wraps to the start word
  EXPECT_EQ(b.findNextOneBit(3), 3);
  EXPECT_EQ(b.findNextOneBit(99), 3);   // outside: taken as 0
  EXPECT_EQ(b.findOneBit(4), 3);        // the hint picks the word
  EXPECT_EQ(b.findOneBit(33), 40);
  EXPECT_EQ(b.findIthOneBit(0), 3);
  EXPECT_EQ(b.findIthOneBit(1), 40);

  std::set<int> seen;
  // With two ones, 200 draws are all but certain to hit both, and no other position may turn up.
  for (int k = 0; k < 200; k++)
    seen.insert(b.findRandomOneBit());
  EXPECT_EQ(seen, (std::set<int>{3, 40}));

  Bitmap one(200, ZeroBit);
  one.setToOne(150, nullptr);
  // A hint of -1 starts at a random one of the 7 words, and each start must walk round to word 4,
  // which holds bit 150.
  for (int k = 0; k < 50; k++)
    EXPECT_EQ(one.findOneBit(-1), 150);
}

TEST(Bitmap, ReuseKeepsALargeEnoughAllocation)
{
  Bitmap* b = newBitmap(100, ZeroBit);
  ASSERT_NE(b, nullptr);
  b->setToOne(99, nullptr);
  // 100 bits took 4 words and 40 need 2, so the same object comes back with its allocation
  // unchanged.
  Bitmap* r = reuseBitmap(b, 40, OneBit);
  ASSERT_EQ(r, b);
  EXPECT_EQ(r->getNWords(), 4);
  EXPECT_EQ(r->getNumberOfOnes(), 40);
  EXPECT_EQ(r->getBits()[0], 0xFFFFFFFFu);
  // Bits 32 to 39 are the top 8 bits of word 1.
  EXPECT_EQ(r->getBits()[1], 0xFF000000u);
  expectConsistent(*r);

  // Filling a reused bitmap touches only its own size.
  r->setAllToZero();
  r->setAllToOne();
  EXPECT_EQ(r->getNumberOfOnes(), 40);
  expectConsistent(*r);
  EXPECT_EQ(r->findNextOneBit(39), 39);
  // 40 is outside the new size, so the search begins at 0 although the allocation reaches further.
  EXPECT_EQ(r->findNextOneBit(40), 0);

  // 200 bits need 7 words, more than the 4 at hand, so r is deleted inside the call and only
  // bigger is left to free.
  Bitmap* bigger = reuseBitmap(r, 200, ZeroBit);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->getNWords(), 7);
  EXPECT_EQ(bigger->getNumberOfOnes(), 0);
  delete bigger;

  std::unique_ptr<Bitmap> fresh(reuseBitmap(nullptr, 10, OneBit));
  EXPECT_EQ(fresh->getNumberOfOnes(), 10);
}

TEST(Bitmap, CopyFromAndPadBetweenSizes)
{
  Bitmap small(40, ZeroBit);
  small.setToOne(0, nullptr);
  small.setToOne(39, nullptr);
  // Starts with ones throughout, so padding that failed to clear words 2 and 3 would show.
  Bitmap big(100, OneBit);
  big.copyFromAndPad(&small, ZeroBit);
  EXPECT_EQ(big.getNumberOfOnes(), 2);
  // Bit 39 is bit 7 of word 1: 0x80000000 >> 7.
  EXPECT_EQ(big.getBits()[1], 0x01000000u);
  EXPECT_EQ(big.getBits()[2], 0u);
  EXPECT_EQ(big.getBits()[3], 0u);
  expectConsistent(big);

  Bitmap back(40, OneBit);
  // Shrinking from 100 to 40 bits is allowed here because no one lies past bit 39.
  back.copyFromAndPad(&big, ZeroBit);
  EXPECT_TRUE(back == small);
  EXPECT_EQ(back.getNumberOfOnes(), 2);

  // Bit 70 lies in word 2, beyond the two words of back, so the assertion in the loop fires and
  // not the one on the end mask.
  big.setToOne(70, nullptr);
  EXPECT_DEATH(back.copyFromAndPad(&big, ZeroBit), "sourceP->bitsP\\[i\\] == 0");
}

TEST(Bitmap, WordOperationsRecountTheResult)
{
  // a holds 1, 33, 69 and b holds 33, 40: four ones in the union, one in common, and two left in a
  // without b.
  Bitmap a(70, ZeroBit), b(70, ZeroBit), r(70, ZeroBit);
  for (int i : {1, 33, 69})
    a.setToOne(i, nullptr);
  for (int i : {33, 40})
    b.setToOne(i, nullptr);
  Bitmap::OR(&a, &b, &r);
  EXPECT_EQ(r.getNumberOfOnes(), 4);
  Bitmap::AND(&a, &b, &r);
  EXPECT_EQ(r.getNumberOfOnes(), 1);
  EXPECT_EQ(r.findNextOneBit(0), 33);
  Bitmap::ANDNOT(&a, &b, &r);
  EXPECT_EQ(r.getNumberOfOnes(), 2);
  EXPECT_EQ(r.testBit(33), 0);
  Bitmap::COPY(&a, &r);
  EXPECT_TRUE(r == a);
  EXPECT_EQ(r.getNumberOfOnes(), 3);
  EXPECT_FALSE(r == b);

  // 70 and 71 bits both take three words, so this shows that sizes are compared, not word counts.
  Bitmap other(71, ZeroBit);
  EXPECT_DEATH(Bitmap::OR(&a, &other, &r), "lhsP->size == rhsP->size");
  // Index 3 asks for a fourth one where a has three.
  EXPECT_DEATH(a.findIthOneBit(3), "numberOfOnes >= i1origin");
}

TEST(Bitmap, WrapsTheCallersWords)
{
  unsigned int words[2] = {0xF0000000u, 0x00000001u};
  // Starts non-zero so that the 0 below proves the constructor stored it.
  Errno err = -1;
  Bitmap b(64, words, sizeof words, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(b.getNumberOfOnes(), 5);
  // Bit 63 is the lowest bit of words[1].
  b.setToZero(63, nullptr);
  EXPECT_EQ(words[1], 0u);   // changed in place

  // 4 bytes hold one word where 64 bits need two.
  Bitmap shortBuf(64, words, 4, &err);
  EXPECT_EQ(err, E_INVAL);

  unsigned int src[3] = {1, 2, 3};
  Bitmap c(96, ZeroBit);
  c.assignBits(src);
  // The words 1, 2 and 3 hold 1 + 1 + 2 ones.
  EXPECT_EQ(c.getNumberOfOnes(), 4);
}

TEST(Bitmap, DisplayAndDumpForms)
{
  Bitmap b(512, ZeroBit);   // 16 words
  b.setToOne(0, nullptr);
  DumpCapture cap;
  b.display(cap.out(), 1);
  // Seven spaces open the line and the eighth belongs to the first word's own format.
  std::string line1 = "        80000000";
  for (int i = 0; i < 7; i++)
    line1 += " 00000000";
  std::string line2 = "       ";
  for (int i = 0; i < 8; i++)
    line2 += " 00000000";
  EXPECT_EQ(cap.text, "      Bitmap size = 512; number of ones = 1\n" + line1 + "\n" + line2 + "\n");

  Bitmap small(40, OneBit);
  DumpCapture words;
  small.display(words.out(), 1);
  EXPECT_EQ(words.text, "      Bitmap size = 40; number of ones = 40\n        FFFFFFFF FF000000\n");
  DumpCapture d;
  small.dump(d.out());
  EXPECT_EQ(d.text, "Bitmap size 40 1s 40 : FFFFFFFF FF000000\n");
}
