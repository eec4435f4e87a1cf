// The per-node group service: connections, heartbeats, the view of the
// services that reach each other, the local providers and subscribers, and
// the replica of every group.  The leader's protocol engine is in
// ZuPtsLeader.cpp.
#include "platform/groupsvc/ZuPtsService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "classes/basic/ReservedPort.h"
#include "platform/groupsvc/zu_pt.h"

namespace zupt {

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t wallMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec / 1000);
}

static void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string readClusterFile(const std::string& path, ServiceConfig& cfg) {
  std::ifstream f(path);
  if (!f) return "cannot read cluster file " + path;
  std::string line;
  int lineNo = 0;
  while (std::getline(f, line)) {
    lineNo++;
    std::istringstream ls(line);
    std::string num, addr;
    if (!(ls >> num) || num[0] == '#') continue;
    char* end = nullptr;
    long n = strtol(num.c_str(), &end, 10);
    in_addr a{};
    if (*end || n < 1 || n > 65535 || !(ls >> addr) || inet_pton(AF_INET, addr.c_str(), &a) != 1)
      return path + ":" + std::to_string(lineNo) + ": expected '<number> <IPv4 address> [name]'";
    for (const auto& x : cfg.nodes)
      if (x.node == n || x.addr == a.s_addr)
        return path + ":" + std::to_string(lineNo) + ": node listed twice";
    cfg.nodes.push_back({uint16_t(n), a.s_addr});
  }
  if (cfg.nodes.empty()) return "no nodes in " + path;
  return "";
}

uint16_t findLocalNode(const ServiceConfig& cfg) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint16_t found = 0;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ad = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    for (const auto& n : cfg.nodes)
      if (n.addr == ad) found = n.node;
  }
  freeifaddrs(list);
  return found;
}

// Whether the interface that carries this address is up with a carrier.
static bool adapterUp(uint32_t addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr != addr) continue;
    up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    break;
  }
  freeifaddrs(list);
  return up;
}

Service::Service(const ServiceConfig& cfg) : cfg_(cfg) {
  stamp_ = wallMicros();
  // Provider ids differ between incarnations of the service, so that a
  // provider of an earlier one is never taken for a live one.
  nextPid_ = uint32_t(stamp_ % 1000000) * 1000 + 1;
  for (const auto& n : cfg_.nodes)
    if (n.node != cfg_.myNode) peers_[n.node].addr = n.addr;
  leader_ = cfg_.myNode;
}

void Service::logf(const char* fmt, ...) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char head[64];
  snprintf(head, sizeof head, "%02d:%02d:%02d.%03ld zupts[%u]: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
           ts.tv_nsec / 1000000, cfg_.myNode);
  char body[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s%s\n", head, body);
}

std::string Service::open() {
  uint32_t myAddr = 0;
  for (const auto& n : cfg_.nodes)
    if (n.node == cfg_.myNode) myAddr = n.addr;
  if (!myAddr) return "node " + std::to_string(cfg_.myNode) + " is not in the cluster file";
  sockaddr_un su{};
  if (cfg_.socketPath.size() >= sizeof su.sun_path) return "socket path too long";
  unixFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  su.sun_family = AF_UNIX;
  strcpy(su.sun_path, cfg_.socketPath.c_str());
  ::unlink(su.sun_path);
  // Only the owner (root: the daemon and the node's tools) may connect.
  mode_t old = umask(077);
  int rc = ::bind(unixFd_, reinterpret_cast<sockaddr*>(&su), sizeof su);
  umask(old);
  if (rc != 0 || ::listen(unixFd_, 64) != 0)
    return "cannot listen on " + cfg_.socketPath + ": " + strerror(errno);
  tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in si{};
  si.sin_family = AF_INET;
  si.sin_port = htons(cfg_.port);
  si.sin_addr.s_addr = myAddr;
  if (::bind(tcpFd_, reinterpret_cast<sockaddr*>(&si), sizeof si) != 0 || ::listen(tcpFd_, 64) != 0)
    return "cannot listen on port " + std::to_string(cfg_.port) + ": " + strerror(errno);
  setNonBlocking(unixFd_);
  setNonBlocking(tcpFd_);
  logf("node %u serving %s, port %u, heartbeat %d ms, timeout %d ms", cfg_.myNode,
       cfg_.socketPath.c_str(), cfg_.port, cfg_.heartbeatMs, cfg_.timeoutMs);
  return "";
}

void Service::run() {
  int tickMs = std::clamp(cfg_.heartbeatMs / 2, 10, 250);
  // A view changes only when a peer is reached or lost: the service of a
  // cluster of one node has no peer to reach, leads a view of itself from
  // the start and settles its groups with itself.
  if (peers_.empty()) viewChanged();
  for (;;) {
    while (!selfQueue_.empty()) {
      std::string body = std::move(selfQueue_.front());
      selfQueue_.pop_front();
      Reader r(body.data() + 1, body.size() - 1);
      onPeer(-1, cfg_.myNode, MsgKind(uint8_t(body[0])), r);
    }
    std::vector<pollfd> fds{{unixFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
    std::vector<int> ids;
    for (auto& [id, c] : conns_) {
      short ev = POLLIN;
      if (c.connecting || !c.out.empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
      ids.push_back(id);
    }
    int n = ::poll(fds.data(), fds.size(), tickMs);
    if (n < 0 && errno != EINTR) {
      logf("poll failed: %s", strerror(errno));
      return;
    }
    // One round of the loop takes a tick at most, unless the service stalled.
    int64_t now = nowMs();
    stalledOut_ = false;
    if (lastRoundMs_ != 0) forgiveStall(now - lastRoundMs_ - tickMs);
    lastRoundMs_ = now;
    if (n > 0) {
      if (fds[0].revents) acceptOn(unixFd_, false);
      if (fds[1].revents) acceptOn(tcpFd_, true);
      for (size_t i = 0; i < ids.size(); i++) {
        short re = fds[i + 2].revents;
        if (!re || !conns_.count(ids[i])) continue;
        if (re & POLLOUT) flushConn(ids[i]);
        if (conns_.count(ids[i]) && (re & (POLLIN | POLLHUP | POLLERR))) readConn(ids[i]);
      }
    }
    tick();
    if (leading() && synced_) {
      expirePhases();
      reconcile();
      schedule();
    }
  }
}

void Service::acceptOn(int lfd, bool peer) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A service dials from a port only root can bind, on a node of the
    // cluster file; a greeting from anywhere else could be anyone's.
    if (peer && (!fromReservedPort(from) || !listedAddress(from.sin_addr.s_addr))) {
      char a[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
      logf("refused a peer connection from %s port %u", a, unsigned(ntohs(from.sin_port)));
      ::close(fd);
      continue;
    }
    if (peer) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Conn c;
    c.fd = fd;
    c.peer = peer;
    c.since = nowMs();
    conns_[nextConn_++] = std::move(c);
  }
}

bool Service::listedAddress(uint32_t addr) const {
  for (const auto& [node, p] : peers_)
    if (p.addr == addr) return true;
  return false;
}

void Service::startConnect(uint16_t node) {
  Peer& p = peers_[node];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bindReservedPort(fd) != 0) {
    ::close(fd);
    p.nextTry = nowMs() + cfg_.heartbeatMs;
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in si{};
  si.sin_family = AF_INET;
  si.sin_port = htons(cfg_.port);
  si.sin_addr.s_addr = p.addr;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&si), sizeof si);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    p.nextTry = nowMs() + cfg_.heartbeatMs;
    return;
  }
  Conn c;
  c.fd = fd;
  c.peer = true;
  c.connecting = true;
  c.node = node;
  c.since = nowMs();
  int id = nextConn_++;
  conns_[id] = std::move(c);
  p.pendingConn = id;
}

void Service::closeConn(int id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn c = std::move(it->second);
  conns_.erase(it);
  ::close(c.fd);
  if (c.peer) {
    auto pit = peers_.find(c.node);
    if (pit == peers_.end()) return;
    Peer& p = pit->second;
    if (p.pendingConn == id) {
      p.pendingConn = -1;
      p.nextTry = nowMs() + cfg_.heartbeatMs;
    }
    if (p.conn == id) {
      p.conn = -1;
      p.nextTry = nowMs() + cfg_.heartbeatMs;
      logf("lost node %u", c.node);
      // A peer that closed on this node while it was stopped for a timeout
      // or more has lost it and gone on without it: the node comes back as
      // the newest member, never as the leader of the view it left, which
      // would end the providers of every node it has not reached again.
      if (stalledOut_) rejoinAsNew();
      viewChanged();
    }
    return;
  }
  std::vector<uint32_t> gone;
  for (auto& [pid, lp] : providers_)
    if (lp.conn == id) gone.push_back(pid);
  for (uint32_t pid : gone) providerGone(pid);
  for (auto s = subs_.begin(); s != subs_.end();)
    s = s->second.conn == id ? subs_.erase(s) : std::next(s);
}

// The provider's connection is closed: the library sees its service lost,
// and every provider of that connection has failed.
void Service::expelProvider(uint32_t pid) {
  auto it = providers_.find(pid);
  if (it != providers_.end()) closeConn(it->second.conn);
}

void Service::providerGone(uint32_t pid) {
  auto it = providers_.find(pid);
  if (it == providers_.end()) return;
  logf("provider %u (%s) failed", pid, it->second.group.c_str());
  providerByToken_.erase({it->second.conn, it->second.token});
  providers_.erase(it);
  for (auto v = voting_.begin(); v != voting_.end();)
    v = v->first.first == pid ? voting_.erase(v) : std::next(v);
  for (auto p = pending_.begin(); p != pending_.end();)
    p = p->second.pid == pid ? pending_.erase(p) : std::next(p);
  Writer w(P_PROVIDER_FAILED);
  w.u32(pid);
  sendTo(leader_, w);
}

void Service::flushConn(int id) {
  Conn& c = conns_[id];
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
      closeConn(id);
      return;
    }
    c.connecting = false;
    Writer w(P_HELLO);
    w.u16(cfg_.myNode);
    w.u64(stamp_);
    c.out += w.frame();
  }
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      closeConn(id);
      return;
    }
    c.out.erase(0, size_t(n));
  }
}

void Service::send(int id, Writer& w) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.out += w.frame();
  // A peer that takes nothing for this long is cut off; its heartbeat
  // timeout ends it.
  if (it->second.out.size() > (64u << 20)) {
    closeConn(id);
    return;
  }
  flushConn(id);
}

void Service::sendTo(uint16_t node, Writer& w) {
  if (node == cfg_.myNode) {
    selfQueue_.push_back(w.frame().substr(4));
    return;
  }
  auto it = peers_.find(node);
  if (it == peers_.end() || it->second.conn < 0) return;
  it->second.lastSend = nowMs();
  send(it->second.conn, w);
}

void Service::readConn(int id) {
  char buf[65536];
  for (;;) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ssize_t n = ::recv(it->second.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      closeConn(id);
      return;
    }
    it->second.in.append(buf, size_t(n));
    std::string body;
    bool bad = false;
    while (conns_.count(id) && takeFrame(conns_[id].in, body, bad)) {
      Conn& c = conns_[id];
      Reader r(body.data() + 1, body.size() - 1);
      MsgKind k = MsgKind(uint8_t(body[0]));
      if (!c.peer) {
        onLibrary(id, k, r);
      } else if (k == P_HELLO) {
        onHello(id, r);
      } else if (c.node && peers_.count(c.node) && peers_[c.node].conn == id) {
        peers_[c.node].lastRecv = nowMs();
        onPeer(id, c.node, k, r);
      }
    }
    if (bad) {
      closeConn(id);
      return;
    }
  }
}

void Service::onHello(int id, Reader& r) {
  uint16_t node = r.u16();
  uint64_t stamp = r.u64();
  auto pit = peers_.find(node);
  Conn& c = conns_[id];
  if (!r.ok() || pit == peers_.end() || (c.node && c.node != node)) {
    closeConn(id);
    return;
  }
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&from), &len) != 0 ||
      from.sin_addr.s_addr != pit->second.addr) {
    logf("refused a peer that named itself node %u from another address", node);
    closeConn(id);
    return;
  }
  bool accepted = !c.node;
  c.node = node;
  Peer& p = pit->second;
  if (accepted) {
    Writer w(P_HELLO);
    w.u16(cfg_.myNode);
    w.u64(stamp_);
    send(id, w);
  }
  if (p.pendingConn == id) p.pendingConn = -1;
  int old = p.conn;
  p.conn = id;
  if (old >= 0 && old != id) {
    conns_[old].peer = false;  // retire quietly: the peer lives on this one
    ::close(conns_[old].fd);
    conns_.erase(old);
  }
  p.stamp = stamp;
  p.lastRecv = p.lastSend = nowMs();
  logf("reached node %u", node);
  viewChanged();
}

// A service that did not run for a while (stopped, or its machine short
// of memory) heard nothing in that time through no fault of its peers: the
// time it lost does not count against their heartbeats.  A peer that
// really went meanwhile misses them one timeout later; one that gave up on
// this node has closed the connection.
void Service::forgiveStall(int64_t stalledMs) {
  // A busy machine delays rounds a little all the time: only a stop of half
  // the timeout or more is forgiven, so that a dead peer is still found.
  if (stalledMs < cfg_.timeoutMs / 2) return;
  logf("service stalled %lld ms: peers' heartbeats are judged from now", (long long)stalledMs);
  stalledOut_ = stalledMs >= cfg_.timeoutMs;
  int64_t now = nowMs();
  for (auto& [node, p] : peers_)
    if (p.conn >= 0) p.lastRecv = std::min(now, p.lastRecv + stalledMs);
  for (auto& [id, c] : conns_)
    if (c.peer && !c.node) c.since = std::min(now, c.since + stalledMs);
}

// A new stamp, told to the peers still connected too (a greeting again on
// their connection), so that all of them see the node as their newest
// member; the others learn it when they are reached again.
void Service::rejoinAsNew() {
  stalledOut_ = false;
  stamp_ = wallMicros();
  logf("lost by its peers during the stall: rejoins as a new member");
  for (auto& [node, p] : peers_) {
    if (p.conn < 0) continue;
    Writer w(P_HELLO);
    w.u16(cfg_.myNode);
    w.u64(stamp_);
    send(p.conn, w);
  }
}

void Service::tick() {
  int64_t now = nowMs();
  for (auto& [node, p] : peers_) {
    if (p.conn >= 0) {
      if (now - p.lastRecv > cfg_.timeoutMs) {
        logf("node %u missed its heartbeats", node);
        closeConn(p.conn);
        continue;
      }
      if (now - p.lastSend >= cfg_.heartbeatMs) {
        Writer w(P_HEARTBEAT);
        sendTo(node, w);
      }
    } else if (p.pendingConn >= 0) {
      if (now - conns_[p.pendingConn].since > cfg_.timeoutMs) closeConn(p.pendingConn);
    } else if (node > cfg_.myNode && now >= p.nextTry) {
      startConnect(node);
    }
  }
  // Accepted connections that never greet are dropped.
  std::vector<int> stale;
  for (auto& [id, c] : conns_)
    if (c.peer && !c.node && now - c.since > cfg_.timeoutMs) stale.push_back(id);
  for (int id : stale) closeConn(id);
  checkAdapters();
}

std::vector<std::pair<uint64_t, uint16_t>> Service::view() const {
  std::vector<std::pair<uint64_t, uint16_t>> v{{stamp_, cfg_.myNode}};
  for (const auto& [node, p] : peers_)
    if (p.conn >= 0) v.push_back({p.stamp, node});
  std::sort(v.begin(), v.end());
  return v;
}

bool Service::inView(uint16_t node) const {
  if (node == cfg_.myNode) return true;
  auto it = peers_.find(node);
  return it != peers_.end() && it->second.conn >= 0;
}

void Service::viewChanged() {
  auto v = view();
  uint16_t was = leader_;
  leader_ = v.front().second;
  std::string names;
  for (auto& [s, n] : v) names += " " + std::to_string(n);
  logf("view:%s; leader %u", names.c_str(), leader_);
  if (leading()) {
    leaderSync();
  } else {
    synced_ = false;
    running_.clear();
    if (was != leader_) sendReport(0);
  }
  checkAdapters();
}

void Service::sendReport(uint32_t round) {
  Writer w(P_REPORT);
  w.u32(round);
  w.u32(uint32_t(groups_.size()));
  for (auto& [name, g] : groups_) w.group(g);
  w.u32(uint32_t(providers_.size()));
  for (auto& [pid, lp] : providers_) w.u32(pid);
  sendTo(leader_, w);
}

void Service::resendPending() {
  for (auto& [seq, r] : pending_) {
    Writer w(P_REQUEST);
    w.request(r);
    sendTo(leader_, w);
  }
}

// ---- Library connections ----

void Service::onLibrary(int conn, MsgKind k, Reader& r) {
  Request q = r.request();
  if (!r.ok()) {
    closeConn(conn);
    return;
  }
  std::pair<int, int32_t> key{conn, q.token};
  switch (k) {
    case L_JOIN: {
      if (providerByToken_.count(key)) return;
      uint32_t pid = nextPid_++;
      providers_[pid] = {conn, q.token, q.group};
      providerByToken_[key] = pid;
      q.pid = pid;
      q.originNode = cfg_.myNode;
      q.seq = nextSeq_++;
      q.flags = ZU_PT_JOIN;
      pending_[q.seq] = q;
      Writer w(P_REQUEST);
      w.request(q);
      sendTo(leader_, w);
      break;
    }
    case L_CHANGE: {
      auto it = providerByToken_.find(key);
      if (it == providerByToken_.end()) return;
      q.pid = it->second;
      q.group = providers_[q.pid].group;
      q.originNode = cfg_.myNode;
      q.seq = nextSeq_++;
      q.flags = ZU_PT_STATE_VALUE_CHANGE;
      pending_[q.seq] = q;
      Writer w(P_REQUEST);
      w.request(q);
      sendTo(leader_, w);
      break;
    }
    case L_VOTE: {
      auto it = providerByToken_.find(key);
      if (it == providerByToken_.end()) return;
      LocalProvider& lp = providers_[it->second];
      q.pid = it->second;
      q.group = lp.group;
      q.originNode = cfg_.myNode;
      Writer w(P_VOTE);
      w.request(q);
      sendTo(leader_, w);
      break;
    }
    case L_SUBSCRIBE: {
      LocalSub s{conn, q.token, q.group};
      subs_[key] = s;
      if (q.group == ZU_PT_ADAPTER_GROUP) {
        checkAdapters();
        subscriptionNote(s, ZU_PT_SUB_MEMBERSHIP, adapters_, {}, std::nullopt);
      } else if (auto g = groups_.find(q.group); g != groups_.end() && !g->second.members.empty()) {
        int bits = ZU_PT_SUB_MEMBERSHIP | (g->second.value ? ZU_PT_SUB_STATE_VALUE : 0);
        subscriptionNote(s, bits, g->second.members, {}, g->second.value);
      }
      break;
    }
    case L_UNSUBSCRIBE:
      subs_.erase(key);
      break;
    default:
      closeConn(conn);
  }
}

// ---- Peer messages ----

void Service::onPeer(int conn, uint16_t from, MsgKind k, Reader& r) {
  switch (k) {
    case P_HEARTBEAT:
      return;
    case P_SYNC_REQUEST: {
      uint32_t round = r.u32();
      if (r.ok() && from == leader_ && !leading()) sendReport(round);
      return;
    }
    case P_REPORT: {
      uint32_t round = r.u32();
      std::map<std::string, GroupCopy> table;
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n && r.ok(); i++) {
        GroupCopy g = r.group();
        table[g.name] = std::move(g);
      }
      std::set<uint32_t> pids;
      n = r.u32();
      for (uint32_t i = 0; i < n && r.ok(); i++) pids.insert(r.u32());
      if (!r.ok() || !leading() || !inView(from)) return;
      if (round == 0) {
        // Unasked: the sender has just found this leader; a new round
        // asks it again.
        if (synced_) {
          leaderSync();
        } else {
          Writer w(P_SYNC_REQUEST);
          w.u32(round_);
          sendTo(from, w);
        }
        return;
      }
      if (round != round_ || synced_) return;  // an answer to an earlier round
      reports_[from] = std::move(table);
      live_[from] = std::move(pids);
      leaderSettle();
      return;
    }
    case P_REQUEST: {
      Request q = r.request();
      if (r.ok() && leading()) {
        q.originNode = from;
        leaderRequest(q);
      }
      return;
    }
    case P_VOTE: {
      Request q = r.request();
      if (r.ok() && leading()) {
        q.originNode = from;
        leaderVote(q);
      }
      return;
    }
    case P_EXPEL: {
      uint32_t pid = r.u32();
      if (r.ok() && from == leader_) expelProvider(pid);
      return;
    }
    case P_PROVIDER_FAILED: {
      uint32_t pid = r.u32();
      if (r.ok() && leading()) {
        live_[from].erase(pid);
        if (synced_) reconcile();
      }
      return;
    }
    case P_DELIVER: {
      if (from != leader_) return;
      uint32_t n = r.u32();
      std::vector<uint32_t> pids;
      for (uint32_t i = 0; i < n && r.ok(); i++) pids.push_back(r.u32());
      Note note = r.note();
      if (r.ok()) onDeliver(pids, note);
      return;
    }
    case P_DONE: {
      uint32_t seq = r.u32();
      if (r.ok()) pending_.erase(seq);
      return;
    }
    case P_COMMIT: {
      GroupCopy g = r.group();
      if (r.ok() && from == leader_ && !leading()) onCommit(g);
      return;
    }
    case P_SYNC: {
      std::map<std::string, GroupCopy> table;
      uint32_t n = r.u32();
      for (uint32_t i = 0; i < n && r.ok(); i++) {
        GroupCopy g = r.group();
        table[g.name] = std::move(g);
      }
      if (r.ok() && from == leader_ && !leading()) {
        onSync(std::move(table));
        resendPending();
      }
      return;
    }
    default:
      if (conn >= 0) closeConn(conn);
  }
}

void Service::onDeliver(const std::vector<uint32_t>& pids, Note& n) {
  for (uint32_t pid : pids) {
    auto it = providers_.find(pid);
    if (it == providers_.end()) continue;
    LocalProvider& lp = it->second;
    if (n.type == ZU_PT_N_PHASE_NOTIFICATION) voting_[{pid, n.group}] = n;
    if (n.type == ZU_PT_APPROVED_NOTIFICATION || n.type == ZU_PT_REJECTED_NOTIFICATION)
      voting_.erase({pid, n.group});
    n.token = lp.token;
    Writer w(N_NOTE);
    w.note(n);
    send(lp.conn, w);
  }
}

// A round gives up every protocol in flight, and the requests still held
// run again; but a provider that was asked to vote has taken the protocol's
// first phases as they came (a join that formed a group has made its
// provider the group's first member), so for it the protocol ends rejected,
// as if the providers beyond the lost link had failed with a default
// reject.  Its own request that the protocol ran has had its answer and is
// not run again.
void Service::rejectGivenUp() {
  std::map<std::pair<uint32_t, std::string>, Note> given = std::move(voting_);
  voting_.clear();
  for (auto& [key, n] : given) {
    auto& [pid, group] = key;
    if (n.proposer.node == cfg_.myNode && n.proposer.pid == pid) {
      for (auto p = pending_.begin(); p != pending_.end(); ++p)
        if (p->second.pid == pid && p->second.group == group) {
          pending_.erase(p);  // the oldest: the one in flight
          break;
        }
    }
    logf("group %s: protocol %u given up; provider %u sees it rejected", group.c_str(), n.protoId, pid);
    n.type = ZU_PT_REJECTED_NOTIFICATION;
    n.summary = ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED;
    auto g = groups_.find(group);
    n.current = g != groups_.end() ? g->second.members : Members{};
    n.curState = g != groups_.end() ? g->second.value : std::nullopt;
    onDeliver({pid}, n);
  }
}

void Service::onCommit(const GroupCopy& g) {
  auto it = groups_.find(g.name);
  std::optional<GroupCopy> before;
  if (it != groups_.end()) before = it->second;
  if (g.members.empty()) groups_.erase(g.name);
  else groups_[g.name] = g;
  notifyGroupChange(before ? &*before : nullptr, &g);
}

void Service::onSync(std::map<std::string, GroupCopy>&& table) {
  std::map<std::string, GroupCopy> old = std::move(groups_);
  groups_.clear();
  for (auto& [name, g] : table)
    if (!g.members.empty()) groups_[name] = g;
  std::set<std::string> names;
  for (auto& [n, g] : old) names.insert(n);
  for (auto& [n, g] : groups_) names.insert(n);
  for (const std::string& n : names) {
    auto a = old.find(n);
    auto b = groups_.find(n);
    GroupCopy empty;
    empty.name = n;
    notifyGroupChange(a == old.end() ? nullptr : &a->second, b == groups_.end() ? &empty : &b->second);
  }
  rejectGivenUp();
}

// ---- Subscriptions ----

void Service::subscriptionNote(const LocalSub& s, int bits, const Members& cur, const Members& chg,
                               const std::optional<std::string>& value) {
  Note n;
  n.type = ZU_PT_SUBSCRIPTION_NOTIFICATION;
  n.token = s.token;
  n.group = s.group;
  n.protocol = ZU_PT_SUBSCRIPTION;
  n.summary = bits;
  n.current = cur;
  n.changing = chg;
  if (bits & ZU_PT_SUB_STATE_VALUE) n.curState = value;
  Writer w(N_NOTE);
  w.note(n);
  send(s.conn, w);
}

void Service::notifyGroupChange(const GroupCopy* before, const GroupCopy* after) {
  static const Members none;
  const Members& was = before ? before->members : none;
  const Members& now = after->members;
  Members joined = minus(now, was), left = minus(was, now);
  bool valueChanged = (before ? before->value : std::nullopt) != after->value;
  int v = after->value ? ZU_PT_SUB_STATE_VALUE : 0;
  std::vector<LocalSub> subs;
  for (auto& [key, s] : subs_)
    if (s.group == after->name) subs.push_back(s);
  for (const LocalSub& s : subs) {
    if (!joined.empty())
      subscriptionNote(s, ZU_PT_SUB_MEMBERSHIP | ZU_PT_SUB_DELTA_JOIN | v, now, joined, after->value);
    if (!left.empty()) subscriptionNote(s, ZU_PT_SUB_DELTA_LEAVE | v, now, left, after->value);
    if (joined.empty() && left.empty() && valueChanged && v)
      subscriptionNote(s, ZU_PT_SUB_STATE_VALUE, now, {}, after->value);
  }
}

Members Service::adapterList() const {
  Members out;
  for (auto& [stamp, node] : view()) {
    Member m;
    m.node = node;
    for (const auto& n : cfg_.nodes)
      if (n.node == node) m.addr = n.addr;
    m.svc = stamp;
    if (node == cfg_.myNode && !adapterUp(m.addr)) continue;
    out.push_back(m);
  }
  return out;
}

void Service::checkAdapters() {
  Members now = adapterList();
  if (!adaptersKnown_) {
    adapters_ = now;
    adaptersKnown_ = true;
    return;
  }
  Members joined = minus(now, adapters_), left = minus(adapters_, now);
  if (joined.empty() && left.empty()) return;
  adapters_ = now;
  for (const Member& m : left) logf("adapter of node %u left", m.node);
  std::vector<LocalSub> subs;
  for (auto& [key, s] : subs_)
    if (s.group == ZU_PT_ADAPTER_GROUP) subs.push_back(s);
  for (const LocalSub& s : subs) {
    if (!left.empty()) subscriptionNote(s, ZU_PT_SUB_DELTA_LEAVE, now, left, std::nullopt);
    if (!joined.empty())
      subscriptionNote(s, ZU_PT_SUB_MEMBERSHIP | ZU_PT_SUB_DELTA_JOIN, now, joined, std::nullopt);
  }
}

}  // namespace zupt
