// The thread system: the global state, thread records, newThread and the
// loop of every pooled thread, renames, pool limits and identity lookups.
#include "tasking/Thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "logger/Assert.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/QdDevice.h"

// Thread records live in TH, and pooled threads run one body after another, parking in between.
// newThread charges a pool, then either gives the work to an idle record and resumes it, or has
// buildThread take a slot and start a POSIX thread that stays in the loop of callBodyWrapperBody.
// Once threads run, pool counts, slots and the idle and all-thread lists change under TH.thMutex.
// Static initialisation builds the state and the main record; classInit must follow before threads
// are created, because it prepares the attributes buildThread copies.
ThreadGlobalState TH;
int ThreadsInitialized;
char* ThreadSegmentBase;   // set by the shared segment's creator

// Null until the thread passes through registerStack, so currentThP gives nullptr and
// currentThreadName gives -1 on a thread without a record.
static thread_local Thread* ThCurrentP;
static pthread_attr_t ThreadAttributes;

Thread* Thread::currentThP()
{
  return ThCurrentP;
}

int currentThreadName()
{
  Thread* thP = ThCurrentP;
  return thP ? (int)thP->name : -1;
}

// Called again before each body, so that a pooled thread does not carry these words from one job
// into the next.
void Thread::resetPerThreadWords()
{
  perThreadWord[PTW_PRIVILEGE] = 3;
  perThreadWord[PTW_MAILBOX_CLASS] = (uintptr_t)-1;
  for (int i = PTW_CALLER_CONTEXT; i < N_PER_THREAD_WORDS; i++)
    perThreadWord[i] = 0;
}

Thread::Thread(ThreadName n, ThreadPoolName p, ThreadBody b, void* arg)
    : magic(THREAD_MAGIC), nextP(nullptr), prevP(nullptr), idleNextP(nullptr), name(n),
      pool(p), handle(0), parm(arg), body(b), status(statCreating), reason("Initial reason"),
      suspendCond(&TH.suspendMutex, cvThreadSuspendResume), suspendCount(0), selectFd(-1), exitFn(nullptr),
      exitArg(nullptr), mutexWaitP(nullptr), condWaitP(nullptr), waitStart(),
      delayEnd(*HiResTime::neverP), outsideWaitText(nullptr), outsideWaitDisk(nullptr),
      outsideWaitDev{{0, 0}, {0, 0}}, outsideWaitNode(0), outsideWaitKind(owNone),
      prevOutsideWaitKind(owNone), pthreadId(0), kThread(-1), highStackP(nullptr),
      savedContextP(nullptr), perThreadWord{}, bufP{nullptr, nullptr}
{
}

// The status must be set to statDestroying first. Either buffer may be null, since free accepts
// that, so a record whose allocations failed can be deleted too.
Thread::~Thread()
{
  ASSERT(status == statDestroying);
  std::free(bufP[0]);
  std::free(bufP[1]);
  magic = (uint32_t)-1;
}

// The thread system exists from static initialisation on, before the
// process entry runs: its mutexes, pools and the main thread's record.
static void ThreadGlobalStateInit()
{
  TH.thMutex.init(mtxThreadStateMutex);
  TH.nThreads = 0;
  TH.sequenceNum = 1;
  Thread::rebalanceThreadPools();
  TH.suspendMutex.init(mtxThreadSuspendResume);
  Thread* mainP = new Thread(thnMain, ThPoolDaemonStartup, nullptr, nullptr);
  ASSERT(mainP != NULL);
  mainP->status = statRunning;
  mainP->pthreadId = pthread_self();
  mainP->kThread = kxGetThreadID();
  mainP->resetPerThreadWords();
  mainP->bufP[0] = (char*)std::malloc(THREAD_BUF_SIZE);
  mainP->bufP[1] = (char*)std::malloc(THREAD_BUF_SIZE);
  TH.mainP = mainP;
  // The main thread takes the last slot search position's first slot.
  TH.slotP[0] = mainP;
  TH.nextSlot = 1;
  // A handle holds the slot in its low THREAD_SLOT_BITS bits and a generation above them.
  mainP->handle = 0 | (TH.nextGeneration() << THREAD_SLOT_BITS);
  mainP->nextP = mainP->prevP = nullptr;
  TH.allHeadP = mainP;
  TH.nThreads = 1;
}
// Variables of one source file are initialised in order of definition, so TH above is constructed
// before this initialiser fills it.
static int ThreadGlobalStateBuilt = (ThreadGlobalStateInit(), 1);

// Must run on the thread being registered, because ThCurrentP is thread-local.
void Thread::registerStack(char* top, int size, Thread* thP)
{
  thP->highStackP = top;
  ThCurrentP = thP;
  ThMyHolder = thP->holderValue();
}

void ThreadRegisterMain()
{
  // The address of a local stands for the stack's top: frames called from here lie below it, which
  // is what stack2ThP searches by.
  char top;
  Thread::registerStack(&top, THREAD_STACK_SIZE, TH.mainP);
}

void Thread::classInit(void (*mainRoutine)(void*), void* arg)
{
  int err = kxThreadInitOrTerm(0);
  ASSERT(err == E_OK);
  ThreadStatsUseSegment(ThreadSegmentBase);
  int rc = pthread_attr_init(&ThreadAttributes);
  ASSERT(rc == 0);
  rc = pthread_attr_setstacksize(&ThreadAttributes, THREAD_STACK_SIZE);
  ASSERT(rc == 0);
  changeThreadPoolSize(ThPoolDaemonStartup, 21);
  ThreadsInitialized = 1;
  mainRoutine(arg);
  ASSERT_FAIL("\"main routine\" == \"returned\"");
  std::abort();
}

void Thread::rebalanceThreadPools()
{
  ASSERT(TH.maxPoolSizeP[ThPoolNone] == 0);
  int sum = 0;
  for (int i = 0; i < N_THREAD_POOLS; i++) {
    if (i == ThPoolNonCritical)
      continue;
    ASSERT(TH.currentPoolSizeP[i] <= TH.maxPoolSizeP[i]);
    sum += TH.maxPoolSizeP[i];
  }
  // The non-critical pool gets whatever the others leave: if their limits add up to 100 of 512, it
  // may hold 412. Raising another limit therefore shrinks this one, and a limit below a pool's
  // current size trips an assertion.
  TH.maxPoolSizeP[ThPoolNonCritical] = MAX_ZELT_THREADS - sum;
  ASSERT(TH.currentPoolSizeP[ThPoolNonCritical] <= TH.maxPoolSizeP[ThPoolNonCritical]);
}

void Thread::changeThreadPoolSize(ThreadPoolName pool, int max)
{
  TH.thMutex.acquire();
  TH.maxPoolSizeP[pool] = max;
  rebalanceThreadPools();
  TH.thMutex.release();
}

static void* callBodyWrapper(void* arg);

// Takes a slot, links the record and starts its POSIX thread.
static Errno buildThread(Thread* thP, bool start)
{
  ASSERT_TEXT(thP->magic == THREAD_MAGIC, "thP->magic == 0x84FA4CD3");
  ASSERT(thP->status == statCreating);
  thP->status = statRunning;
  thP->resetPerThreadWords();
  for (int i = 0; i < 3; i++)
    thP->perThreadWord[i] = 0;
  thP->bufP[0] = (char*)std::malloc(THREAD_BUF_SIZE);
  thP->bufP[1] = (char*)std::malloc(THREAD_BUF_SIZE);
  // Nothing is linked yet, so there is nothing to undo here; newThread deletes the record and
  // returns the pool charge.
  if (!thP->bufP[0] || !thP->bufP[1])
    return E_NOMEM;

  TH.thMutex.acquire();
  // All 512 threads exist (the main thread and the area's 511 stacks): the
  // request is refused rather than ending the daemon.
  if (TH.nThreads >= MAX_ZELT_THREADS) {
    TH.thMutex.release();
    return E_NOMEM;
  }
  // The search is circular from nextSlot. With nextSlot 510 and slots 510, 511 and 0 taken, it
  // tries those three, takes slot 1 if free, and leaves nextSlot at 2.
  int slot = -1;
  for (int i = 0; i < MAX_ZELT_THREADS && slot < 0; i++) {
    int s = (TH.nextSlot + i) % MAX_ZELT_THREADS;
    if (TH.slotP[s] == nullptr)
      slot = s;
  }
  if (slot < 0) {
    TH.thMutex.release();
    return E_NOMEM;
  }
  TH.slotP[slot] = thP;
  TH.nextSlot = (slot + 1) % MAX_ZELT_THREADS;
  thP->handle = slot | (TH.nextGeneration() << THREAD_SLOT_BITS);
  thP->nextP = TH.allHeadP;
  thP->prevP = nullptr;
  if (TH.allHeadP)
    TH.allHeadP->prevP = thP;
  TH.allHeadP = thP;
  TH.nThreads++;
  Errno err = E_OK;
  if (start) {
    char* top = get_next_stack_frame();
    if (top == nullptr) {
      err = E_NOMEM;   // the area is used up
    } else {
      pthread_attr_t attr = ThreadAttributes;
      // The stack grows down from top, while pthread_attr_setstack wants the lowest address.
      char* low = top - THREAD_STACK_SIZE;
      ASSERT(pthread_attr_setstack(&attr, low, THREAD_STACK_SIZE) == 0);
      // POSIX threads add no guard of their own to a stack supplied by the caller, so the lowest
      // page is made inaccessible and an overflow into it faults.
      mprotect(low, 4096, PROT_NONE);   // guard page
      // thMutex is still held, so the new thread stops at its first acquire in callBodyWrapperBody
      // until the record is completely linked and pthreadId is stored.
      err = pthread_create(&thP->pthreadId, &attr, callBodyWrapper, thP);
      if (err != 0)
        thP->pthreadId = 0;
    }
  }
  if (err != E_OK) {
    TH.slotP[slot] = nullptr;
    if (thP->prevP)
      thP->prevP->nextP = thP->nextP;
    else
      TH.allHeadP = thP->nextP;
    if (thP->nextP)
      thP->nextP->prevP = thP->prevP;
    TH.nThreads--;
  }
  TH.thMutex.release();
  return err;
}

Thread* newThread(ThreadName name, ThreadBody body, void* parm, ThreadPoolName pool)
{
  TH.thMutex.acquire();
  ASSERT((int)name < FirstMsgHandlerThread);
  if (pool == ThPoolNone)
    pool = ThreadDataTablePP[name].defaultPool;
  ASSERT(pool != ThPoolNone);
  if (TH.currentPoolSizeP[pool] >= TH.maxPoolSizeP[pool]) {
    TH.thMutex.release();
    return nullptr;
  }
  // The charge is taken before the thread exists, so that concurrent requests cannot pass the
  // limit together. It is returned below if creation fails, otherwise by the pool loop when the
  // body ends.
  if (++TH.currentPoolSizeP[pool] > TH.highestPoolSizeP[pool])
    TH.highestPoolSizeP[pool] = TH.currentPoolSizeP[pool];

  if (Thread* thP = TH.idleHeadP) {
    TH.idleHeadP = thP->idleNextP;
    thP->idleNextP = nullptr;
    threadStat(tsThreadReused);
    thP->body = body;
    thP->parm = parm;
    thP->pool = pool;
    thP->name = name;
    // The thread keeps its slot, but the new generation sets this job's handle apart from the
    // previous one.
    thP->handle = thP->slot() | (TH.nextGeneration() << THREAD_SLOT_BITS);
    TH.thMutex.release();
    Thread::resume(thP);
    return thP;
  }
  TH.thMutex.release();

  Thread* thP = new Thread(name, pool, body, parm);
  Errno err = thP ? buildThread(thP, true) : E_NOMEM;
  if (err == E_OK)
    return thP;
  if (thP) {
    thP->magic = (uint32_t)-1;
    // buildThread has already moved the status to statRunning, and the destructor asserts
    // statDestroying.
    thP->status = statDestroying;
    delete thP;
  }
  TH.thMutex.acquire();
  TH.currentPoolSizeP[pool]--;
  TH.thMutex.release();
  return nullptr;
}

static void blockDaemonSignals()
{
  sigset_t set;
  sigemptyset(&set);
  // SIGUSR1 is left out on purpose: wakeup sends it to interrupt a sleeping thread.
  for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGIO, SIGALRM})
    sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

static void* callBodyWrapper(void* arg)
{
  Thread* thP = (Thread*)arg;
  if (DaemonShuttingDown)
    return nullptr;
  char top;
  Thread::registerStack(&top, THREAD_STACK_SIZE, thP);
  blockDaemonSignals();
  Thread::callBodyWrapperBody(thP);
  return nullptr;
}

// The loop of every pooled thread: run the body, park, wait for work.
void Thread::callBodyWrapperBody(Thread* thP)
{
  kxSetPageoutThread();
  TH.thMutex.acquire();
  thP->kThread = kxGetThreadID();
  // A thread started while the daemon ends because the kernel side went
  // (its host killed) gets no id: it takes no work.  One that finds the
  // kernel side gone before any other thread has begun the shutdown begins it
  // as every thread that loses the device does.
  if (thP->kThread < 0 && (DaemonShuttingDown || QdDevice::transportError() != 0)) {
    TH.thMutex.release();
    if (!DaemonShuttingDown)
      BaseMutexClass::waitForShutdown(thP, thP->kThread);
    return;
  }
  // The unsigned cast makes a negative id fail as well. Ids must stay in this range because
  // ThSXLock::isAnonymousHolder takes larger odd values for addresses.
  ASSERT((unsigned)thP->kThread <= SX_KERNEL_HOLDER_MAX);
  for (;;) {
    // Read under thMutex, which is held on entry to every pass, because newThread writes both
    // fields under it.
    ThreadBody b = thP->body;
    void* p = thP->parm;
    TH.thMutex.release();
    thP->resetPerThreadWords();
    b(p);
    // Name and handle change before the record joins the idle list; afterwards newThread may set
    // them for the next job, and these writes would overwrite its values.
    thP->name = thnIdle;
    thP->handle = thP->slot() | (TH.nextGeneration() << THREAD_SLOT_BITS);
    TH.thMutex.acquire();
    TH.currentPoolSizeP[thP->pool]--;
    thP->idleNextP = TH.idleHeadP;
    TH.idleHeadP = thP;
    TH.thMutex.release();
    // The record is already on the idle list, so newThread may assign work while fn runs, but that
    // body starts only after this thread gets past suspend. Clearing exitFn first makes the
    // function run once, and one registered from inside fn waits for the end of the next body.
    if (void (*fn)(void*) = thP->exitFn) {
      thP->exitFn = nullptr;
      fn(thP->exitArg);
    }
    thP->status = statIdle;
    suspend(18442, "Idle thread waiting for work");
    thP->status = statRunning;
    TH.thMutex.acquire();
  }
}

// There is room for one function: a second call replaces the first. The caller must have a thread
// record.
void Thread::atexit(void (*fn)(void*), void* arg)
{
  Thread* thP = currentThP();
  thP->exitArg = arg;
  thP->exitFn = fn;
}

void Thread::changeThName(Thread* thP, ThreadName newName)
{
  threadStat(tsChangeName);
  thP->name = newName;
  // A rename also changes the handle, so a copy taken earlier no longer equals it.
  thP->handle = thP->slot() | (TH.nextGeneration() << THREAD_SLOT_BITS);
}

void Thread::changeName(ThreadName newName)
{
  changeThName(currentThP(), newName);
}

void Thread::setStatus(ThreadStatus status)
{
  if (Thread* thP = currentThP())
    thP->status = status;
}

int Thread::wakeup()
{
  // Returns 0 or an error number. A handler for SIGUSR1 must be installed, since the signal's
  // default action ends the process.
  return pthread_kill(pthreadId, SIGUSR1);
}

Thread* Thread::tid2ThP(int kThread)
{
  for (Thread* t = TH.allHeadP; t; t = t->nextP)
    if (t->kThread == kThread)
      return t;
  return nullptr;
}

// Picks the nearest registered top at or above addr: with tops 0x5000 and 0x9000, address 0x4800
// gives the first at distance 0x800. Stack size is not checked, so the distance is the caller's
// means to judge the match; with no match it is 0x7FFFFFFF and the result is null.
Thread* Thread::stack2ThP(const char* addr, int* distance)
{
  Thread* best = nullptr;
  uintptr_t bestD = 0x7FFFFFFF;
  for (Thread* t = TH.allHeadP; t; t = t->nextP) {
    if (t->highStackP && t->highStackP >= addr && (uintptr_t)(t->highStackP - addr) < bestD) {
      bestD = t->highStackP - addr;
      best = t;
    }
  }
  if (distance)
    *distance = (int)bestD;
  return best;
}

// The mirror search: the nearest top strictly below addr, so 0x6000 with the tops 0x5000 and
// 0x9000 gives the first. Null when no top lies below.
Thread* Thread::ptr2ThP(const char* addr)
{
  Thread* best = nullptr;
  uintptr_t bestD = UINTPTR_MAX;
  for (Thread* t = TH.allHeadP; t; t = t->nextP) {
    if (t->highStackP && t->highStackP < addr && (uintptr_t)(addr - t->highStackP) < bestD) {
      bestD = addr - t->highStackP;
      best = t;
    }
  }
  return best;
}
