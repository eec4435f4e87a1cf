// The node list file: node addresses by line, flags, placeholders of deleted
// nodes, refresh, and the lines that are errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "tasking/DebugOutput.h"

namespace {

// Checks the node list reader, the dump format, the interface scan and the failure timeouts. The
// node list is global to the process, so the fixture saves its entries, gives each test an empty
// list and puts the entries back afterwards. Tests write a file named after the process id, read
// it with read_clustfile and look at the global lists.
class NodeList : public ::testing::Test {
 protected:
  std::string path = "/tmp/karv-nodelist-" + std::to_string(getpid());
  IpArray saved;
  void SetUp() override
  {
    saved.extend_IpArray(llc_nodelist.count + 1);
    for (int i = 0; i < llc_nodelist.count; i++)
      saved.add(llc_nodelist.entries[i].addr, llc_nodelist.entries[i].node, llc_nodelist.entries[i].flags);
    llc_nodelist.clear();
    // Must follow the copying: adding an entry flagged IPF_NEW to saved also puts its node into
    // the global Add_nodelist.
    Add_nodelist.count = Del_nodelist.count = 0;
  }
  void TearDown() override
  {
    unlink(path.c_str());
    llc_nodelist.clear();
    for (int i = 0; i < saved.count; i++)
      llc_nodelist.add(saved.entries[i].addr, saved.entries[i].node, saved.entries[i].flags);
  }
  void write(const char* text)
  {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  // Gives -1 for an address that has no entry.
  int16_t nodeOf(const char* dotted)
  {
    IpAddr a;
    EXPECT_EQ(a.parse(dotted), 0);
    int i = llc_nodelist.find(a);
    return i < 0 ? -1 : llc_nodelist.entries[i].node;
  }
};

TEST_F(NodeList, LinesFlagsAndPlaceholders)
{
  // The comment and the blank line take no number, so the five others are nodes 0 to 4. Node 1 is
  // a placeholder without an entry, which leaves four entries.
  write("# the cluster\n"
        "10.9.0.1\n"
        "127.0.0.1\n"
        "10.9.0.3 QUORUM\n"
        "hostX 10.1.1.5 new\n"
        "hostY 10.9.0.9 outsider\n"
        "\n");
  int errors = 0;
  ASSERT_EQ(read_clustfile(path.c_str(), 1, &errors), 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(llc_nodelist.count, 4);
  EXPECT_EQ(nodeOf("10.9.0.1"), 0);
  EXPECT_EQ(nodeOf("10.9.0.3"), 2);
  EXPECT_EQ(nodeOf("10.1.1.5"), 3);        // the name is not resolved
  EXPECT_EQ(nodeOf("10.9.0.9"), 4);
  EXPECT_EQ(llc_nodecount, 4);             // five numbered lines, one outsider
  EXPECT_EQ(llc_quorumFlagCount, 1);
  EXPECT_TRUE(Add_nodelist.has(3));
  EXPECT_EQ(llc_nodelist.entries[llc_nodelist.find(llc_nodelist.findaddr(4))].flags, IPF_OUTSIDER);
  EXPECT_TRUE(isAllOnes(llc_nodelist.findaddr(1)));

  // A refresh that replaces node 2's line keeps its entry and lists it deleted.
  write("10.9.0.1\n127.0.0.1\n127.0.0.1\nhostX 10.1.1.5\n");
  ASSERT_EQ(read_clustfile(path.c_str(), 2, &errors), 0);
  EXPECT_TRUE(Del_nodelist.has(2));
  EXPECT_EQ(nodeOf("10.9.0.3"), 2);
  EXPECT_FALSE(Add_nodelist.has(3));       // no longer marked new
}

TEST_F(NodeList, UnresolvableHostIsAnErrorAndTakesNoNumber)
{
  // Names under .invalid are reserved never to resolve. The message is searched for within the
  // output, since retries may print lines before it.
  write("10.9.0.1\nno-such-host.invalid\n10.9.0.3\n");
  int errors = 0;
  testing::internal::CaptureStderr();
  read_clustfile(path.c_str(), 1, &errors);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, 1);
  EXPECT_NE(err.find("Host 'no-such-host.invalid' in " + path + " is not valid.\n"), std::string::npos);
  EXPECT_EQ(nodeOf("10.9.0.3"), 1);
}

TEST_F(NodeList, MissingFileGivesItsError)
{
  int errors = 0;
  testing::internal::CaptureStderr();
  // The result is the errno of fopen, kept before the message is printed.
  EXPECT_EQ(read_clustfile("/nonexistent/cluster.nodes", 1, &errors), ENOENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open node list file"), std::string::npos);
}

TEST(IpArrayDump, FiveToALine)
{
  IpArray a;
  for (int i = 0; i < 6; i++)
    a.add(IpAddr{{10, 0, 0, (uint8_t)(i + 1)}}, (int16_t)i, i == 0 ? IPF_QUORUM : 0);
  FILE* f = tmpfile();
  // The dump goes to the stream set here; the old one is put back before the checks, so a failure
  // can't leave it changed.
  FILE* old = setDumpStream(f);
  a.dump("list");
  setDumpStream(old);
  rewind(f);
  char buf[512] = {};
  EXPECT_GT(fread(buf, 1, sizeof buf - 1, f), 0u);
  fclose(f);
  // Six entries are more than four, so the title gets a line of its own. The next break follows
  // index 4, because a sixth entry is still to come.
  EXPECT_STREQ(buf, "list  6 nodes:\n    10.0.0.1[quorum]  10.0.0.2  10.0.0.3  10.0.0.4  10.0.0.5\n    10.0.0.6\n");
}

TEST(LocalInterfaces, LoopbackIsNeverListed)
{
  llc_my_interfaces.clear();
  // With loopback alone the scan returns ENETDOWN, which says nothing about the filter, so the
  // test is skipped.
  if (llc_init_interfaces() != 0)
    GTEST_SKIP() << "no IPv4 interface besides loopback";
  for (int i = 0; i < llc_my_interfaces.count; i++)
    EXPECT_FALSE(llc_my_interfaces.entries[i].addr == (IpAddr{{127, 0, 0, 1}}));
}

TEST(FailureTimeouts, ByError)
{
  struct Case { Errno e; int timeout; };
  const Case cases[] = {
      {0, 0}, {ENETDOWN, 60}, {ENETUNREACH, 60}, {ENETRESET, 60}, {EHOSTDOWN, 60},
      {EHOSTUNREACH, 60}, {EPIPE, 300}, {ECONNRESET, 300}, {ETIMEDOUT, 300},
      {ECONNREFUSED, 300}, {E_NODE_FAILED, 300}, {ENOTCONN, -1}, {EIO, -1},
      // A peer's malformed message drops that connection only.
      {EBADMSG, 0}, {EMSGSIZE, 0},
  };
  // The cases share one line of code, so the error number is printed to tell which failed.
  for (const Case& c : cases)
    EXPECT_EQ(connFailureTimeout(c.e), c.timeout) << c.e;
}

}  // namespace
