// The range a revoke gives up, narrowed by the file's sequential users.
#include <gtest/gtest.h>

#include "lockmgr/BRLock.h"
#include "lockmgr/RangeRevoke.h"
#include "tm/ClientRangeToken.h"

namespace {

// Runs rrrGrantedRange over a table of single open instances against one fixed required range,
// then checks two instances together. Each expected range follows from halving the gap to the
// user's window, cutting at its last access, or falling back to the required range.
constexpr uint64_t INF = ByteRange::infinity;
constexpr uint64_t G = 4096;

// The last two arguments land in swapped order: window becomes prefetchBlockStartOffset and last
// becomes prev1Offset. Access mode 0 makes the window count as the near edge.
RangeRevokeInstance seqUser(int strategy, uint64_t window, uint64_t last)
{
  return RangeRevokeInstance{true, 0, 0, strategy, 0, last, window};
}

TEST(RangeRevoke, GrantedRangeFollowsTheSequentialUsers)
{
  // One whole granule of G, so rounding never has to cut into it.
  const ByteRange req = {8192, 12287};
  struct Case {
    const char* what;
    RangeRevokeInstance inst;
    ByteRange des;
    int tm;
    ByteRange want;
  } cases[] = {
    {"reader from 0 keeps half way", seqUser(1, 0, 0), {0, INF}, BR_XW, {4096, INF}},
    {"reader inside the range", seqUser(1, 9000, 9000), {0, INF}, BR_XW, {0, 12287}},
    {"reader before the range", seqUser(1, 9000, 100), {0, INF}, BR_XW, req},
    {"reader beyond the range", seqUser(1, 9000, 20480), {0, INF}, BR_XW, {0, 20479}},
    {"backward reader from the end", seqUser(2, 40959, 40959), {0, INF}, BR_XW, {0, 28671}},
    {"backward reader below", seqUser(2, 4096, 4096), {0, INF}, BR_XW, {8192, INF}},
    {"backward reader inside", seqUser(2, 4096, 9000), {0, INF}, BR_XW, {8192, INF}},
    {"backward reader beyond", seqUser(2, 4096, 30000), {0, INF}, BR_XW, req},
    {"exact with a negative stride goes backward", {true, 0, 0, 3, -1, 30000, 4096}, {0, INF}, BR_XW, req},
    {"user-defined gives just what is needed", seqUser(4, 0, 0), {0, INF}, BR_XW, req},
    {"no strategy changes nothing", seqUser(0, 0, 0), {0, 65535}, BR_XW, {0, 65535}},
    {"inactive instances do not count", {false, 0, 0, 4, 0, 0, 0}, {0, INF}, BR_XW, {0, INF}},
    {"an ro revoke skips writers-only opens", {true, 0x02, 0, 4, 0, 0, 0}, {0, INF}, BR_RO, {0, INF}},
    {"access mode 1 starts the window at the access", {true, 0, 1, 1, 0, 9000, 0}, {0, INF}, BR_XW, {0, 12287}},
  };
  for (const Case& c : cases) {
    ByteRange g = rrrGrantedRange(req, c.des, G, &c.inst, 1, c.tm);
    EXPECT_EQ(g.start, c.want.start) << c.what;
    EXPECT_EQ(g.end, c.want.end) << c.what;
  }
  // Equal ranges need no instance; instances narrow one after the other.
  EXPECT_EQ(rrrGrantedRange(req, req, G, nullptr, 0, BR_XW).end, req.end);
  RangeRevokeInstance two[] = {seqUser(1, 0, 0), seqUser(2, 40959, 40959)};
  ByteRange g = rrrGrantedRange(req, {0, INF}, G, two, 2, BR_XW);
  // The forward user at 0 moves the start to half of 8192, which is 4096.
  EXPECT_EQ(g.start, 4096u);
  // The backward user's gap from 12287 to 40959 has its middle at 26623, and the granule holding
  // that ends at 28671.
  EXPECT_EQ(g.end, 28671u);
}

}  // namespace
