// The ICMP pinger (see Pinger.h) and the configuration manager's pingNode.
#include "cfgmgr/Pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/IpArray.h"
#include "logger/Assert.h"

Pinger* pingerP = nullptr;

uint16_t in_cksum(const unsigned short* data, int len)
{
  uint32_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  for (; len > 1; len -= 2, p += 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
  }
  if (len == 1) {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

void buildEchoRequest(uint8_t* buf, uint16_t identifier, uint16_t sequence)
{
  memset(buf, 0, PING_REQUEST_LEN);
  buf[0] = 8;
  memcpy(buf + 4, &identifier, 2);
  memcpy(buf + 6, &sequence, 2);
  uint16_t ck = in_cksum(reinterpret_cast<unsigned short*>(buf), PING_REQUEST_LEN);
  memcpy(buf + 2, &ck, 2);
}

int parseEchoReply(const uint8_t* buf, int len, uint16_t* ident)
{
  if (len < 1)
    return -1;
  int hl = (buf[0] & 0x0F) * 4;
  if (len < hl + 8 || buf[hl] != 0)
    return -1;
  memcpy(ident, buf + hl + 4, 2);
  return 0;
}

static bool tableIp(int32_t node, IpAddr* out)
{
  NodeInfo* ni = theClusterCfg ? theClusterCfg->info(node) : nullptr;
  if (ni)
    *out = ni->addr;
  return ni != nullptr;
}
static int32_t listNode(const IpAddr& a)
{
  int i = llc_nodelist.find(a);
  return i < 0 ? -1 : llc_nodelist.entries[i].node;
}
static int32_t tableHighest() { return theClusterCfg ? theClusterCfg->highestAddr : 0; }

bool (*Pinger::nodeIp)(int32_t, IpAddr*) = tableIp;
int32_t (*Pinger::ipNode)(const IpAddr&) = listNode;
int32_t (*Pinger::highestNode)() = tableHighest;

Pinger::Pinger(Errno* err)
{
  identifier = (uint32_t)getpid() & 0xFFFF;
  outstanding = new (std::nothrow) Bitmap(MAX_NODES, ZeroBit);
  if (!outstanding) {
    *err = E_NOMEM;
    return;
  }
  sock = socket(AF_INET, SOCK_RAW, 1);
  timeval tv{20, 0};
  if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    *err = errno;
    return;
  }
  thread = new (std::nothrow) std::thread([this] { receiveLoop(); });
  ASSERT(thread != nullptr);
  *err = E_OK;
}

// The receive thread is joined before the bitmap and the socket go, since
// it uses both until it ends.
Pinger::~Pinger()
{
  {
    std::lock_guard<std::mutex> g(mutex);
    stop = 1;
    cond.notify_all();
  }
  if (sock >= 0)
    shutdown(sock, SHUT_RDWR);   // ends a recvfrom at once
  if (thread) {
    thread->join();
    delete thread;
  }
  delete outstanding;
  if (sock >= 0)
    close(sock);
}

int Pinger::send(int32_t node)
{
  std::lock_guard<std::mutex> g(mutex);
  Bit old;
  outstanding->setToOne(node, &old);
  IpAddr a;
  if (!nodeIp(node, &a))
    return -1;
  uint8_t req[PING_REQUEST_LEN];
  buildEchoRequest(req, (uint16_t)identifier, (uint16_t)sequence++);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr, a.b, 4);
  if (sendto(sock, req, sizeof req, 0, (sockaddr*)&to, sizeof to) != PING_REQUEST_LEN)
    return -1;
  cond.notify_all();
  return 0;
}

void Pinger::cancel(int32_t node)
{
  std::lock_guard<std::mutex> g(mutex);
  Bit old;
  outstanding->setToZero(node, &old);
}

int Pinger::receive(int32_t node)
{
  std::lock_guard<std::mutex> g(mutex);
  if (node > highestNode())
    return 0;
  return outstanding->testBit(node) ? 0 : 1;
}

void Pinger::receiveLoop()
{
  std::unique_lock<std::mutex> g(mutex);
  for (;;) {
    if (stop)
      return;
    while (outstanding->findOneBit(0) < 0) {
      cond.wait(g);   // "wait for an ICMP Echo reply to receive"
      if (stop)
        return;
    }
    g.unlock();
    uint8_t buf[PING_REPLY_BUF];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    if (stop)
      return;
    g.lock();
    uint16_t ident;
    if (n < 0 || parseEchoReply(buf, (int)n, &ident) != 0 || ident != (uint16_t)identifier)
      continue;
    IpAddr src;
    memcpy(src.b, &from.sin_addr, 4);
    int32_t node = ipNode(src);
    if (node < 0)
      continue;
    Bit old;
    outstanding->setToZero(node, &old);
  }
}

int ClusterConfiguration::pingNode(int32_t node, HiResTime wait)
{
  if (!pingerP)
    return 0;
  pingerP->send(node);
  usleep((useconds_t)((double)wait * 1e6));   // "delayed"
  int r = pingerP->receive(node);
  pingerP->cancel(node);
  return r;
}

void ClusterConfiguration::stopPing(NodeInfo* ni)
{
  if (ni->pingsSent > 0) {
    if (pingerP)
      pingerP->cancel(ni->nodeAddr);
    ni->pingsSent = 0;
    ni->pingsMissed = 0;
  }
}
