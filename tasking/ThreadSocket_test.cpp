// Thread-aware socket I/O over local stream sockets: whole writes through a
// small send buffer, writev leaving the caller's vector alone, deadlines and
// closed peers on read, the reset trigger, connect.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

namespace {

// Checks the socket calls of Thread for complete transfers and for the results they give on
// failure. The tests on connected sockets act on end a of a Unix socket pair through Thread, and
// where the peer takes part, end b is driven with plain system calls. Large transfers need a
// reader thread, since the data exceeds what the pair can buffer. The two write calls report
// differently: write gives a byte count or -1 with errno set, writev gives 0 or the error number
// itself.
struct Pair {
  int a, b;
  Pair()
  {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
    for (int fd : fds)
      fcntl(fd, F_SETFL, O_NONBLOCK);
    int small = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Pair()
  {
    close(a);
    // A test that closes b itself sets it to -1, as a second close could hit an unrelated
    // descriptor that got the same number.
    if (b >= 0)
      close(b);
  }
};

std::vector<char> pattern(size_t n)
{
  std::vector<char> v(n);
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is 1792 + 1,
  // cut to 1. A lost or doubled block of 256 bytes thus shows up in the comparison.
  for (size_t i = 0; i < n; i++)
    v[i] = char(i * 7 + i / 251);
  return v;
}

// Reads n bytes slowly on a plain thread, so that sends are partial.
std::vector<char> slowRead(int fd, size_t n)
{
  std::vector<char> got;
  char buf[3000];
  // The descriptor is non-blocking, so an empty socket gives -1 and a short sleep, while end of
  // file ends the loop with fewer than n bytes.
  while (got.size() < n) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0)
      got.insert(got.end(), buf, buf + r);
    else if (r == 0)
      break;
    else
      usleep(200);
  }
  return got;
}

TEST(ThreadSocket, WriteCompletesThroughPartialSends)
{
  Pair p;
  std::vector<char> data = pattern(300000);
  std::vector<char> got;
  // The reader must run before the write starts, and got may be looked at only after the join.
  std::thread reader([&] { got = slowRead(p.b, data.size()); });
  int retries = 0;
  EXPECT_EQ(Thread::write(p.a, data.data(), (int)data.size(), &retries), (int)data.size());
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(ThreadSocket, WritevLeavesTheCallersVectorUnchanged)
{
  Pair p;
  std::vector<char> d1 = pattern(70000), d2 = pattern(50001), d3 = pattern(90003);
  iovec iov[3] = {{d1.data(), d1.size()}, {d2.data(), d2.size()}, {d3.data(), d3.size()}};
  iovec copy[3];
  // A partial send can end inside an element, so this copy shows whether the call moved a base or
  // length in the caller's array.
  std::memcpy(copy, iov, sizeof iov);
  size_t total = d1.size() + d2.size() + d3.size();
  std::vector<char> got;
  std::thread reader([&] { got = slowRead(p.b, total); });
  EXPECT_EQ(Thread::writev(p.a, iov, 3, nullptr), 0);
  reader.join();
  EXPECT_EQ(std::memcmp(copy, iov, sizeof iov), 0);
  std::vector<char> want = d1;
  want.insert(want.end(), d2.begin(), d2.end());
  want.insert(want.end(), d3.begin(), d3.end());
  EXPECT_EQ(got, want);
}

TEST(ThreadSocket, ReadDeadlineSetsErrnoAndAClosedPeerGivesThePartialCount)
{
  Pair p;
  char buf[100];
  ASSERT_EQ(::write(p.b, "12345", 5), 5);
  errno = 0;
  HiResTime start = HiResTime::now();
  // Five of the ten bytes are there, yet the expired deadline gives -1 and not 5.
  EXPECT_EQ(Thread::read(p.a, buf, 10, 1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(HiResTime::now() - start, HiResTime(1u, 0u));

  ASSERT_EQ(::write(p.b, "abcde", 5), 5);
  close(p.b);
  p.b = -1;
  // Only the second five bytes arrive here, so the read that timed out had already taken "12345".
  EXPECT_EQ(Thread::read(p.a, buf, 20, 0), 5);
  EXPECT_EQ(std::memcmp(buf, "abcde", 5), 0);
}

TEST(ThreadSocket, ResetTriggerFailsOneWriteAndDisarms)
{
  Pair p;
  ASSERT_TRUE(TriggerPoint::arm("resetOnSocketWrite", 1));
  errno = 0;
  EXPECT_EQ(Thread::write(p.a, "hello", 5, nullptr), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(resetOnSocketWrite.remaining, -1);
  EXPECT_EQ(Thread::write(p.a, "hello", 5, nullptr), 5);
  ASSERT_TRUE(TriggerPoint::arm("resetOnSocketWrite", 1));
  iovec v = {(void*)"x", 1};
  EXPECT_EQ(Thread::writev(p.a, &v, 1, nullptr), ECONNRESET);
}

TEST(ThreadSocket, NonBlockingConnectAndAccept)
{
  int l = Thread::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  EXPECT_TRUE(fcntl(l, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(l, F_GETFD) & FD_CLOEXEC);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one; getsockname then stores it in a for the
  // connect calls.
  ASSERT_EQ(bind(l, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(l, (sockaddr*)&a, &len);
  ASSERT_EQ(listen(l, 4), 0);
  int c = Thread::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both steps, because the kernel completes the connection in the listen queue
  // before it is accepted.
  EXPECT_EQ(Thread::connect(c, (sockaddr*)&a, sizeof a, 0), 0);
  sockaddr_in peer;
  unsigned plen = sizeof peer;
  int s = Thread::coAccept(l, (sockaddr*)&peer, &plen);
  EXPECT_GE(s, 0);
  close(s);
  close(c);
  // Nobody listens any more: the refusal is returned.
  close(l);
  c = Thread::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(Thread::connect(c, (sockaddr*)&a, sizeof a, 0), 0);
  close(c);
}

}  // namespace
