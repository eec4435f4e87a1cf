// Waiting socket I/O of the connections (see SocketIO.h).
#include "classes/vrcomm/SocketIO.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Gives the connection layer blocking-style calls on non-blocking sockets. Each call tries its
// socket operation first and goes to waitFor only when that would block, then tries again.
// Deadlines are absolute times from the monotonic clock, so setting the system time does not
// stretch or cut them. Errors come back as return values, with 0 for success.
static long nowMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Waits for the event; 0, 110 at the deadline (-1: none), or an error.
static int waitFor(int s, short ev, long deadline)
{
  for (;;) {
    int slice = 200;
    if (deadline >= 0) {
      long left = deadline - nowMs();
      if (left <= 0)
        return ETIMEDOUT;
      if (left < slice)
        slice = (int)left;
    }
    // Any event poll reports, an error or hang-up included, counts as ready; the caller's next
    // socket call then finds out what happened.
    struct pollfd p = {s, ev, 0};
    int n = poll(&p, 1, slice);
    if (n < 0 && errno != EINTR)
      return errno;
    if (n > 0)
      return 0;
  }
}

int sockWritev(int s, const struct iovec* iov, int n, uint32_t* retries)
{
  struct iovec v[16];
  if (n > 16)
    return EINVAL;
  // Partial writes change the entries, so the work is done on a copy and the caller's array stays
  // as it was.
  memcpy(v, iov, n * sizeof *iov);
  int i = 0;
  while (i < n) {
    // A peer that has gone must give an error here, not a signal.
    struct msghdr mh = {};
    mh.msg_iov = v + i;
    mh.msg_iovlen = n - i;
    ssize_t w = sendmsg(s, &mh, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return errno;
      if (retries)
        (*retries)++;
      int e = waitFor(s, POLLOUT, -1);
      if (e)
        return e;
      continue;
    }
    // With lengths 10 and 20 and w = 15, the first entry is done and the second moves on by 5,
    // leaving 15.
    while (i < n && (size_t)w >= v[i].iov_len) {
      w -= v[i].iov_len;
      i++;
    }
    if (i < n) {
      v[i].iov_base = (char*)v[i].iov_base + w;
      v[i].iov_len -= w;
    }
  }
  return 0;
}

int sockWriteAll(int s, const void* buf, int n, int seconds)
{
  long deadline = nowMs() + seconds * 1000L;
  const char* p = (const char*)buf;
  while (n > 0) {
    ssize_t w = send(s, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return errno;
      int e = waitFor(s, POLLOUT, deadline);
      if (e)
        return e;
      continue;
    }
    p += w;
    n -= (int)w;
  }
  return 0;
}

int sockReadFull(int s, void* buf, int n, int seconds, const volatile int32_t* watch)
{
  long deadline = nowMs() + seconds * 1000L;
  char* p = (char*)buf;
  while (n > 0) {
    if (watch && *watch == 3)
      return ECONNRESET;
    ssize_t r = ::read(s, p, n);
    if (r == 0)
      return ECONNRESET;
    if (r < 0) {
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return errno;
      long left = deadline - nowMs();
      if (left <= 0)
        return ETIMEDOUT;
      // Waits at most 200 ms, so that *watch is looked at again; the time-out of such a slice is
      // no error.
      int e = waitFor(s, POLLIN, nowMs() + (left < 200 ? left : 200));
      if (e && e != ETIMEDOUT)
        return e;
      continue;
    }
    p += r;
    n -= (int)r;
  }
  return 0;
}

int sockConnect(int s, const struct sockaddr* sa, socklen_t len, int seconds)
{
  if (connect(s, sa, len) == 0)
    return 0;
  if (errno != EINPROGRESS)
    return errno;
  int e = waitFor(s, POLLOUT, nowMs() + seconds * 1000L);
  if (e)
    return e;
  // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded.
  int soerr = 0;
  socklen_t l = sizeof soerr;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &l);
  return soerr;
}
