// Node and IP address text forms and parsing.
#include <gtest/gtest.h>

#include <cstring>

#include "classes/basic/NodeAddr.h"

namespace {
// A cluster configuration of three nodes, 10.1.0.1-10.1.0.3 (node 1 has no
// entry in the node table), and a node list with nodes 0 and 2.
int32_t highest() { return 2; }
bool nodeIp(int32_t n, IpAddr* a)
{
  if (n == 1)
    return false;
  *a = IpAddr{{10, 1, 0, (uint8_t)(n + 1)}};
  return true;
}
bool listFind(const IpAddr& a, int16_t* n)
{
  if (a == IpAddr{{10, 1, 0, 1}}) { *n = 0; return true; }
  if (a == IpAddr{{10, 1, 0, 3}}) { *n = 2; return true; }
  return false;
}
// The fourth member, thisNodeName, keeps its null default.
const NodeDirectory fixtureDir{highest, nodeIp, listFind};

struct WithConfiguration : ::testing::Test {
  void SetUp() override { NodeDirectoryP = &fixtureDir; }
  // The pointer is global: left set, it would make the test without a configuration print an
  // address instead of "7".
  void TearDown() override { NodeDirectoryP = nullptr; }
};
}  // namespace

TEST(IpAddr, ParseTable)
{
  // "10.0.0.-1" still scans as four numbers and fails the range check, since -1 as unsigned
  // exceeds 255. Text that does not scan as four numbers goes on to the host name path.
  struct Case { const char* text; Errno rc; uint8_t b[4]; } cases[] = {
    {"  10.0.0.1", 0, {10, 0, 0, 1}},
    {"10.0.0.1abc", 0, {10, 0, 0, 1}},
    {"255.255.255.255", 0, {255, 255, 255, 255}},
    {"10.0.0.256", 22, {}},
    {"10.0.0.-1", 22, {}},
    {"", 22, {}},
    {"   \t ", 22, {}},
    {"localhost", 0, {127, 0, 0, 1}},
    {"no-such-host.invalid", 2, {}},
  };
  for (const Case& c : cases) {
    IpAddr a;
    EXPECT_EQ(a.parse(c.text), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::memcmp(a.b, c.b, 4), 0) << c.text;
    }
  }
}

TEST(IpAddr, OverlongHostNameIsRefused)
{
  // 200 characters exceed the 127 a host word may have, so the resolver is never asked.
  std::string name(200, 'h');
  IpAddr a;
  EXPECT_EQ(a.parse(name.c_str()), 22);
}

TEST(IpAddr, PrintsInMemoryOrder)
{
  char buf[16];
  EXPECT_STREQ(IpAddr::tostring(IpAddr{{192, 168, 7, 42}}, buf), "192.168.7.42");
}

TEST_F(WithConfiguration, NodePrintsAsAddressOrAllOnes)
{
  char buf[16];
  EXPECT_STREQ(NodeAddr(0).tostring(buf), "10.1.0.1");
  EXPECT_STREQ(NodeAddr(2).tostring(buf), "10.1.0.3");
  EXPECT_STREQ(NodeAddr(1).tostring(buf), "255.255.255.255");   // no entry
  EXPECT_STREQ(NodeAddr(3).tostring(buf), "255.255.255.255");   // above highest
  EXPECT_STREQ(NodeAddr(-1).tostring(buf), "255.255.255.255");  // unsigned compare
}

TEST_F(WithConfiguration, TostringxRotatesTwentyBuffers)
{
  // The buffer counter is shared by the whole process, so the test compares pointers and assumes
  // no starting index. This call and the 19 after it use each of the 20 buffers once.
  char* first = NodeAddr::tostringx(NodeAddr(0));
  for (int i = 0; i < 19; i++)
    EXPECT_NE(NodeAddr::tostringx(NodeAddr(2)), first);
  EXPECT_STREQ(first, "10.1.0.1");
  EXPECT_EQ(NodeAddr::tostringx(NodeAddr(2)), first);   // the 21st call
  EXPECT_STREQ(first, "10.1.0.3");
}

TEST_F(WithConfiguration, ParseFindsListedNodes)
{
  NodeAddr n;
  EXPECT_EQ(n.parse("10.1.0.3"), 0);
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(n.parse("10.1.0.2"), 2);   // not in the node list
  EXPECT_EQ(n.parse("10.1.0.300"), 22);
  // The node is assigned only after both the address and the list look-up succeed, so the two
  // failures above leave 2 in place.
  EXPECT_EQ(n.value(), 2);
}

TEST(NodeAddr, WithoutConfiguration)
{
  char buf[16];
  EXPECT_STREQ(NodeAddr(7).tostring(buf), "7");
  NodeAddr n;
  EXPECT_EQ(n.parse("10.1.0.1"), 125);
}
