// Connections: the table, exclusive sending use, I/O on a connection, the
// connecting and accepting sides of the handshake, and llc_send_msg.
#include "classes/vrcomm/TcpConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ReservedPort.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/SocketIO.h"
#include "classes/vrcomm/TcpConnReceiver.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"

// Carries messages between daemons over one shared TcpConn per peer address, whichever side opened
// it. A sender gets the locked connection from the table, takes exclusive use, connects if the
// state is csInit and writes. On the other side an accept loop hands each socket to a handshake
// thread, which checks the request and attaches the socket to the same TcpConn. The connection's
// mx guards its state but is released around blocking socket calls, so the state must be looked at
// again afterwards; in_use keeps other senders out meanwhile. The table's mx is taken before a
// connection's mx.
TcpConnTab* theConnTab = nullptr;
uint32_t nTcpWrite[6] = {};
VrcSettings vrcSettings;

const char* TcpConn::status_id2name(int32_t s)
{
  static const char* const names[] = {"init", "connecting", "connected", "broken"};
  return s >= 0 && s <= 3 ? names[s] : "???";
}

static int32_t nodeStatusOf(const TcpConn* c) { return vrcNodeTableP->nodeStatus(c->node); }

// The name is added only when the node list knows the address; the 64 bounds the space, the name
// and the terminator together, so a longer name is cut.
char* toaddrnamestring(const IpAddr& a, char* buf)
{
  IpAddr::tostring(a, buf);
  int i = llc_nodelist.find(a);
  const char* name = i >= 0 ? vrcNodeTableP->nodeName(llc_nodelist.entries[i].node) : nullptr;
  if (name)
    snprintf(buf + strlen(buf), 64, " %s", name);
  return buf;
}

// ---- The table -------------------------------------------------------------

TcpConn* TcpConnTab::acquireConn(const IpAddr& a, bool create)
{
  mx.acquire();
  // A reference to the bucket's head, so that a new connection can be linked in front through the
  // same variable.
  TcpConn*& head = buckets[addrValue(a) % CONN_BUCKETS];
  TcpConn* c = head;
  while (c && !(c->addr == a))
    c = c->chainP;
  if (!c && create) {
    int i = llc_nodelist.find(a);
    // Creating needs an address that is in the node list; both callers that create look it up
    // first.
    ASSERT(i >= 0);
    c = new TcpConn;
    c->addr = a;
    c->node = llc_nodelist.entries[i].node;
    int32_t st = nodeStatusOf(c);
    // A node already known as down starts broken with etime 0: llc_send_msg then answers
    // E_NODE_FAILED for ordinary messages, while acceptOne still lets the node connect to us.
    if (st == NodeStatusValues::nsDown || st == NodeStatusValues::nsFailed) {
      c->connstatus = csBroken;
      c->err = E_NODE_FAILED;
    }
    c->chainP = head;
    head = c;
  }
  // The connection is locked before the table is released, so no other thread gets in between
  // finding it and locking it.
  if (c)
    c->mx.acquire();
  mx.release();
  return c;
}

// ---- Use and I/O -----------------------------------------------------------

void TcpConn::begin_use()
{
  // The caller holds mx. The wait releases it, and another sender may take the connection first,
  // hence the loop. The flag outlasts the releases of mx during I/O, which the mutex alone could
  // not.
  while (in_use)
    useCond.wait(0, "waiting for exclusive use of connection for sending msg");
  in_use = 1;
}

void TcpConn::end_use()
{
  in_use = 0;
  useCond.signal();
}

static bool usable(int32_t s) { return s == csConnecting || s == csConnected; }

// After a socket call: a failure breaks the connection; the last I/O of a
// connection that changed state closes its socket.
Errno TcpConn::ioDone(Errno e, bool complete)
{
  // Called with mx held again. If another thread broke the connection during the call, its error
  // is returned even when the I/O itself completed. The socket is closed here only when nIO
  // reaches 0, so its number cannot be reused under a call still running on it.
  nIO--;
  if (usable(connstatus)) {
    if (complete)
      return E_OK;
    breakWith(e ? e : ECONNRESET);
    return err;
  }
  if (nIO == 0 && sock >= 0) {
    close(sock);
    sock = -1;
  }
  return err ? err : ECONNRESET;
}

Errno TcpConn::write(const void* buf, int len)
{
  struct iovec v = {const_cast<void*>(buf), (size_t)len};
  return writev(&v, 1);
}

Errno TcpConn::writev(const struct iovec* iov, int n)
{
  ASSERT(n >= 1 && in_use);
  if (!usable(connstatus))
    return err ? err : ECONNRESET;
  // Counts writes by their number of buffers: one buffer goes to slot 0, five to slot 4, six or
  // more to slot 5.
  nTcpWrite[n >= 6 ? 5 : n - 1]++;
  // The socket number is copied while mx is held, because the member may change once the lock is
  // released for the write.
  int s = sock;
  nIO++;
  mx.release();
  int e = sockWritev(s, iov, n, &nRetries);
  mx.acquire();
  return ioDone(e, e == 0);
}

Errno TcpConn::read(void* buf, int len, int seconds)
{
  if (!usable(connstatus))
    return err ? err : ECONNRESET;
  int s = sock;
  nIO++;
  hsReader = 1;
  mx.release();
  // Passing connstatus as the watched word lets a thread that breaks the connection end this read
  // before its time is up.
  int e = sockReadFull(s, buf, len, seconds, &connstatus);
  mx.acquire();
  hsReader = 0;
  return ioDone(e, e == 0);
}

// ---- Connecting ------------------------------------------------------------

static Errno setSockOptions(int s, bool reuse)
{
  int one = 1;
  // Linger switched on with zero seconds: close drops unsent data and resets the connection
  // instead of waiting for delivery.
  struct linger lg = {1, 0};
  if (reuse && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    return errno;
  // A size of 0 keeps the system's default buffer. A failure to set a size is ignored, since the
  // connection works without it.
  if (vrcSettings.socketRcvBufferSize)
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &vrcSettings.socketRcvBufferSize, sizeof(int));
  if (vrcSettings.socketSndBufferSize)
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &vrcSettings.socketSndBufferSize, sizeof(int));
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0 ||
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
    return errno;
  return E_OK;
}

static struct sockaddr_in sockAddrOf(const IpAddr& a, int port)
{
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  memcpy(&sa.sin_addr, a.b, 4);
  return sa;
}

// Seconds left until the deadline, 0 when it has passed.
static int secondsLeft(time_t deadline)
{
  time_t left = deadline - time(nullptr);
  return left > 0 ? (int)left : 0;
}

// Walks a chain in which each item's head gives the length of the next one, until a length of 0.
// Failures on a bare socket, time-outs included, become EBADMSG, while those of a connection keep
// their own error. *chars stays untouched when no characteristics item comes, so the caller must
// set it beforehand.
Errno vrcReadHsItems(TcpConn* c, int s, uint32_t len, uint32_t maxTotal, time_t deadline,
                     uint32_t* chars, bool* oversize)
{
  uint32_t total = 0;
  while (len) {
    // Subtracting instead of adding avoids overflow, as total never exceeds maxTotal. With
    // maxTotal 100 and total 60, an item of 50 is refused because only 40 are left.
    if (len > HS_MAX_ITEM_LEN || len > maxTotal - total) {
      *oversize = true;
      return EMSGSIZE;
    }
    total += len;
    // Each item gets only what is left of the common deadline, so many small items cannot add up
    // to a longer wait.
    int seconds = secondsLeft(deadline);
    if (!seconds)
      return c ? ETIMEDOUT : EBADMSG;
    uint8_t* item = (uint8_t*)malloc(len);
    if (!item)
      return E_NOMEM;
    Errno e = c ? c->read(item, (int)len, seconds)
                : sockReadFull(s, item, (int)len, seconds, nullptr);
    if (e) {
      free(item);
      return c ? e : EBADMSG;
    }
    HsItemHead h = len >= (uint32_t)HsItemHead::SIZE ? HsItemHead::decode(item) : HsItemHead{};
    if (h.type == HS_ITEM_CHARACTERISTICS &&
        len >= (uint32_t)(HsItemHead::SIZE + HS_CHAR_WORD_OFFSET + 4))
      *chars = getOrdered32(item + HsItemHead::SIZE + HS_CHAR_WORD_OFFSET, true);
    len = h.nextLen;
    free(item);
  }
  return E_OK;
}

static void takeCharacteristics(NodeChar* nc, uint32_t version, uint32_t chars)
{
  // Without a value in the low 16 bits, as when no item came and chars is 0, the old
  // characteristics stay, the version among them.
  if ((chars & 0xFFFF) == 0)
    return;
  *nc = {version, chars & 0xFFFF, (chars & HS_CHAR_BIG_ENDIAN) ? 1u : 0u,
         (chars & HS_CHAR_NOT_LINUX) ? 0u : 1u};
}

// Writes the request and reads the reply; *code is the reply code or -1.
Errno TcpConn::handshake(int* code, uint32_t* peerVersion, uint32_t* chars)
{
  uint8_t req[ConnRequest::SIZE + HS_CHAR_ITEM_LEN];
  ConnRequest r;
  memcpy(r.fromAddr, llc_my_addr.b, 4);
  memcpy(r.toAddr, addr.b, 4);
  r.encode(req);
  encodeCharItem(req + ConnRequest::SIZE, MY_CHARACTERISTICS);
  *code = -1;
  // Request and characteristics item leave in one write; the item lies directly behind the fixed
  // record.
  Errno e = write(req, sizeof req);
  uint8_t rep[ConnReply::SIZE];
  // The reply is awaited at most connectTimeout seconds: a peer that
  // accepts and never answers must not hold this connection for ever.
  if (!e)
    e = read(rep, sizeof rep, vrcSettings.connectTimeout);
  if (e)
    return e;
  ConnReply cr = ConnReply::decode(rep);
  bool oversize = false;
  // The items get a fresh connectTimeout and no limit on their sum, but the limit for a single
  // item still holds. Too large an item returns EMSGSIZE, which make_connection treats as a
  // refusal.
  e = vrcReadHsItems(this, sock, cr.extLen, UINT32_MAX, time(nullptr) + vrcSettings.connectTimeout,
                chars, &oversize);
  if (e)
    return e;
  *code = (int)cr.code;
  *peerVersion = cr.my_version;
  if (cr.code == CONN_ACCEPTED && (cr.magic != VRCOMM_MAGIC || cr.my_version < DAEMON_VERSION_NO))
    *code = 99;   // not a daemon of this system: an unknown code
  return E_OK;
}

// Entered with mx held, in_use taken and the state csInit; returns with mx held and the state
// csConnected or csBroken. It makes at most two attempts, the second only for a node that is up
// and whose first attempt left no socket.
Errno TcpConn::make_connection(int port)
{
  ASSERT(in_use && connstatus == csInit);
  char name[80], mine[80];
  for (int attempt = 0;; attempt++) {
    bool crossing = false;
    connstatus = csConnecting;
    // Tells acceptOne that this attempt is still undecided; it waits on connectCond until the flag
    // is cleared.
    in_conn = 1;
    Errno e = E_OK;
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
      e = errno;
    clearCounters();
    if (!e)
      e = setSockOptions(sock, true);
    // Our peers take a connection only from a port that root alone can bind.
    if (!e)
      e = bindReservedPort(sock);
    if (!e) {
      TcpConnReceiver::receiverThreadWait();
      consprintf(stdout, CatGets(5, 15, "Connecting to %s\n"), toaddrnamestring(addr, name));
      struct sockaddr_in sa = sockAddrOf(addr, port);
      int s = sock;
      // Connecting can take up to connectTimeout seconds, so other threads get the lock meanwhile.
      mx.release();
      e = sockConnect(s, (struct sockaddr*)&sa, sizeof sa, vrcSettings.connectTimeout);
      mx.acquire();
      if (e == EINVAL) {
        consprintf(stderr, CatGets(5, 18, "EINVAL trap from connect call to %s (socket %d)\n"),
                   name, s);
        e = ECONNRESET;
      }
    }
    int code = -1;
    uint32_t peerVersion = 0, chars = 0;
    if (!e)
      e = handshake(&code, &peerVersion, &chars);
    // Whatever a peer answers fails this connect only: a refusal never
    // stops this daemon, and it sets no failure deadline either.
    bool refused = e == EMSGSIZE || (!e && code != CONN_ACCEPTED && code != CONN_CROSSING);
    if (!e) {
      switch (code) {
        case CONN_ACCEPTED:
          takeCharacteristics(&peerChar, peerVersion, chars);
          connstatus = csConnected;
          clearCounters();
          consprintf(stdout, CatGets(5, 16, "Connected to %s\n"), name);
          // The receiver gets the socket only after the reply and its items have been read;
          // otherwise it would take handshake bytes for a message.
          TcpConnReceiver::addConn(sock, this);
          break;
        case CONN_BAD_MAGIC:
        case CONN_BAD_VERSION:
          consprintf(stderr,
                     CatGets(5, 7, "Incompatible daemon version. My version = %d, repl.my_version = %d\n"),
                     DAEMON_VERSION_NO, peerVersion);
          e = E_INCOMPATIBLE_VERSION;
          break;
        case CONN_WRONG_ADDR:
          e = EADDRNOTAVAIL;
          break;
        case CONN_CROSSING:
          // Both sides dialled at once and the peer, having the lower address, keeps its own
          // attempt. Our socket is given up, and clearing in_conn lets acceptOne attach the peer's
          // connection while this sender waits with in_use still taken.
          crossing = true;
          shutdown();
          if (nodeStatusOf(this) != NodeStatusValues::nsUp)
            etime = 0;
          in_conn = 0;
          connectCond.broadcast(E_OK);
          // Bounded like the handshake: a peer that never connects back
          // leaves this connection broken, not its sender blocked.
          while (connstatus == csConnecting)
            if (connectCond.timedWait(vrcSettings.connectTimeout * 1000, 0,
                                      "wait for connect from other node") == E_TIMEDOUT &&
                connstatus == csConnecting) {
              // The state is tested again after the time-out, because acceptOne may have attached
              // the connection just as the wait ended.
              connstatus = csBroken;
              err = ETIMEDOUT;
            }
          return err;
        case CONN_NOT_IN_LIST:
          IpAddr::tostring(llc_my_addr, mine);
          consprintf(stderr,
                     CatGets(5, 8, "Remote host %s refused connection because IP address %s was not in node list file\n"),
                     name, mine);
          e = E_ACCES;
          break;
        case CONN_DEADLINE:
          e = E_BUSY;
          break;
        // Also takes the 99 that handshake sets for an accepting peer with the wrong magic or too
        // low a version.
        default:
          e = E_INVAL;
          break;
      }
    }
    if (e) {
      // A failed socket call has broken the connection with its own error.
      if (usable(connstatus) || err == 0)
        err = e;
      connstatus = csBroken;
      if (sock >= 0 && refused) {
        err = 0;   // the peer's answer, no network fault: no failure deadline
        shutdown();
        err = e;
      } else if (sock >= 0) {
        shutdown();
      }
      // With etime 0 later sends report E_NODE_FAILED rather than E_CONN_BROKE, and acceptOne does
      // not turn the peer away with CONN_DEADLINE.
      if (nodeStatusOf(this) != NodeStatusValues::nsUp)
        etime = 0;
    }
    if (in_conn) {
      in_conn = 0;
      connectCond.broadcast(E_OK);
    }
    if (e && sock < 0 && attempt == 0 && !crossing && nodeStatusOf(this) == NodeStatusValues::nsUp) {
      // mx stays held from the broadcast above until the next attempt connects, so a woken
      // acceptOne finds csConnecting with in_conn set and goes on waiting.
      connstatus = csInit;
      err = 0;
      etime = 0;
      consprintf(stdout, "Retry connection to %s\n", name);
      continue;
    }
    return e;
  }
}

// ---- Sending ---------------------------------------------------------------

Errno llc_send_msg(int32_t node, const struct iovec* iov, int iovcnt, uint32_t lowVer,
                   uint32_t bound)
{
  if (!theConnTab)
    return ENETDOWN;
  IpAddr a = llc_nodelist.findaddr((int16_t)node);
  if (node < 0 || isAllOnes(a))
    return E_NODE_FAILED;
  // The whole header must lie in the first buffer.
  VrcMsgHeader h = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  ASSERT(h.msg_len <= MAX_MSG_LEN);
  uint32_t flags = vrcGetMsgHandlerFlags(h);
  TcpConn* c = theConnTab->acquireConn(a, true);
  c->begin_use();
  Errno rc = E_OK;
  // was_broken goes on refusing ordinary messages after a VRC_TO_FAILED_NODES message has reopened
  // the connection; only messages with that flag pass while it is set.
  if (c->connstatus == csBroken || c->was_broken) {
    if (!(flags & VRC_TO_FAILED_NODES)) {
      rc = c->etime ? E_CONN_BROKE : E_NODE_FAILED;
      goto out;
    }
    if (c->connstatus == csBroken) {
      c->connstatus = csInit;
      c->err = 0;
      c->brokeReported = 0;
      c->was_broken = 1;
    }
  }
  // The result can be ignored: a failed attempt leaves the state csBroken, and writev then refuses
  // to write and gives the stored error.
  if (c->connstatus == csInit)
    (void)c->make_connection(vrcSettings.vrcTcpPort);
  ASSERT(c->connstatus != csConnecting);
  // The range is half open: with lowVer 5 and bound 8, peers of version 5 to 7 get the message.
  if (c->peerChar.version >= lowVer && c->peerChar.version < bound) {
    if (c->writev(iov, iovcnt) == 0) {
      c->nSent++;
    } else {
      ASSERT(c->connstatus == csBroken);
      rc = c->etime ? E_CONN_BROKE : E_NODE_FAILED;
    }
  } else {
    rc = E_VER_MISMATCH;
  }
out:
  c->end_use();
  c->mx.release();
  return rc;
}

// ---- Accepting -------------------------------------------------------------

static void replyCode(int s, uint32_t code)
{
  // Sends a bare refusal, at most 5 seconds long. Its result does not matter, as the caller closes
  // the socket anyway.
  uint8_t rep[ConnReply::SIZE];
  ConnReply r;
  r.code = code;
  r.encode(rep);
  (void)sockWriteAll(s, rep, sizeof rep, 5);
}

// The node list is read again for an unknown sender at most this often.
constexpr int REFRESH_INTERVAL = 5;

// Refreshes the node list for a sender that is not in it, once per
// REFRESH_INTERVAL seconds at most: any host can send a well-formed request,
// and each refresh runs the administration script.
void TcpConnTab::refreshForUnknownSender()
{
  // The mutex is held during the refresh, so other handshakes wait for its outcome instead of
  // starting their own. The interval counts from the start of a refresh: after one at second 100,
  // a call at 104 skips it and one at 105 runs it.
  refreshMx.acquire();
  time_t now = time(nullptr);
  if (now - lastRefresh >= REFRESH_INTERVAL) {
    lastRefresh = now;
    consprintf(stdout, "TcpConn::listen_accept: calling refresh_clustfile\n");
    (void)refresh_clustfile();
  }
  refreshMx.release();
}

// Checks one accepted connection and attaches it; *rc is the failing step's
// result.  0: attached; else the error, and the caller closes the socket.
// The whole handshake, extension items included, has connectTimeout seconds
// and HS_ACCEPT_MAX_EXT bytes of items.
Errno TcpConnTab::acceptOne(int s, const IpAddr& peer, int firstRead, int* rc)
{
  Errno e = setSockOptions(s, false);
  if (e)
    return e;
  // Set before the first read, so that time spent on the request is taken from the time for the
  // items.
  time_t deadline = time(nullptr) + vrcSettings.connectTimeout;
  uint8_t buf[ConnRequest::SIZE];
  e = sockReadFull(s, buf, sizeof buf, firstRead, nullptr);
  if (e)
    return EBADMSG;
  ConnRequest req = ConnRequest::decode(buf);
  uint32_t chars = 0;
  bool oversize = false;
  // The length of the items means something only if the record carries our magic.
  if (req.magic == VRCOMM_MAGIC) {
    e = vrcReadHsItems(nullptr, s, req.extLen, HS_ACCEPT_MAX_EXT, deadline, &chars, &oversize);
    if (e)
      return e;
  }
  IpAddr from;
  memcpy(from.b, req.fromAddr, 4);
  IpAddr to;
  memcpy(to.b, req.toAddr, 4);
  // Only a request that would be taken but for the list reads it again.
  bool versionOk = req.version >= DAEMON_VERSION_NO && req.compatVersion <= DAEMON_VERSION_NO;
  if (req.magic == VRCOMM_MAGIC && from == peer && to == llc_my_addr && versionOk &&
      llc_nodelist.find(from) < 0)
    refreshForUnknownSender();
  // The first failing check decides the code, so a request with a wrong magic is not judged by its
  // other fields.
  uint32_t code = CONN_ACCEPTED;
  if (req.magic != VRCOMM_MAGIC)
    code = CONN_BAD_MAGIC;
  // The peer is who the connection comes from, not who it says it is.
  else if (llc_nodelist.find(from) < 0 || !(from == peer))
    code = CONN_NOT_IN_LIST;
  else if (!(to == llc_my_addr))
    code = CONN_WRONG_ADDR;
  else if (!versionOk)
    code = CONN_BAD_VERSION;
  if (code != CONN_ACCEPTED) {
    replyCode(s, code);
    *rc = (int)code;
    return ECONNREFUSED;
  }

  TcpConn* c = acquireConn(from, true);
  // Both sides apply this rule to opposite ends, so just one of two crossing connections survives.
  // With address values 1 and 2 dialling each other, 1 answers CONN_CROSSING to 2, while 2 goes on
  // below and takes the connection from 1. A connection already established counts as well.
  if (usable(c->connstatus) && addrValue(llc_my_addr) < addrValue(from)) {
    c->mx.release();
    replyCode(s, CONN_CROSSING);
    *rc = CONN_CROSSING;
    return EINPROGRESS;
  }
  if (c->connstatus == csConnected) {
    // The peer connects again although we hold a connection to it: it
    // lost ours (it restarted), so ours is stale.
    c->breakWith(0);
    c->connstatus = csInit;
  }
  // Our own attempt must be decided first: it ends connected, broken, or still csConnecting with
  // in_conn cleared after CONN_CROSSING.
  while (c->connstatus == csConnecting && c->in_conn)
    c->connectCond.wait(0, "wait for connect from other node");
  // A broken connection with etime set still has its failure pending, so the peer is turned away;
  // with etime 0 it may be replaced.
  if (c->connstatus == csBroken && c->etime) {
    c->mx.release();
    replyCode(s, CONN_DEADLINE);
    *rc = CONN_DEADLINE;
    return ECANCELED;
  }
  // Still csConnecting here means make_connection gave way and waits with in_use taken. This
  // thread works under that use; calling begin_use would block, as the waiting sender does not end
  // it.
  bool borrowed = c->connstatus == csConnecting;
  if (borrowed)
    ASSERT(c->in_use);
  else
    c->begin_use();
  // The reply goes out before the connection is published, so that no
  // message can overtake it.
  uint8_t rep[ConnReply::SIZE + HS_CHAR_ITEM_LEN];
  ConnReply r;
  r.extLen = HS_CHAR_ITEM_LEN;
  r.encode(rep);
  encodeCharItem(rep + ConnReply::SIZE, MY_CHARACTERISTICS);
  c->mx.release();
  e = sockWriteAll(s, rep, sizeof rep, vrcSettings.connectTimeout);
  c->mx.acquire();
  // mx was free during the write, so the state is tested again. If the connection was established
  // meanwhile, this socket is not attached and the caller closes it.
  if (e || c->connstatus == csConnected) {
    if (!borrowed)
      c->end_use();
    c->mx.release();
    *rc = -1;
    return e ? e : EALREADY;
  }
  takeCharacteristics(&c->peerChar, req.version, chars);
  c->connstatus = csConnected;
  c->sock = s;
  c->err = 0;
  c->etime = 0;
  c->clearCounters();
  char name[80];
  consprintf(stderr, CatGets(5, 14, "Accepted and connected to %s\n"), toaddrnamestring(from, name));
  // The sender waiting in make_connection keeps its exclusive use and goes on to write; a use
  // taken here is ended here.
  if (borrowed)
    c->connectCond.broadcast(E_OK);
  else
    c->end_use();
  TcpConnReceiver::addConn(s, c);
  c->mx.release();
  return E_OK;
}

static void killAccepted(int s, const IpAddr& peer, Errno e, int rc)
{
  char a[20];
  consprintf(stdout, "Kill accepted connection from %s : errno %d rc %d\n",
             IpAddr::tostring(peer, a), e, rc);
  ::shutdown(s, SHUT_RDWR);
  close(s);
}

// Passed from the accept thread to the handshake thread, which deletes it.
struct AcceptedConn {
  int sock;
  IpAddr peer;
  int firstRead;
};

// After success the socket belongs to the connection, otherwise it is closed here. The place is
// given back in both cases, and only after acceptOne is done with the socket.
static void handshakeBody(void* arg)
{
  AcceptedConn* a = (AcceptedConn*)arg;
  int rc = 0;
  Errno e = theConnTab->acceptOne(a->sock, a->peer, a->firstRead, &rc);
  if (e)
    killAccepted(a->sock, a->peer, e, rc);
  theConnTab->giveHandshake(a->peer);
  delete a;
}

// Finds the peer's entry and the first free one in a single pass, then counts the handshake if
// every bound holds. It all happens under handshakeMx, so two callers cannot both take the last
// place.
bool TcpConnTab::takeHandshake(const IpAddr& peer, bool listed)
{
  handshakeMx.acquire();
  HandshakeSource* src = nullptr;
  HandshakeSource* empty = nullptr;
  for (HandshakeSource& h : handshakeSources) {
    if (h.count > 0 && h.addr == peer)
      src = &h;
    else if (h.count == 0 && empty == nullptr)
      empty = &h;
  }
  // With the bounds 16, 2 and 8, a ninth handshake from unlisted senders is refused while listed
  // nodes can still use the other places.
  bool room = nHandshakes < MAX_HANDSHAKES &&
              (src == nullptr || src->count < MAX_HANDSHAKES_PER_SOURCE) &&
              (listed || nUnlistedHandshakes < MAX_UNLISTED_HANDSHAKES) &&
              (src != nullptr || empty != nullptr);
  if (room) {
    if (src == nullptr) {
      src = empty;
      *src = {peer, 0, listed};
    }
    src->count++;
    nHandshakes++;
    // Uses the entry's own flag, not the argument: giveHandshake subtracts by the same flag, so
    // the count stays right even if the node list changes in between.
    if (!src->listed)
      nUnlistedHandshakes++;
  }
  handshakeMx.release();
  return room;
}

void TcpConnTab::giveHandshake(const IpAddr& peer)
{
  handshakeMx.acquire();
  // A free entry keeps its old address, so the count must be tested too. At count 0 the entry can
  // be taken by another source.
  for (HandshakeSource& h : handshakeSources)
    if (h.count > 0 && h.addr == peer) {
      h.count--;
      nHandshakes--;
      if (!h.listed)
        nUnlistedHandshakes--;
      break;
    }
  handshakeMx.release();
}

bool TcpConnTab::startHandshake(int s, const IpAddr& peer)
{
  bool listed = llc_nodelist.find(peer) >= 0;
  if (!takeHandshake(peer, listed))
    return false;
  // With a connectTimeout of 60, a listed node has 60 seconds for its request and an unlisted one
  // 5; with 3, both have 3.
  int firstRead = listed ? vrcSettings.connectTimeout
                         : std::min(vrcSettings.connectTimeout, UNLISTED_FIRST_READ);
  auto* a = new (std::nothrow) AcceptedConn{s, peer, firstRead};
  // Once the thread has started, it owns the record and the place; only a failed start releases
  // them here, and the caller then closes the socket.
  if (a && vrcStartThread(thnTcpConnTabListen, handshakeBody, a, ThPoolNonCritical))
    return true;
  delete a;
  giveHandshake(peer);
  return false;
}

void TcpConnTab::listen_accept()
{
  for (;;) {
    TcpConnReceiver::receiverThreadWait();
    struct sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    // The listening socket blocks, so the loop rests here; the flags make the accepted socket
    // non-blocking, as the socket calls need.
    int s = accept4(listenSock, (struct sockaddr*)&sa, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
      // These errors mean the listening socket can no longer accept, which ends the thread.
      if (errno == EBADF || errno == EINVAL)
        return;
      // Other errors, such as running out of descriptors, may last; the pause keeps the loop from
      // spinning.
      if (errno != EINTR && errno != ECONNABORTED)
        vrcDelayMs(100);
      continue;
    }
    IpAddr peer;
    memcpy(peer.b, &sa.sin_addr, 4);
    // A daemon dials from a port that only root can bind, and never itself:
    // anything else is some other program speaking as a node.
    if (!fromReservedPort(sa) || peer == llc_my_addr) {
      killAccepted(s, peer, E_ACCES, -1);
      continue;
    }
    if (!startHandshake(s, peer))
      killAccepted(s, peer, E_BUSY, -1);
  }
}

static void acceptThreadBody(void*) { theConnTab->listen_accept(); }

Errno llc_startConnTab()
{
  theConnTab = new (std::nothrow) TcpConnTab;
  if (!theConnTab)
    return E_NOMEM;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return errno;
  Errno e = setSockOptions(s, true);
  struct sockaddr_in sa = sockAddrOf(vrcSettings.listenOnAllInterfaces ? IpAddr{} : llc_my_addr,
                                     vrcSettings.vrcTcpPort);
  if (!e && bind(s, (struct sockaddr*)&sa, sizeof sa) < 0)
    e = errno;
  if (!e && listen(s, 128) < 0)
    e = errno;
  if (e) {
    close(s);
    return e;
  }
  // Set before the thread starts, because listen_accept reads it at once.
  theConnTab->listenSock = s;
  if (!vrcStartThread(thnTcpConnTabListen, acceptThreadBody, nullptr, ThPoolNonCritical))
    return E_NOMEM;
  vrcCede();
  return E_OK;
}
