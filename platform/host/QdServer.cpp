// Serving the control device: the device thread that accepts callers, greets
// them with their call areas and watches their sockets, the kernel thread of
// each connection that runs its requests, and the map asks of a running
// request (see tasking/linux/QdWire.h).
#include "platform/host/QdServer.h"
#include "platform/host/FileServer.h"

#include "platform/host/KernelThread.h"

#include "classes/basic/KxRequestCodes.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using qdwire::QdCallArea;
using qdwire::QdMsg;

namespace host {

// How many connections each ordinary user holds, and all of them together.
struct ConnectionCounts {
  std::mutex lock;
  std::map<uid_t, int> perUser;
  int users = 0;

  bool take(uid_t uid)
  {
    if (uid == 0)
      return true;
    std::lock_guard<std::mutex> g(lock);
    int& mine = perUser[uid];
    if (mine >= kMaxConnectionsPerUser || users >= kMaxUserConnections)
      return false;
    mine++;
    users++;
    return true;
  }
  void give(uid_t uid)
  {
    if (uid == 0)
      return;
    std::lock_guard<std::mutex> g(lock);
    if (--perUser[uid] == 0)
      perUser.erase(uid);
    users--;
  }
};

class Connection {
 public:
  int fd = -1;
  int openerFd = -1;             // pidfd of the process that connected
  int wakeFd = -1;               // the caller's eventfd, rung when it sleeps
  bool greeted = false;          // (device thread) the hello was answered
  KernelThread kt;
  QdCallArea* area = nullptr;
  std::atomic<bool> closed{false};
  uint32_t lastEvent = 0;        // (kernel thread) number of the latest event
  std::mutex intrLock;           // runningSeq against the caller's interrupts
  uint32_t runningSeq = 0;
  std::shared_ptr<ConnectionCounts> counts;

  ~Connection()
  {
    if (area)
      ::munmap(area, qdwire::kCallAreaBytes);
    if (fd >= 0)
      ::close(fd);
    if (openerFd >= 0)
      ::close(openerFd);
    if (wakeFd >= 0)
      ::close(wakeFd);
    if (counts)
      counts->give(kt.callerUid);
  }
};

struct DeviceState {
  int listenFd = -1;
  int epollFd = -1;
  int stopFd = -1;
  DispatchFunc dispatch = nullptr;
  std::map<int, std::shared_ptr<Connection>> conns;
  std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  ~DeviceState()
  {
    for (int fd : {listenFd, epollFd, stopFd})
      if (fd >= 0)
        ::close(fd);
  }
};

namespace {

uint32_t nextNumber(uint32_t n)
{
  return n + 1 ? n + 1 : 1;
}

// Writes the host's next event; the caller is woken if it sleeps.
void postEvent(Connection* c, uint32_t kind, uint32_t seq, int64_t result, int32_t err)
{
  QdCallArea* a = c->area;
  qdwire::storeRelaxed(&a->result, result);
  qdwire::storeRelaxed(&a->err, err);
  qdwire::storeRelaxed(&a->replySeq, seq);
  qdwire::storeRelaxed(&a->kind, kind);
  c->lastEvent = nextNumber(c->lastEvent);
  qdwire::publishRinging(&a->event, c->lastEvent, &a->callerSleeping, c->wakeFd);
}

// The end of a connection, seen by the device thread or decided by the
// kernel thread.  The kernel thread's waits are woken by a change of the
// words they watch, which nobody else writes once the caller is gone, and
// their flag taken as a waker takes it.
void markClosed(Connection* c)
{
  if (c->closed.exchange(true))
    return;
  ::shutdown(c->fd, SHUT_RDWR);
  // A caller that went away ends its interruptible wait as a signal would.
  interruptKernelThread(&c->kt);
  if (c->area) {
    for (uint32_t* w : {&c->area->request, &c->area->answered})
      __atomic_add_fetch(w, 1, __ATOMIC_SEQ_CST);
    qdwire::store(&c->area->hostSleeping, 0);
    qdwire::futexWake(&c->area->hostSleeping);
  }
}

bool openerExited(const Connection* c)
{
  pollfd p{c->openerFd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// The interrupt window of request seq: an interrupt of it, also one that came
// before the request was taken, ends its interruptible waits.
void beginRequest(Connection* c, uint32_t seq)
{
  std::lock_guard<std::mutex> g(c->intrLock);
  clearInterrupt(&c->kt);
  c->runningSeq = seq;
  if (qdwire::load(&c->area->interrupt) == seq)
    interruptKernelThread(&c->kt);
}

void endRequest(Connection* c)
{
  std::lock_guard<std::mutex> g(c->intrLock);
  c->runningSeq = 0;
}

void callerInterrupted(Connection* c)
{
  std::lock_guard<std::mutex> g(c->intrLock);
  if (c->runningSeq != 0 && qdwire::load(&c->area->interrupt) == c->runningSeq)
    interruptKernelThread(&c->kt);
}

// The number of the request to take after seen: the next one in order, or,
// when the caller's word is neither it nor the one after (a caller that
// wrote anything at all there), the word itself.
uint32_t requestToTake(uint32_t seen, uint32_t latest)
{
  uint32_t next = qdwire::nextRequest(seen);
  return latest == next || latest == qdwire::nextRequest(next) ? next : latest;
}

// A request the caller put a later one beside is answered by nobody: the
// caller waits for the later one only, which the host answers after it.
bool overtaken(QdCallArea* a, uint32_t seq)
{
  return qdwire::load(&a->request) != seq;
}

// The words a request sent beside its argument word, copied out of the area
// once, like the code and the word.
void takeInlineArgs(KernelThread* kt, const qdwire::QdRequestSlot& slot, unsigned long arg)
{
  static_assert(sizeof kt->argWords == sizeof slot.words);
  kt->argsInline = qdwire::loadRelaxed(&slot.nWords) == uint32_t(qdwire::kInlineWords);
  kt->argAddr = arg;
  if (kt->argsInline)
    for (int i = 0; i < qdwire::kInlineWords; i++)
      kt->argWords[i] = qdwire::loadRelaxed(&slot.words[i]);
}

struct KernelThreadStart {
  std::shared_ptr<Connection> conn;
  DispatchFunc dispatch;
};

void* kernelThreadMain(void* p)
{
  KernelThreadStart* start = static_cast<KernelThreadStart*>(p);
  std::shared_ptr<Connection> c = std::move(start->conn);
  DispatchFunc dispatch = start->dispatch;
  delete start;
  bindKernelThread(&c->kt);
  QdCallArea* a = c->area;
  uint32_t seen = 0;  // the area is new: the caller's first request may be there already
  qdwire::SpinBudget nextRequest;
  while (!c->closed) {
    if (qdwire::awaitFlaggedChange(&a->request, seen, &a->hostSleeping, -1, nextRequest,
                            qdwire::kHostOnRequest) != 0 ||
        c->closed)
      continue;
    seen = requestToTake(seen, qdwire::load(&a->request));
    // Copied out once, before anything looks at them: the caller can change
    // its half of the area at any time.
    const qdwire::QdRequestSlot& slot = a->slot[seen & 1];
    unsigned code = qdwire::loadRelaxed(&slot.code);
    unsigned long arg = qdwire::loadRelaxed(&slot.arg);
    takeInlineArgs(&c->kt, slot, arg);
    // The identity of the connection is its opener's; once that process
    // has gone, its pid may name another process.
    if (openerExited(c.get())) {
      postEvent(c.get(), qdwire::ReplyReady, seen, -1, ESRCH);
      markClosed(c.get());
      break;
    }
    beginRequest(c.get(), seen);
    c->kt.kernelErrno = 0;
    // A signal request ends as soon as it has signalled; any other may go
    // on to wait outside the layer's waits, so it answers at once.
    c->kt.owesAnswers = code == KX_SIGNAL_OR_BROADCAST_CONDVAR;
    int rc = dispatch ? dispatch(code, arg) : -1;
    endRequest(c.get());
    if (!__atomic_exchange_n(&c->kt.answered, false, __ATOMIC_ACQUIRE) && !overtaken(a, seen))
      postEvent(c.get(), qdwire::ReplyReady, seen, rc, c->kt.kernelErrno);
    // After the caller's own answer, which lets it release its mutex.
    giveOwedAnswers(&c->kt);
  }
  // What a file server opened through this connection ends with it.
  fileServerCallerGone(c.get());
  unbindKernelThread();
  return nullptr;
}

bool startKernelThread(const std::shared_ptr<Connection>& c, DispatchFunc dispatch)
{
  pthread_t t;
  KernelThreadStart* start = new KernelThreadStart{c, dispatch};
  if (::pthread_create(&t, nullptr, kernelThreadMain, start) != 0) {
    delete start;
    return false;
  }
  ::pthread_detach(t);
  return true;
}

QdCallArea* makeCallArea(int* memfd)
{
  *memfd = ::memfd_create("karv-call-area", MFD_CLOEXEC);
  if (*memfd < 0)
    return nullptr;
  void* a = MAP_FAILED;
  if (::ftruncate(*memfd, off_t(qdwire::kCallAreaBytes)) == 0)
    a = ::mmap(nullptr, qdwire::kCallAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, *memfd, 0);
  if (a == MAP_FAILED) {
    ::close(*memfd);
    return nullptr;
  }
  return static_cast<QdCallArea*>(a);
}

void refuse(int fd, int err)
{
  QdMsg no{};
  no.type = qdwire::Refused;
  no.err = err;
  qdwire::sendMsg(fd, no);
}

// Whether fd is an eventfd: the host writes its wake-ups to no other kind
// of descriptor a caller hands it.
bool isEventFd(int fd)
{
  char link[64];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n < 0)
    return false;
  link[n] = 0;
  return std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

// The caller's hello: the call area and the kernel thread are made, and the
// area goes to the caller.  false ends the connection.  The wake-up eventfd
// that may come with it is kept when it is one.
bool greet(DeviceState* s, const std::shared_ptr<Connection>& c, const QdMsg& hello, int passedFd)
{
  if (passedFd >= 0 && isEventFd(passedFd))
    c->wakeFd = passedFd;
  else if (passedFd >= 0)
    ::close(passedFd);
  if (hello.type != qdwire::Hello || hello.arg != qdwire::kHelloMagic)
    return false;
  c->kt.callerTid = int(hello.tid);
  int memfd;
  c->area = makeCallArea(&memfd);
  if (!c->area) {
    refuse(c->fd, ENOMEM);
    return false;
  }
  if (!startKernelThread(c, s->dispatch)) {
    ::close(memfd);
    refuse(c->fd, EAGAIN);
    return false;
  }
  QdMsg welcome{};
  welcome.type = qdwire::Welcome;
  welcome.len = qdwire::kCallAreaBytes;
  bool sent = qdwire::sendMsg(c->fd, welcome, memfd);
  ::close(memfd);
  c->greeted = true;
  return sent;
}

void dropConnection(DeviceState* s, int fd)
{
  auto it = s->conns.find(fd);
  if (it == s->conns.end())
    return;
  ::epoll_ctl(s->epollFd, EPOLL_CTL_DEL, fd, nullptr);
  markClosed(it->second.get());
  s->conns.erase(it);
}

// Whole messages waiting on a connection's socket; false ends it.
bool readMessages(DeviceState* s, const std::shared_ptr<Connection>& c)
{
  for (;;) {
    QdMsg m;
    ssize_t n = ::recv(c->fd, &m, sizeof m, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0)
      return errno == EAGAIN || errno == EINTR;
    if (n == 0)
      return false;
    if (size_t(n) < sizeof m)
      return true;  // the rest comes later
    int passedFd = -1;
    if (!qdwire::recvMsg(c->fd, &m, &passedFd))
      return false;
    if (!c->greeted) {
      if (!greet(s, c, m, passedFd))
        return false;
    } else if (passedFd >= 0) {
      ::close(passedFd);
      return false;  // only the hello brings a descriptor
    } else if (m.type == qdwire::Interrupt) {
      callerInterrupted(c.get());
    } else {
      return false;  // out of turn: the caller does not speak the protocol
    }
  }
}

void acceptCaller(DeviceState* s)
{
  int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0)
    return;
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  c->kt.conn = c.get();
  c->kt.callerPid = cred.pid;
  c->kt.callerUid = cred.uid;
  c->kt.callerGid = cred.gid;
  if (!s->counts->take(cred.uid)) {
    refuse(fd, EAGAIN);
    return;
  }
  c->counts = s->counts;
  c->openerFd = int(::syscall(SYS_pidfd_open, cred.pid, 0));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (c->openerFd < 0 || ::epoll_ctl(s->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    refuse(fd, EAGAIN);
    return;
  }
  s->conns[fd] = c;
}

void deviceLoop(std::shared_ptr<DeviceState> s)
{
  bool accepting = true;
  while (accepting || !s->conns.empty()) {
    epoll_event evs[64];
    int n = ::epoll_wait(s->epollFd, evs, 64, -1);
    if (n < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == s->stopFd) {
        // Callers already connected are served to their end.
        ::epoll_ctl(s->epollFd, EPOLL_CTL_DEL, s->listenFd, nullptr);
        ::epoll_ctl(s->epollFd, EPOLL_CTL_DEL, s->stopFd, nullptr);
        ::close(s->listenFd);
        s->listenFd = -1;
        accepting = false;
      } else if (fd == s->listenFd) {
        acceptCaller(s.get());
      } else {
        auto it = s->conns.find(fd);
        if (it == s->conns.end())
          continue;
        std::shared_ptr<Connection> c = it->second;
        bool ok = (evs[i].events & EPOLLIN) && readMessages(s.get(), c);
        if (!ok || (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
          dropConnection(s.get(), fd);
      }
    }
  }
  for (auto& [fd, c] : s->conns)
    markClosed(c.get());
}

void* deviceThreadMain(void* p)
{
  std::shared_ptr<DeviceState>* s = static_cast<std::shared_ptr<DeviceState>*>(p);
  deviceLoop(*s);
  delete s;
  return nullptr;
}

}  // namespace

// The waker writes the answer while the kernel thread sleeps in the
// request, so the connection's event number is never written by two at once.
void answerRequest(KernelThread* kt, long result)
{
  Connection* c = kt->conn;
  uint32_t seq;
  {
    std::lock_guard<std::mutex> g(c->intrLock);
    seq = c->runningSeq;
  }
  postEvent(c, qdwire::ReplyReady, seq, result, kt->kernelErrno);
  __atomic_store_n(&kt->answered, true, __ATOMIC_RELEASE);
}

int askCallerToMap(uint64_t addr, uint64_t len, int memfd)
{
  Connection* c = currentKernelThread()->conn;
  if (!c || c->closed)
    return ESRCH;
  QdMsg msg{};
  msg.type = memfd >= 0 ? qdwire::Map : qdwire::Unmap;
  msg.arg = addr;
  msg.len = len;
  if (!qdwire::sendMsg(c->fd, msg, memfd))
    return ESRCH;
  QdCallArea* a = c->area;
  postEvent(c, qdwire::AskPending, 0, 0, 0);
  uint32_t ask = c->lastEvent;
  for (;;) {
    uint32_t now = qdwire::load(&a->answered);
    if (c->closed)
      return ESRCH;
    if (now == ask)
      return qdwire::loadRelaxed(&a->answer);
    static thread_local qdwire::SpinBudget askAnswer;
    qdwire::awaitFlaggedChange(&a->answered, now, &a->hostSleeping, -1, askAnswer,
                        qdwire::kHostOnAnswered);
  }
}

int QdServer::open(const std::string& path)
{
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path)
    return ENAMETOOLONG;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EADDRINUSE) {
      int e = errno;
      ::close(fd);
      return e;
    }
    // A path left by a host that ended is replaced; a live one is not.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    struct stat st;
    if (live || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return EADDRINUSE;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
  }
  // Any local process may open the device; each handler checks its caller.
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  listenFd_ = fd;
  path_ = path;
  return 0;
}

int QdServer::serve(DispatchFunc dispatch)
{
  auto s = std::make_shared<DeviceState>();
  s->dispatch = dispatch;
  s->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->epollFd < 0 || s->stopFd < 0)
    return errno;
  for (int fd : {listenFd_, s->stopFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(s->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
      return errno;
  }
  s->listenFd = listenFd_;
  auto* arg = new std::shared_ptr<DeviceState>(s);
  pthread_t t;
  if (int e = ::pthread_create(&t, nullptr, deviceThreadMain, arg)) {
    s->listenFd = -1;
    delete arg;
    return e;
  }
  ::pthread_detach(t);
  state_ = s;
  return 0;
}

void QdServer::close()
{
  if (listenFd_ < 0)
    return;
  ::unlink(path_.c_str());
  if (state_) {
    // The device thread closes the listening socket.
    uint64_t one = 1;
    (void)!::write(state_->stopFd, &one, sizeof one);
    state_.reset();
  } else {
    ::close(listenFd_);
  }
  listenFd_ = -1;
}

}  // namespace host
