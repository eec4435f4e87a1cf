// Socket calls of the connections on non-blocking sockets: whole writes and
// reads that wait in poll, a bounded connect.  Each returns 0 or a Linux
// error number (104 when the peer closed).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

// Writes every byte; waits for room without limit; counts the waits.
int sockWritev(int s, const struct iovec* iov, int n, uint32_t* retries);
// As sockWritev for one buffer, at most seconds long (110 on time-out).
int sockWriteAll(int s, const void* buf, int n, int seconds);
// Reads exactly n bytes within seconds (110 on time-out).  When watch is
// given, a change of *watch to 3 (the connection broke) ends the read
// with 104: the error calls wake a handshake reader this way.
int sockReadFull(int s, void* buf, int n, int seconds, const volatile int32_t* watch);
int sockConnect(int s, const struct sockaddr* sa, socklen_t len, int seconds);
