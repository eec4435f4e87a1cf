// Connections between daemons: one TcpConn per peer address, used in both
// directions, kept in the table theConnTab; the handshake that opens one,
// the send path llc_send_msg, the calls that break, mark and clear
// connections, and the communication dump.
#pragma once

#include <ctime>

#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "classes/vrcomm/VrcThreads.h"

struct RcvMsg;

enum TcpConnStatus : int32_t { csInit = 0, csConnecting = 1, csConnected = 2, csBroken = 3 };

class TcpConn {
 public:
  IpAddr addr;
  TcpConn* chainP = nullptr;
  ThMutex mx{mtxTcpConn};
  ThCond connectCond{&mx, cvTcpConnectCondvar};
  ThCond useCond{&mx, cvTcpUseCondvar};
  uint8_t in_use = 0;
  uint8_t in_conn = 0;
  uint8_t brokeReported = 0;
  uint8_t was_broken = 0;
  int32_t connstatus = csInit;
  Errno err = 0;
  time_t etime = 0;
  int hsReader = 0;              // a thread reads the handshake reply
  int nIO = 0;
  int sock = -1;
  uint32_t nSent = 0, nRecvd = 0, nRetries = 0;
  NodeChar peerChar = initialNodeChar;
  // Receive state.
  RcvMsg* rcvMsgP = nullptr;
  uint8_t* rcvPtr = nullptr;
  uint32_t rcvGot = 0;
  uint32_t rcvExpect = 0;
  int32_t node = -1;

  static const char* status_id2name(int32_t s);
  void begin_use();
  void end_use();
  Errno write(const void* buf, int len);
  Errno writev(const struct iovec* iov, int n);
  Errno read(void* buf, int len, int seconds);
  Errno make_connection(int port);
  void shutdown();
  // Marks the connection broken with an error and shuts its socket down.
  void breakWith(Errno e);
  int receiveMsg();
  void clearCounters() { nSent = nRecvd = nRetries = 0; }

 private:
  Errno ioDone(Errno e, bool complete);
  Errno handshake(int* code, uint32_t* peerVersion, uint32_t* characteristics);
};

constexpr int CONN_BUCKETS = 256;
constexpr int MAX_HANDSHAKES = 16;   // accepted connections in their handshake at once
// Of them, the most that one source address holds, and the most that the
// senders not in the node list hold, so that the listed nodes always find
// room; an unlisted sender has UNLISTED_FIRST_READ seconds (or the connect
// timeout, if shorter) for its request.
constexpr int MAX_HANDSHAKES_PER_SOURCE = 2;
constexpr int MAX_UNLISTED_HANDSHAKES = MAX_HANDSHAKES / 2;
constexpr int UNLISTED_FIRST_READ = 5;

class TcpConnTab {
 public:
  ThMutex mx{mtxTcpConnTab};
  TcpConn* buckets[CONN_BUCKETS] = {};
  int listenSock = -1;

  // The connection of the address, locked; created when asked and absent.
  TcpConn* acquireConn(const IpAddr& a, bool create);
  void listen_accept();
  void checkBrokenConnectionTimeouts(time_t now);
  void twoNodeCheckBrokenConnectionTimeouts(time_t) {}
  int buildFDlist(struct pollfd* fds, int max);
  // Accepted connections in their handshake, each on a thread of its own,
  // and when the node list was last read again for an unknown sender.
  ThMutex handshakeMx{mtxUnknown};
  int nHandshakes = 0;
  int nUnlistedHandshakes = 0;
  struct HandshakeSource {
    IpAddr addr;
    int count;
    bool listed;
  } handshakeSources[MAX_HANDSHAKES] = {};
  ThMutex refreshMx{mtxUnknown};
  time_t lastRefresh = 0;

  // The accepting side of the handshake on one accepted socket; the first
  // read has firstRead seconds.
  Errno acceptOne(int s, const IpAddr& peer, int firstRead, int* rc);
  // Takes a handshake's place for the peer within the bounds above (false
  // when there is none), or gives it back.
  bool takeHandshake(const IpAddr& peer, bool listed);
  void giveHandshake(const IpAddr& peer);
  template <typename F> void forEach(F f)
  {
    for (TcpConn* head : buckets)
      for (TcpConn* c = head; c; c = c->chainP)
        f(c);
  }

 private:
  bool startHandshake(int s, const IpAddr& peer);
  void refreshForUnknownSender();
};
extern TcpConnTab* theConnTab;
extern uint32_t nTcpWrite[6];

// Two-node operation needs exactly two nodes: with any other count of the
// node list at path it is turned off, for this layer and for the program,
// with a message when there are more.
void vrcCheckTwoNodeCount(const char* path);

// Settings of the layer (the configuration file's values once it is read).
struct VrcSettings {
  int vrcTcpPort = 6667;
  int vrcWorkerPool = 10;
  int socketRcvBufferSize = 0;
  int socketSndBufferSize = 0;
  int listenOnAllInterfaces = 1;
  int connectTimeout = 60;      // seconds for each handshake read
  int clusterType = 1;          // 0: single node
  int useSingleNodeQuorum = 0;
  // The program's own two-node setting, which follows when the node list
  // turns two-node operation off (null: the program has none).
  int* programSingleNodeQuorum = nullptr;
  int useCoreQuorum = 0;
  int maxFeatureLevelAllowed = 0;
  const char* ClusterNodesFile = "/etc/cluster.nodes";
  const char* installDir = "/usr/ovk/karv";
};
extern VrcSettings vrcSettings;

Errno llc_send_msg(int32_t node, const struct iovec* iov, int iovcnt, uint32_t lowVer,
                   uint32_t bound);
void llc_set_error(int32_t node, Errno e);
Errno llc_clear_error(int32_t node);
void llc_break_conn(int32_t node, Errno e);
// Adds each node whose reported break is unread; returns the new count.
int llc_get_broken_connection_list(int32_t* nodes, int count, int max);
void llc_dump();
// Failure timeout in seconds for a connection error: 0 none, -1 a local
// network fault that shuts the daemon down.
int connFailureTimeout(Errno e);
// The address as text with the node's name; buf holds at least 80 bytes.
char* toaddrnamestring(const IpAddr& a, char* buf);
// Reads the extension items that follow a handshake record, at most maxTotal
// bytes in all and until the deadline; takes the characteristics word of a
// type-2 item; *oversize tells of an item above 16 MB or past maxTotal.
// Reads through the connection c, or the bare socket s when c is null.
Errno vrcReadHsItems(TcpConn* c, int s, uint32_t len, uint32_t maxTotal, time_t deadline,
                     uint32_t* chars, bool* oversize);
// Creates the table and its listening socket and starts the accept thread.
Errno llc_startConnTab();
