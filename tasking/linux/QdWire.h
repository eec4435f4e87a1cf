// What a calling thread and the host exchange over a control-device
// connection.  The socket carries the hello (with the caller's wake-up
// eventfd), the host's answer with the connection's call area (a memory
// file, SCM_RIGHTS), the host's map and unmap asks with their memory files,
// and the caller's interrupt doorbell.  Requests and replies travel through
// the call area, which both sides map; the host sleeps on a futex word of
// it, the caller on its eventfd, so that its sleep also ends on a signal.
// Shared by the client side (QdDevice) and the host's server.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <csignal>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qdwire {

constexpr uint32_t kHelloMagic = 0x51443030;  // sent once per connection

enum MsgType : uint32_t {
  // caller -> host
  Hello = 1,      // tid: the caller's thread id; arg: kHelloMagic; its
                  // wake-up eventfd attached (optional)
  Interrupt = 3,  // doorbell: the call area's interrupt word was set
  // host -> caller
  Welcome = 9,    // the call area's memory file is attached; len: its size
  Refused = 10,   // err: why the host will not serve this connection
  Map = 11,       // map the attached descriptor at arg for len bytes
  Unmap = 12,     // unmap arg for len bytes
};

struct QdMsg {
  uint32_t type;
  uint32_t code;
  uint64_t arg;
  uint64_t len;
  int64_t result;
  int32_t err;
  uint32_t tid;
};
static_assert(sizeof(QdMsg) == 40);

// Sends len bytes as one message, with a descriptor when passFd is one.
inline bool sendWithFd(int fd, const void* data, size_t len, int passFd = -1)
{
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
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
  return n == ssize_t(len);
}

inline bool sendMsg(int fd, const QdMsg& msg, int passFd = -1)
{
  return sendWithFd(fd, &msg, sizeof msg, passFd);
}

// Receives len whole bytes and the descriptor that may come with them
// (*passedFd, else -1; a second one is closed).  false on the end of the
// connection or an error.
inline bool recvWithFd(int fd, void* data, size_t len, int* passedFd)
{
  *passedFd = -1;
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    iovec iov{p + got, len - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
        if (*passedFd >= 0)
          ::close(passed);
        else
          *passedFd = passed;
      }
    got += size_t(n);
  }
  return true;
}

inline bool recvMsg(int fd, QdMsg* msg, int* passedFd)
{
  return recvWithFd(fd, msg, sizeof *msg, passedFd);
}

// What the host's latest event in the call area was (QdCallArea::kind).
enum EventKind : uint32_t {
  ReplyReady = 1,  // result and err answer request number replySeq
  AskPending = 2,  // a Map or Unmap message waits on the socket
};

// A request's code and argument word.  A call whose argument word is the
// address of a five-word argument block sends the block's words beside it
// (nWords 5; 0 for none): the host reads them from here rather than from
// the caller's memory.
constexpr int kInlineWords = 5;
struct QdRequestSlot {
  uint32_t code;
  uint32_t nWords;
  uint64_t arg;
  int64_t words[kInlineWords];
};

// The call area of one connection.  The caller owns the first half and the
// host the second; either side may find anything at all written in the
// other's half, and the host copies each value out once before it checks it.
// Request number n lies in slot[n & 1], so that the caller may put its next
// request beside a posted one the host has not taken yet; the host takes
// them in their order.
struct QdCallArea {
  // Written by the caller.
  uint32_t request;        // futex word: number of the latest request
  uint32_t hostSleeping;   // (host) the kernel thread sleeps: kHostOnRequest or
                           // kHostOnAnswered; the waker that finds it takes it
  uint32_t interrupt;      // number of the request a signal interrupted
  QdRequestSlot slot[2];
  uint32_t answered;       // futex word: number of the ask answered
  int32_t answer;          // 0 or the errno of the caller's mmap/munmap
  // Written by the host, on a cache line of its own.
  alignas(64) uint32_t event;  // futex word: number of the host's latest event
  uint32_t callerSleeping; // (caller) the caller sleeps: kCallerOnEventFd or kCallerOnWord
  uint32_t kind;           // EventKind of the latest event
  uint32_t replySeq;
  int64_t result;
  int32_t err;
};
constexpr uint64_t kCallAreaBytes = 4096;
static_assert(sizeof(QdCallArea) <= kCallAreaBytes);

// How the caller sleeps for an event: on its eventfd, in a sleep that a
// signal ends, or on the event word itself, when it waits only for calls it
// posted, whose answers it drops, so that no signal need end the wait.
constexpr uint32_t kCallerOnEventFd = 1;
constexpr uint32_t kCallerOnWord = 2;

// Which word the host's kernel thread sleeps on: a request, or the answer
// to its ask.  A waker takes the flag only for the word it publishes, so
// that a request never clears the flag of a sleep for the answer.
constexpr uint32_t kHostOnRequest = 1;
constexpr uint32_t kHostOnAnswered = 2;

// Request numbers count up and skip 0, the area's first value; they go on
// from 2 after the last one, so that two requests in a row never share a slot.
inline uint32_t nextRequest(uint32_t n)
{
  return n + 1 ? n + 1 : 2;
}

inline uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
inline void store(uint32_t* w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }
template <typename T>
inline T loadRelaxed(const T* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <typename T>
inline void storeRelaxed(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Futexes on a word of the call area, which two processes map.  A wait ends
// early with EINTR on a signal, ETIMEDOUT after timeoutMs (negative: none) or
// EAGAIN when the word is no longer expected; 0 on a wake-up.
inline int futexWait(uint32_t* word, uint32_t expected, int timeoutMs)
{
  timespec t{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000};
  long rc = ::syscall(SYS_futex, word, FUTEX_WAIT, expected, timeoutMs < 0 ? nullptr : &t,
                      nullptr, 0);
  return rc == 0 ? 0 : errno;
}

inline void futexWake(uint32_t* word)
{
  ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The bounded spin before either side sleeps: long enough to catch a reply
// or the next request of a busy peer, short against a sleep and wake-up.
constexpr long kSpinNanos = 20000;
// A spin pays only while the peer runs on a processor of its own; one that
// must wait for ours (one processor, or every one busy) loses the whole
// spin and then its slice.  So each place that waits keeps a score of what
// its spins earned: a spin that catches the change adds kSpinHit, one that
// ends in a sleep takes one off, and at nought the place sleeps at once but
// for one spin every kProbeEvery waits.  It keeps spinning while more than
// one spin in kSpinHit + 1 catches the change.
constexpr int kSpinHit = 2;
constexpr int kSpinScoreMax = 8;
constexpr unsigned kProbeEvery = 16;

struct SpinBudget {
  int score = kSpinScoreMax;
  unsigned sleptAtOnce = 0;
};

inline long monotonicNanos()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Whether this process may run on more than one processor at all.
inline bool severalProcessors()
{
  static const bool several = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
  }();
  return several;
}

// Spins for at most kSpinNanos until ready() holds, unless the place's
// budget says its spins do not pay; whether it holds.
template <typename Ready>
inline bool spinUntil(Ready ready, SpinBudget& budget)
{
  if (ready())
    return true;
  if (budget.score <= 0 && (++budget.sleptAtOnce % kProbeEvery != 0 || !severalProcessors()))
    return false;
  long until = monotonicNanos() + kSpinNanos;
  for (int i = 1;; i++) {
    __builtin_ia32_pause();
    if (ready()) {
      budget.score = std::min(kSpinScoreMax, budget.score + kSpinHit);
      return true;
    }
    if (i % 64 == 0 && monotonicNanos() >= until) {
      budget.score -= budget.score > 0;
      return false;
    }
  }
}

// Waits until *word differs from seen: the spin, then one futex sleep of at
// most timeoutMs (negative: no limit), the spin on the budget of the place
// that waits; *sleeping (set to asleep) tells the other side to wake this
// one.  0 when the word changed, else EINTR, ETIMEDOUT or EAGAIN (woken
// without a change).
inline int awaitChange(uint32_t* word, uint32_t seen, uint32_t* sleeping, int timeoutMs,
                       SpinBudget& budget, uint32_t asleep)
{
  if (spinUntil([&] { return load(word) != seen; }, budget))
    return 0;
  store(sleeping, asleep);
  int rc = load(word) != seen ? 0 : futexWait(word, seen, timeoutMs);
  store(sleeping, 0);
  if (load(word) != seen)
    return 0;
  return rc == EINTR || rc == ETIMEDOUT ? rc : EAGAIN;
}

// A test's look at a flagged sleep between its flag and its futex call.
inline void (*beforeFlaggedSleep)() = nullptr;

// awaitChange for a sleeper whose waker takes its flag (publish).  The
// sleep is on the flag, not on the word: a waker that is late, whose value
// this side already took, may take the flag of the next sleep and send its
// wake-up before that sleep began; a sleep on the word would then go on with
// no flag, and the next waker, finding none, would not wake it.  On the
// flag that sleep ends at once and is armed again.
inline int awaitFlaggedChange(uint32_t* word, uint32_t seen, uint32_t* sleeping, int timeoutMs,
                              SpinBudget& budget, uint32_t asleep)
{
  if (spinUntil([&] { return load(word) != seen; }, budget))
    return 0;
  store(sleeping, asleep);
  int rc = 0;
  if (load(word) == seen) {
    if (beforeFlaggedSleep)
      beforeFlaggedSleep();
    rc = futexWait(sleeping, asleep, timeoutMs);
  }
  store(sleeping, 0);
  if (load(word) != seen)
    return 0;
  return rc == EINTR || rc == ETIMEDOUT ? rc : EAGAIN;
}

// Waits for a word that the other side changes from busy, in place of a
// sleeping flag of its own: the spin, then busy turned into asleep (the
// other side, finding asleep, wakes this one) and one futex sleep of at
// most timeoutMs while the word is asleep.  A word still asleep from an
// earlier sleep (one that ran out, or a late wake-up) is slept on again at
// once.  The caller tests the word again.
inline void awaitWordChange(uint32_t* word, uint32_t busy, uint32_t asleep, int timeoutMs,
                            SpinBudget& budget)
{
  uint32_t seen = load(word);
  if (seen == busy) {
    if (spinUntil([&] { return load(word) != busy; }, budget))
      return;
    if (!__atomic_compare_exchange_n(word, &seen, asleep, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
      return;
  } else if (seen != asleep) {
    return;
  }
  futexWait(word, asleep, timeoutMs);
}

// Publishes a new value of *word and wakes the other side if it sleeps on
// it (*sleeping holds asleep, awaitFlaggedChange); whether it woke it.  The
// waker takes the sleeping flag, so that a second value published before
// the sleeper runs again finds none and makes no futex call: the one
// wake-up serves both, as the sleeper reads the word when it runs.
inline bool publish(uint32_t* word, uint32_t v, uint32_t* sleeping, uint32_t asleep)
{
  store(word, v);
  uint32_t was = asleep;
  if (!__atomic_compare_exchange_n(sleeping, &was, 0u, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return false;
  futexWake(sleeping);   // awaitFlaggedChange sleeps there
  return true;
}

// The same for a caller that sleeps on its eventfd (wakeFd; -1: it has
// none) or on the word (kCallerOnWord).
inline void publishRinging(uint32_t* word, uint32_t v, uint32_t* sleeping, int wakeFd)
{
  store(word, v);
  uint32_t how = load(sleeping);
  if (!how)
    return;
  uint64_t one = 1;
  if (wakeFd < 0 || how == kCallerOnWord)
    futexWake(word);
  else
    (void)!::write(wakeFd, &one, sizeof one);
}

// The epoll set a caller sleeps in, with its eventfd wakeFd edge-triggered
// (see awaitChangeOrSignal); -1 with errno on failure.
inline int makeWaitSet(int wakeFd)
{
  int waitFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ring{};
  ring.events = EPOLLIN | EPOLLET;
  if (waitFd >= 0 && ::epoll_ctl(waitFd, EPOLL_CTL_ADD, wakeFd, &ring) != 0) {
    int e = errno;
    ::close(waitFd);
    errno = e;
    return -1;
  }
  return waitFd;
}

// awaitChange for a caller whose asynchronous signals are blocked for the
// call: after the spin it sleeps on its eventfd with its own signal mask
// (callerMask) in force, so that a signal that came during the spin, or
// comes during the sleep, ends the wait with EINTR once its handler ran.
// The eventfd is in the epoll set waitFd, edge-triggered: every ring wakes
// the next sleep once, so the count need never be read back.
inline int awaitChangeOrSignal(uint32_t* word, uint32_t seen, uint32_t* sleeping, int waitFd,
                               int timeoutMs, const sigset_t* callerMask, SpinBudget& budget)
{
  if (spinUntil([&] { return load(word) != seen; }, budget))
    return 0;
  store(sleeping, kCallerOnEventFd);
  int rc = 0;
  if (load(word) == seen) {
    epoll_event ev;
    int n = ::epoll_pwait(waitFd, &ev, 1, timeoutMs, callerMask);
    rc = n < 0 ? errno : n == 0 ? ETIMEDOUT : 0;
  }
  store(sleeping, 0);
  if (load(word) != seen)
    return 0;
  return rc == EINTR || rc == ETIMEDOUT ? rc : EAGAIN;
}

}  // namespace qdwire
