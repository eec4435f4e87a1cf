// Failure deadlines of broken connections: a deadline that has passed stops
// the daemon with the network-error message, one still running does not.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"

namespace {

TcpConn* brokenConn(time_t deadline)
{
  const IpAddr peer{{10, 9, 9, 9}};
  if (llc_nodelist.find(peer) < 0)
    llc_nodelist.add(peer, 7, 0);
  if (!theConnTab)
    theConnTab = new TcpConnTab;
  TcpConn* c = theConnTab->acquireConn(peer, true);
  c->connstatus = csBroken;
  c->err = EHOSTUNREACH;
  c->etime = deadline;
  c->mx.release();
  return c;
}

TEST(BrokenConnDeathTest, PassedDeadlineStopsTheDaemon)
{
  time_t now = time(nullptr);
  brokenConn(now + 60);
  theConnTab->checkBrokenConnectionTimeouts(now);    // still running: nothing
  EXPECT_EXIT(
      {
        brokenConn(now - 1);
        theConnTab->checkBrokenConnectionTimeouts(now);
      },
      ::testing::ExitedWithCode(116), "Network error on 10.9.9.9, Check connectivity");
}

TEST(BrokenConnDeathTest, DeclaredFailureClearsTheDeadline)
{
  time_t now = time(nullptr);
  TcpConn* c = brokenConn(now - 1);
  llc_set_error(7, E_NODE_FAILED);
  EXPECT_EQ(c->etime, 0);
  EXPECT_EQ(c->err, E_NODE_FAILED);
  theConnTab->checkBrokenConnectionTimeouts(now);    // no shutdown
  EXPECT_EQ(llc_send_msg(-5, nullptr, 0, 0, 1), E_NODE_FAILED);
}

}  // namespace
