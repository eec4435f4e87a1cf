// Client side of the control device: one connection per calling thread, the
// request/reply exchange, memory files mapped at the host's fixed address and
// interrupts passed on to the host.
#include "tasking/linux/QdDevice.h"

#include "tasking/linux/QdWire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using qdwire::QdMsg;

namespace {

std::mutex pathLock;
std::string devicePath;

struct Connection {
  int fd = -1;
  int lastTransportError = 0;
  ~Connection()
  {
    if (fd >= 0)
      ::close(fd);
  }
};
thread_local Connection conn;

void forgetConnectionInChild()
{
  // The forking thread's connection belongs to the parent.
  if (conn.fd >= 0)
    ::close(conn.fd);
  conn.fd = -1;
}

std::once_flag atforkOnce;

// Regions this process mapped for the host, so that a second attach of the
// same region is recognised and a range taken by anything else is not.
std::mutex regionLock;
struct Region {
  uint64_t addr, len;
};
std::vector<Region> mappedRegions;

bool isMappedRegion(uint64_t addr, uint64_t len)
{
  std::lock_guard<std::mutex> g(regionLock);
  for (const Region& r : mappedRegions)
    if (r.addr == addr && r.len == len)
      return true;
  return false;
}

void noteRegion(uint64_t addr, uint64_t len, bool mapped)
{
  std::lock_guard<std::mutex> g(regionLock);
  for (size_t i = 0; i < mappedRegions.size(); i++)
    if (mappedRegions[i].addr == addr) {
      mappedRegions.erase(mappedRegions.begin() + long(i));
      break;
    }
  if (mapped)
    mappedRegions.push_back({addr, len});
}

std::string currentPath()
{
  std::lock_guard<std::mutex> g(pathLock);
  if (devicePath.empty()) {
    // A set-uid program keeps to the node's own device.
    const char* env = secure_getenv("KARV_QD_PATH");
    devicePath = (env && *env) ? env : "/dev/qd0";
  }
  return devicePath;
}

bool sendMsg(int fd, const QdMsg& m)
{
  const char* p = reinterpret_cast<const char*>(&m);
  size_t left = sizeof m;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Receives one message and the descriptor that may come with it.  Returns 1
// on a message, 0 when interrupted before any byte arrived, -1 on failure.
int recvMsg(int fd, QdMsg* m, int* passedFd)
{
  *passedFd = -1;
  char* p = reinterpret_cast<char*>(m);
  size_t got = 0;
  while (got < sizeof *m) {
    iovec iov{p + got, sizeof *m - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) {
      if (got == 0)
        return 0;
      continue;
    }
    if (n <= 0)
      return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(passedFd, CMSG_DATA(c), sizeof(int));
    got += size_t(n);
  }
  return 1;
}

int connectDevice()
{
  std::call_once(atforkOnce,
                 [] { pthread_atfork(nullptr, nullptr, forgetConnectionInChild); });
  std::string p = currentPath();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -errno;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (p.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return -ENAMETOOLONG;
  }
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  int rc;
  do
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  QdMsg hello{};
  hello.type = qdwire::Hello;
  hello.arg = qdwire::kHelloMagic;
  hello.tid = uint32_t(::syscall(SYS_gettid));
  if (!sendMsg(fd, hello)) {
    ::close(fd);
    return -EPIPE;
  }
  return fd;
}

// Maps a memory file at the address the host chose; a region this process
// already has there is kept as it is.
int mapAtFixedAddress(const QdMsg& m, int memfd)
{
  if (memfd < 0)
    return EBADF;
  void* want = reinterpret_cast<void*>(m.arg);
  void* got = ::mmap(want, m.len, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED_NOREPLACE, memfd, 0);
  int rc = 0;
  if (got == MAP_FAILED) {
    rc = errno;
    // The range is ours already when this process attached it before.
    if (rc == EEXIST && isMappedRegion(m.arg, m.len))
      rc = 0;
  } else if (got != want) {
    // Kernels without MAP_FIXED_NOREPLACE treat it as a hint.
    ::munmap(got, m.len);
    rc = EEXIST;
  } else {
    noteRegion(m.arg, m.len, true);
  }
  ::close(memfd);
  return rc;
}

void fail(int e)
{
  conn.lastTransportError = e;
  errno = e;
}

}  // namespace

namespace QdDevice {

void setPath(const char* p)
{
  std::lock_guard<std::mutex> g(pathLock);
  devicePath = p ? p : "";
}

const char* path()
{
  static thread_local std::string copy;
  copy = currentPath();
  return copy.c_str();
}

int transportError()
{
  return conn.lastTransportError;
}

void closeThread()
{
  if (conn.fd >= 0)
    ::close(conn.fd);
  conn.fd = -1;
}

long ioctl(unsigned code, unsigned long arg)
{
  if (conn.fd < 0) {
    int fd = connectDevice();
    if (fd < 0) {
      fail(-fd);
      return -1;
    }
    conn.fd = fd;
  }
  QdMsg req{};
  req.type = qdwire::Request;
  req.code = code;
  req.arg = arg;
  if (!sendMsg(conn.fd, req)) {
    closeThread();
    fail(EPIPE);
    return -1;
  }
  bool interruptSent = false;
  for (;;) {
    QdMsg m;
    int memfd;
    int r = recvMsg(conn.fd, &m, &memfd);
    if (r == 0) {
      // A signal ended our wait: the host ends an interruptible wait with 4.
      if (!interruptSent) {
        QdMsg intr{};
        intr.type = qdwire::Interrupt;
        interruptSent = sendMsg(conn.fd, intr);
      }
      continue;
    }
    if (r < 0) {
      closeThread();
      fail(ECONNRESET);
      return -1;
    }
    if (m.type == qdwire::Reply) {
      conn.lastTransportError = 0;
      errno = m.err;
      return long(m.result);
    }
    QdMsg done{};
    done.type = qdwire::MapDone;
    if (m.type == qdwire::Map) {
      done.result = mapAtFixedAddress(m, memfd);
    } else {
      if (memfd >= 0)
        ::close(memfd);
      done.result = 0;
      if (m.type == qdwire::Unmap && isMappedRegion(m.arg, m.len)) {
        if (::munmap(reinterpret_cast<void*>(m.arg), m.len) != 0)
          done.result = errno;
        else
          noteRegion(m.arg, m.len, false);
      }
    }
    if (!sendMsg(conn.fd, done)) {
      closeThread();
      fail(EPIPE);
      return -1;
    }
  }
}

}  // namespace QdDevice

bool QdDevice::isSharedWithHost(const void* addr)
{
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  std::lock_guard<std::mutex> g(regionLock);
  for (const Region& r : mappedRegions)
    if (a >= r.addr && a - r.addr < r.len)
      return true;
  return false;
}
