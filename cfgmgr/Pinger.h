// The ICMP pinger: echo requests over a raw socket to tell whether a node's
// host is alive apart from its daemon's connection, with a receive thread
// that clears a node's outstanding mark when its echo reply arrives.
#pragma once

#include <cstdint>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

// The Internet checksum (RFC 1071).
uint16_t in_cksum(const unsigned short* data, int len);

constexpr int PING_REQUEST_LEN = 28;
constexpr int PING_REPLY_BUF = 48;
// Builds the 28-byte echo request.
void buildEchoRequest(uint8_t* buf, uint16_t identifier, uint16_t sequence);
// The identifier of an echo reply in buf[0..len) that starts with the IPv4
// header: 0 and *ident set, or -1 when it is no echo reply.
int parseEchoReply(const uint8_t* buf, int len, uint16_t* ident);

class Pinger {
 public:
  explicit Pinger(Errno* err);
  ~Pinger();
  int send(int32_t node);
  void cancel(int32_t node);
  int receive(int32_t node);
  void receiveLoop();

  // How node addresses and IPv4 addresses map (the node table and the node
  // list); tests may set their own before pinging.
  static bool (*nodeIp)(int32_t node, IpAddr* out);
  static int32_t (*ipNode)(const IpAddr& a);
  static int32_t (*highestNode)();

 private:
  int sock = -1;
  uint32_t sequence = 0;
  uint32_t identifier = 0;
  uint32_t stop = 0;
  Bitmap* outstanding = nullptr;
  std::mutex mutex;            // "Pinger Mutex"
  std::condition_variable cond;   // "PingerCond"
  std::thread* thread = nullptr;  // "PingerThread"
};

extern Pinger* pingerP;
