// Who may speak to a daemon over TCP: only root can bind a source port
// below 1024, so the daemons, the group services and the command call-back
// dial from such a port and their listeners refuse any other.  Header-only:
// the group services, which link nothing of ours, use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

constexpr int RESERVED_PORT_LIMIT = 1024;   // ports below it need root
constexpr int RESERVED_PORT_LOW = 600;      // the lowest one we take

// True when the connection's source port is one that only root can bind.
inline bool fromReservedPort(const struct sockaddr_in& peer)
{
  int port = ntohs(peer.sin_port);
  return peer.sin_family == AF_INET && port > 0 && port < RESERVED_PORT_LIMIT;
}

// Binds the socket s to a free reserved port of any local address, trying
// the range from a place that varies with the caller, so that two callers
// rarely meet.  0, or the bind's error (EACCES when not root, EADDRINUSE
// when every port is taken).
inline int bindReservedPort(int s)
{
  const int span = RESERVED_PORT_LIMIT - RESERVED_PORT_LOW;
  static unsigned next = (unsigned)getpid();
  int err = EADDRINUSE;
  for (int i = 0; i < span; i++) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(RESERVED_PORT_LOW + (__atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % span)));
    if (bind(s, (struct sockaddr*)&a, sizeof a) == 0)
      return 0;
    err = errno;
    if (err != EADDRINUSE)
      return err;
  }
  return err;
}
