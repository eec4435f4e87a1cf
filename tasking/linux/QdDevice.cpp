// Client side of the control device: one connection per calling thread, the
// request/reply exchange, memory files mapped at the host's fixed address and
// interrupts passed on to the host.
#include "tasking/linux/QdDevice.h"

#include "tasking/Cleanup.h"
#include "tasking/linux/QdWire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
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
  int wakeFd = -1;   // the eventfd the host rings when this thread sleeps
  int waitFd = -1;   // the epoll set this thread sleeps in, wakeFd edge-triggered
  qdwire::QdCallArea* area = nullptr;
  uint32_t lastRequest = 0;
  uint32_t lastEvent = 0;
  uint32_t posted = 0;  // number of the posted request not yet answered
  bool postedBeside = false;  // it went beside an earlier posted one
  QdArgs postedArgs[2];  // the argument blocks of posted requests, by slot
  unsigned slotCode[2] = {0, 0};  // the code of the latest request in each slot
  unsigned heldCode = 0;          // the call held back (hold), 0 for none
  QdArgs heldArgs;
  const void* heldAbout = nullptr;
  int lastTransportError = 0;
  qdwire::SpinBudget replySpin;   // what this thread's spins for replies earned
  void drop()
  {
    if (area)
      ::munmap(area, qdwire::kCallAreaBytes);
    if (fd >= 0)
      ::close(fd);
    for (int d : {wakeFd, waitFd})
      if (d >= 0)
        ::close(d);
    area = nullptr;
    fd = wakeFd = waitFd = -1;
    lastRequest = lastEvent = posted = heldCode = 0;
    postedBeside = false;
  }
  ~Connection();
};
thread_local Connection conn;

// The forking thread's connection belongs to the parent.
void forgetConnectionInChild()
{
  conn.drop();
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
  ParkDeferred unparked;
  std::lock_guard<std::mutex> g(regionLock);
  for (const Region& r : mappedRegions)
    if (r.addr == addr && r.len == len)
      return true;
  return false;
}

// The list is rebuilt in memory taken before the lock: an allocation under
// it could wait for a daemon mutex, whose slow path asks isSharedWithHost,
// which takes the lock again.  The old list is freed after it.
void noteRegion(uint64_t addr, uint64_t len, bool mapped)
{
  std::vector<Region> next;
  for (;;) {
    size_t n;
    {
      ParkDeferred unparked;
      std::lock_guard<std::mutex> g(regionLock);
      n = mappedRegions.size();
    }
    next.reserve(n + 1);
    ParkDeferred unparked;
    std::lock_guard<std::mutex> g(regionLock);
    if (mappedRegions.size() + 1 > next.capacity())
      continue;   // grown meanwhile
    for (const Region& r : mappedRegions)
      if (r.addr != addr)
        next.push_back(r);
    if (mapped)
      next.push_back({addr, len});
    mappedRegions.swap(next);
    return;
  }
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

// A wait for the host is broken off this often to see whether the host is
// still there, so that no call waits for ever once it has gone.
constexpr int kHostCheckMs = 250;

// Connects, says hello and maps the call area the host answers with.  0 or
// an errno.
int connectDevice()
{
  std::call_once(atforkOnce,
                 [] { pthread_atfork(nullptr, nullptr, forgetConnectionInChild); });
  std::string p = currentPath();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (p.size() >= sizeof sa.sun_path)
    return ENAMETOOLONG;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  conn.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  conn.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (conn.wakeFd >= 0)
    conn.waitFd = qdwire::makeWaitSet(conn.wakeFd);
  if (conn.fd < 0 || conn.wakeFd < 0 || conn.waitFd < 0) {
    int e = errno;
    conn.drop();
    return e;
  }
  int rc;
  do
    rc = ::connect(conn.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    conn.drop();
    return e;
  }
  QdMsg hello{};
  hello.type = qdwire::Hello;
  hello.arg = qdwire::kHelloMagic;
  hello.tid = uint32_t(::syscall(SYS_gettid));
  QdMsg answer{};
  int areaFd = -1;
  // A host that refuses at accept time closes before the hello arrives, so
  // the send can fail with its refusal already waiting to be read.
  bool sent = qdwire::sendMsg(conn.fd, hello, conn.wakeFd);
  if (!qdwire::recvMsg(conn.fd, &answer, &areaFd) || (!sent && answer.type != qdwire::Refused)) {
    if (areaFd >= 0)
      ::close(areaFd);
    conn.drop();
    return ECONNRESET;
  }
  if (answer.type != qdwire::Welcome || areaFd < 0 || answer.len != qdwire::kCallAreaBytes) {
    if (areaFd >= 0)
      ::close(areaFd);
    conn.drop();
    return answer.type == qdwire::Refused && answer.err > 0 ? answer.err : EPROTO;
  }
  void* a = ::mmap(nullptr, qdwire::kCallAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, areaFd, 0);
  ::close(areaFd);
  if (a == MAP_FAILED) {
    int e = errno;
    conn.drop();
    return e;
  }
  conn.area = static_cast<qdwire::QdCallArea*>(a);
  conn.lastEvent = qdwire::load(&conn.area->event);
  conn.lastRequest = qdwire::load(&conn.area->request);
  return 0;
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

// The asynchronous signals are held back while the calling thread is in a
// call, as a kernel holds them until the system call returns: one that
// comes before the thread sleeps is then still pending when the sleep
// begins with the thread's own mask, and interrupts it.  Signals that a
// fault raises are never held.
class HeldSignals {
 public:
  HeldSignals()
  {
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
      sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &callerMask);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &callerMask, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  const sigset_t* mask() const { return &callerMask; }

 private:
  sigset_t callerMask;
};

bool hostGone()
{
  pollfd p{conn.fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Serves the host's ask of event number ev: the Map or Unmap message waits
// on the socket.  false when the connection failed.
bool serveAsk(uint32_t ev)
{
  QdMsg m;
  int memfd;
  if (!qdwire::recvMsg(conn.fd, &m, &memfd))
    return false;
  int result = 0;
  if (m.type == qdwire::Map) {
    result = mapAtFixedAddress(m, memfd);
  } else {
    if (memfd >= 0)
      ::close(memfd);
    if (m.type == qdwire::Unmap && isMappedRegion(m.arg, m.len)) {
      if (::munmap(reinterpret_cast<void*>(m.arg), m.len) != 0)
        result = errno;
      else
        noteRegion(m.arg, m.len, false);
    }
  }
  qdwire::storeRelaxed(&conn.area->answer, int32_t(result));
  qdwire::publish(&conn.area->answered, ev, &conn.area->hostSleeping, qdwire::kHostOnAnswered);
  return true;
}

}  // namespace

namespace QdDevice {

bool (*lateAnswerShown)(const char* text) = nullptr;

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
  settle();
  conn.drop();
}

namespace {

bool ensureConnected()
{
  if (conn.area)
    return true;
  int e = connectDevice();
  if (e)
    fail(e);
  return e == 0;
}

// block, when given, is the argument block at arg, whose words go beside.
uint32_t sendRequest(unsigned code, unsigned long arg, const QdArgs* block = nullptr)
{
  qdwire::QdCallArea* a = conn.area;
  uint32_t seq = qdwire::nextRequest(conn.lastRequest);
  conn.lastRequest = seq;
  qdwire::QdRequestSlot& slot = a->slot[seq & 1];
  conn.slotCode[seq & 1] = code;
  qdwire::storeRelaxed(&slot.code, uint32_t(code));
  qdwire::storeRelaxed(&slot.arg, uint64_t(arg));
  static_assert(sizeof block->w == sizeof slot.words);
  if (block)
    for (int i = 0; i < qdwire::kInlineWords; i++)
      qdwire::storeRelaxed(&slot.words[i], int64_t(block->w[i]));
  qdwire::storeRelaxed(&slot.nWords, block ? uint32_t(qdwire::kInlineWords) : 0u);
  qdwire::publish(&a->request, seq, &a->hostSleeping, qdwire::kHostOnRequest);
  return seq;
}

// One wait for the host's next event.  A call's reply is awaited with the
// caller's signals held back (held), so that a signal ends the sleep; a
// posted call's (held null) on the event word itself, as nothing is told of
// its answer and a signal need not end its waits: two signal-mask changes
// fewer.
int awaitEvent(qdwire::QdCallArea* a, const HeldSignals* held)
{
  if (held)
    return qdwire::awaitChangeOrSignal(&a->event, conn.lastEvent, &a->callerSleeping, conn.waitFd,
                                       kHostCheckMs, held->mask(), conn.replySpin);
  return qdwire::awaitChange(&a->event, conn.lastEvent, &a->callerSleeping, kHostCheckMs,
                             conn.replySpin, qdwire::kCallerOnWord);
}

// A posted call that is not answered soon is shown among the waiting
// threads of the daemon (lateAnswerShown): that answer never waits for
// anything long, and only the thread's stack would tell otherwise.
class LateAnswer {
 public:
  LateAnswer() = default;
  ~LateAnswer()
  {
    if (shown_)
      lateAnswerShown(nullptr);
  }
  LateAnswer(const LateAnswer&) = delete;
  LateAnswer& operator=(const LateAnswer&) = delete;
  void show(uint32_t seq)
  {
    if (shown_ || lateAnswerShown == nullptr)
      return;
    // The thread's own buffer: a display that reads it as the wait ends
    // still finds text there.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "the host's answer to posted kernel call %u",
                  conn.slotCode[seq & 1]);
    shown_ = lateAnswerShown(text);
  }

 private:
  bool shown_ = false;
};

// Waits for the host's answer to request seq, serving its asks meanwhile.
long awaitReply(uint32_t seq, const HeldSignals* held)
{
  qdwire::QdCallArea* a = conn.area;
  bool interruptSent = false;
  LateAnswer late;
  for (;;) {
    int rc = awaitEvent(a, held);
    if (rc == ETIMEDOUT && held == nullptr)
      late.show(seq);
    if (rc == EINTR && held && !interruptSent) {
      // A signal ended our wait: the host ends an interruptible wait with 4.
      qdwire::store(&a->interrupt, seq);
      QdMsg bell{};
      bell.type = qdwire::Interrupt;
      interruptSent = qdwire::sendMsg(conn.fd, bell);
      continue;
    }
    if (rc == ETIMEDOUT && hostGone()) {
      conn.drop();
      fail(ECONNRESET);
      return -1;
    }
    if (rc)
      continue;
    conn.lastEvent = qdwire::load(&a->event);
    uint32_t kind = qdwire::loadRelaxed(&a->kind);
    if (kind == qdwire::ReplyReady && qdwire::loadRelaxed(&a->replySeq) == seq) {
      conn.lastTransportError = 0;
      errno = qdwire::loadRelaxed(&a->err);
      return long(qdwire::loadRelaxed(&a->result));
    }
    if (kind == qdwire::AskPending && !serveAsk(conn.lastEvent)) {
      conn.drop();
      fail(EPIPE);
      return -1;
    }
  }
}

// The answer of the posted request is collected and dropped; the errno the
// caller sees is its own.
void settlePosted()
{
  if (conn.posted == 0)
    return;
  int e = errno;
  uint32_t seq = conn.posted;
  conn.posted = 0;
  (void)awaitReply(seq, nullptr);
  errno = e;
}

// The posted request answered before the next one goes: false when the
// host went away meanwhile.
bool settledForNext()
{
  settlePosted();
  if (!conn.area)
    fail(ECONNRESET);
  return conn.area != nullptr;
}

void postNow(unsigned code, const QdArgs& args, bool beside = false)
{
  QdArgs& kept = conn.postedArgs[qdwire::nextRequest(conn.lastRequest) & 1];
  kept = args;
  conn.posted = sendRequest(code, reinterpret_cast<unsigned long>(&kept), &kept);
  conn.postedBeside = beside;
}

// The call held back, if any, goes out as a posted one: false when the host
// went away.
bool sendHeld()
{
  if (conn.heldCode == 0)
    return true;
  unsigned code = conn.heldCode;
  conn.heldCode = 0;
  if (!settledForNext())
    return false;
  postNow(code, conn.heldArgs);
  return true;
}

// The call held back has gone and every posted call is answered before the
// next call goes: false when the host went away.
bool readyForNext()
{
  return sendHeld() && settledForNext();
}

// As readyForNext, but the next call may go beside a posted one that went
// alone (its slot is free): the host takes both in their order and answers
// the later only, so the posted one's answer is not waited for.  *besideP
// tells whether it does.
bool roomForNext(bool* besideP)
{
  *besideP = false;
  if (!sendHeld())
    return false;
  if (conn.posted != 0 && !conn.postedBeside) {
    conn.posted = 0;
    *besideP = true;
    return true;
  }
  return settledForNext();
}

}  // namespace

namespace {

long callWith(unsigned code, unsigned long arg, const QdArgs* block)
{
  if (!ensureConnected())
    return -1;
  HeldSignals held;
  bool beside;
  if (!roomForNext(&beside))
    return -1;
  return awaitReply(sendRequest(code, arg, block), &held);
}

}  // namespace

long ioctl(unsigned code, unsigned long arg)
{
  return callWith(code, arg, nullptr);
}

long call(unsigned code, const QdArgs& args)
{
  return callWith(code, reinterpret_cast<unsigned long>(&args), &args);
}

long post(unsigned code, const QdArgs& args)
{
  if (!ensureConnected())
    return -1;
  if (conn.heldCode == 0 && !(conn.posted != 0 && conn.postedBeside)) {
    // Nothing to wait for first.
    bool beside = conn.posted != 0;
    conn.posted = 0;
    postNow(code, args, beside);
    return 0;
  }
  bool beside;
  if (!roomForNext(&beside))
    return -1;
  postNow(code, args, beside);
  return 0;
}

long hold(unsigned code, const QdArgs& args, const void* about)
{
  if (!ensureConnected())
    return -1;
  if (conn.heldCode != 0 && (conn.heldCode != code || conn.heldAbout != about) && !sendHeld())
    return -1;
  conn.heldCode = code;
  conn.heldArgs = args;
  conn.heldAbout = about;
  return 0;
}

bool takeHeld(unsigned code, const void* about, QdArgs* argsP)
{
  if (conn.heldCode == 0 || conn.heldCode != code || conn.heldAbout != about)
    return false;
  conn.heldCode = 0;
  *argsP = conn.heldArgs;
  return true;
}

void settle()
{
  if (conn.posted == 0 && conn.heldCode == 0)
    return;
  (void)readyForNext();
}

void settleAbout(const void* obj)
{
  if (conn.heldCode == 0 || conn.heldAbout == obj) {
    settle();
    return;
  }
  settlePosted();
}

}  // namespace QdDevice

// A thread that ends still holding a call back sends it first, and waits
// for what it posted: the host may see the connection close before it has
// taken the request, which then never runs.
Connection::~Connection()
{
  if ((heldCode != 0 || posted != 0) && area != nullptr)
    (void)QdDevice::readyForNext();
  drop();
}

bool QdDevice::isSharedWithHost(const void* addr)
{
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  ParkDeferred unparked;   // the cleanup asks too
  std::lock_guard<std::mutex> g(regionLock);
  for (const Region& r : mappedRegions)
    if (a >= r.addr && a - r.addr < r.len)
      return true;
  return false;
}
