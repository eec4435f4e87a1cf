// Kernel thread records and their small ids, blocking mutexes and wait events
// of the portability layer, and the layer's kernel processes.  Waits sleep
// here, in the host, as in a kernel.
#include "platform/host/KernelThread.h"

#include "classes/basic/CpuStripes.h"
#include "platform/host/Cxi.h"
#include "platform/host/QdServer.h"

#include "tasking/linux/QdWire.h"

#include <bitset>
#include <cstring>
#include <linux/futex.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace host {
namespace {

std::mutex idLock;
std::bitset<32768> idsInUse;
int nextId = 1;

// Guards every wait event's list and every thread's interrupt state.
std::mutex eventLock;

struct OwnRecord {
  KernelThread rec;
  bool bound = false;
  ~OwnRecord()
  {
    if (rec.id)
      freeKernelThreadId(rec.id);
  }
};
thread_local OwnRecord ownRecord;
thread_local KernelThread* boundRecord = nullptr;

}  // namespace

int allocKernelThreadId()
{
  std::lock_guard<std::mutex> g(idLock);
  for (int i = 0; i < 32767; i++) {
    int id = (nextId + i - 1) % 32767 + 1;
    if (!idsInUse[id]) {
      idsInUse[id] = true;
      nextId = id % 32767 + 1;
      return id;
    }
  }
  return 0;
}

void freeKernelThreadId(int id)
{
  std::lock_guard<std::mutex> g(idLock);
  idsInUse[id] = false;
}

KernelThread* currentKernelThread()
{
  if (boundRecord)
    return boundRecord;
  if (!ownRecord.rec.id)
    ownRecord.rec.id = allocKernelThreadId();
  return &ownRecord.rec;
}

void bindKernelThread(KernelThread* rec)
{
  if (!rec->id)
    rec->id = allocKernelThreadId();
  boundRecord = rec;
}

void unbindKernelThread()
{
  if (boundRecord && boundRecord->id) {
    freeKernelThreadId(boundRecord->id);
    boundRecord->id = 0;
  }
  boundRecord = nullptr;
}

pid_t hostPid()
{
  static const pid_t pid = ::getpid();
  return pid;
}

}  // namespace host

using host::KernelThread;

// ---- blocking mutexes ----------------------------------------------------

namespace {

// Every kernel operation takes a few blocking mutexes: one shared table of
// counts would be a cache line that all CPUs write on each of them.
struct BlockingMutexCounts {
  uint32_t perName[BLOCKING_MUTEX_NAMES][2];
};
static_assert(sizeof(BlockingMutexCounts) == BLOCKING_MUTEX_STATS_BYTES);
CpuStriped<BlockingMutexCounts> blockingMutexCounts;

void countBlockingMutex(int name, int what)
{
  __atomic_add_fetch(&blockingMutexCounts.mine().perName[name][what], 1, __ATOMIC_RELAXED);
}

}  // namespace

void cxiBlockingMutexStats(uint32_t table[BLOCKING_MUTEX_NAMES][2])
{
  for (int n = 0; n < BLOCKING_MUTEX_NAMES; n++)
    for (int w = 0; w < 2; w++) {
      uint32_t sum = 0;
      for (int i = 0; i < CPU_STRIPES; i++)
        sum += __atomic_load_n(&blockingMutexCounts.copy(i).perName[n][w], __ATOMIC_RELAXED);
      table[n][w] = sum;
    }
}

void cxiBlockingMutexStatsReset()
{
  for (int i = 0; i < CPU_STRIPES; i++)
    for (auto& counts : blockingMutexCounts.copy(i).perName)
      for (uint32_t& c : counts)
        __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
}

void cxiBlockingMutexInit(cxiBlockingMutex_t* m, int name)
{
  pthread_mutex_init(&m->mutex, nullptr);
  m->holder = 0;
  m->name = (name >= 0 && name < BLOCKING_MUTEX_NAMES) ? name : 0;
  m->initialised = 1;
}

void cxiBlockingMutexTerm(cxiBlockingMutex_t* m)
{
  if (m->initialised)
    pthread_mutex_destroy(&m->mutex);
  m->initialised = 0;
}

namespace {

// A holder that runs lets the mutex go within a microsecond or so (the
// segment hold's counters, a wait state's lists): a taker that spins for
// that spares itself a sleep and the holder a wake-up call, which when
// every processor is busy costs the taker a whole wait for one.
bool spinForBlockingMutex(cxiBlockingMutex_t* m)
{
  static thread_local qdwire::SpinBudget take;
  return qdwire::spinUntil(
      [m] {
        return __atomic_load_n(&m->mutex.__data.__lock, __ATOMIC_RELAXED) == 0 &&
               pthread_mutex_trylock(&m->mutex) == 0;
      },
      take);
}

}  // namespace

void cxiBlockingMutexAcquire(cxiBlockingMutex_t* m)
{
  if (pthread_mutex_trylock(&m->mutex) != 0) {
    countBlockingMutex(m->name, 1);
    // The holder may be waiting for a daemon thread this one owes.
    host::giveOwedAnswers(host::currentKernelThread());
    if (!spinForBlockingMutex(m))
      pthread_mutex_lock(&m->mutex);
  }
  countBlockingMutex(m->name, 0);
  m->holder = host::currentKernelThread()->id;
}

void cxiBlockingMutexRelease(cxiBlockingMutex_t* m)
{
  m->holder = 0;
  pthread_mutex_unlock(&m->mutex);
}

bool cxiBlockingMutexHeldByCaller(cxiBlockingMutex_t* m)
{
  return m->holder != 0 && m->holder == host::currentKernelThread()->id;
}

// ---- wait events -----------------------------------------------------------

// A sleeper sleeps on a futex word of its own, which the waker sets under
// the event lock; the sleeper needs the lock no more once woken, so a
// wake-up costs one switch, not two.
struct cxiWaitElement_t {
  cxiWaitElement_t* next = nullptr;
  cxiWaitEvent_t* event = nullptr;
  KernelThread* sleeper = nullptr;
  uint32_t done = 0;
  bool interruptible = false;
  bool endsRequest = false;  // the waker may answer the sleeper's caller
  int code = 0;
  long answer = 0;           // what a kept sleeper's caller is told
};

namespace {

void unlinkWaiter(cxiWaitElement_t* w)
{
  for (cxiWaitElement_t** p = &w->event->first; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      return;
    }
}

// Under the event lock.  The element may be gone as soon as done is set; a
// wake-up that then reaches a later sleeper on the same word is spurious and
// is slept through.
void finishWait(cxiWaitElement_t* w, int code)
{
  w->code = code;
  w->sleeper->waiting = nullptr;
  __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
  ::syscall(SYS_futex, &w->done, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void wakeFirst(cxiWaitEvent_t* e, int code)
{
  cxiWaitElement_t* w = e->first;
  if (!w)
    return;
  e->first = w->next;
  finishWait(w, code);
}

// Under the event lock: w leaves its event, its interrupts no longer reach
// it, and it waits for cxiWaitAnswerAll.
void keep(cxiWaitElement_t* w, int code, cxiWaitElement_t** kept)
{
  w->code = code;
  w->sleeper->waiting = nullptr;
  w->next = *kept;
  *kept = w;
}

void sleepUntilDone(cxiWaitElement_t* w)
{
  auto done = [w] { return __atomic_load_n(&w->done, __ATOMIC_ACQUIRE) != 0; };
  static thread_local qdwire::SpinBudget wakeUp;
  if (qdwire::spinUntil(done, wakeUp))
    return;
  while (!done())
    ::syscall(SYS_futex, &w->done, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

}  // namespace

void cxiAwaitWord(volatile uint32_t* word, uint32_t busy, uint32_t asleep, int timeoutMs)
{
  host::giveOwedAnswers(host::currentKernelThread());
  static thread_local qdwire::SpinBudget change;
  qdwire::awaitWordChange(const_cast<uint32_t*>(word), busy, asleep, timeoutMs, change);
}

void cxiWakeWord(volatile uint32_t* word)
{
  ::syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

bool cxiSpinUntil(bool (*ready)(void*), void* arg)
{
  static thread_local qdwire::SpinBudget take;
  return qdwire::spinUntil([=] { return ready(arg); }, take);
}

void cxiWaitEventInit(cxiWaitEvent_t* e)
{
  e->first = nullptr;
}

int cxiWaitEventWait(cxiWaitEvent_t* e, cxiBlockingMutex_t* held, int interruptible)
{
  KernelThread* kt = host::currentKernelThread();
  cxiWaitElement_t w;
  {
    std::lock_guard<std::mutex> g(host::eventLock);
    if ((interruptible & 1) && kt->interruptPending)
      return WAKE_INTERRUPTED;
    w.event = e;
    w.sleeper = kt;
    w.interruptible = (interruptible & 1) != 0;
    // Only a connection's request has a caller to answer.
    w.endsRequest = (interruptible & CXI_WAIT_ENDS_REQUEST) && kt->conn;
    cxiWaitElement_t** tail = &e->first;
    while (*tail)
      tail = &(*tail)->next;
    *tail = &w;
    kt->waiting = &w;
    // The sleeper is queued before the mutex goes, so no wake-up is lost.
    if (held)
      cxiBlockingMutexRelease(held);
  }
  host::giveOwedAnswers(kt);
  sleepUntilDone(&w);
  if (held)
    cxiBlockingMutexAcquire(held);
  return w.code;
}

void cxiWaitEventSignal(cxiWaitEvent_t* e)
{
  std::lock_guard<std::mutex> g(host::eventLock);
  wakeFirst(e, WAKE_SIGNALLED);
}

void cxiWaitEventBroadcastRC(cxiWaitEvent_t* e, int rc)
{
  std::lock_guard<std::mutex> g(host::eventLock);
  while (e->first)
    wakeFirst(e, rc);
}

void cxiWaitEventBroadcast(cxiWaitEvent_t* e)
{
  cxiWaitEventBroadcastRC(e, WAKE_SIGNALLED);
}

bool cxiWaitEventHasWaiters(cxiWaitEvent_t* e)
{
  std::lock_guard<std::mutex> g(host::eventLock);
  return e->first != nullptr;
}

// A daemon thread's signal request holds the condition variable's mutex
// until its answer, and that mutex is the first thing every sleeper takes
// again: all of them are let go only after that answer (see
// cxiWaitAnswerAll), so that they mostly find it free.
cxiWaitElement_t* cxiWaitEventWakeKeeping(cxiWaitEvent_t* e, int rc, int all)
{
  cxiWaitElement_t* kept = nullptr;
  const KernelThread* kt = host::currentKernelThread();
  bool keepAll = kt->conn && kt->owesAnswers;
  std::lock_guard<std::mutex> g(host::eventLock);
  while (cxiWaitElement_t* w = e->first) {
    e->first = w->next;
    if (w->endsRequest || keepAll)
      keep(w, rc, &kept);
    else
      finishWait(w, rc);
    if (!all)
      break;
  }
  return kept;
}

namespace {

// The caller hears its answer before the sleeping kernel thread is woken;
// the element may be gone as soon as done is set.  A sleeper whose wait
// does not end a request only wakes, with the code keep gave it.
void answerKept(cxiWaitElement_t* kept)
{
  while (cxiWaitElement_t* w = kept) {
    kept = w->next;
    if (w->endsRequest)
      host::answerRequest(w->sleeper, w->answer);
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    ::syscall(SYS_futex, &w->done, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace

// A signaller holds the condition variable's mutex, which the answered
// daemon thread takes first: answered at once, it would mostly find the
// mutex still held and sleep for it.  A thread that owes its answers gives
// them once it sleeps or its request ends, when its mutexes are free.
void cxiWaitAnswerAll(cxiWaitElement_t* kept, long result)
{
  if (!kept)
    return;
  KernelThread* kt = host::currentKernelThread();
  cxiWaitElement_t* last = nullptr;
  for (cxiWaitElement_t* w = kept; w; w = w->next) {
    w->answer = result;
    last = w;
  }
  if (!kt->owesAnswers) {
    answerKept(kept);
    return;
  }
  last->next = kt->owed;
  kt->owed = kept;
}

void cxiGiveOwedAnswers()
{
  host::KernelThread* kt = host::currentKernelThread();
  if (kt->owed)
    host::giveOwedAnswers(kt);
}

bool cxiRequestAnswered()
{
  return __atomic_load_n(&host::currentKernelThread()->answered, __ATOMIC_ACQUIRE);
}

namespace host {

void giveOwedAnswers(KernelThread* kt)
{
  if (cxiWaitElement_t* owed = kt->owed) {
    kt->owed = nullptr;
    answerKept(owed);
  }
}

void interruptKernelThread(KernelThread* kt)
{
  std::lock_guard<std::mutex> g(eventLock);
  kt->interruptPending = true;
  cxiWaitElement_t* w = kt->waiting;
  if (w && w->interruptible) {
    unlinkWaiter(w);
    finishWait(w, WAKE_INTERRUPTED);
  }
}

void clearInterrupt(KernelThread* kt)
{
  std::lock_guard<std::mutex> g(eventLock);
  kt->interruptPending = false;
}

}  // namespace host

// ---- kernel processes ----------------------------------------------------

int cxiStartKProc(cxiKProcData_t* kp)
{
  int id = host::allocKernelThreadId();
  if (!id)
    return -1;
  // The id is the thread's process id from before its first instruction, so
  // a wake-up right after the start is not lost.
  kp->pid = id;
  std::thread* t = new (std::nothrow) std::thread([kp, id] {
    KernelThread rec;
    rec.id = id;
    host::bindKernelThread(&rec);
    kp->func(kp->fdata);
    host::unbindKernelThread();
  });
  if (!t) {
    kp->pid = -2;
    host::freeKernelThreadId(id);
    return -1;
  }
  kp->layerHandle = t;
  return 0;
}

void cxiStopKProc(cxiKProcData_t* kp)
{
  cxiBlockingMutexAcquire(&kp->lock);
  kp->terminate = 1;
  cxiWaitEventBroadcast(&kp->startStopEvent);
  cxiBlockingMutexRelease(&kp->lock);
  std::thread* t = static_cast<std::thread*>(kp->layerHandle);
  if (t) {
    t->join();
    delete t;
  }
  kp->layerHandle = nullptr;
}
