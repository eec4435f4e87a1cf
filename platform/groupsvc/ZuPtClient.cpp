// The client library libzu_pt_r: one connection per process to the node's
// group service.  A reader thread of the library files every notification in
// the queue of its token; zu_pt_dispatch runs them, one at a time per token
// and in order, on the calling threads, and holds no lock while a callback
// runs, so that a callback that blocks stops only its own group.
#include "platform/groupsvc/zu_pt.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/groupsvc/ZuPtWire.h"

using namespace zupt;

namespace {

enum class TokenKind { provider, subscriber };

struct TokenState {
  TokenKind kind = TokenKind::provider;
  zu_pt_join_request_t join{};
  zu_pt_subscribe_request_t sub{};
  std::string subGroup;  // the subscriber's copy of the group name
  struct Queued {
    uint64_t arrival;
    Note note;
  };
  std::deque<Queued> queue;
  bool busy = false;      // a callback of this token runs
  bool dead = false;      // unsubscribed; erased once idle
  bool voteExpected = false;
  uint32_t voteProto = 0, votePhase = 0;  // the protocol phase the vote answers
};

struct Library {
  std::mutex mu;
  std::mutex writeMu;
  std::atomic<int> fd{-1};  // read without the lock only by the quit
  std::atomic<bool> readerRunning{false};
  int wakeFd = -1;
  bool lost = false;
  std::thread reader;
  std::map<int, TokenState> tokens;
  std::map<int, TokenState> retired;  // the tokens of the last session, until a setup
  int nextToken = 1;
  uint64_t arrivals = 0;  // numbers the notifications as they come
  zu_pt_delayed_error_callback_t* delayedCb = nullptr;
};

Library lib;

void wake(uint64_t n) {
  if (lib.wakeFd >= 0) (void)!::write(lib.wakeFd, &n, sizeof n);
}

bool sendFrame(Writer& w) {
  std::lock_guard<std::mutex> g(lib.writeMu);
  return lib.fd >= 0 && writeAll(lib.fd, w.frame());
}

void readerLoop(int fd) {
  std::string in, body;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, size_t(n));
    bool bad = false;
    while (takeFrame(in, body, bad)) {
      Reader r(body.data() + 1, body.size() - 1);
      if (uint8_t(body[0]) != N_NOTE) continue;
      Note note = r.note();
      if (!r.ok()) continue;
      std::lock_guard<std::mutex> g(lib.mu);
      auto it = lib.tokens.find(note.token);
      if (it == lib.tokens.end() || it->second.dead) continue;
      it->second.queue.push_back({++lib.arrivals, std::move(note)});
      wake(1);
    }
    if (bad) break;
  }
  {
    std::lock_guard<std::mutex> g(lib.mu);
    lib.lost = true;
    wake(uint64_t(1) << 40);  // every dispatcher, now and later, sees the loss
  }
  lib.readerRunning = false;
}

// The C records of one notification, built from its decoded form; they live
// while the callback runs.
struct Records {
  std::vector<zu_pt_provider_t> cur, chg;
  std::vector<zu_pt_adapter_info_t> curA, chgA;
  zu_pt_membership_t curM{}, chgM{};
  zu_pt_adapter_list_t curAL{}, chgAL{};
  std::string curS, propS, msgS;
  zu_pt_state_value_t cs{}, ps{};
  zu_pt_provider_message_t msg{};
  zu_pt_proposal_t prop{};

  static void fill(const Members& ms, std::vector<zu_pt_provider_t>& ps,
                   std::vector<zu_pt_adapter_info_t>& as) {
    for (const Member& m : ms) {
      ps.push_back({m.instance, m.node});
      zu_pt_adapter_info_t a{};
      a.gs_address = m.addr;
      a.gs_node_number = m.node;
      as.push_back(a);
    }
  }

  explicit Records(const Note& n) {
    fill(n.current, cur, curA);
    fill(n.changing, chg, chgA);
    curM = {unsigned(cur.size()), cur.data()};
    chgM = {unsigned(chg.size()), chg.data()};
    curAL = {unsigned(curA.size()), curA.data()};
    chgAL = {unsigned(chgA.size()), chgA.data()};
    prop.gs_protocol_number = uint16_t(n.protoNum);
    prop.gs_phase_number = uint16_t(n.phase);
    prop.gs_proposed_by = {n.proposer.instance, n.proposer.node};
    prop.gs_current_providers = &curM;
    prop.gs_changing_providers = &chgM;
    if (n.curState) {
      curS = *n.curState;
      cs = {unsigned(curS.size()), curS.data()};
      prop.gs_current_state_value = &cs;
    }
    if (n.propState) {
      propS = *n.propState;
      ps = {unsigned(propS.size()), propS.data()};
      prop.gs_proposed_state_value = &ps;
    }
    if (n.message) {
      msgS = *n.message;
      msg = {unsigned(msgS.size() + 1), msgS.data()};
      prop.gs_provider_message = &msg;
      prop.gs_proposal_flags |= ZU_PT_PROPOSAL_HAS_MESSAGE;
    }
  }
};

// Runs one notification's callback; no lock is held.
void runCallback(const TokenState& t, const Note& n) {
  Records rec(n);
  const zu_pt_join_request_t& j = t.join;
  switch (n.type) {
    case ZU_PT_N_PHASE_NOTIFICATION: {
      zu_pt_n_phase_notification_t x{n.type, n.token, n.protocol, 0, 0, &rec.prop};
      if (j.gs_n_phase_protocol_callback) j.gs_n_phase_protocol_callback(&x);
      break;
    }
    case ZU_PT_APPROVED_NOTIFICATION: {
      zu_pt_approved_notification_t x{n.type, n.token, n.protocol, n.summary, &rec.prop};
      if (j.gs_protocol_approved_callback) j.gs_protocol_approved_callback(&x);
      break;
    }
    case ZU_PT_REJECTED_NOTIFICATION: {
      zu_pt_rejected_notification_t x{n.type, n.token, n.protocol, n.summary, &rec.prop};
      if (j.gs_protocol_rejected_callback) j.gs_protocol_rejected_callback(&x);
      break;
    }
    case ZU_PT_ANNOUNCEMENT_NOTIFICATION: {
      zu_pt_announcement_notification_t x{n.type, n.token, n.summary};
      if (j.gs_announcement_callback) j.gs_announcement_callback(&x);
      break;
    }
    case ZU_PT_SUBSCRIPTION_NOTIFICATION: {
      zu_pt_subscription_notification_t x{};
      x.gs_notification_type = n.type;
      x.gs_subscriber_token = n.token;
      x.gs_subscription_type = n.summary;
      x.gs_state_value = rec.prop.gs_current_state_value;
      x.gs_current_membership = &rec.curM;
      x.gs_changing_membership = &rec.chgM;
      x.gs_current_adapters = &rec.curAL;
      x.gs_changing_adapters = &rec.chgAL;
      if (t.sub.gs_subscription_callback) t.sub.gs_subscription_callback(&x);
      break;
    }
    case ZU_PT_DELAYED_ERROR_NOTIFICATION: {
      zu_pt_failed_request_t req{};
      if (n.protocol == ZU_PT_JOIN) req.join = j;
      else if (n.protocol == ZU_PT_SUBSCRIPTION) req.subscribe = t.sub;
      else if (n.protocol == ZU_PT_STATE_VALUE_CHANGE)
        req.change = {2, 0, {unsigned(rec.curS.size()), rec.curS.data()}};
      zu_pt_delayed_error_notification_t x{n.type, n.token, n.protocol, n.summary, &req};
      if (lib.delayedCb) lib.delayedCb(&x);
      break;
    }
    default:
      break;
  }
}

// Takes the next due notification under the lock: the oldest one of a
// token whose callbacks are not running.
bool takeDue(int& token, Note& note, TokenState& copy) {
  TokenState* best = nullptr;
  for (auto& [tok, t] : lib.tokens) {
    if (t.busy || t.dead || t.queue.empty()) continue;
    if (!best || t.queue.front().arrival < best->queue.front().arrival) {
      best = &t;
      token = tok;
    }
  }
  if (!best) return false;
  note = std::move(best->queue.front().note);
  best->queue.pop_front();
  best->busy = true;
  if (note.type == ZU_PT_N_PHASE_NOTIFICATION) {
    best->voteExpected = true;
    best->voteProto = note.protoId;
    best->votePhase = note.phase;
  }
  copy.kind = best->kind;
  copy.join = best->join;
  copy.sub = best->sub;
  return true;
}

constexpr auto quitWait = std::chrono::seconds(1);
constexpr auto quitPoll = std::chrono::milliseconds(5);

// Takes the mutex by trying, which succeeds on a free one even when its
// wake-up went to a parked thread; false at the deadline.
bool lockBy(std::mutex& m, std::chrono::steady_clock::time_point until) {
  while (!m.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(quitPoll);
  }
  return true;
}

int newToken(TokenState&& t) {
  int tok = lib.nextToken++;
  lib.tokens.emplace(tok, std::move(t));
  return tok;
}

}  // namespace

extern "C" {

int zu_pt_setup(int, int, int* gs_socket, int, zu_pt_responsiveness_t*, int, int,
                zu_pt_delayed_error_callback_t* cb, int) {
  std::lock_guard<std::mutex> g(lib.mu);
  if (lib.fd >= 0) return ZU_PT_EXISTS;
  const char* path = getenv(ZU_PT_SOCKET_ENV);
  if (!path || !*path) path = ZU_PT_SOCKET_DEFAULT;
  sockaddr_un sa{};
  if (strlen(path) >= sizeof sa.sun_path) return ZU_PT_BAD_PARAMETER;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ZU_PT_SOCK_CREATE_FAILED;
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return ZU_PT_CONNECT_FAILED;
  }
  // A fresh wake-up counter: the last connection's loss left it high.
  if (lib.wakeFd >= 0) ::close(lib.wakeFd);
  lib.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (lib.wakeFd < 0) {
    ::close(fd);
    return ZU_PT_SOCK_INIT_FAILED;
  }
  lib.fd = fd;
  lib.lost = false;
  lib.tokens.clear();
  lib.retired.clear();
  lib.delayedCb = cb;
  lib.readerRunning = true;
  lib.reader = std::thread(readerLoop, fd);
  if (gs_socket) *gs_socket = fd;
  return ZU_PT_OK;
}

int zu_pt_get_adapter_info_by_addr(const zu_pt_adapter_info_request_t* in,
                                   zu_pt_adapter_info_answer_t* out) {
  if (!in || !out) return ZU_PT_BAD_PARAMETER;
  // The texts stay valid until the calling thread asks again.
  thread_local std::string ifname, netname, nettype;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ZU_PT_NOT_OK;
  int rc = ZU_PT_BAD_PARAMETER;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (sin->sin_addr.s_addr != in->gs_address) continue;
    uint32_t mask = a->ifa_netmask ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr
                                   : 0xffffffffu;
    in_addr net{sin->sin_addr.s_addr & mask};
    ifname = a->ifa_name;
    netname = std::string("net_") + inet_ntoa(net);
    nettype = (a->ifa_flags & IFF_LOOPBACK) ? "loopback" : "ether";
    out->gs_interface_name = ifname.data();
    out->gs_network_name = netname.data();
    out->gs_network_type = nettype.data();
    rc = ZU_PT_OK;
    break;
  }
  freeifaddrs(list);
  return rc;
}

int zu_pt_subscribe(zu_pt_token_t* token, const zu_pt_subscribe_request_t* request) {
  if (!token || !request || !request->gs_group_name || !request->gs_subscription_callback)
    return ZU_PT_BAD_PARAMETER;
  if (strlen(request->gs_group_name) > ZU_PT_MAX_GROUP_NAME) return ZU_PT_NAME_TOO_LONG;
  Writer w(L_SUBSCRIBE);
  {
    std::lock_guard<std::mutex> g(lib.mu);
    if (lib.fd < 0 || lib.lost) return ZU_PT_NO_INIT;
    TokenState t;
    t.kind = TokenKind::subscriber;
    t.sub = *request;
    t.subGroup = request->gs_group_name;
    int tok = newToken(std::move(t));
    TokenState& kept = lib.tokens[tok];
    kept.sub.gs_group_name = kept.subGroup.c_str();
    *token = tok;
    Request r;
    r.token = tok;
    r.group = kept.subGroup;
    r.flags = request->gs_subscription_control;
    w.request(r);
  }
  return sendFrame(w) ? ZU_PT_OK : ZU_PT_NOT_OK;
}

int zu_pt_unsubscribe(zu_pt_token_t token) {
  Writer w(L_UNSUBSCRIBE);
  {
    std::lock_guard<std::mutex> g(lib.mu);
    auto it = lib.tokens.find(token);
    if (it == lib.tokens.end() || it->second.dead || it->second.kind != TokenKind::subscriber)
      return ZU_PT_BAD_CLIENT_TOKEN;
    // Erased now, or by its own callback's dispatcher when that ends.
    if (it->second.busy) it->second.dead = true;
    else lib.tokens.erase(it);
    Request r;
    r.token = token;
    w.request(r);
  }
  sendFrame(w);  // a lost connection has dropped the subscription anyway
  return ZU_PT_OK;
}

int zu_pt_join(zu_pt_token_t* token, const zu_pt_join_request_t* request) {
  if (!token || !request) return ZU_PT_BAD_PARAMETER;
  size_t len = strnlen(request->gs_group_name, sizeof request->gs_group_name);
  if (len == sizeof request->gs_group_name) return ZU_PT_NAME_TOO_LONG;
  if (len == 0) return ZU_PT_BAD_PARAMETER;
  const zu_pt_group_attributes_t* attr = request->gs_group_attributes;
  if (attr && attr->gs_num_phases < 0) return ZU_PT_BAD_GROUP_ATTRIBUTES;
  Writer w(L_JOIN);
  {
    std::lock_guard<std::mutex> g(lib.mu);
    if (lib.fd < 0 || lib.lost) return ZU_PT_NO_INIT;
    TokenState t;
    t.join = *request;
    int tok = newToken(std::move(t));
    *token = tok;
    Request r;
    r.token = tok;
    r.group = std::string(request->gs_group_name, len);
    r.localName = std::string(request->gs_provider_local_name,
                              strnlen(request->gs_provider_local_name, sizeof request->gs_provider_local_name));
    r.instance = request->gs_provider_instance_number;
    r.phases = attr && attr->gs_num_phases == 1 ? 1 : 2;
    r.defaultVote = attr && attr->gs_group_default_vote == ZU_PT_VOTE_APPROVE ? ZU_PT_VOTE_APPROVE
                                                                             : ZU_PT_VOTE_REJECT;
    r.timeLimit = attr && attr->gs_time_limit > 0 ? attr->gs_time_limit : 0;
    w.request(r);
  }
  return sendFrame(w) ? ZU_PT_OK : ZU_PT_NOT_OK;
}

int zu_pt_dispatch(int gs_block) {
  for (;;) {
    int token = 0;
    Note note;
    TokenState copy;
    {
      std::unique_lock<std::mutex> g(lib.mu);
      if (lib.fd < 0 && !lib.lost) return ZU_PT_NO_INIT;
      if (takeDue(token, note, copy)) {
        g.unlock();
        runCallback(copy, note);
        g.lock();
        auto it = lib.tokens.find(token);
        if (it != lib.tokens.end()) {
          it->second.busy = false;
          if (it->second.dead) lib.tokens.erase(it);
          else if (!it->second.queue.empty()) wake(1);
        }
        return ZU_PT_OK;
      }
      if (lib.lost) return ZU_PT_NOT_OK;
    }
    if (!gs_block) return ZU_PT_OK;
    pollfd p{lib.wakeFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) return ZU_PT_OK;  // the caller was signalled
      return ZU_PT_NOT_OK;
    }
    uint64_t one;
    (void)!::read(lib.wakeFd, &one, sizeof one);
  }
}

int zu_pt_vote(zu_pt_token_t token, int vote, const zu_pt_state_value_t* proposed,
               const zu_pt_provider_message_t* message, int default_vote) {
  if (vote < ZU_PT_VOTE_APPROVE || vote > ZU_PT_VOTE_REJECT) return ZU_PT_BAD_PARAMETER;
  if (default_vote < 0 || default_vote > ZU_PT_VOTE_REJECT) return ZU_PT_BAD_PARAMETER;
  if (proposed && proposed->gs_length && !proposed->gs_value) return ZU_PT_BAD_PARAMETER;
  Writer w(L_VOTE);
  {
    std::lock_guard<std::mutex> g(lib.mu);
    auto it = lib.tokens.find(token);
    if (it == lib.tokens.end() || it->second.kind != TokenKind::provider)
      return ZU_PT_BAD_MEMBER_TOKEN;
    if (!it->second.voteExpected) return ZU_PT_VOTE_NOT_EXPECTED;
    it->second.voteExpected = false;
    Request r;
    r.token = token;
    r.protoId = it->second.voteProto;
    r.phase = it->second.votePhase;
    r.vote = vote;
    r.defaultVote = default_vote;
    if (proposed) r.value = std::string(proposed->gs_value ? proposed->gs_value : "", proposed->gs_length);
    if (message && message->gs_message && message->gs_length > 0) {
      size_t n = strnlen(message->gs_message, std::min<size_t>(message->gs_length, ZU_PT_MAX_MESSAGE));
      r.message = std::string(message->gs_message, n);
    }
    w.request(r);
  }
  return sendFrame(w) ? ZU_PT_OK : ZU_PT_NOT_OK;
}

int zu_pt_change_state_value(zu_pt_token_t token, const zu_pt_state_change_request_t* request) {
  if (!request || request->gs_num_phases < 1) return ZU_PT_BAD_PARAMETER;
  const zu_pt_state_value_t& v = request->gs_new_state_value;
  if (v.gs_length && !v.gs_value) return ZU_PT_BAD_PARAMETER;
  Writer w(L_CHANGE);
  {
    std::lock_guard<std::mutex> g(lib.mu);
    auto it = lib.tokens.find(token);
    if (it == lib.tokens.end() || it->second.kind != TokenKind::provider)
      return ZU_PT_BAD_MEMBER_TOKEN;
    Request r;
    r.token = token;
    r.phases = request->gs_num_phases == 1 ? 1 : 2;
    r.value = std::string(v.gs_value ? v.gs_value : "", v.gs_length);
    w.request(r);
  }
  return sendFrame(w) ? ZU_PT_OK : ZU_PT_NOT_OK;
}

// A process that ends quits with its other threads parked wherever they
// were, some inside the library: one holding a lock, or one that an unlock
// woke to take it (the wake-up is then lost for every other waiter).  The
// quit shuts the connection first, which ends the session for the service
// (every provider of this process fails), and waits no longer than this
// for the locks and the reader; past it the library stays shut but not
// tidied (a later quit tidies it).
int zu_pt_quit(void) {
  int fd = lib.fd;
  if (fd < 0) return EBADF;
  ::shutdown(fd, SHUT_RDWR);
  auto until = std::chrono::steady_clock::now() + quitWait;
  while (lib.readerRunning && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(quitPoll);
  if (lib.readerRunning || !lockBy(lib.writeMu, until)) return 0;
  if (!lockBy(lib.mu, until)) {
    lib.writeMu.unlock();
    return 0;
  }
  std::thread reader = std::move(lib.reader);
  int rc = ::close(fd) == 0 ? 0 : errno;
  lib.fd = -1;
  lib.lost = false;  // no connection now: calls answer ZU_PT_NO_INIT
  // The tokens go, but their memory is given back by the next setup: a
  // parked thread may hold the allocator's lock, and a free would wait.
  lib.retired.swap(lib.tokens);
  lib.mu.unlock();
  lib.writeMu.unlock();
  // The reader is past its last lock, but its end still frees its buffers
  // and its thread, which a parked thread holding the allocator's lock
  // would hold up: it ends on its own.
  if (reader.joinable()) reader.detach();
  return rc;
}

}  // extern "C"
