// Pooled daemon threads: every thread runs on a 256 KB stack from one
// pre-mapped stack area (the main thread keeps its own), is described by a
// Thread record that says what it waits for, and parks on an idle list when
// its body returns so that newThread can hand it the next piece of work.
#pragma once

#include <pthread.h>
#include <sys/ucontext.h>

#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "classes/basic/ThreadNames.h"
#include "tasking/Cleanup.h"
#include "tasking/ThMutex.h"

constexpr uint32_t THREAD_MAGIC = 0x84FA4CD3;
constexpr int MAX_ZELT_THREADS = 512;
constexpr int THREAD_STACK_SIZE = 0x40000;       // 256 KB
constexpr int THREAD_SLOT_BITS = 9;
constexpr int N_PER_THREAD_WORDS = 9;
// The per-thread words that carry a meaning of their own.
constexpr int PTW_PRIVILEGE = 3;        // privilege and quota flags of the work served
constexpr int PTW_MAILBOX_CLASS = 4;    // the kernel mailbox class served, -1 outside a handler
constexpr int PTW_CALLER_CONTEXT = 5;   // the caller's operation context
constexpr int PTW_KERNEL_REMOVAL = 6;   // the file the kernel's removal served names, or 0
constexpr int PTW_ANSWERED = 8;         // bit 0: the handler has answered its mailbox
constexpr int THREAD_BUF_SIZE = 1024;

typedef void (*ThreadBody)(void* parm);
struct HungThreadInfo;

enum ThreadStatus : int32_t {
  statCreating = 0,
  statRunning = 1,
  statIdle = 2,
  statDestroying = 3,
};

// What a thread waits for outside the lock system.
enum OutsideWaitKind : int32_t {
  owNone = 0,
  owDiskName = 1,
  owDevices = 2,
  owNode = 3,
};

class Thread {
 public:
  uint32_t magic;
  Thread* nextP;                 // list of all threads, newest first
  Thread* prevP;
  Thread* idleNextP;
  ThreadName name;
  ThreadPoolName pool;
  uint32_t handle;               // slot in the low 9 bits, generation above
  void* parm;
  ThreadBody body;
  int32_t status;
  const char* reason;
  ThCond suspendCond;            // bound to the suspend mutex
  int32_t suspendCount;          // -1 resumed before it suspended, 1 suspended
  int32_t selectFd;
  void (*exitFn)(void*);
  void* exitArg;
  NotGlobalMutexClass* mutexWaitP;
  BaseCondvarClass* condWaitP;
  HiResTime waitStart;
  HiResTime delayEnd;
  const char* outsideWaitText;
  const char* outsideWaitDisk;
  uint32_t outsideWaitDev[2][2]; // major, minor
  uint64_t outsideWaitNode;
  int32_t outsideWaitKind;
  int32_t prevOutsideWaitKind;
  pthread_t pthreadId;
  int32_t kThread;               // the kernel's id, -1 until the thread runs
  char* highStackP;              // registered near the top of its stack
  ucontext_t* savedContextP;
  uintptr_t perThreadWord[N_PER_THREAD_WORDS];
  char* bufP[2];

  Thread(ThreadName n, ThreadPoolName p, ThreadBody b, void* arg);
  ~Thread();

  // The calling thread's record, or null for a thread without one.
  static Thread* currentThP();
  uint32_t slot() const { return handle & ((1u << THREAD_SLOT_BITS) - 1); }
  // The value that names this thread as holder of a lock word.
  uintptr_t holderValue() const { return (uintptr_t)highStackP & ~LW_FLAGS; }
  void resetPerThreadWords();

  // Start of the thread system; the routine never returns.
  [[noreturn]] static void classInit(void (*mainRoutine)(void*), void* arg);
  static void callBodyWrapperBody(Thread* thP);

  static void suspend(int reasonCode, const char* reason);
  static void resume(Thread* thP);
  static void delayUntil(HiResTime until, int reasonCode, const char* reason,
                         const HiResTime* now);
  static void delayFor(HiResTime interval, int reasonCode, const char* reason);
  static void cede(int reasonCode, const char* reason);
  // Linux error numbers: 0 ready, 110 at the deadline, 9 for a closed fd.
  static int select(int fd, int eventType, const HiResTime* deadline);
  // 0 ready, 233 error or hang-up, else the errno of a failed poll.
  static int poll(int fd, int eventType);
  int wakeup();
  static void atexit(void (*fn)(void*), void* arg);
  static void changeName(ThreadName newName);
  // Sets the calling thread's status (a thread that waits for work of its
  // own marks itself idle meanwhile).
  static void setStatus(ThreadStatus status);
  static void changeThName(Thread* thP, ThreadName newName);
  static void changeThreadPoolSize(ThreadPoolName pool, int max);
  static void rebalanceThreadPools();

  static Thread* tid2ThP(int kThread);
  static Thread* stack2ThP(const char* addr, int* distance);
  static Thread* ptr2ThP(const char* addr);

  static void registerStack(char* top, int size, Thread* thP);
  static void unregisterStack(char*, int, Thread*) {}

  static void LongWaiters(HiResTime minWait, unsigned lock);
  // The hung-thread watchdog's scan (cfgmgr/EEWatchDog.cpp): the threads
  // that are not idle and have waited longer than cutoff.
  static void lookForHungThreads(HiResTime cutoff, HungThreadInfo* report);
  static void freezeIfLongWait(HiResTime minWait);
  static void dumpStackUsage();
  static void dumpState(int level, ucontext_t* context);

  // Thread-aware socket I/O (Linux error numbers).
  static int socket(int domain, int type, int protocol);
  static int read(int fd, char* buf, int n, int seconds);
  static int write(int fd, const char* buf, int n, int* retries);
  static int writev(int fd, const struct iovec* iov, int count, int* retries);
  static int connect(int fd, const struct sockaddr* addr, unsigned len, unsigned printErrors);
  static int coAccept(int fd, struct sockaddr* addr, unsigned* len);
};

// Starts body(parm) on a pooled thread; null when the pool is full or the
// thread could not be built.  Pool 0 means the name's default pool.
Thread* newThread(ThreadName name, ThreadBody body, void* parm, ThreadPoolName pool = ThPoolNone);

struct ThreadGlobalState {
  StaticThMutex thMutex;         // everything below except suspend counts
  StaticThMutex suspendMutex;
  int32_t nThreads;
  uint32_t sequenceNum;
  int32_t maxPoolSizeP[N_THREAD_POOLS];
  int32_t highestPoolSizeP[N_THREAD_POOLS];
  int32_t currentPoolSizeP[N_THREAD_POOLS];
  Thread* mainP;
  Thread* allHeadP;
  Thread* idleHeadP;
  int32_t nextSlot;
  Thread* slotP[MAX_ZELT_THREADS];

  // A new generation number (value before the increment).
  uint32_t nextGeneration() { return __atomic_fetch_add(&sequenceNum, 1, __ATOMIC_RELAXED); }
};
extern ThreadGlobalState TH;

extern int ThreadsInitialized;
extern char* KernelBoundary;
extern char* stack_first;
extern char* stack_current;
extern char* StackAreaEndP;
extern char* LinuxPoolUpperBoundary;

// Maps the thread-stack area below the kernel boundary; E_NOMEM when the
// range is taken.
Errno saveStackStorage();
char* get_next_stack_frame();

// The text of a thread name; for 256 and up "Msg handler " and the message
// name written into buf (the message name alone with a null buf).
const char* ThreadName2String(int name, char* buf);

// The process entry registers the main thread's stack with this.
void ThreadRegisterMain();
