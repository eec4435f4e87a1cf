// The kernel side of the mutexes and condition variables that daemon and
// kernel threads share: 64 wait states chosen by mutex address, each with a
// blocking mutex of the portability layer that serialises every sleep and
// wake-up of its mutexes, and pinned blocks of event words to sleep on.
#pragma once

#include "platform/host/Cxi.h"
#include "tasking/ThMutex.h"

constexpr int N_SYNCH_STATES = 64;
constexpr int EVENT_WORDS_PER_BLOCK = 63;
constexpr uint32_t EVENT_BLOCK_MAGIC = 0x6620F30B;
constexpr uint32_t EVENT_BLOCK_MAGIC_DEAD = 0x66F7DEAD;
// Wake-up codes are 0x1000 plus an Errno.
constexpr int WAKE_CODE_BASE = 0x1000;
constexpr int WAKE_DAEMON_DEATH = WAKE_CODE_BASE + E_DAEMON_DEATH;   // 0x1133

// One event word: its owner (null for a mutex, the condition variable for a
// condition variable; the free-list link while free) and the wait event.
struct SynchEventWord {
  void* owner;
  cxiWaitEvent_t event;
};

struct SynchEventWordBlock {
  SynchEventWordBlock* nextP;
  uint32_t magic;
  SynchEventWord word[EVENT_WORDS_PER_BLOCK];

  static cxiWaitEvent_t* allocEvent(struct KernelSynchState* state, void* owner);
  static void freeEvent(struct KernelSynchState* state, cxiWaitEvent_t* event);
  static void wakeAllWaiters(int stateIndex);
  static void reInitialize(int stateIndex);
  static int getCondWaiters(int blockNumber, BaseCondvarClass** out);
  // Shared by every sleeper that could not get an event word of its own.
  static SynchEventWord overflowEvent;
};

struct KernelSynchState {
  cxiBlockingMutex_t lock;
  int kssDisabled;
  SynchEventWordBlock* blockListP;
  SynchEventWord* freeListP;
};

extern KernelSynchState kernelSynchState[N_SYNCH_STATES];
// The shared segment's list of mutexes (its head record), when the segment
// lays one out; mutexes built by the kernel join it.
extern NotGlobalMutexClass* KernelSegMutexListP;

// Waits are disabled in every state (wait state 0's flag stands for all).
inline bool kernelWaitsDisabled() { return kernelSynchState[0].kssDisabled != 0; }

// The module's start and teardown of the wait states.
void Thread_initModule();
void Thread_termModule();
