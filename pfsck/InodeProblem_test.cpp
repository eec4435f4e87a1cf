// Problem records: the fatal kinds, the error texts and their budget, the
// hash list's capacity and counters, and the wire form between nodes of
// either byte order, merged into a list that already holds the inode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/vrcomm/Vrc.h"
#include "pfsck/InodeProblem.h"

namespace {

// Checks the error words, the text limits, the list and the exchange of records by building small
// cases with known numbers. errorsOf makes the expected sets through the same set call that the
// code uses, and a few literal words pin the bit positions themselves. The import case runs two
// lists against each other and then feeds in a hand-made record from a node of the other byte
// order.
FsckError errorsOf(std::initializer_list<FsckErrorType> kinds)
{
  FsckError e;
  for (FsckErrorType k : kinds)
    e.set(k);
  return e;
}

TEST(FsckError, TheFiveFatalKindsSitAboveBit22)
{
  for (int k = 0; k < FsckNErrorTypes; k++) {
    FsckError e = errorsOf({FsckErrorType(k)});
    // The fatal kinds are named one by one, because their numbers do not show it: CksumBad is kind
    // 20, below the non-fatal RepCountBad at 23.
    bool fatal = k == CksumBad || k == LevelBad || k == IndblockBad || k == CorruptDir ||
                 k == InodeUnavail;
    EXPECT_EQ(e.isFatal() != 0, fatal) << FsckError::nameOf(FsckErrorType(k));
    EXPECT_EQ(e.get(FsckErrorType(k)), 1);
  }
  EXPECT_EQ(errorsOf({RepCountBad}).word, 1u << 20);
  EXPECT_EQ(errorsOf({CksumBad}).word, 1u << 23);
  EXPECT_STREQ(FsckError::nameOf(RepAddrCorrup), "RepAddrCorrup");
}

TEST(FsckError, TextsKeepToTheirBudget)
{
  // Size 16 leaves a budget of 12, too little for either name, so the mark stands alone. Size 4
  // leaves none, and the text is empty although an error is set.
  struct Case {
    FsckError e;
    int size;
    const char* text;
  } cases[] = {
      {errorsOf({AddrUnavail, AddrBroken}), 16, "..."},
      {errorsOf({AddrUnavail, AddrBroken}), 32, " AddrUnavail AddrBroken"},
      {errorsOf({AddrUnavail, AddrBroken}), 20, " AddrUnavail..."},
      {errorsOf({SizeBad}), 4, ""},
      {FsckError{}, 32, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Filling the buffer first makes a missing terminator show up in the comparison.
    std::memset(buf, 'x', sizeof buf);
    c.e.errorToString(buf, c.size);
    EXPECT_STREQ(buf, c.text) << c.size;
  }
  char hex[9];
  EXPECT_EQ(errorsOf({InodeUnavail, AddrUnavail}).errorToHexString(hex, 9), E_OK);
  EXPECT_STREQ(hex, "08000001");
  char shortHex[5];
  EXPECT_EQ(errorsOf({AddrUnavail}).errorToHexString(shortHex, 5), 75);
  EXPECT_STREQ(shortHex, "0000");
}

TEST(InodeProblemList, AFullListOverflowsAndCountsByKind)
{
  Errno e = E_OK;
  InodeProblemList list(3, &e);
  ASSERT_EQ(e, E_OK);
  InodeProblem* fatal = list.newProblem(10, 0, 1);
  fatal->errors = errorsOf({CksumBad});
  fatal->blocks = 7;
  list.newProblem(11, 0, 1)->errors = errorsOf({RepAddrBroken});
  list.newProblem(11, 2, 1)->errors = errorsOf({SizeBad, RepAddrBroken});
  // The capacity is 3, so the fourth record is refused and the overflow mark is set.
  EXPECT_EQ(list.newProblem(12, 0, 1), nullptr);
  EXPECT_TRUE(list.isOverflow());
  EXPECT_EQ(list.findProblem(11, 2, 1)->errors.word, errorsOf({SizeBad, RepAddrBroken}).word);
  // Inode 11 is present with snapshots 0 and 2; snapshot 1 must miss, since both numbers form the
  // key.
  EXPECT_EQ(list.findProblem(11, 1, 1), nullptr);
  EXPECT_EQ(list.getNumFatal(), 1);
  EXPECT_EQ(list.getBlocksDeletable(), 7);
  EXPECT_EQ(list.getNumNonFatal(), 2);
  EXPECT_EQ(list.getNumRepairable(), 1);   // RepAddrBroken alone is not repairable
  list.reinit();
  EXPECT_EQ(list.getCount(), 0);
  EXPECT_FALSE(list.isOverflow());
  EXPECT_EQ(list.findProblem(10, 0, 1), nullptr);
}

// A record written by a node of the other byte order: numbers byte-swapped,
// error words bit-reversed.
std::vector<char> otherOrderRecord(int iNum, FsckError errors, int64_t blocks, uint32_t flags)
{
  InodeProblem p{};
  p.iNum = iNum;
  p.snapId = 0;
  p.errors = errors;
  p.blocks = blocks;
  p.flags = flags;
  std::vector<char> b(InodeProblemWireLen);
  p.encode(reinterpret_cast<uint8_t*>(b.data()));
  // Reverses one field in place, so the widths passed below must match the offsets used by encode.
  // The second error word and the reserved word are zero and need no change.
  auto swapAt = [&b](int off, int n) { std::reverse(b.begin() + off, b.begin() + off + n); };
  FsckError rev = errors;
  rev.swap();
  std::memcpy(b.data(), &rev.word, 4);
  swapAt(8, 8);
  swapAt(16, 2);
  swapAt(20, 4);
  swapAt(24, 8);
  swapAt(32, 4);
  return b;
}

TEST(InodeProblemList, ImportMergesRecordsOfEitherByteOrder)
{
  Errno e = E_OK;
  InodeProblemList mine(10, &e), theirs(10, &e);
  InodeProblem* p = mine.newProblem(5, 0, 1);
  p->errors = errorsOf({SizeBad});
  p->blocks = 3;
  p->flags = InodeProblem::keep;
  InodeProblem* q = theirs.newProblem(6, 0, 1);
  q->errors = errorsOf({DirEntryBad});
  char buf[2 * InodeProblemWireLen];
  int len = 0;
  // One byte short of a record: nothing is written, but the needed length is still reported.
  EXPECT_EQ(theirs.Export(InodeProblemWireLen - 1, &len, buf), E_NOSPC);
  EXPECT_EQ(len, InodeProblemWireLen);
  ASSERT_EQ(theirs.Export(sizeof buf, &len, buf), E_OK);
  EXPECT_EQ(mine.import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(mine.findProblem(6, 0, 1)->errors.word, errorsOf({DirEntryBad}).word);

  // Flipping the flag of this node's own description makes the record foreign on a host of either
  // byte order.
  NodeChar big = myNodeChar;
  big.bigEndian = !myNodeChar.bigEndian;
  std::vector<char> r = otherOrderRecord(5, errorsOf({AddrDuplicate, InodeUnavail}), 9,
                                         InodeProblem::isDir);
  ASSERT_EQ(mine.import(&big, InodeProblemWireLen, r.data()), E_OK);
  p = mine.findProblem(5, 0, 1);
  EXPECT_EQ(p->errors.word, errorsOf({SizeBad, AddrDuplicate, InodeUnavail}).word);
  // The merge keeps the larger of 3 and 9, while the error sets and flags are united.
  EXPECT_EQ(p->blocks, 9);
  EXPECT_EQ(p->flags, InodeProblem::keep | InodeProblem::isDir);
  // Inode 5 was merged into its record, so only inode 6 has added one.
  EXPECT_EQ(mine.getCount(), 2);
  EXPECT_EQ(mine.import(&myNodeChar, InodeProblemWireLen + 1, r.data()), E_INVAL);
}

}  // namespace
