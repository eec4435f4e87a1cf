// Broken connections: closing the socket and setting the failure deadline,
// the calls that mark and clear connections, the deadline check, and the
// communication dump.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConnReceiver.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/DebugOutput.h"

// Takes failed connections down and decides what a failure costs: nothing, a deadline, or the
// whole daemon. breakWith() records the error and calls shutdown(), which drops the socket and any
// half-received message, then turns the error into a deadline in etime.
// checkBrokenConnectionTimeouts() stops the daemon once such a deadline has passed on a connection
// that is still broken. The calls that take a node number change a connection under its mx and
// broadcast connectCond before releasing it. The dump functions print the same state.
constexpr uint32_t NETWORK_ERROR_ID = 0xE699CB8A;

// Gives the seconds a broken connection may stay broken: 0 sets no deadline, and -1 marks an error
// that shutdown() answers by stopping the daemon unless a deadline is already running. ECONNRESET
// gives 300, EHOSTUNREACH 60.
int connFailureTimeout(Errno e)
{
  switch (e) {
    case 0:
    // A peer that sends a message we cannot parse loses this connection,
    // not our daemon: no deadline, and its next connect is accepted.
    case EBADMSG:
    case EMSGSIZE:
      return 0;
    case ENETDOWN: case ENETUNREACH: case ENETRESET: case EHOSTDOWN: case EHOSTUNREACH:
      return 60;
    case EPIPE: case ECONNRESET: case ETIMEDOUT: case ECONNREFUSED: case E_NODE_FAILED:
      return 300;
    default:
      return -1;
  }
}

// Console and log are written first because LOGSHUTDOWN does not come back.
[[noreturn]] static void networkErrorShutdown(const TcpConn* c)
{
  char a[20], text[128];
  IpAddr::tostring(c->addr, a);
  snprintf(text, sizeof text, CatGets(5, 6, "Network error on %s, Check connectivity"), a);
  consprintf(stderr, "%s\n", text);
  LOGSPECIFIC(0, NETWORK_ERROR_ID, 0, "Reason Code %d,  %s", c->err, text);
  LOGSHUTDOWN(c->err, (int)addrValue(c->addr));
}

void TcpConn::breakWith(Errno e)
{
  connstatus = csBroken;
  err = e;
  shutdown();
}

// Expects err to be set already, since the deadline is derived from it.
void TcpConn::shutdown()
{
  // Decides more than the console output: under useCoreQuorum it also selects whether the break is
  // reported or stays quiet.
  bool show = vrcNodeTableP->nodeStatus(node) >= NodeStatusValues::nsUp && !was_broken;
  char name[80];
  toaddrnamestring(addr, name);
  if (sock >= 0) {
    ::shutdown(sock, SHUT_RDWR);
    TcpConnReceiver::delConn(sock);
    // While nIO is nonzero the descriptor stays open, though shut down in both directions; closing
    // it would let the system give the same number to another connection.
    if (nIO == 0) {
      close(sock);
      sock = -1;
      if (show)
        consprintf(stdout, CatGets(5, 19, "Close connection to %s\n"), name);
    }
  }
  if (rcvMsgP) {
    freeRcvMsg(rcvMsgP);
    rcvMsgP = nullptr;
  }
  // Clears the receive position along with the freed message, so that nothing points into it and
  // no old byte counts carry over.
  rcvPtr = nullptr;
  rcvGot = rcvExpect = 0;
  int timeout = connFailureTimeout(err);
  if (timeout < 0) {
    // A deadline that is already running is kept: after ETIMEDOUT has set one, a second break with
    // an unlisted error returns here instead of stopping the daemon.
    if (!etime)
      networkErrorShutdown(this);
    return;
  }
  // A node already declared failed gets no deadline: nothing would clear it
  // (its connection was taken again by its old daemon and broke since), so
  // it would stop this daemon, or outlast the node's return.
  if (timeout == 0 || vrcNodeTableP->nodeStatus(node) == NodeStatusValues::nsFailed)
    return;
  // An absolute time: ECONNRESET at 1000 gives 1300.
  etime = time(nullptr) + timeout;
  if (show)
    consprintf(stdout, "Failure timeout for %s in %d seconds\n", name, timeout);
  // Without core quorum the deadline stands, and its expiry stops the daemon.
  if (!vrcSettings.useCoreQuorum)
    return;
  // With core quorum a break of an up node is handed on, both by connectionBroke() and through
  // brokeReported; a quiet one loses the deadline just set, so it cannot stop the daemon.
  if (show) {
    brokeReported = 1;
    vrcNodeTableP->connectionBroke(node);
  } else {
    connstatus = csBroken;
    etime = 0;
  }
}

// A non-null result has to be given back with mx.release(), as the callers here do.
static TcpConn* connOfNode(int32_t node)
{
  if (!theConnTab)
    return nullptr;
  IpAddr a = llc_nodelist.findaddr((int16_t)node);
  return isAllOnes(a) ? nullptr : theConnTab->acquireConn(a, false);
}

// Unlike breakWith(), this sets no deadline and reports nothing: etime is zeroed, so the timeout
// check passes the connection over.
void llc_set_error(int32_t node, Errno e)
{
  TcpConn* c = connOfNode(node);
  if (!c)
    return;
  if (c->sock >= 0) {
    ::shutdown(c->sock, SHUT_RDWR);
    TcpConnReceiver::delConn(c->sock);
    if (c->nIO == 0) {
      close(c->sock);
      c->sock = -1;
    }
  }
  if (c->rcvMsgP) {
    freeRcvMsg(c->rcvMsgP);
    c->rcvMsgP = nullptr;
  }
  c->connstatus = csBroken;
  c->err = e;
  c->etime = 0;
  // Wakes the waiters so that they see the new status.
  c->connectCond.broadcast(E_OK);
  c->mx.release();
}

// A node without a connection counts as success; ENETDOWN is returned only when there is no
// connection table.
Errno llc_clear_error(int32_t node)
{
  if (!theConnTab)
    return ENETDOWN;
  TcpConn* c = connOfNode(node);
  if (!c)
    return E_OK;
  if (c->connstatus == csBroken) {
    c->connstatus = csInit;
    c->err = 0;
    c->brokeReported = 0;
  }
  c->was_broken = 0;
  c->connectCond.broadcast(E_OK);
  c->mx.release();
  return E_OK;
}

void llc_break_conn(int32_t node, Errno e)
{
  TcpConn* c = connOfNode(node);
  if (!c)
    return;
  // A connection already broken keeps its first error and deadline.
  if (c->connstatus != csBroken)
    c->breakWith(e);
  c->connectCond.broadcast(E_OK);
  c->mx.release();
}

// Appends to the count nodes already in the array and returns the new count. With count 2, max 4
// and three reported breaks, two are added and 4 is returned; the third keeps brokeReported for a
// later call.
int llc_get_broken_connection_list(int32_t* nodes, int count, int max)
{
  if (!theConnTab)
    return count;
  // The table's mx is taken before a connection's, the same order as in the timeout check and the
  // dump.
  theConnTab->mx.acquire();
  theConnTab->forEach([&](TcpConn* c) {
    c->mx.acquire();
    if (c->connstatus == csBroken && c->brokeReported && count < max) {
      nodes[count++] = c->node;
      c->brokeReported = 0;
    }
    c->mx.release();
  });
  theConnTab->mx.release();
  return count;
}

void TcpConnTab::checkBrokenConnectionTimeouts(time_t now)
{
  mx.acquire();
  forEach([&](TcpConn* c) {
    c->mx.acquire();
    if (c->etime) {
      // A deadline may outlive the broken status only while was_broken is set; such a connection
      // is not shut down for it.
      ASSERT(c->connstatus == csBroken || c->was_broken);
      // The comparison is strict: a deadline of 1300 fires at 1301, not at 1300.
      if (c->connstatus == csBroken && c->etime < now)
        networkErrorShutdown(c);
    }
    c->mx.release();
  });
  mx.release();
}

int TcpConnTab::buildFDlist(struct pollfd* fds, int max)
{
  int n = 0;
  mx.acquire();
  forEach([&](TcpConn* c) {
    if (c->sock >= 0) {
      // Keeps one slot for the end mark: with max 4, three sockets fit and fds[3] gets fd -1.
      ASSERT(n < max - 1);
      fds[n++] = {c->sock, POLLIN, 0};
    }
  });
  mx.release();
  fds[n].fd = -1;
  return n;
}

// ---- The communication dump --------------------------------------------------

static int sockBufSize(int s, int opt)
{
  // -1 stands for no socket or a failed query, so the dump can print closed connections too.
  int v = -1;
  socklen_t l = sizeof v;
  if (s < 0 || getsockopt(s, SOL_SOCKET, opt, &v, &l) < 0)
    return -1;
  return v;
}

static void dumpConn(TcpConn* c)
{
  char a[20];
  const char* os = c->peerChar.osKind == 0 ? "Oru" : c->peerChar.osKind == 1 ? "Linux" : "unknown";
  dprintf("  %-15s %-10s %3d %c %5d %6d %6d %6d %5d  %-5s/%c %6d %6d\n", IpAddr::tostring(c->addr, a),
          TcpConn::status_id2name(c->connstatus), c->err, c->was_broken ? '!' : ' ', c->sock,
          c->nSent, c->nRecvd, c->nRetries, c->peerChar.version, os,
          c->peerChar.bigEndian ? 'B' : 'L', sockBufSize(c->sock, SO_SNDBUF),
          sockBufSize(c->sock, SO_RCVBUF));
  if (c->rcvMsgP) {
    // While rcvPtr still equals rawHdr the header is not complete, so its fields are not printed.
    bool hdr = c->rcvPtr != c->rcvMsgP->rawHdr;
    dprintf("    pending receive: expecting %d bytes, received %d, type %s, msg_id %d\n",
            c->rcvExpect, c->rcvGot,
            hdr ? vrcMsgName(c->rcvMsgP->hdr.service, c->rcvMsgP->hdr.msg_type) : "not yet known",
            hdr ? (int)c->rcvMsgP->hdr.msg_id : 0);
  }
  if (c->etime) {
    char t[32];
    struct tm tmv;
    time_t e = c->etime;
    strftime(t, sizeof t, "%a %b %e %H:%M:%S %Y", localtime_r(&e, &tmv));
    // The remainder turns negative once the deadline has passed.
    dprintf("    failure notification deadline: %s = now + %d sec\n", t, (int)(c->etime - time(nullptr)));
  }
}

void llc_dump()
{
  char a[20];
  // Cluster type 0 leaves the node list out of the dump.
  bool single = vrcSettings.clusterType == 0;
  dprintf("Inter-node communication configuration:\n");
  dprintf("  vrcTcpPort      %d\n", vrcSettings.vrcTcpPort);
  dprintf("  my address      %s\n", IpAddr::tostring(llc_my_addr, a));
  dprintf("  my interfaces");
  llc_my_interfaces.dump("");
  if (!single) {
    dprintf("  node list from %s\n", vrcSettings.ClusterNodesFile);
    if (llc_nodelist.count)
      llc_nodelist.dump("");
    else
      dprintf("    (none)\n");
  }
  dprintf("  my comm version     %d\n", DAEMON_VERSION_NO);
  dprintf("  compatible version  %d\n", COMPATIBLE_DAEMON_VERSION_NO);
  dprintf("  max feature level   %d\n", vrcSettings.maxFeatureLevelAllowed);
  if (theConnTab) {
    dprintf("Connections between VR nodes:\n");
    dprintf("  destination     status     err b  sock   sent  recvd  retry   ver  ostype  sndbuf rcvbuf\n");
    int n = 0;
    // Each connection is printed under its own mx, so its line and its pending receive agree.
    theConnTab->mx.acquire();
    theConnTab->forEach([&](TcpConn* c) {
      c->mx.acquire();
      dumpConn(c);
      c->mx.release();
      n++;
    });
    theConnTab->mx.release();
    if (!n)
      dprintf("  (none)\n");
    dprintf("Message receiver state:\n");
    theReceiver->dump();
    dprintf("Pool of receive workers:\n");
    theRcvPool->dump();
  } else {
    dprintf("Inter-node communication is disabled.\n");
  }
  // The total is summed here from the per-slot counts, as no separate total is read.
  uint32_t total = 0;
  for (uint32_t v : nTcpWrite)
    total += v;
  dprintf("Message send statistics:\n");
  dprintf("  tcp-write:  %u (1:%u 2:%u 3:%u 4:%u 5:%u 6:%u)\n", total, nTcpWrite[0], nTcpWrite[1],
          nTcpWrite[2], nTcpWrite[3], nTcpWrite[4], nTcpWrite[5]);
}

void vrcDump()
{
  dprintf("\nPending messages:\n");
  if (pending) {
    pending->mx.acquire();
    for (MsgRecord* head : pending->buckets)
      for (MsgRecord* r = head; r; r = r->chainP)
        dprintf("  msg_id %u %s to %d dests, %d outstanding\n", r->msg_id,
                vrcMsgName(r->hdr.service, r->hdr.msg_type), r->nDest, r->outstanding);
    // Released before llc_dump() takes the connection mutexes, so they are not held together here.
    pending->mx.release();
  }
  llc_dump();
}
