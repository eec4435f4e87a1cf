// Serving the control device: accepting callers, one reader and one kernel
// thread per connection, and the exchange of requests, replies, memory files
// and interrupts (see tasking/linux/QdWire.h).
#include "platform/host/QdServer.h"

#include "platform/host/KernelThread.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using qdwire::QdMsg;

namespace host {

class Connection {
 public:
  int fd = -1;
  KernelThread kt;
  std::mutex m;
  std::condition_variable cv;
  bool haveRequest = false;
  QdMsg request{};
  bool haveMapDone = false;
  int64_t mapResult = 0;
  bool closed = false;
  ~Connection()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

namespace {

bool sendMsg(int fd, const QdMsg& msg, int passFd)
{
  iovec iov{const_cast<QdMsg*>(&msg), sizeof msg};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (passFd >= 0) {
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n;
  do
    n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof msg);
}

bool recvMsg(int fd, QdMsg* msg)
{
  char* p = reinterpret_cast<char*>(msg);
  size_t got = 0;
  while (got < sizeof *msg) {
    ssize_t n = ::recv(fd, p + got, sizeof *msg - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += size_t(n);
  }
  return true;
}

void markClosed(Connection* c)
{
  {
    std::lock_guard<std::mutex> g(c->m);
    c->closed = true;
  }
  c->cv.notify_all();
  // A caller that went away ends its interruptible wait as a signal would.
  interruptKernelThread(&c->kt);
}

void readerLoop(std::shared_ptr<Connection> c)
{
  QdMsg msg;
  if (!recvMsg(c->fd, &msg) || msg.type != qdwire::Hello ||
      msg.arg != qdwire::kHelloMagic) {
    markClosed(c.get());
    return;
  }
  c->kt.callerTid = int(msg.tid);
  while (recvMsg(c->fd, &msg)) {
    if (msg.type == qdwire::Interrupt) {
      interruptKernelThread(&c->kt);
      continue;
    }
    std::unique_lock<std::mutex> lk(c->m);
    if (msg.type == qdwire::Request && !c->haveRequest) {
      c->request = msg;
      c->haveRequest = true;
    } else if (msg.type == qdwire::MapDone) {
      c->mapResult = msg.result;
      c->haveMapDone = true;
    } else {
      break;  // out of turn: the caller does not speak the protocol
    }
    lk.unlock();
    c->cv.notify_all();
  }
  markClosed(c.get());
}

void kernelThreadLoop(std::shared_ptr<Connection> c, DispatchFunc dispatch)
{
  bindKernelThread(&c->kt);
  for (;;) {
    std::unique_lock<std::mutex> lk(c->m);
    c->cv.wait(lk, [&] { return c->haveRequest || c->closed; });
    if (!c->haveRequest)
      break;
    QdMsg req = c->request;
    lk.unlock();

    clearInterrupt(&c->kt);
    c->kt.kernelErrno = 0;
    int rc = dispatch ? dispatch(req.code, req.arg) : -1;
    QdMsg reply{};
    reply.type = qdwire::Reply;
    reply.result = rc;
    reply.err = c->kt.kernelErrno;

    lk.lock();
    c->haveRequest = false;
    lk.unlock();
    if (!sendMsg(c->fd, reply, -1))
      break;
  }
  unbindKernelThread();
}

}  // namespace

int askCallerToMap(uint64_t addr, uint64_t len, int memfd)
{
  Connection* c = currentKernelThread()->conn;
  if (!c)
    return ESRCH;
  QdMsg msg{};
  msg.type = memfd >= 0 ? qdwire::Map : qdwire::Unmap;
  msg.arg = addr;
  msg.len = len;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->closed)
      return ESRCH;
    c->haveMapDone = false;
  }
  if (!sendMsg(c->fd, msg, memfd))
    return ESRCH;
  std::unique_lock<std::mutex> lk(c->m);
  c->cv.wait(lk, [&] { return c->haveMapDone || c->closed; });
  if (!c->haveMapDone)
    return ESRCH;
  c->haveMapDone = false;
  return int(c->mapResult);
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

void QdServer::serve(DispatchFunc dispatch)
{
  dispatch_ = dispatch;
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void QdServer::acceptLoop()
{
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_)
        return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        continue;
      return;
    }
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->kt.conn = c.get();
    c->kt.callerPid = cred.pid;
    c->kt.callerUid = cred.uid;
    c->kt.callerGid = cred.gid;
    std::thread(readerLoop, c).detach();
    std::thread(kernelThreadLoop, c, dispatch_).detach();
  }
}

void QdServer::close()
{
  if (listenFd_ < 0)
    return;
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable())
    acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace host
