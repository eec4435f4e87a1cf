// The extended-attribute block's changes as a table: additions, replaced
// values of the same and of another padded size, deletions, the limits of
// keys, values, the block and the space classes, and malformed blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/names/XAttrFormat.h"

namespace {

// Drives the block format's calls over an in-memory buffer and checks both the resulting bytes and
// the reported change. Block wraps one buffer: set and del go through xattrApplyChange, while get
// and end read back through XAttrFind. The expected numbers rest on one layout: a 16-byte header,
// then packed entries of key length, application id, key padded to even, two-byte value length and
// value padded to even. The small buffer and the malformed blocks are tried by direct calls.
constexpr int LIMIT = XATTR_MAX_BLOCK;

struct Block {
  std::vector<char> b = std::vector<char>(LIMIT, 0);
  unsigned swap = 1;
  Block() { xattrInitBlock(b.data()); }
  Errno set(int app, const std::string& k, const std::string& v, XAttrChange* c = nullptr)
  {
    XAttrChange tmp;
    unsigned empty = 0;
    int count = 0;
    return xattrApplyChange(b.data(), LIMIT, app, k.data(), int(k.size()), v.data(), int(v.size()),
                            swap, c ? c : &tmp, &empty, &count);
  }
  Errno del(int app, const std::string& k, unsigned* emptyP = nullptr, int* countP = nullptr)
  {
    XAttrChange c;
    unsigned empty = 0;
    int count = 0;
    // A null value with length -1 asks for deletion. An empty value of length 0 is different: it
    // keeps the entry.
    Errno e = xattrApplyChange(b.data(), LIMIT, app, k.data(), int(k.size()), nullptr, -1, swap,
                               &c, &empty, &count);
    if (emptyP)
      *emptyP = empty;
    if (countP)
      *countP = count;
    return e;
  }
  // The value, or "<none>".
  std::string get(int app, const std::string& k)
  {
    int found = -1;
    // An absent key is no error: the call returns E_OK and found stays negative. A malformed block
    // would fail this expectation, so the tests of those call XAttrFind themselves.
    EXPECT_EQ(XAttrFind(b.data(), LIMIT, app, k.data(), int(k.size()), swap, &found, nullptr,
                        nullptr, nullptr),
              E_OK);
    if (found < 0)
      return "<none>";
    const char* vl = b.data() + found + xattrValueLenOffset(int(k.size()));
    // The stored length counts, not the padded one: "xyz" fills 4 bytes but comes back as 3.
    return std::string(vl + 2, size_t(xattrGetValueLen(vl, swap)));
  }
  int end()
  {
    int found, e;
    // The empty key matches no entry the tests store, so the search passes them and reports the
    // offset just behind the last one; 16 means the block has no entries.
    EXPECT_EQ(XAttrFind(b.data(), LIMIT, 3, "", 0, swap, &found, &e, nullptr, nullptr), E_OK);
    return e;
  }
};

TEST(XAttrBlock, EntriesArePackedPaddedAndSizedByTheirPaddedParts)
{
  Block blk;
  XAttrChange c;
  ASSERT_EQ(blk.set(5, "ab", "xyz", &c), E_OK);
  // 1 + 1 + 2 + 2 + 4: the value padded to 4.
  EXPECT_EQ(c.off, 16);
  // The change covers the whole new entry, so the end moves from 16 to 16 + 10 = 26.
  EXPECT_EQ(c.rangeLen, 10);
  EXPECT_EQ(blk.end(), 26);
  const auto* u = reinterpret_cast<const uint8_t*>(blk.b.data());
  EXPECT_EQ(u[16], 2);
  EXPECT_EQ(u[17], 5);
  EXPECT_EQ(u[20], 0);   // big-endian value length
  EXPECT_EQ(u[21], 3);
  ASSERT_EQ(blk.set(5, "k", "v"), E_OK);
  EXPECT_EQ(blk.get(5, "ab"), "xyz");
  EXPECT_EQ(blk.get(5, "k"), "v");
  EXPECT_EQ(blk.get(6, "k"), "<none>");   // keys are per application id
}

TEST(XAttrBlock, ReplacedValuesMoveWhatFollowsOnlyWhenTheirSizeChanges)
{
  // Offsets count from the block's start. newLen is the part with new content and rangeLen the
  // whole span touched; the difference is zeroed. For "" the entries end at 32 instead of 36: 12
  // new bytes from 20, then 4 zero bytes.
  struct Case {
    const char* what;
    std::string newValue;
    int off, newLen, rangeLen;
  };
  // First entry "a" (its value length at 16 + 2 + 2), then the 10 bytes
  // of "bb" = "1234".
  const Case cases[] = {
      {"same padded size: length and value only", "wxyz", 20, 2 + 4, 2 + 4},
      {"one byte shorter, same padded size", "wxy", 20, 2 + 4, 2 + 4},
      {"longer: the entries behind move up", "123456", 20, 2 + 6 + 10, 2 + 6 + 10},
      {"shorter: they move down and the tail is zeroed", "", 20, 2 + 0 + 10, 2 + 10 + 4},
  };
  for (const Case& k : cases) {
    Block blk;
    ASSERT_EQ(blk.set(3, "a", "abcd"), E_OK);
    ASSERT_EQ(blk.set(3, "bb", "1234"), E_OK);
    int before = blk.end();
    XAttrChange c;
    ASSERT_EQ(blk.set(3, "a", k.newValue, &c), E_OK) << k.what;
    EXPECT_EQ(c.off, k.off) << k.what;
    EXPECT_EQ(c.newLen, k.newLen) << k.what;
    EXPECT_EQ(c.rangeLen, k.rangeLen) << k.what;
    EXPECT_EQ(blk.get(3, "a"), k.newValue) << k.what;
    EXPECT_EQ(blk.get(3, "bb"), "1234") << k.what;
    // Both entries take 10 bytes at first, so before is 36; "123456" moves the end to 36 + 6 - 4 =
    // 38.
    EXPECT_EQ(blk.end(), before + xattrEven(int(k.newValue.size())) - 4) << k.what;
    for (int i = blk.end(); i < LIMIT; i++)
      ASSERT_EQ(blk.b[size_t(i)], 0) << k.what << " at " << i;
  }
}

TEST(XAttrBlock, DeletionsCloseTheGapAndTheLastOneEmptiesTheBlock)
{
  Block blk;
  ASSERT_EQ(blk.set(3, "a", "1"), E_OK);
  ASSERT_EQ(blk.set(3, "b", "22"), E_OK);
  unsigned empty = 0;
  int count = -1;
  EXPECT_EQ(blk.del(3, "zz", &empty, &count), E_OK);   // absent: nothing changes
  EXPECT_EQ(count, 2);
  EXPECT_EQ(blk.del(3, "a", &empty, &count), E_OK);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(blk.get(3, "b"), "22");
  // "b" has slid from 24 to 16, and its entry takes 2 + 2 + 2 + 2 = 8 bytes.
  EXPECT_EQ(blk.end(), 16 + 8);
  EXPECT_EQ(blk.del(3, "b", &empty, &count), E_OK);
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(blk.end(), 16);
  ASSERT_EQ(blk.set(3, "c", "3"), E_OK);
  ASSERT_EQ(blk.set(4, "d", "4"), E_OK);
  XAttrChange c;
  unsigned all = 0;
  int n = 0;
  // A null key with length -1 drops the entries of both application ids in one change, although
  // the id passed is 0.
  ASSERT_EQ(xattrApplyChange(blk.b.data(), LIMIT, 0, nullptr, -1, nullptr, -1, 1, &c, &all, &n),
            E_OK);
  EXPECT_EQ(all, 1u);
  EXPECT_EQ(blk.end(), 16);
}

TEST(XAttrBlock, LimitsOfTheBlockAndOfTheSpaceClasses)
{
  // Application id 2 stops once its entries would pass 1008 bytes; others
  // still fit.  Entries of 1 + 1 + 2 + 2 + 100 = 106 bytes: nine fit.
  Block blk;
  std::string v(100, 'v');
  int added = 0;
  Errno e = E_OK;
  // The keys k0 to k9 are all two bytes long, so the entry size stays 106: nine entries make 954
  // bytes, and a tenth would make 1060.
  while ((e = blk.set(2, "k" + std::to_string(added), v)) == E_OK)
    added++;
  EXPECT_EQ(e, E_2BIG);
  EXPECT_EQ(added, 1008 / 106);
  EXPECT_EQ(blk.set(3, "other", v), E_OK);
  // Class 0 stops at 8208 bytes though the block holds 16384.
  Block zero;
  std::string big(1022, 'b');
  // Entries of 1028 bytes: seven make 7196, and an eighth would make 8224, past the class limit
  // but far from the block's end.
  for (added = 0; (e = zero.set(7, "k" + std::to_string(added), big)) == E_OK;)
    added++;
  EXPECT_EQ(e, E_2BIG);
  EXPECT_EQ(added, 8208 / (4 + 2 + 1022));
  // A grown value that passes the block's end.
  std::vector<char> small(64, 0);
  xattrInitBlock(small.data());
  XAttrChange c;
  unsigned empty = 0;
  int count = 0;
  ASSERT_EQ(xattrApplyChange(small.data(), 64, 3, "k", 1, "0123456789", 10, 1, &c, &empty, &count),
            E_OK);
  std::string grown(50, 'g');
  // The first value ended the entries at 32. The grown entry needs 2 + 2 + 2 + 50 = 56 bytes,
  // which would end at 72 in a block of 64, even with the old entry's space reused.
  EXPECT_EQ(xattrApplyChange(small.data(), 64, 3, "k", 1, grown.data(), 50, 1, &c, &empty, &count),
            E_2BIG);
}

TEST(XAttrBlock, KeysCompareOverTheirWholeLengthAndMalformedBlocksAreRefused)
{
  Block blk;
  // The two keys agree up to and including a zero byte. A comparison that stopped there would take
  // one for the other, and both for "dm"; the explicit length 8 keeps the bytes behind the zero.
  const char binA[8] = {'d', 'm', 0, 'a', 0, 0, 0, 1};
  const char binB[8] = {'d', 'm', 0, 'b', 0, 0, 0, 2};
  ASSERT_EQ(blk.set(1, std::string(binA, 8), "A"), E_OK);
  ASSERT_EQ(blk.set(1, std::string(binB, 8), "B"), E_OK);
  EXPECT_EQ(blk.get(1, std::string(binA, 8)), "A");
  EXPECT_EQ(blk.get(1, std::string(binB, 8)), "B");
  EXPECT_EQ(blk.get(1, "dm"), "<none>");
  struct Bad {
    const char* what;
    int at;
    uint8_t byte;
  };
  const Bad bad[] = {
      {"key length 255", 16, 255},
      {"value length above 1022", 16 + 2 + 8, 0x04},   // high byte: 0x04xx
  };
  for (const Bad& k : bad) {
    // A fresh copy, so that one damaged byte is tested at a time. The second case turns the length
    // of "A" from 0x0001 into 0x0401 = 1025.
    Block b2 = blk;
    b2.b[size_t(k.at)] = char(k.byte);
    int found;
    EXPECT_EQ(XAttrFind(b2.b.data(), LIMIT, 1, "x", 1, 1, &found, nullptr, nullptr, nullptr),
              E_VALIDATE)
        << k.what;
  }
  // An entry that runs past the end of what is valid.
  int found;
  // The first entry takes 2 + 8 + 2 + 2 = 14 bytes and ends at 30, but the valid length given is
  // 22, inside its key.
  EXPECT_EQ(XAttrFind(blk.b.data(), 16 + 6, 1, "x", 1, 1, &found, nullptr, nullptr, nullptr),
            E_VALIDATE);
  std::vector<char> hdr(16, 0);
  EXPECT_EQ(xattrCheckHeader(hdr.data()), E_VALIDATE);
  xattrInitBlock(hdr.data());
  EXPECT_EQ(xattrCheckHeader(hdr.data()), E_OK);
  hdr[7] = 2;
  EXPECT_EQ(xattrCheckHeader(hdr.data()), E_FORMAT);
}

}  // namespace
