// The statistics a participant sends: exported byte for byte, added up on
// import whatever the sender's byte order, the sender's noCount ignored;
// and the replication flags, which only ever rise.
#include <gtest/gtest.h>

#include <algorithm>

#include "classes/vrcomm/Vrc.h"
#include "pfsck/fsck.h"

namespace {

TEST(FsckStats, ImportAddsTheCountersOfEitherByteOrder)
{
  FsckStats sent;
  sent.noCount = 1;
  sent.inodes[0] = 7;
  sent.inodes[6] = 2;
  sent.subblocks[3] = int64_t(1) << 40;
  char buf[FsckStats::Length];
  int len = 0;
  EXPECT_EQ(sent.Export(FsckStats::Length - 1, &len, buf), E_NOSPC);
  EXPECT_EQ(len, FsckStats::Length);
  ASSERT_EQ(sent.Export(sizeof buf, &len, buf), E_OK);

  FsckStats total;
  total.inodes[0] = 1;
  ASSERT_EQ(total.import(&myNodeChar, len, buf), E_OK);
  // The same record as a node of the other byte order writes it.
  char swapped[FsckStats::Length];
  std::copy(buf, buf + sizeof buf, swapped);
  for (int off = 4; off < 36; off += 4)
    std::reverse(swapped + off, swapped + off + 4);
  for (int off = 40; off < 112; off += 8)
    std::reverse(swapped + off, swapped + off + 8);
  NodeChar other = myNodeChar;
  other.bigEndian = !myNodeChar.bigEndian;
  ASSERT_EQ(total.import(&other, len, swapped), E_OK);
  EXPECT_EQ(total.inodes[0], 15u);
  EXPECT_EQ(total.inodes[6], 4u);
  EXPECT_EQ(total.subblocks[3], int64_t(2) << 40);
  EXPECT_EQ(total.noCount, 0u);
  EXPECT_EQ(total.import(&myNodeChar, len - 1, buf), E_INVAL);
}

TEST(RepStats, AFlagOnceRaisedStaysRaised)
{
  RepStats sent, merged;
  sent.flag[2] = 5;
  char buf[RepStats::Length];
  int len = 0;
  ASSERT_EQ(sent.Export(sizeof buf, &len, buf), E_OK);
  merged.flag[0] = 1;
  ASSERT_EQ(merged.import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(merged.flag[0], 1u);
  EXPECT_EQ(merged.flag[1], 0u);
  EXPECT_EQ(merged.flag[2], 1u);
}

}  // namespace
