// Thread-aware socket I/O: sockets stay non-blocking and the calling thread
// waits with Thread::select and Thread::poll, so that a thread blocked on the
// network shows in dumps as waiting on its descriptor.  Results are Linux
// error numbers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

constexpr int MAX_VRC_IOVCOUNT = 11;
const HiResTime sockWriteRetryDelay(0u, 500000u);
int maxSockWriteRetries = 10000;

int Thread::socket(int domain, int type, int protocol)
{
  int fd = ::socket(domain, type, protocol);
  if (fd < 0)
    return fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int on = 1;
  int rc = ioctl(fd, FIONBIO, &on);
  if (rc < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return rc;
  }
  return fd;
}

int Thread::read(int fd, char* buf, int n, int seconds)
{
  HiResTime deadline;
  if (seconds > 0)
    deadline = HiResTime::now() + HiResTime((unsigned)seconds, 0u);
  int got = 0;
  while (got < n) {
    if (seconds > 0 && HiResTime::now() >= deadline) {
      errno = ETIMEDOUT;   // callers read errno after -1
      return -1;
    }
    int rc = select(fd, 1, seconds > 0 ? &deadline : nullptr);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r == 0)
      return got;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return (int)r;
    }
    got += (int)r;
  }
  return n;
}

// The fault-injection point: a positive send result is taken as 0 once.
static ssize_t injectReset(ssize_t rc)
{
  if (resetOnSocketWrite.remaining < 0)
    return rc;
  if (resetOnSocketWrite.fires()) {
    resetOnSocketWrite.remaining = -1;
    if (rc > 0)
      rc = 0;
  }
  return rc;
}

// What to do after a send that sent nothing: 0 to send again, else the
// Linux error to return.
static int afterFailedSend(int fd, ssize_t rc, int* retries, int* nRetries)
{
  if (rc == 0)
    return ECONNRESET;
  int e = errno;
  if (e == EINTR)
    return 0;
  if (e == EAGAIN) {
    Thread::poll(fd, 0x004);   // an error condition shows on the next send
    return 0;
  }
  if (e == ENOBUFS || e == ENOMEM) {
    if (*nRetries >= maxSockWriteRetries)
      return e;
    (*nRetries)++;
    if (retries)
      (*retries)++;
    Thread::delayFor(sockWriteRetryDelay, 3, "delayed");
    return 0;
  }
  return e;
}

int Thread::write(int fd, const char* buf, int n, int* retries)
{
  int pos = 0;
  int nRetries = 0;
  while (pos < n) {
    ssize_t rc = injectReset(::send(fd, buf + pos, n - pos, MSG_NOSIGNAL));
    if (rc > 0) {
      pos += (int)rc;
      nRetries = 0;
      continue;
    }
    int e = afterFailedSend(fd, rc, retries, &nRetries);
    if (e != 0) {
      errno = e;
      return -1;
    }
  }
  return n;
}

int Thread::writev(int fd, const struct iovec* iov, int count, int* retries)
{
  struct iovec own[MAX_VRC_IOVCOUNT];
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = count;
  bool copied = false;
  int nRetries = 0;
  // Entries of length 0 are done already.
  while (msg.msg_iovlen > 0 && msg.msg_iov[0].iov_len == 0) {
    msg.msg_iov++;
    msg.msg_iovlen--;
  }
  while (msg.msg_iovlen > 0) {
    ssize_t rc = injectReset(::sendmsg(fd, &msg, MSG_NOSIGNAL));
    if (rc <= 0) {
      int e = afterFailedSend(fd, rc, retries, &nRetries);
      if (e != 0)
        return e;
      continue;
    }
    nRetries = 0;
    size_t left = (size_t)rc;
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen == 0)
      break;
    if (!copied) {
      // The caller's vector is never changed: go on with a copy of the rest.
      ASSERT(msg.msg_iovlen <= MAX_VRC_IOVCOUNT);
      std::memcpy(own, msg.msg_iov, msg.msg_iovlen * sizeof(struct iovec));
      msg.msg_iov = own;
      copied = true;
    }
    msg.msg_iov[0].iov_base = (char*)msg.msg_iov[0].iov_base + left;
    msg.msg_iov[0].iov_len -= left;
  }
  return 0;
}

static void printConnectError(int number, const char* text, const struct sockaddr* addr, int err)
{
  char ip[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &((const struct sockaddr_in*)addr)->sin_addr, ip, sizeof ip);
  consprintf(stdout, CatGets(18, number, text), ip, std::strerror(err));
}

int Thread::connect(int fd, const struct sockaddr* addr, unsigned len, unsigned printErrors)
{
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0)
    return 0;
  int e = errno;
  if (e == EINPROGRESS) {
    int r = poll(fd, 0x004);
    if (r != 0 && printErrors)
      printConnectError(34, "Connect progress select failed to %s: %s\n", addr, r);
    return r;
  }
  if (e == EISCONN)
    return 0;
  if (printErrors)
    printConnectError(32, "Connect failed to %s: %s\n", addr, e);
  return e;
}

int Thread::coAccept(int fd, struct sockaddr* addr, unsigned* len)
{
  select(fd, 1, nullptr);
  return ::accept(fd, addr, (socklen_t*)len);
}
