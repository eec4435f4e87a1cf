// Helpers of the fuzz targets (karv_fuzz in cmake/KarvFuzz.cmake): a
// reader that takes selector bytes off the front of an input, a socket
// whose peer has sent the rest of the input and closed, and a process
// without a network, in which a host name in an input fails at once.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Selector bytes come off the front of an input; what is left is the
// record under test.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
  uint8_t take()
  {
    if (size == 0)
      return 0;
    size--;
    return *data++;
  }
};

// The largest input sent through a socket (below a socket pair's buffer,
// so that the write never blocks).
constexpr size_t FUZZ_SOCKET_MAX = 65536;

// A stream socket from which the input can be read, after which the peer
// has shut its side; -1 when no pair can be made.  *peer is the other
// end, still open for this side's answers (the caller closes both).
inline int fuzzSocketWith(const uint8_t* data, size_t size, int* peer)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return -1;
  int big = (int)(2 * FUZZ_SOCKET_MAX);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (size > FUZZ_SOCKET_MAX)
    size = FUZZ_SOCKET_MAX;
  for (size_t off = 0; off < size;) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0)
      break;
    off += (size_t)n;
  }
  shutdown(sv[1], SHUT_WR);
  *peer = sv[1];
  return sv[0];
}

// Cuts the process off every network (we run as root): host names in an
// input then fail without a resolver's wait.  A process that cannot
// unshare goes on, with lookups as slow as the machine's.
inline void fuzzWithoutNetwork()
{
  if (unshare(CLONE_NEWNET) != 0)
    std::perror("fuzz: unshare(CLONE_NEWNET)");
}

// Keeps a decoded value alive, so that the reads behind it stay in the
// program however far the compiler optimises.
template <class T>
inline void fuzzKeep(T v)
{
  asm volatile("" : : "g"(v) : "memory");
}
