// The client library against a stand-in service on a UNIX socket: votes
// only inside a protocol, callback order and parallelism across tokens,
// unsubscribing from the own callback, signals and a lost connection.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/groupsvc/ZuPtWire.h"
#include "platform/groupsvc/zu_pt.h"

using namespace zupt;
using namespace std::chrono_literals;

namespace {

// A service that accepts the library's one connection.
class FakeService {
 public:
  FakeService() {
    path_ = "/tmp/zupt-client-test." + std::to_string(getpid()) + ".sock";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(lfd_, 1), 0);
    setenv(ZU_PT_SOCKET_ENV, path_.c_str(), 1);
  }
  ~FakeService() {
    closeClient();
    ::close(lfd_);
    ::unlink(path_.c_str());
  }
  void acceptClient() { fd_ = ::accept(lfd_, nullptr, nullptr); }
  void closeClient() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void note(int type, int token, int protocol = 0, int phase = 0, int summary = 0) {
    Note n;
    n.type = type;
    n.token = token;
    n.protocol = protocol;
    n.phase = uint32_t(phase);
    n.summary = summary;
    Writer w(N_NOTE);
    w.note(n);
    ASSERT_TRUE(writeAll(fd_, w.frame()));
  }
  // The next frame from the library: its kind and request.
  MsgKind next(Request& r) {
    std::string body;
    bool bad = false;
    while (!takeFrame(in_, body, bad)) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return MsgKind(0);
      in_.append(buf, size_t(n));
    }
    Reader rd(body.data() + 1, body.size() - 1);
    r = rd.request();
    return MsgKind(uint8_t(body[0]));
  }

 private:
  std::string path_, in_;
  int lfd_ = -1, fd_ = -1;
};

int setup() {
  int sock = -1;
  return zu_pt_setup(12, 7, &sock, 2, nullptr, 0, 0, nullptr, 0);
}

// Votes, then joins a second group from inside the callback.
std::atomic<int> voteRc{-1}, joinRc{-1};
void votingCb(const zu_pt_n_phase_notification_t* n) {
  static char value[] = "proposed";
  zu_pt_state_value_t v{8, value};
  voteRc = zu_pt_vote(n->gs_provider_token, ZU_PT_VOTE_CONTINUE, &v, nullptr, 0);
  zu_pt_join_request_t req{};
  strcpy(req.gs_group_name, "G2");
  zu_pt_token_t tok;
  joinRc = zu_pt_join(&tok, &req);
}

TEST(ZuPtClient, VotesOnlyInsideAProtocol) {
  FakeService svc;
  ASSERT_EQ(setup(), ZU_PT_OK);
  svc.acceptClient();
  zu_pt_join_request_t req{};
  memset(req.gs_group_name, 'g', sizeof req.gs_group_name);
  zu_pt_token_t tok = 0;
  EXPECT_EQ(zu_pt_join(&tok, &req), ZU_PT_NAME_TOO_LONG);
  strcpy(req.gs_group_name, "G");
  req.gs_n_phase_protocol_callback = votingCb;
  ASSERT_EQ(zu_pt_join(&tok, &req), ZU_PT_OK);
  Request r;
  ASSERT_EQ(svc.next(r), L_JOIN);
  EXPECT_EQ(r.group, "G");

  EXPECT_EQ(zu_pt_vote(tok, ZU_PT_VOTE_APPROVE, nullptr, nullptr, 0), ZU_PT_VOTE_NOT_EXPECTED);
  EXPECT_EQ(zu_pt_vote(tok + 100, ZU_PT_VOTE_APPROVE, nullptr, nullptr, 0), ZU_PT_BAD_MEMBER_TOKEN);
  svc.note(ZU_PT_N_PHASE_NOTIFICATION, tok, ZU_PT_JOIN, 1);
  EXPECT_EQ(zu_pt_dispatch(1), ZU_PT_OK);
  EXPECT_EQ(voteRc, ZU_PT_OK);
  EXPECT_EQ(joinRc, ZU_PT_OK);
  ASSERT_EQ(svc.next(r), L_VOTE);
  EXPECT_EQ(r.vote, ZU_PT_VOTE_CONTINUE);
  EXPECT_EQ(r.value, "proposed");
  ASSERT_EQ(svc.next(r), L_JOIN);
  EXPECT_EQ(r.group, "G2");
  EXPECT_EQ(zu_pt_vote(tok, ZU_PT_VOTE_APPROVE, nullptr, nullptr, 0), ZU_PT_VOTE_NOT_EXPECTED);
  EXPECT_EQ(zu_pt_quit(), 0);
}

// Subscription callbacks that record their order; token A's first one
// blocks until released, its second one unsubscribes A.
std::atomic<bool> release{false};
std::atomic<int> aToken{0};
std::vector<std::string> events;
std::mutex eventsMu;
std::atomic<int> unsubscribeRc{-1};
void record(const std::string& e) {
  std::lock_guard<std::mutex> g(eventsMu);
  events.push_back(e);
}
void subCb(const zu_pt_subscription_notification_t* n) {
  bool isA = n->gs_subscriber_token == aToken;
  int seq = n->gs_subscription_type;
  record(std::string(isA ? "A" : "B") + std::to_string(seq) + "+");
  if (isA && seq == 1)
    while (!release) std::this_thread::sleep_for(1ms);
  if (isA && seq == 2) unsubscribeRc = zu_pt_unsubscribe(n->gs_subscriber_token);
  record(std::string(isA ? "A" : "B") + std::to_string(seq) + "-");
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); i++) std::this_thread::sleep_for(1ms);
  return cond();
}

bool seen(const std::string& e) {
  std::lock_guard<std::mutex> g(eventsMu);
  return std::find(events.begin(), events.end(), e) != events.end();
}

TEST(ZuPtClient, OneTokenInOrderOthersInParallelAndUnsubscribeFromOwnCallback) {
  FakeService svc;
  ASSERT_EQ(setup(), ZU_PT_OK);
  svc.acceptClient();
  zu_pt_subscribe_request_t req{0, "S", subCb};
  zu_pt_token_t a, b;
  ASSERT_EQ(zu_pt_subscribe(&a, &req), ZU_PT_OK);
  ASSERT_EQ(zu_pt_subscribe(&b, &req), ZU_PT_OK);
  EXPECT_NE(a, b);
  aToken = a;
  std::atomic<int> ended{0};
  std::vector<std::thread> dispatchers;
  for (int i = 0; i < 4; i++)
    dispatchers.emplace_back([&] {
      while (zu_pt_dispatch(1) == ZU_PT_OK) {
      }
      ended++;
    });
  // The subscription type word numbers each token's notifications here.
  svc.note(ZU_PT_SUBSCRIPTION_NOTIFICATION, a, ZU_PT_SUBSCRIPTION, 0, 1);
  svc.note(ZU_PT_SUBSCRIPTION_NOTIFICATION, a, ZU_PT_SUBSCRIPTION, 0, 2);
  svc.note(ZU_PT_SUBSCRIPTION_NOTIFICATION, b, ZU_PT_SUBSCRIPTION, 0, 1);
  ASSERT_TRUE(waitFor([] { return seen("B1-"); })) << "B waited for A's blocked callback";
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(seen("A2+")) << "A's second callback ran while its first blocked";
  release = true;
  ASSERT_TRUE(waitFor([] { return seen("A2-"); }));
  EXPECT_EQ(unsubscribeRc, ZU_PT_OK);
  svc.note(ZU_PT_SUBSCRIPTION_NOTIFICATION, a, ZU_PT_SUBSCRIPTION, 0, 3);
  svc.note(ZU_PT_SUBSCRIPTION_NOTIFICATION, b, ZU_PT_SUBSCRIPTION, 0, 2);
  ASSERT_TRUE(waitFor([] { return seen("B2-"); }));
  EXPECT_FALSE(seen("A3+")) << "a notification reached an unsubscribed token";
  EXPECT_EQ(zu_pt_unsubscribe(a), ZU_PT_BAD_CLIENT_TOKEN);

  // The service going away ends every dispatcher with a nonzero result.
  svc.closeClient();
  for (auto& t : dispatchers) t.join();
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(zu_pt_quit(), 0);
}

void onSignal(int) {}

TEST(ZuPtClient, DispatchReturnsZeroWhenSignalled) {
  FakeService svc;
  ASSERT_EQ(setup(), ZU_PT_OK);
  svc.acceptClient();
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the wait is interrupted
  sigaction(SIGUSR1, &sa, nullptr);
  std::atomic<int> rc{-1};
  std::thread t([&] { rc = zu_pt_dispatch(1); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rc, -1) << "dispatch returned with nothing due";
  for (int i = 0; i < 100 && rc == -1; i++) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  EXPECT_EQ(rc, ZU_PT_OK);
  EXPECT_EQ(zu_pt_quit(), 0);
}

// A signal that parks the thread it reaches until the test lets it go, as
// an ending daemon parks its threads wherever they are.
std::atomic<bool> parkedGo{false};
std::atomic<int> parkedCount{0};
void park(int) {
  parkedCount++;
  while (!parkedGo) usleep(1000);
}

// An ending process parks its threads before it quits the session, some of
// them inside the library: holding its lock, or woken to take it.  The quit
// must still end the session at once (the service sees the connection end)
// and return.  Rounds go on until three of them caught a thread with the
// lock (the quit took its whole wait).
TEST(ZuPtClient, QuitEndsTheSessionWhileOtherThreadsAreParkedInside) {
  struct sigaction sa {};
  sa.sa_handler = park;
  sigaction(SIGUSR2, &sa, nullptr);
  int caught = 0;
  for (int round = 0; round < 60 && caught < 3; round++) {
    FakeService svc;
    ASSERT_EQ(setup(), ZU_PT_OK);
    svc.acceptClient();
    parkedGo = false;
    parkedCount = 0;
    std::atomic<bool> stop{false};
    // The quitter runs before any thread parks: a parked thread may hold a
    // lock of the allocator or of the thread runtime (the sanitizers'), which
    // a thread's start would wait for.  Nothing here allocates until the
    // parked threads go on.
    std::atomic<bool> quitReady{false}, quitGo{false}, quitDone{false};
    std::thread quitter([&] {
      quitReady = true;
      while (!quitGo) std::this_thread::sleep_for(1ms);
      zu_pt_quit();
      quitDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return quitReady.load(); }));
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++)
      callers.emplace_back([&] {
        while (!stop) zu_pt_dispatch(0);
      });
    std::this_thread::sleep_for(2ms);
    for (auto& t : callers) pthread_kill(t.native_handle(), SIGUSR2);
    ASSERT_TRUE(waitFor([] { return parkedCount == 8; }));
    auto start = std::chrono::steady_clock::now();
    quitGo = true;
    bool ended = waitFor([&] { return quitDone.load(); });
    auto took = std::chrono::steady_clock::now() - start;
    if (took > 500ms) caught++;
    stop = true;
    parkedGo = true;
    quitter.join();
    for (auto& t : callers) t.join();
    Request r;
    bool serviceSawEnd = ended && svc.next(r) == MsgKind(0);
    zu_pt_quit();  // tidies what the first quit had to leave
    ASSERT_TRUE(ended) << "round " << round << ": the quit waited for a parked thread ("
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms)";
    ASSERT_TRUE(serviceSawEnd) << "round " << round;
  }
}

TEST(ZuPtClient, AdapterInfoOnlyForALocalAddress) {
  zu_pt_adapter_info_request_t in{htonl(INADDR_LOOPBACK)};
  zu_pt_adapter_info_answer_t out{};
  ASSERT_EQ(zu_pt_get_adapter_info_by_addr(&in, &out), ZU_PT_OK);
  EXPECT_STREQ(out.gs_interface_name, "lo");
  EXPECT_STREQ(out.gs_network_type, "loopback");
  in.gs_address = htonl(0xC0000201);  // 192.0.2.1, a documentation address
  EXPECT_EQ(zu_pt_get_adapter_info_by_addr(&in, &out), ZU_PT_BAD_PARAMETER);
}

TEST(ZuPtClient, SetupWithoutAServiceFails) {
  setenv(ZU_PT_SOCKET_ENV, "/tmp/zupt-client-test.none.sock", 1);
  EXPECT_EQ(setup(), ZU_PT_CONNECT_FAILED);
  EXPECT_EQ(zu_pt_dispatch(1), ZU_PT_NO_INIT);
}

}  // namespace
