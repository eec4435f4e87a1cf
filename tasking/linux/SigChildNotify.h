// Child processes of the daemon's threads.  The table SigChildNotify (one
// object, SCN) records every child that a thread forks, so that exactly the
// thread that started a child collects its exit and nobody else reaps it.
// Pipes through "/bin/ksh -c" are built on it; their plain twins, for code
// that also runs outside the daemon's threads, are in Pipe.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pthread.h>

class SigChildNotify {
 public:
  static constexpr int TableSize = 8;

  // Slot states (flags).
  enum : uint32_t {
    slotFree = 0x01,
    slotAllocated = 0x02,
    slotChildSet = 0x04,
    slotHasRoutine = 0x08,
    slotWaiting = 0x10,      // a thread waits in waitpid for the child
    slotCollected = 0x40,    // the child's exit was collected
  };

  struct Slot {
    uint32_t state;
    int pid;                 // the forking thread (its kernel thread id)
    int childPid;            // -1 until the fork succeeded
    int rc;                  // exit code; 8 for exit code 75; 4 for a signal
    int status;              // raw wait status, or -1
    const char* command;     // for dumps
    void (*routine)(void*);  // completion routine: none on this platform
    void* routineArg;
  };

  struct Counters {
    int add, set, callbacks, cancel, remove, wait, signal, callbacksDone,
        waitForSignal, signalBeforeWait, waitForSlot, unknownSignal;
  };

  SigChildNotify();
  ~SigChildNotify();

  // Makes the table usable (start-up).
  void classInit();

  // Forks a recorded child: 0 in the child, the child's pid in the parent,
  // negative when the fork failed.  Waits for a free slot when all are used.
  int fork(const char* command);
  // Waits for a child that the calling thread forked; stores the raw wait
  // status and returns the pid, or -1 (status -1) for any other child.
  int waitpid(int childPid, int* status);

  // Runs the command through the shell with a pipe to its standard output
  // (mode "r") or input (any other mode).  Null when the pipe or fork failed.
  FILE* pipeOpen(const char* command, const char* mode, int* childPid);
  // Closes the stream and waits for the child; returns its rc, or -1 when no
  // child pid was given or the child is not the calling thread's.
  int pipeClose(FILE* stream, int childPid);
  // Copies a text file to standard error and to the command program's
  // error output; 0, or the error number when it cannot be opened.
  int pipeShowErrors(const char* path, int clientSocket);

  void dump();
  const Counters& counters() const { return count; }

 private:
  int addClient(const char* command);
  void setClient(int slot, int childPid, void (*routine)(void*), void* arg);
  void cancelClient(int slot);
  void removeClient(int childPid);
  int waitClient(int childPid, int* rc, int* status);
  void waitClientThread(int slot);
  void newSlot(int slot);
  int findSlot(int pid, int childPid) const;
  void lock();
  void unlock();
  bool heldByMe() const;

  pthread_mutex_t mutex;         // "SigChildNotify class mutex"
  bool mutexValid;
  int holder;                    // kernel thread id holding the mutex, 0 when free
  pthread_cond_t* clientCondP;   // "SigChildNotify client condvar"
  pthread_cond_t* tableCondP;    // "SigChildNotify Table condvar": a slot became free
  int clientCondWaiters;
  int tableCondWaiters;
  int tableSize;
  Slot* table;
  Counters count;
};

extern SigChildNotify SCN;

// The rc of a wait status: the exit code, 8 for exit code 75, 4 when a
// signal ended the child.
int childRc(int status);
