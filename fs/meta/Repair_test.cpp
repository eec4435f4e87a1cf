// The repair results' severities, the printable form of an address, the
// replica set helper and the scan's counting of results.
#include <gtest/gtest.h>

#include <string>

#include "diskaddr/DiskAddr.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"

namespace {

// Checks the repair helpers on values built in memory, with no file system behind them. The
// severity tests fix the numeric rank of each code and the rule for keeping the worst result. The
// others compare exact address text, the two outcomes of the replica set helper, and the totals of
// ErrorDetails after updates, a merge and a round trip through words.
TEST(RepairSeverity, EachResultHasItsRankAndOnlyTheLastRankIsFatal)
{
  struct Case {
    Errno e;
    int severity;
    bool severe;
  } cases[] = {{0, 0, false},   {219, 1, false}, {220, 2, false}, {221, 3, false},
               {222, 4, false}, {226, 5, false}, {218, 6, true},  {217, 7, true},
               {28, 7, true},   {5, 7, true},    {666, 7, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorSeverity(0, c.e), c.severity) << c.e;
    EXPECT_EQ(IsSevereRepairError(0, c.e), c.severe) << c.e;
    Errno worst = E_OK;
    EXPECT_EQ(IsFatalRepairError(0, c.e, &worst), c.severity == 7) << c.e;
    // worst starts at rank 0, so each code of higher rank must replace it.
    EXPECT_EQ(worst, c.e) << "a worse result replaces none";
  }
}

TEST(RepairSeverity, TheWorstKeepsTheFirstOfEqualRank)
{
  Errno worst = E_OK;
  // The ranks are 1, 5, 2 and 4, so the second code wins and the later two must not displace it.
  for (Errno e : {Errno(E_FEW_FAILURE_GROUPS), E_DATA_LOST, Errno(E_NO_REPLICA_SPACE), E_NOT_BALANCED})
    IsFatalRepairError(0, e, &worst);
  EXPECT_EQ(worst, E_DATA_LOST);
  // Both codes rank 7; the first one stays.
  IsFatalRepairError(0, E_IO, &worst);
  IsFatalRepairError(0, E_NOSPC, &worst);
  EXPECT_EQ(worst, E_IO);
}

TEST(RepairFormat, AddressesPrintTheirReplicasFlagsAndLength)
{
  char buf[FSDA_TEXT_SIZE];
  fsDiskAddr two;
  two.append(DiskAddr48(3, 1024));
  two.append(DiskAddr48(5, 2048, DA_FLAG_P));
  two.setNSubblocks(32);
  FormatFSDiskAddr(two, buf);
  EXPECT_EQ(std::string(buf), "3:1024 P 5:2048 len 32");
  fsDiskAddr broken;
  broken.setBroken();
  FormatFSDiskAddr(broken, buf);
  EXPECT_EQ(std::string(buf), "Broken");
  FormatFSDiskAddr(fsDiskAddr(), buf);
  EXPECT_EQ(std::string(buf), "NULL");
}

TEST(RepairReplicaSet, AReplicaIsReplacedByBlockWhateverItsFlagsElseAppended)
{
  fsDiskAddr set;
  set.append(DiskAddr48(1, 100, DA_FLAG_S));
  // The stored replica carries DA_FLAG_S and the address searched for does not, yet they match.
  EXPECT_EQ(ReplaceOrAppendDA(set, DiskAddr48(1, 100), DiskAddr48(2, 200)), 1);
  EXPECT_TRUE(set.diskAddr[0] == DiskAddr48(2, 200));
  // Block 1:100 was replaced above, so it is no longer found and the new address is appended.
  EXPECT_EQ(ReplaceOrAppendDA(set, DiskAddr48(1, 100), DiskAddr48(3, 300)), 0);
  ASSERT_EQ(set.nValidDiskAddrs, 2);
  EXPECT_TRUE(set.diskAddr[1] == DiskAddr48(3, 300));
}

TEST(RepairSummary, ResultsAreCountedByKindAndMergedWithTheWorst)
{
  ErrorDetails a, b;
  for (Errno e : {0, 0, 219, 221, 222, 226})
    EXPECT_FALSE(a.update(e));
  EXPECT_TRUE(b.update(E_IO));
  b.update(218);
  EXPECT_EQ(a.nOk, 2u);
  // Codes 221 and 222 share this counter.
  EXPECT_EQ(a.nNotBalanced, 2u);
  EXPECT_EQ(a.nFiles, 6u);
  EXPECT_EQ(a.worstErr, E_DATA_LOST);
  EXPECT_TRUE(a.merge(&b));
  // Six results from a and two from b.
  EXPECT_EQ(a.nFiles, 8u);
  EXPECT_EQ(a.nOtherErrors, 1u);
  EXPECT_EQ(a.nUnavailable, 1u);
  EXPECT_EQ(a.worstErr, E_IO);
  uint32_t w[ErrorDetails::WORDS];
  a.toWords(w);
  ErrorDetails c;
  c.fromWords(w);
  EXPECT_EQ(c.nLost, a.nLost);
  EXPECT_EQ(c.worstErr, a.worstErr);
}

}  // namespace
