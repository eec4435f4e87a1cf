// The being-created query: its payload from nodes of either byte order,
// refused when short, and the manager's verdict over the other nodes'
// replies, in which doubt counts as in transit.
#include <gtest/gtest.h>

#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/InodeTransit.h"

namespace {

// The table varies sender and length separately. Every accepted case must read back the same inode
// number, and a null sender is refused even at full length.
TEST(QueryBeingCreated, TheInodeNumberIsTakenInEitherByteOrderAndAShortPayloadIsRefused)
{
  // Both 32-bit halves are nonzero and differ, so a conversion that swapped only one half, or
  // swapped within the halves without exchanging them, would not give this value back.
  const int64_t ino = 0x0000000100000203LL;
  NodeChar other = myNodeChar;
  other.bigEndian = !myNodeChar.bigEndian;
  struct Case {
    const char* what;
    const NodeChar* nc;
    uint32_t len;
    Errno e;
  } cases[] = {
      {"same order", &myNodeChar, qbc::len, E_OK},
      {"other order", &other, qbc::len, E_OK},
      {"longer than needed", &myNodeChar, qbc::len + 4, E_OK},
      {"short", &myNodeChar, qbc::len - 1, E_INVAL},
      {"no sender", nullptr, qbc::len, E_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer holds the longest case in full, so the short case is refused on the stated length
    // alone and not for lack of bytes.
    uint8_t msg[qbc::len + 4] = {};
    std::memcpy(msg, "fsuid-01", 8);
    int64_t wire = c.nc == &other ? (int64_t)__builtin_bswap64((uint64_t)ino) : ino;
    std::memcpy(msg + qbc::inodeNum, &wire, 8);
    rpc_queryBeingCreated m{{c.nc, c.len, msg}};
    ASSERT_EQ(m.cnvmsg(), c.e);
    if (c.e == E_OK) {
      EXPECT_EQ(llmsg::ld64(msg, qbc::inodeNum), ino);
      EXPECT_EQ(std::memcmp(msg, "fsuid-01", 8), 0);   // the id is never converted
    }
  }
}

// The rows pair each rc with the replies behind it: 1 goes with one failed node, and
// VRC_OTHER_FAILURE_UNIT with one reply that failed otherwise.
TEST(QueryBeingCreated, DoubtCountsAsInTransitAndGoneNodesDoNot)
{
  auto reply = [](int32_t status, Errno err) {
    VrcReply r;
    r.status = status;
    r.err = err;
    return r;
  };
  const VrcReply ok = reply(VrcReply::success, E_OK);
  const VrcReply busy = reply(VrcReply::handler_error, E_BUSY);
  const VrcReply gone = reply(VrcReply::node_failed, E_NODE_FAILED);
  // A node can be reported gone by the error its reply carries as well as by its status; both must
  // give the same verdict.
  const VrcReply goneByError = reply(VrcReply::handler_error, E_NODE_FAILED);
  const VrcReply lost = reply(VrcReply::recv_failed, E_IO);
  struct Case {
    const char* what;
    int rc;
    std::vector<VrcReply> replies;
    Errno verdict;
  } cases[] = {
      {"every node answers no", 0, {ok, ok}, E_OK},
      {"only failed nodes missing", 1, {ok, gone}, E_OK},
      {"a node creates it", VRC_OTHER_FAILURE_UNIT, {ok, busy}, E_BUSY},
      {"a node is gone by its error", VRC_OTHER_FAILURE_UNIT, {goneByError, ok}, E_OK},
      {"a node did not answer", VRC_OTHER_FAILURE_UNIT, {ok, lost}, E_BUSY},
      {"an unknown answer and a gone node", VRC_OTHER_FAILURE_UNIT + 1, {lost, gone}, E_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(intransitVerdict(c.rc, (int)c.replies.size(), c.replies.data()), c.verdict);
  }
}

}  // namespace
