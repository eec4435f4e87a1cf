// The services of one- and two-node clusters, each in a child process,
// against raw library connections: a provider that can no longer be reached
// while the leader runs a failure leave leaves with the provider that
// failed first, and the service goes on serving instead of running the
// leave again for ever; a protocol that a lost link gives up ends rejected
// for the providers that were voting in it on either side, and is not run
// again when the link heals.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/groupsvc/ZuPtWire.h"
#include "platform/groupsvc/ZuPtsService.h"
#include "platform/groupsvc/zu_pt.h"

using namespace zupt;

namespace {

constexpr int kAnswerMs = 10000;  // how long the service may take to answer

// The service of node `node` of a cluster of `count` nodes (127.0.0.N, on
// one port) in a child process; its log goes to a file that a failing test
// prints.
class ServiceChild {
 public:
  ServiceChild(uint16_t node = 1, uint16_t count = 1, uint16_t port = 0) {
    std::string base = "/tmp/zupts-svc-test." + std::to_string(getpid()) + "." + std::to_string(node);
    path_ = base + ".sock";
    log_ = base + ".log";
    ServiceConfig cfg;
    for (uint16_t n = 1; n <= count; n++)
      cfg.nodes.push_back({n, inet_addr(("127.0.0." + std::to_string(n)).c_str())});
    cfg.myNode = node;
    cfg.port = port;
    // Long enough that a loaded machine loses no heartbeat by chance.
    cfg.heartbeatMs = 200;
    cfg.timeoutMs = 2000;
    cfg.socketPath = path_;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      signal(SIGPIPE, SIG_IGN);
      Service svc(cfg);
      if (svc.open().empty()) svc.run();
      _exit(1);
    }
  }
  ~ServiceChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (::testing::Test::HasFailure()) (void)!system(("tail -40 " + log_ + " >&2").c_str());
    unlink(path_.c_str());
    unlink(log_.c_str());
  }
  const std::string& path() const { return path_; }
  void send(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  std::string path_, log_;
};

// A TCP port that nothing on this machine listens on just now.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One library connection, written and read frame by frame.  It votes
// approve in every phase it is asked to vote in.
class RawProvider {
 public:
  RawProvider(const std::string& path, int32_t instance) : instance_(instance) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    for (int i = 0; i < kAnswerMs; i++) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
      ::close(fd_);
      fd_ = -1;
      usleep(1000);  // the child has not bound its socket yet
    }
  }
  ~RawProvider() { close(); }
  bool connected() const { return fd_ >= 0; }
  void join(int32_t token, const std::string& group, int phases) {
    Request r;
    r.token = token;
    r.group = group;
    r.phases = phases;
    r.instance = instance_;
    r.defaultVote = ZU_PT_VOTE_REJECT;
    Writer w(L_JOIN);
    w.request(r);
    ASSERT_TRUE(writeAll(fd_, w.frame()));
  }
  void subscribe(int32_t token, const std::string& group) {
    Request r;
    r.token = token;
    r.group = group;
    Writer w(L_SUBSCRIBE);
    w.request(r);
    ASSERT_TRUE(writeAll(fd_, w.frame()));
  }
  // Whether it votes approve when asked, or leaves the phase waiting.
  bool votes = true;
  // Reads notes until one satisfies `done` (kept in `got`); false when
  // none came in time.
  bool until(const std::function<bool(const Note&)>& done, Note* got = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    for (;;) {
      Note n;
      while (take(n)) {
        if (n.type == ZU_PT_N_PHASE_NOTIFICATION && votes) vote(n);
        if (done(n)) {
          if (got) *got = n;
          return true;
        }
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) return false;
      in_.append(buf, size_t(len));
    }
  }
  // Takes no more notes: the service's next send to it fails, though its
  // connection shows the service nothing until then.
  void deaf() { ::shutdown(fd_, SHUT_RD); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool take(Note& n) {
    std::string body;
    bool bad = false;
    if (!takeFrame(in_, body, bad) || uint8_t(body[0]) != N_NOTE) return false;
    Reader r(body.data() + 1, body.size() - 1);
    n = r.note();
    return r.ok();
  }
  void vote(const Note& n) {
    Request r;
    r.token = n.token;
    r.protoId = n.protoId;
    r.phase = n.phase;
    r.vote = ZU_PT_VOTE_APPROVE;
    Writer w(L_VOTE);
    w.request(r);
    writeAll(fd_, w.frame());
  }

  int32_t instance_;
  int fd_ = -1;
  std::string in_;
};

auto note(int32_t type, int32_t token) {
  return [type, token](const Note& n) { return n.type == type && n.token == token; };
}
auto approved(int32_t token) { return note(ZU_PT_APPROVED_NOTIFICATION, token); }
// An adapter membership that holds node 1's adapter (the only address of
// the two on an interface of this machine).
auto seesNode1(int32_t token) {
  return [token](const Note& n) {
    return n.type == ZU_PT_SUBSCRIPTION_NOTIFICATION && n.token == token &&
           std::any_of(n.current.begin(), n.current.end(), [](const Member& m) { return m.node == 1; });
  };
}

TEST(ZuPtsService, AProviderLostDuringAFailureLeaveLeavesWithIt) {
  ServiceChild svc;
  // Both providers are in a one-phase group R (token 1) and an n-phase
  // group G (token 2).
  RawProvider x(svc.path(), 1), y(svc.path(), 2);
  ASSERT_TRUE(x.connected() && y.connected());
  for (RawProvider* p : {&x, &y}) {
    p->join(1, "R", 1);
    ASSERT_TRUE(p->until(approved(1)));
    p->join(2, "G", 2);
    if (p == &y) {  // x votes on y's join
      ASSERT_TRUE(x.until(note(ZU_PT_N_PHASE_NOTIFICATION, 2)));
    }
    ASSERT_TRUE(p->until(approved(2)));
  }
  // y fails.  R's failure leave runs first, and its approval cannot reach
  // x: x fails while G's failure leave of y waits to start, with x as its
  // only participant.
  x.deaf();
  y.close();
  // The service still serves, and neither failed provider is left in
  // either group.
  RawProvider z(svc.path(), 3);
  ASSERT_TRUE(z.connected());
  Note n;
  z.join(1, "R", 1);
  ASSERT_TRUE(z.until(approved(1), &n)) << "the service stopped serving";
  EXPECT_EQ(n.current.size(), 1u);
  z.join(2, "G", 2);
  ASSERT_TRUE(z.until(approved(2), &n));
  EXPECT_EQ(n.current.size(), 1u);
}

TEST(ZuPtsService, AJoinGivenUpByALostLinkEndsRejectedOnBothSides) {
  uint16_t port = freePort();
  ServiceChild one(1, 2, port);
  RawProvider a(one.path(), 1);
  ASSERT_TRUE(a.connected());
  // Node 2's service starts once node 1's serves, so node 1's leads the two.
  ServiceChild two(2, 2, port);
  RawProvider b(two.path(), 2);
  ASSERT_TRUE(b.connected());
  b.subscribe(9, ZU_PT_ADAPTER_GROUP);
  ASSERT_TRUE(b.until(seesNode1(9))) << "the services never met";
  a.join(1, "G", 2);
  ASSERT_TRUE(a.until(approved(1)));
  // b's join waits for a's vote when node 2's service stops answering.
  a.votes = false;
  b.join(2, "G", 2);
  ASSERT_TRUE(a.until(note(ZU_PT_N_PHASE_NOTIFICATION, 1)));
  ASSERT_TRUE(b.until(note(ZU_PT_N_PHASE_NOTIFICATION, 2)));
  two.send(SIGSTOP);
  Note n;
  ASSERT_TRUE(a.until(note(ZU_PT_REJECTED_NOTIFICATION, 1), &n));
  EXPECT_EQ(n.protocol, ZU_PT_JOIN);
  EXPECT_EQ(n.summary, ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED);
  EXPECT_EQ(n.current.size(), 1u);
  // Node 2's service finds the link lost too once it runs again.
  two.send(SIGCONT);
  ASSERT_TRUE(b.until(note(ZU_PT_REJECTED_NOTIFICATION, 2), &n));
  EXPECT_EQ(n.protocol, ZU_PT_JOIN);
  EXPECT_EQ(n.current.size(), 1u);  // a, as node 2 knew the group
  // After the healing b's given-up join is not run again: a join it asks
  // for anew is the one that makes it a member.
  a.votes = true;
  ASSERT_TRUE(b.until(seesNode1(9)));
  b.join(3, "G", 2);
  ASSERT_TRUE(a.until(note(ZU_PT_N_PHASE_NOTIFICATION, 1)));
  bool oldJoinApproved = false;
  ASSERT_TRUE(b.until([&](const Note& n) {
    oldJoinApproved |= approved(2)(n);
    return approved(3)(n);
  }, &n));
  EXPECT_FALSE(oldJoinApproved);
  EXPECT_EQ(n.current.size(), 2u);
}

}  // namespace
