// The statistics control call over the module's record, as the console's
// vfsstats command drives it: enable, count, copy, reset and disable, in
// the order one call handles its bits, and the refusals.
#include <gtest/gtest.h>

#include "kernext/KernelCalls.h"
#include "kernext/VfsStatCtl.h"
#include "kernext/linux/ReadWrite.h"

namespace {

constexpr long enable = 1, disable = 2, reset = 4, copy = VfsStatShow;

VfsStatRecord shown()
{
  VfsStatRecord r{};
  EXPECT_EQ(kxVFSStatCtl(copy, (long)&r, sizeof r), 0);
  return r;
}

TEST(VfsStatCtl, CountsOnlyWhileEnabledAndACopyComesBeforeTheReset)
{
  ASSERT_EQ(kxVFSStatCtl(disable | reset, 0, 0), 0);   // a known start: off and empty
  EXPECT_EQ(kxVFSStatCtl(enable | disable, 0, 0), E_INVAL);
  EXPECT_EQ(shown().enabled, 0) << "a refused call changes nothing";

  ASSERT_EQ(kxVFSStatCtl(enable, 0, 0), 0);
  countVfsStat(vsFastRead);
  countVfsStat(vsFastRead);
  VfsStatRecord r = shown();
  EXPECT_EQ(r.enabled, 1);
  EXPECT_NE(r.startSec, 0);
  EXPECT_EQ(r.endSec, 0);
  EXPECT_EQ(r.e[vsFastRead].calls, 2u);

  // Copy and reset in one call: the copy holds the counts, the record is empty.
  VfsStatRecord before{};
  ASSERT_EQ(kxVFSStatCtl(copy | reset, (long)&before, sizeof before), 0);
  EXPECT_EQ(before.e[vsFastRead].calls, 2u);
  EXPECT_EQ(shown().e[vsFastRead].calls, 0u);

  ASSERT_EQ(kxVFSStatCtl(disable, 0, 0), 0);
  countVfsStat(vsFastRead);
  r = shown();
  EXPECT_EQ(r.enabled, 0);
  EXPECT_NE(r.endSec, 0);
  EXPECT_EQ(r.e[vsFastRead].calls, 0u) << "not counted while off";
  ASSERT_EQ(kxVFSStatCtl(reset, 0, 0), 0);
  r = shown();
  EXPECT_EQ(r.startSec, 0);
  EXPECT_EQ(r.endSec, 0) << "a reset while off clears both stamps";
}

TEST(VfsStatCtl, AShortOrBadBufferAndTheDebugHook)
{
  VfsStatRecord r{};
  EXPECT_EQ(kxVFSStatCtl(copy, (long)&r, sizeof r - 1), E_2BIG);
  EXPECT_EQ(kxVFSStatCtl(copy, 0, sizeof r), E_FAULT);
  EXPECT_EQ(kxVFSStatCtl(0, 0, 0), 0) << "the empty debug hook";
  EXPECT_EQ(kxVFSStatCtl(5L << 4, 0, 0), 0);
}

}  // namespace
