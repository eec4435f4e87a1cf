// The receiver thread, assembling messages off the connections, and the
// receive pool with its workers.
#include "classes/vrcomm/TcpConnReceiver.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "tasking/Thread.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/DebugOutput.h"

// Data flows from receiver(), which polls the sockets registered by addConn(), through
// receiveMsg(), which builds a RcvMsg over several calls, to service_message(), which runs it at
// once, hands it to an idle worker or queues it. Workers loop in run(), taking queued messages or
// sleeping on the idle list until activate() gives them one. The receiver's mutex guards the poll
// list, the connection's mutex the half-read message, and the pool's mutex the queues and counts.
// receiverThreadWait() returns only after the thread begun by startReceive() has entered
// receiver().
TcpConnReceiver* theReceiver = nullptr;
RcvPool* theRcvPool = nullptr;

void freeRcvMsg(RcvMsg* m) { delete m; }

// ---- Sockets of the receiver -----------------------------------------------

void TcpConnReceiver::wake()
{
  // Called with mx held. While rcvWaiting is 0 no wakeup is needed, because the receiver reads the
  // list again before its next poll; otherwise the write makes the eventfd readable and ends the
  // poll.
  if (rcvWaiting && wakeFd >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
}

SockRecord* TcpConnReceiver::findRec(int sock)
{
  for (SockRecord* r = buckets[(unsigned)sock % 256]; r; r = r->chainP)
    if (r->sock == sock)
      return r;
  return nullptr;
}

void TcpConnReceiver::addConn(int sock, TcpConn* c)
{
  TcpConnReceiver* t = theReceiver;
  t->mx.acquire();
  int idx;
  // A hole comes from delConn(), which also sets stalePoll, so a socket put into it is not served
  // on the old slot's poll result. The scan ends only because nHoles matches the number of -1
  // slots.
  if (t->nHoles > 0) {
    for (idx = 0; t->fds[idx].fd != -1; idx++) {
    }
    t->nHoles--;
  } else {
    idx = t->nFDs++;
  }
  ASSERT(idx < MAX_POLLFD_NUM);
  t->fds[idx] = {sock, POLLIN, 0};
  auto* r = new (std::nothrow) SockRecord{sock, c, idx, nullptr};
  if (!r)
    LOGSHUTDOWN(E_NOMEM, 0);
  r->chainP = t->buckets[(unsigned)sock % 256];
  t->buckets[(unsigned)sock % 256] = r;
  t->wake();
  t->mx.release();
}

void TcpConnReceiver::delConn(int sock)
{
  TcpConnReceiver* t = theReceiver;
  if (sock < 0 || !t)
    return;
  t->mx.acquire();
  for (SockRecord** pp = &t->buckets[(unsigned)sock % 256]; *pp; pp = &(*pp)->chainP) {
    SockRecord* r = *pp;
    if (r->sock != sock)
      continue;
    *pp = r->chainP;
    // The slot is only marked, since moving entries here would change indexes that the receiver
    // loop may still be using. poll() ignores a negative descriptor, and compact() closes the gap
    // before the next poll.
    t->fds[r->fdListIndex].fd = -1;
    t->nHoles++;
    t->stalePoll = 1;
    t->wake();
    delete r;
    break;
  }
  t->mx.release();
}

// Fills holes from the end so that live entries occupy slots 0 to nFDs - 1. With descriptors 5,
// -1, 7, -1 the last slot is dropped, then 7 moves to slot 1 and nFDs becomes 2. The moved
// socket's record must get its new index, or receiver() would skip it.
void TcpConnReceiver::compact()
{
  while (nHoles > 0) {
    int last = nFDs - 1;
    if (fds[last].fd == -1) {
      nFDs--;
      nHoles--;
      continue;
    }
    int hole = 0;
    while (fds[hole].fd != -1)
      hole++;
    SockRecord* r = findRec(fds[last].fd);
    ASSERT(r && r->fdListIndex == last);
    fds[hole] = fds[last];
    r->fdListIndex = hole;
    nFDs--;
    nHoles--;
  }
}

// ---- Modes and enabling ----------------------------------------------------

void TcpConnReceiver::receiverThreadWait()
{
  TcpConnReceiver* t = theReceiver;
  t->mx.acquire();
  t->rmWaiters++;
  while (t->level == rmAuto)
    t->readyCond.wait(0, "wait to join group");
  t->rmWaiters--;
  ASSERT(t->level != rmAuto);
  t->mx.release();
}

void TcpConnReceiver::enableReceive()
{
  TcpConnReceiver* t = theReceiver;
  t->mx.acquire();
  t->receiveEnabled = 1;
  t->readyCond.broadcast(E_OK);
  t->mx.release();
}

void TcpConnReceiver::waitForRcvEnable()
{
  TcpConnReceiver* t = theReceiver;
  t->mx.acquire();
  while (!t->receiveEnabled)
    t->readyCond.wait(0, "waiting for message reception to be enabled");
  t->mx.release();
}

static void receiverBody(void*) { theReceiver->receiver(); }

Errno TcpConnReceiver::startReceive()
{
  theReceiver->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return vrcStartThread(thnTcpConnTabReceive, receiverBody, nullptr, ThPoolNonCritical) ? E_OK : E_NOMEM;
}

// ---- The receiver thread ---------------------------------------------------

void TcpConnReceiver::receiver()
{
  mx.acquire();
  ASSERT(level == rmAuto);
  level = rmPoll;
  readyCond.broadcast(E_OK);
  time_t nextCheck = time(nullptr);
  for (;;) {
    compact();
    // Compaction, these flags and n belong to one hold of mx: an earlier change is already in the
    // list, and a later one finds rcvWaiting set and wakes the poll.
    stalePoll = 0;
    rcvWaiting = 1;
    int n = nFDs;
    fds[n] = {wakeFd, POLLIN, 0};
    mx.release();
    int rc = poll(fds, n + 1, 5000);
    int pe = rc < 0 ? errno : 0;
    mx.acquire();
    rcvWaiting = 0;
    if (rc < 0) {
      ASSERT(pe == EINTR || pe == EBADF);
      continue;
    }
    if (fds[n].revents) {
      uint64_t v;
      (void)!::read(wakeFd, &v, sizeof v);
      rc--;
    }
    int handled = 0;
    // Once delConn() has set stalePoll the remaining results are dropped. Nothing is lost, as
    // poll() reports a socket with unread data again.
    for (int i = 0; i < n && rc > 0 && !stalePoll; i++) {
      if (!fds[i].revents)
        continue;
      rc--;
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      SockRecord* r = findRec(fds[i].fd);
      if (!r || r->fdListIndex != i)
        continue;
      TcpConn* c = r->conn;
      // receiveMsg() can run a message handler through service_message(), so mx is not held across
      // it and addConn() and delConn() can proceed.
      mx.release();
      c->mx.acquire();
      c->receiveMsg();
      c->mx.release();
      mx.acquire();
      handled++;
    }
    ASSERT(handled <= MAX_POLLFD_NUM);
    histogram[handled]++;
    time_t now = time(nullptr);
    if (now >= nextCheck) {
      nextCheck += 5;
      mx.release();
      theConnTab->checkBrokenConnectionTimeouts(now);
      if (vrcSettings.useCoreQuorum == 1)
        vrcNodeTableP->checkLeaseLoss();
      mx.acquire();
    }
  }
}

// ---- Assembling a message --------------------------------------------------

int TcpConn::receiveMsg()
{
  // Runs with the connection's mutex held and makes at most one successful recv() per call, so a
  // long message spans several polls and does not keep the other connections waiting.
  if (connstatus != csConnecting && connstatus != csConnected)
    return 0;
  if (!rcvMsgP) {
    rcvMsgP = new RcvMsg;
    rcvMsgP->conn = this;
    rcvMsgP->inc.init(node);
    rcvPtr = rcvMsgP->rawHdr;
    rcvGot = 0;
    rcvExpect = VrcMsgHeader::SIZE;
  }
  RcvMsg* m = rcvMsgP;
  // rcvPtr shows the phase: rawHdr while the header is read, null once it is decoded, then the
  // payload buffer. Null therefore counts as header done.
  bool headerDone = rcvPtr != m->rawHdr;
  if (!(headerDone && rcvGot == rcvExpect)) {
    if (headerDone && m->hdr.msg_len && !m->data.dataP) {
      ASSERT(rcvGot == 0 && rcvExpect == m->hdr.msg_len);
      m->data.allocBuf(m->hdr);
      rcvPtr = (uint8_t*)m->data.dataP;
    }
    ssize_t n;
    for (;;) {
      n = recv(sock, rcvPtr + rcvGot, rcvExpect - rcvGot, 0);
      if (n < 0 && errno == EINTR)
        continue;
      break;
    }
    if (n == 0) {
      breakWith(ECONNRESET);
      return 0;
    }
    if (n < 0) {
      if (errno == EAGAIN)
        return 0;
      breakWith(errno);
      return 0;
    }
    rcvGot += (uint32_t)n;
    if (rcvGot < rcvExpect)
      return 1;
    if (!headerDone) {
      m->hdr = VrcMsgHeader::decode(m->rawHdr, peerChar.bigEndian != 0);
      if (m->hdr.magic != VRCOMM_MAGIC || m->hdr.msg_len > MAX_MSG_LEN) {
        breakWith(m->hdr.magic != VRCOMM_MAGIC ? EBADMSG : EMSGSIZE);
        return 0;
      }
      // Answers and requests are the connection's peer's, whatever the
      // header claims.
      m->hdr.sourceNode = (uint32_t)node;
      rcvPtr = nullptr;
      rcvGot = 0;
      rcvExpect = m->hdr.msg_len;
      if (rcvExpect)
        return 1;
    }
  }
  m->rcvClass = vrcClassify(m->hdr);
  ASSERT(m->rcvClass >= 0 && m->rcvClass <= MAX_RCV_CLASS);
  // The assembly state is cleared first, because service_message() takes over m and may release
  // the connection's mutex; the next message must start with a new RcvMsg.
  rcvMsgP = nullptr;
  rcvPtr = nullptr;
  rcvGot = rcvExpect = 0;
  theRcvPool->service_message(m);
  return 1;
}

// ---- The pool ---------------------------------------------------------------

void RcvPool::service_message(RcvMsg* m)
{
  ASSERT(m->rcvClass >= 0 && m->rcvClass <= MAX_RCV_CLASS && m->conn);
  TcpConn* c = m->conn;
  if (c->connstatus != csConnected) {
    freeRcvMsg(m);
    return;
  }
  c->nRecvd++;
  uint32_t flags = vrcGetMsgHandlerFlags(m->hdr);
  if ((flags & VRC_HANDLE_DIRECTLY) &&
      (theReceiver->receiveEnabled || m->hdr.msg_type >= VRC_HANDLER_ERROR)) {
    // The caller's lock on the connection is given up while the handler runs. Any result but E_OK
    // means the message was not consumed, and it goes on to the pool.
    c->mx.release();
    Errno e = vrcHandleMsgDirectly(m->hdr, m->data, m->inc, &c->peerChar);
    c->mx.acquire();
    if (e == E_OK) {
      freeRcvMsg(m);
      return;
    }
  }
  RcvWorker* idle = nullptr;
  mx.acquire();
  bool start = queueLocked(m, &idle);
  RcvWorker* w = start ? new RcvWorker(this) : nullptr;
  mx.release();
  if (idle)
    idle->activate(m);
  if (w && !startWorker(w))
    workerNotStarted(w);
}

// The pool is full: the message stays queued for the workers there are.
void RcvPool::workerNotStarted(RcvWorker* w)
{
  delete w;
  mx.acquire();
  n_workers--;
  ASSERT(n_workers > 0);
  mx.release();
}

bool RcvPool::queueLocked(RcvMsg* m, RcvWorker** idle)
{
  int cls = m->rcvClass;
  // Workers go idle only when the waiting list is empty, and messages are queued only when no
  // worker is idle, so a message handed over here overtakes none. It counts as active at once.
  if (idleP) {
    *idle = idleP;
    idleP = idleP->idleNextP;
    assigned[cls] = true;
    n_active[cls]++;
    return false;
  }
  m->nextP = nullptr;
  if (waitTail)
    waitTail->nextP = m;
  else
    waitHead = m;
  waitTail = m;
  n_queued[cls]++;
  // A class without an assigned worker may exceed the limit. With max_workers 10 and 10 workers, a
  // message of unassigned class 7 starts an eleventh, while one of an assigned class waits its
  // turn.
  if (n_workers >= max_workers && assigned[cls])
    return false;
  n_workers++;
  assigned[cls] = true;
  return true;
}

RcvMsg* RcvPool::get_next_waiting_message(RcvWorker* w)
{
  mx.acquire();
  if (!waitHead) {
    put_on_idle_list(w);
    mx.release();
    return nullptr;
  }
  RcvMsg* prev = nullptr;
  RcvMsg* m = waitHead;
  // Prefers the oldest message of a class with none active. If classes 3, 3, 5 wait and a 3 is
  // active, the 5 is taken; if every waiting class is active, the head is.
  for (RcvMsg *p = nullptr, *q = waitHead; q; p = q, q = q->nextP)
    if (n_queued[q->rcvClass] > 0 && n_active[q->rcvClass] == 0) {
      prev = p;
      m = q;
      break;
    }
  if (prev)
    prev->nextP = m->nextP;
  else
    waitHead = m->nextP;
  if (waitTail == m)
    waitTail = prev;
  m->nextP = nullptr;
  n_queued[m->rcvClass]--;
  n_active[m->rcvClass]++;
  mx.release();
  return m;
}

void RcvPool::put_on_idle_list(RcvWorker* w)
{
  w->idleNextP = idleP;
  idleP = w;
}

int RcvPool::message_finished(int cls)
{
  mx.acquire();
  n_active[cls]--;
  ASSERT(n_active[cls] >= 0);
  bool lastActive = n_active[cls] == 0;
  if (n_active[cls] == 0 && n_queued[cls] == 0)
    assigned[cls] = false;
  int leave = 0;
  // A surplus worker leaves unless it was the last active one of a class that still has messages
  // queued. With 11 workers, a limit of 10 and nothing left in its class, it returns 1 and 10
  // remain.
  if (n_workers > max_workers && !(lastActive && n_queued[cls] > 0)) {
    n_workers--;
    leave = 1;
  }
  mx.release();
  return leave;
}

void RcvWorker::activate(RcvMsg* m)
{
  mx.acquire();
  ASSERT(current == nullptr);
  current = m;
  cv.signal();
  mx.release();
}

void RcvWorker::run()
{
  for (;;) {
    RcvMsg* m = pool->get_next_waiting_message(this);
    if (!m) {
      // A worker without work is idle, never a hung thread to the watchdog.
      const bool registered = Thread::currentThP() != nullptr;
      // activate() may already have run since the worker joined the idle list; current is then set
      // and the wait is skipped.
      mx.acquire();
      if (registered)
        Thread::setStatus(statIdle);
      while (!current)
        cv.wait(0, "idle waiting for work");
      if (registered)
        Thread::setStatus(statRunning);
      m = current;
      current = nullptr;
      mx.release();
    }
    uint32_t flags = vrcGetMsgHandlerFlags(m->hdr);
    if (theReceiver && !theReceiver->receiveEnabled && !(flags & VRC_BEFORE_ENABLE))
      TcpConnReceiver::waitForRcvEnable();
    // Copied now, because m is freed before the class is reported finished.
    int cls = m->rcvClass;
    vrcHandleMsg(m->hdr, m->data, m->inc, &m->conn->peerChar);
    freeRcvMsg(m);
    if (pool->message_finished(cls))
      return;
    vrcCede();
  }
}

// ---- Dumps -------------------------------------------------------------------

void TcpConnReceiver::dump()
{
  mx.acquire();
  if (!receiveEnabled)
    dprintf("Message receiving is not yet enabled.\n");
  dprintf("  rcvWaiting %d nHoles %d stalePoll %d nFDs %d\n", rcvWaiting, nHoles, stalePoll, nFDs);
  dprintf("  slot     fd   events  revents\n");
  for (int i = 0; i < nFDs; i++)
    if (fds[i].fd != -1)
      dprintf(" %5d  %5d        %04X       %04X\n", i, fds[i].fd, fds[i].events, fds[i].revents);
  dprintf("  Histogram: messages processed upon return from %s\n", "kxPoll");
  // Index 0 counts the polls after which no connection was served, such as timeouts.
  for (int i = 0; i <= MAX_POLLFD_NUM; i++)
    if (histogram[i])
      dprintf("    %d messages processed %d times\n", i, histogram[i]);
  mx.release();
}

void RcvPool::dump()
{
  mx.acquire();
  int idle = 0;
  for (RcvWorker* w = idleP; w; w = w->idleNextP)
    idle++;
  dprintf("  n_workers = %d\n", n_workers);
  dprintf("  max_workers = %d\n", max_workers);
  dprintf("  n idle workers = %d\n", idle);
  dprintf("  Msg class status:\n");
  for (int c = 0; c < N_RCV_CLASSES; c++)
    if (n_active[c] || n_queued[c] || assigned[c])
      dprintf("    class %d: active %d queued %d thread assigned %s\n", c, n_active[c], n_queued[c],
              assigned[c] ? "TRUE" : "FALSE");
  dprintf("\n  waiting messages:");
  if (!waitHead)
    dprintf("  (none)");
  dprintf("\n");
  for (RcvMsg* m = waitHead; m; m = m->nextP)
    dprintf("    %s/%s\n", NodeAddr::tostringx(NodeAddr((int32_t)m->hdr.sourceNode)),
            vrcMsgName(m->hdr.service, m->hdr.msg_type));
  dprintf("\n");
  mx.release();
}
