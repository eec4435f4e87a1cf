// Clearing an object's record locks leaves the caller's own and removes
// every other owner's, whatever their ranges.
#include <gtest/gtest.h>

#include "kernext/linux/FcntlOps.h"
#include "platform/host/Cxi.h"

namespace {

// Every lock carries the same pid, so the owner alone tells them apart. A len of 0 reaches to the
// end of the file, and a conflict answers 11.
int lock(void* obj, int16_t type, int64_t start, int64_t len, uint32_t owner)
{
  cxiFlock_t d{};
  d.l_type = type;
  d.l_start = start;
  d.l_len = len;
  d.l_owner = owner;
  d.l_pid = 50;
  return cxiFcntlLock(obj, CXI_F_SETLK, &d, nullptr, nullptr);
}

// The locks to remove include one overlapping the caller's, one open-ended, and two of a single
// owner. The first probe starts at 10, just past the caller's bytes 0 to 9, so any leftover would
// block it.
TEST(FcntlOps, ResetRemovesTheOtherOwnersLocksOnly)
{
  int obj;
  cxiSetRequestLockOwner(0x51);
  uint32_t me = cxiGetFcntlOwner(nullptr);
  ASSERT_EQ(lock(&obj, CXI_F_RDLCK, 0, 10, me), 0);
  ASSERT_EQ(lock(&obj, CXI_F_RDLCK, 5, 10, me + 100), 0);
  ASSERT_EQ(lock(&obj, CXI_F_WRLCK, 100, 0, me + 101), 0);
  ASSERT_EQ(lock(&obj, CXI_F_WRLCK, 40, 2, me + 101), 0);
  EXPECT_EQ(zeltFcntlReset(&obj, 50), 0);
  EXPECT_EQ(lock(&obj, CXI_F_WRLCK, 10, 0, me + 102), 0) << "nothing of the others is left";
  EXPECT_EQ(lock(&obj, CXI_F_WRLCK, 0, 10, me + 103), 11) << "the caller's lock stays";
  cxiSetRequestLockOwner(0);
  cxiFcntlReset(50);
}

}  // namespace
