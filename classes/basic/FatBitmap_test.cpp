// FatBitmap: the big-endian entry layout, counts per value, range setting
// across word boundaries, searches and the collapsing display.
#include "classes/basic/RandomInteger.h"
#include "classes/basic/FatBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "classes/basic/TestDumpCapture.h"
#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"

#include <fcntl.h>
#include <unistd.h>

// Builds small maps and compares their words, counts and search results with values worked out
// beforehand. One helper shows the words as bytes, so that the storage order itself is seen; the
// other recounts a copy and compares it with the counts kept during changes. The trace test
// replaces global trace settings and puts them back before it checks the records.
static std::vector<unsigned char> bytesOf(const FatBitmap& b)
{
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.getBits());
  return std::vector<unsigned char>(p, p + 4 * b.getNWords());
}

// The kept counts agree with a fresh count of the words.
static void expectCountsExact(const FatBitmap& b)
{
  // The recount runs on a copy, so the map under test keeps its own counts.
  std::unique_ptr<FatBitmap> copy(b.makeCopy());
  ASSERT_NE(copy, nullptr);
  copy->countBits();
  for (int v = 0; v < 4; v++)
    EXPECT_EQ(b.getFreq(v), copy->getFreq(v)) << "value " << v;
}

TEST(FatBitmap, EntriesLieMostSignificantFirstInBigEndianWords)
{
  // 17 entries take 34 bits, so the second word holds one entry in its top two bits.
  FatBitmap ones(17, OneFatBit, nullptr);
  ASSERT_EQ(ones.getNWords(), 2);
  EXPECT_EQ(ones.getEndMask(), 0xC0000000u);
  EXPECT_EQ(bytesOf(ones),
            (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ones.getFreq(3), 17);

  FatBitmap b(16, ZeroFatBit, nullptr);
  FatBit old;
  EXPECT_EQ(b.setToValue(0, WideFatBit, &old), 0);
  EXPECT_EQ(old, ZeroFatBit);
  EXPECT_EQ(bytesOf(b)[0], 0x80);
  b.setToZero(0, nullptr);
  // Entry 3 is the low pair of the first byte, so 01 there makes that byte 0x01.
  b.setToValue(3, SlimFatBit, nullptr);
  EXPECT_EQ(bytesOf(b), (std::vector<unsigned char>{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(b.setToOne(3, &old), 0);
  EXPECT_EQ(old, SlimFatBit);
  // Entry 3 went from 00 through 01 to 11 and is counted once, under its last value.
  EXPECT_EQ(b.getFreq(0), 15);
  EXPECT_EQ(b.getFreq(1), 0);
  EXPECT_EQ(b.getFreq(3), 1);
  EXPECT_TRUE(b.testBit(3));
  EXPECT_FALSE(b.testBit(2));

  for (int i : {-1, 16}) {
    FatBit v;
    EXPECT_EQ(b.getValue(i, &v), E_INVAL);
    EXPECT_EQ(b.setToOne(i, nullptr), E_INVAL);
    EXPECT_FALSE(b.testBit(i));
  }
  expectCountsExact(b);
}

TEST(FatBitmap, CallersWordsAreKeptOrCounted)
{
  BigEndUInt32 words[2];
  words[0].set(0xE4000000u);   // entries 11 10 01 00 ...
  words[1].set(0x40000000u);   // entry 16 is 01
  // The words are not counted here, so the counts stay 0 although the entries hold values.
  FatBitmap keep(20, InvalidFatBit, words);
  EXPECT_EQ(words[0].get(), 0xE4000000u);
  EXPECT_EQ(keep.getFreq(0) + keep.getFreq(3), 0);

  Errno err = -1;
  // 20 entries need two words, so 8 bytes just suffice and the 4 given to tooShort do not.
  FatBitmap wrapped(20, words, sizeof words, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(wrapped.getFreq(0), 16);
  EXPECT_EQ(wrapped.getFreq(1), 2);
  EXPECT_EQ(wrapped.getFreq(2), 1);
  EXPECT_EQ(wrapped.getFreq(3), 1);
  FatBitmap tooShort(20, words, 4, &err);
  EXPECT_EQ(err, E_INVAL);
}

TEST(FatBitmap, SetRangeToOneMakesExactlyOneRun)
{
  struct Case { int size, first, n; std::vector<unsigned int> words; };
  Case cases[] = {
      {40, 5, 0, {0, 0, 0}},
      {40, 0, 40, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF0000u}},
      {32, 14, 4, {0x0000000Fu, 0xF0000000u}},
      {32, 16, 16, {0, 0xFFFFFFFFu}},      // ends at the end of the last word
      {32, 32, 0, {0, 0}},
      {48, 3, 10, {0x03FFFFC0u, 0, 0}},    // inside one word
  };
  for (const Case& c : cases) {
    FatBitmap b(c.size, WideFatBit, nullptr);   // earlier contents do not matter
    b.setRangeToOne(c.first, c.n);
    for (size_t w = 0; w < c.words.size(); w++)
      EXPECT_EQ(b.getBits()[w].get(), c.words[w]) << c.first << "+" << c.n << " word " << w;
    EXPECT_EQ(b.getFreq(0), c.size - c.n);
    EXPECT_EQ(b.getFreq(2), 0);
    EXPECT_EQ(b.getFreq(3), c.n);
    expectCountsExact(b);
  }
  FatBitmap b(32, ZeroFatBit, nullptr);
  // 30 + 5 is 35, past the 32 entries; in the next line -1 becomes a huge unsigned number and
  // fails the first check.
  EXPECT_DEATH(b.setRangeToOne(30, 5), "firstOneBit \\+ nOneBits");
  EXPECT_DEATH(b.setRangeToOne(-1, 1), "firstOneBit <= size");
}

TEST(FatBitmap, SearchesByValue)
{
  RandomInteger::classInit();  // as the daemon does at start-up
  FatBitmap b(40, ZeroFatBit, nullptr);
  EXPECT_EQ(b.findOneBit(0), -1);
  FatBit v;
  EXPECT_EQ(b.findNextSlimOrWideBit(0, &v), -1);
  EXPECT_EQ(b.findRandomFatBit(OneFatBit), -1);

  b.setToOne(2, nullptr);
  EXPECT_EQ(b.findOneBit(0), 2);
  EXPECT_EQ(b.findOneBit(3), -1);   // no wrap from a start
  EXPECT_EQ(b.findOneBit(-1), 2);   // a random start wraps
  b.setToOne(35, nullptr);
  EXPECT_EQ(b.findOneBit(3), 35);

  b.setToValue(20, WideFatBit, nullptr);
  b.setToValue(21, SlimFatBit, nullptr);
  EXPECT_EQ(b.findNextSlimOrWideBit(0, &v), 20);
  EXPECT_EQ(v, WideFatBit);
  // The search includes its start, so 21 finds itself and 22 finds nothing.
  EXPECT_EQ(b.findNextSlimOrWideBit(21, &v), 21);
  EXPECT_EQ(v, SlimFatBit);
  EXPECT_EQ(b.findNextSlimOrWideBit(22, &v), -1);

  EXPECT_EQ(b.findIthFatBit(1, OneFatBit), 35);
  EXPECT_EQ(b.findIthFatBit(0, WideFatBit), 20);
  EXPECT_EQ(b.findIthFatBit(0, SlimFatBit), 21);
  EXPECT_EQ(b.findIthFatBit(0, ZeroFatBit), 0);
  EXPECT_EQ(b.findIthFatBit(2, ZeroFatBit), 3);
  // The 36 zeros split into 15, 14 and 7 per word, so index 35 is the seventh zero of the last
  // word: entry 39, as entry 35 is 11.
  EXPECT_EQ(b.findIthFatBit(35, ZeroFatBit), 39);   // the last real entry, not padding
  EXPECT_DEATH(b.findIthFatBit(36, ZeroFatBit), "i<bitFreq\\[fBit\\]");

  // With 200 draws, missing one of the two entries is practically impossible, so the set must hold
  // both.
  std::set<int> seen;
  for (int k = 0; k < 200; k++)
    seen.insert(b.findRandomFatBit(OneFatBit));
  EXPECT_EQ(seen, (std::set<int>{2, 35}));
  expectCountsExact(b);
}

TEST(FatBitmap, DisplayCollapsesRepeatedLines)
{
  // Words 0 to 15 form two equal full lines, and words 16 to 19, set to all ones below, the short
  // last one.
  FatBitmap b(16 * 20, ZeroFatBit, nullptr);   // 20 words
  for (int i = 16 * 16; i < 16 * 20; i++)
    b.setToOne(i, nullptr);
  DumpCapture cap;
  b.display(cap.out(), 1);
  std::string text = cap.text;
  size_t words = text.find("        00000000 00000000");
  ASSERT_NE(words, std::string::npos);
  // The text is compared to its end, so an extra line would fail too.
  EXPECT_EQ(text.substr(words),
            "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 (*2)\n"
            "        FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF\n");
  EXPECT_NE(text.find("      FatBitMap size 320 nWords 20\n        ownBits 1 endMask 0xFFFFFFFF"),
            std::string::npos);
  EXPECT_NE(text.find("        freq[00]=256 freq[01]=0 freq[10]=0 freq[11]=64\n"),
            std::string::npos);

  // The 16 words fill exactly two lines that differ in the first word, so nothing collapses and
  // the second line is printed after the loop.
  FatBitmap distinct(16 * 16, ZeroFatBit, nullptr);
  distinct.setToOne(0, nullptr);
  DumpCapture two;
  distinct.display(two.out(), 1);
  EXPECT_NE(two.text.find("        C0000000 00000000"), std::string::npos);
  EXPECT_EQ(two.text.find("(*"), std::string::npos);
}

// With class "basic" above 4, setToOne and setToValue write a record before
// and after each change, and findOneBit one for the entry it finds.
TEST(FatBitmap, TraceRecordsOfChangesAndSearches)
{
  // Non-blocking, so that reading an empty pipe fails at once instead of hanging the test.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  int savedDev = TraceDevHandle;
  unsigned char savedLevel = TraceFlagsP[TRACE_BASIC];
  TraceDevHandle = fds[1];
  TraceFlagsP[TRACE_BASIC] = 5;

  FatBitmap fb(40, ZeroFatBit, nullptr);
  // These checks do not leave the test when they fail, so the trace settings are still restored
  // below.
  EXPECT_EQ(fb.setToOne(17, nullptr), 0);
  EXPECT_EQ(fb.setToValue(3, SlimFatBit, nullptr), 0);
  EXPECT_EQ(fb.findOneBit(0), 17);

  TraceFlagsP[TRACE_BASIC] = savedLevel;
  TraceDevHandle = savedDev;
  std::vector<uint8_t> all(4096);
  ssize_t n = read(fds[0], all.data(), all.size());
  close(fds[0]);
  close(fds[1]);
  std::vector<unsigned int> hooks;
  // Testing n first keeps the -1 of a failed read from becoming a huge size in the cast.
  for (size_t off = 0; n > 0 && off + TraceFormat::HEADER_SIZE <= (size_t)n;) {
    TraceFormat::Header h = TraceFormat::decodeHeader(&all[off]);
    ASSERT_TRUE(TraceFormat::validHeader(h));
    hooks.push_back(h.hook);
    off += TraceFormat::recordLength(h);
  }
  EXPECT_EQ(hooks, (std::vector<unsigned int>{0x3070080C, 0x3070080D, 0x3070080E,
                                              0x3070080F, 0x3070080B}));
}
