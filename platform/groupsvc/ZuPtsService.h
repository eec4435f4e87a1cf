// The per-node group service: serves the providers of its node over a UNIX
// socket, keeps heartbeats with the services of the other nodes over TCP,
// and, on the oldest service that it can reach (the leader), runs the
// protocols of every group.  One thread runs everything, so a provider whose
// callbacks block never delays a heartbeat.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/groupsvc/ZuPtWire.h"
#include "platform/groupsvc/ZuPtsGroups.h"

namespace zupt {

struct ServiceConfig {
  struct Node {
    uint16_t node = 0;
    uint32_t addr = 0;  // network order
  };
  std::vector<Node> nodes;
  uint16_t myNode = 0;
  uint16_t port = 6670;
  int heartbeatMs = 500;
  int timeoutMs = 3000;  // a peer silent this long has failed
  // The time a phase of a protocol may take, for groups that set none of
  // their own; 0: no limit.  Long, since callbacks legitimately block.
  int64_t protocolLimitMs = 600000;
  std::string socketPath;
};

// Monotonic milliseconds, and the time of day in microseconds.
int64_t nowMs();
uint64_t wallMicros();

// Reads the cluster file: lines "<group-services number> <IPv4 address> [name]",
// "#" comments.  Returns an error text, empty on success.
std::string readClusterFile(const std::string& path, ServiceConfig& cfg);

// The node among cfg.nodes whose address is one of this machine's (0 when none).
uint16_t findLocalNode(const ServiceConfig& cfg);

class Service {
 public:
  explicit Service(const ServiceConfig& cfg);
  // Opens the sockets; an error text, empty on success.
  std::string open();
  // Serves until a fatal error.
  void run();

 private:
  struct Conn {
    int fd = -1;
    bool peer = false;
    bool connecting = false;
    uint16_t node = 0;  // a peer's, once known
    std::string in, out;
    int64_t since = 0;  // when connecting started
  };
  struct Peer {
    uint32_t addr = 0;
    int conn = -1;  // established and greeted
    int pendingConn = -1;
    uint64_t stamp = 0;
    int64_t lastRecv = 0, lastSend = 0, nextTry = 0;
  };
  struct LocalProvider {
    int conn = 0;
    int32_t token = 0;
    std::string group;
  };
  struct LocalSub {
    int conn = 0;
    int32_t token = 0;
    std::string group;
  };
  // A protocol the leader runs.
  struct Proto {
    uint32_t id = 0;
    std::string group;
    int type = 0;
    Request req;  // of a join or state change
    bool hasReq = false;
    Members participants, changing, before;
    std::vector<PhaseVote> votes;
    std::optional<std::string> proposed;
    Member proposer;
    uint32_t phase = 0;
    int64_t deadline = 0;   // of the current phase; 0: none
    bool timedOut = false;  // a participant was failed for not voting
  };

  // Connections.
  void acceptOn(int lfd, bool peer);
  // True when addr (network order) is another node's of the cluster file.
  bool listedAddress(uint32_t addr) const;
  void startConnect(uint16_t node);
  void closeConn(int id);
  void readConn(int id);
  void flushConn(int id);
  void send(int id, Writer& w);
  void sendTo(uint16_t node, Writer& w);
  void forgiveStall(int64_t stalledMs);
  void rejoinAsNew();
  void tick();
  // Messages.
  void onLibrary(int conn, MsgKind k, Reader& r);
  void onPeer(int conn, uint16_t from, MsgKind k, Reader& r);
  void onHello(int conn, Reader& r);
  void onCommit(const GroupCopy& g);
  void onSync(std::map<std::string, GroupCopy>&& table);
  void onDeliver(const std::vector<uint32_t>& pids, Note& n);
  // Ends with a rejection every protocol that a local provider was asked
  // to vote in and that a new round has given up.
  void rejectGivenUp();
  void providerGone(uint32_t pid);
  // Membership of services.
  void viewChanged();
  std::vector<std::pair<uint64_t, uint16_t>> view() const;
  bool inView(uint16_t node) const;
  // Sends this service's groups and providers to the leader: the answer to
  // its round, or 0 when the leader is new to this service.
  void sendReport(uint32_t round);
  void resendPending();
  // Subscriptions.
  void notifyGroupChange(const GroupCopy* before, const GroupCopy* after);
  void subscriptionNote(const LocalSub& s, int bits, const Members& cur, const Members& chg,
                        const std::optional<std::string>& value);
  void checkAdapters();
  Members adapterList() const;
  // Leader.
  bool leading() const { return leader_ == cfg_.myNode; }
  void leaderSync();
  void leaderSettle();
  bool earlierIncarnation(const Request& r) const;
  void leaderRequest(const Request& r);
  void leaderVote(const Request& v);
  void reconcile();
  void schedule();
  bool onePhaseLeaveBusy() const;
  int64_t phaseLimitMs(const std::string& group, int32_t requested) const;
  void expirePhases();
  void expelProvider(uint32_t pid);
  void startLeave(const std::string& group);
  void startRequest(const Request& r);
  void startPhase(Proto& p);
  void checkPhase(Proto& p);
  void finish(Proto& p, bool approved, int summary, const std::optional<std::string>& msg);
  void deliver(const Members& to, const Note& n);
  void requestDone(const Request& r);
  void delayedError(const Request& r, int protocol, int code);
  bool providerLive(const Member& m) const;
  void logf(const char* fmt, ...);

  ServiceConfig cfg_;
  uint64_t stamp_ = 0;
  int64_t lastRoundMs_ = 0;  // when the service loop last came round
  bool stalledOut_ = false;  // this round follows a stall of a timeout or more
  int unixFd_ = -1, tcpFd_ = -1;
  std::map<int, Conn> conns_;
  int nextConn_ = 1;
  std::map<uint16_t, Peer> peers_;
  uint16_t leader_ = 0;
  std::deque<std::string> selfQueue_;  // frames this service sends itself
  std::map<std::string, GroupCopy> groups_;
  std::map<uint32_t, LocalProvider> providers_;
  std::map<std::pair<int, int32_t>, uint32_t> providerByToken_;
  std::map<std::pair<int, int32_t>, LocalSub> subs_;
  std::map<uint32_t, Request> pending_;
  // The last phase notification of every protocol a local provider takes
  // part in, by provider and group, until its outcome is delivered.
  std::map<std::pair<uint32_t, std::string>, Note> voting_;
  uint32_t nextPid_ = 1, nextSeq_ = 1;
  Members adapters_;
  bool adaptersKnown_ = false;
  // Leader state.
  std::map<uint16_t, std::map<std::string, GroupCopy>> reports_;
  std::map<uint16_t, std::set<uint32_t>> live_;
  bool synced_ = false;
  uint32_t round_ = 0;  // of gathering reports
  std::map<std::string, Proto> running_;
  std::map<std::string, Members> leaving_;
  std::map<std::string, std::deque<Request>> queued_;
  std::map<std::string, int64_t> retryAt_;  // a rejected failure leave waits
  std::set<std::pair<uint32_t, uint32_t>> doneReqs_;
  uint32_t nextProto_ = 1, tagSeq_ = 0;
  uint64_t lastJoinStamp_ = 0;
};

}  // namespace zupt
