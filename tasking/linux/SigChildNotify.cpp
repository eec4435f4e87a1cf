// The child-process table SCN (see SigChildNotify.h).
//
// Threads are told apart by their kernel thread id: every thread of the
// process has the same getpid().  The table mutex is held across the
// system's fork, so a child never inherits a half-changed table, and is
// released while a thread blocks in the system's waitpid, so that many
// threads wait for their own children at once.
#include "tasking/linux/SigChildNotify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "classes/basic/Console.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"
#include "tasking/linux/Pipe.h"

// Records each forked child in a fixed table under the id of the thread that forked it. A fork
// takes the mutex and a free slot in addClient, calls the system's fork, and ends in setClient or
// cancelClient, which release the mutex. Collecting goes through waitClient, which finds the slot
// and stores the exit result, then removeClient, which frees the slot and wakes a thread waiting
// for one. The pipe methods use these same steps. classInit must run before the first fork or
// wait.
SigChildNotify SCN;

namespace {

int callerId()
{
  return (int)gettid();
}

}  // namespace

// The signal test comes first because WEXITSTATUS has a meaning only after a normal exit. Raw
// status 19200 is 75 << 8 and gives 8, raw status 9 (SIGKILL) gives 4, and other exit codes pass
// through, so 3 stays 3.
int childRc(int status)
{
  if (WIFSIGNALED(status))
    return 4;
  int code = WEXITSTATUS(status);
  return code == 75 ? 8 : code;
}

SigChildNotify::SigChildNotify()
    : mutexValid(false), holder(0), clientCondP(nullptr), tableCondP(nullptr),
      clientCondWaiters(0), tableCondWaiters(0), tableSize(TableSize), table(nullptr),
      count{}
{
}

SigChildNotify::~SigChildNotify()
{
  // A null table means classInit never ran, so there are no condition variables to destroy.
  if (!table)
    return;
  for (int i = 0; i < tableSize; i++)
    table[i] = Slot{slotFree, 0, -1, 0, -1, nullptr, nullptr, nullptr};
  delete[] table;
  table = nullptr;
  pthread_cond_destroy(clientCondP);
  pthread_cond_destroy(tableCondP);
  delete clientCondP;
  delete tableCondP;
  if (mutexValid)
    pthread_mutex_destroy(&mutex);
  mutexValid = false;
}

void SigChildNotify::classInit()
{
  ASSERT(pthread_mutex_init(&mutex, nullptr) == 0);
  mutexValid = true;
  table = new Slot[TableSize];
  ASSERT(table != nullptr);
  for (int i = 0; i < tableSize; i++)
    table[i] = Slot{slotFree, 0, -1, 0, -1, nullptr, nullptr, nullptr};
  clientCondP = new pthread_cond_t;
  tableCondP = new pthread_cond_t;
  ASSERT(clientCondP && tableCondP);
  ASSERT(pthread_cond_init(clientCondP, nullptr) == 0);
  ASSERT(pthread_cond_init(tableCondP, nullptr) == 0);
}

void SigChildNotify::lock()
{
  ASSERT(mutexValid);
  pthread_mutex_lock(&mutex);
  holder = callerId();
}

void SigChildNotify::unlock()
{
  holder = 0;
  pthread_mutex_unlock(&mutex);
}

bool SigChildNotify::heldByMe() const
{
  return holder == callerId();
}

int SigChildNotify::findSlot(int pid, int childPid) const
{
  for (int i = 0; i < tableSize; i++)
    if (!(table[i].state & slotFree) && table[i].pid == pid && table[i].childPid == childPid)
      return i;
  return -1;
}

void SigChildNotify::newSlot(int slot)
{
  ASSERT(!(table[slot].state & slotWaiting));
  table[slot] = Slot{slotFree, 0, -1, 0, -1, nullptr, nullptr, nullptr};
}

// Returns with the mutex held: the caller must finish with setClient or cancelClient, which unlock
// it. When all eight slots are used it sleeps on tableCondP and then scans again from slot 0,
// because another thread may have taken the freed slot before this one got the mutex back.
int SigChildNotify::addClient(const char* command)
{
  lock();
  count.add++;
  for (;;) {
    for (int i = 0; i < tableSize; i++) {
      if (table[i].state & slotFree) {
        table[i] = Slot{slotAllocated, callerId(), -1, 0, -1, command, nullptr, nullptr};
        return i;   // the mutex stays held across the fork
      }
    }
    count.waitForSlot++;
    tableCondWaiters++;
    // pthread_cond_wait releases the mutex while the thread sleeps, so holder is cleared before it
    // and set again after it; otherwise heldByMe would go by a stale id.
    holder = 0;
    pthread_cond_wait(tableCondP, &mutex);   // "waiting for slot"
    holder = callerId();
    tableCondWaiters--;
  }
}

void SigChildNotify::setClient(int slot, int childPid, void (*routine)(void*), void* arg)
{
  ASSERT(heldByMe());
  ASSERT(slot >= 0 && slot < tableSize);
  ASSERT(table[slot].pid == callerId());
  count.set++;
  table[slot].childPid = childPid;
  table[slot].routine = routine;
  table[slot].routineArg = arg;
  table[slot].state |= slotChildSet | (routine ? (uint32_t)slotHasRoutine : 0u);
  unlock();
}

void SigChildNotify::cancelClient(int slot)
{
  ASSERT(heldByMe());
  ASSERT(slot >= 0 && slot < tableSize);
  ASSERT(table[slot].pid == callerId());
  count.cancel++;
  newSlot(slot);
  pthread_cond_signal(tableCondP);
  unlock();
}

int SigChildNotify::fork(const char* command)
{
  int slot = addClient(command);
  int child = ::fork();
  // The child returns with its copy of the mutex still locked, so a call on the table from there
  // would block.
  if (child == 0)
    return 0;   // the child never touches the table
  if (child > 0)
    setClient(slot, child, nullptr, nullptr);
  else
    cancelClient(slot);
  TRACE_X(TRACE_TASKING, 1, 0x30C10001, "SigChildNotify::fork '%s' slot %d child %d pid %d",
          command ? command : "", slot, child, callerId());
  return child;
}

// Called with the mutex held; returns with it held.
void SigChildNotify::waitClientThread(int slot)
{
  // The reference stays valid while the mutex is released below: the table is not reallocated, and
  // newSlot asserts that a slot marked slotWaiting is not cleared.
  Slot& s = table[slot];
  ASSERT(s.state & slotChildSet);
  ASSERT(s.pid == callerId());
  ASSERT(!(s.state & slotHasRoutine));
  count.wait++;
  s.state |= slotWaiting;
  int childPid = s.childPid;
  unlock();

  int status = 0;
  int got;
  // A signal handler can interrupt the wait before the child has ended, so EINTR tries again.
  // Naming childPid leaves the children of other threads unreaped.
  while ((got = ::waitpid(childPid, &status, 0)) < 0 && errno == EINTR)
    ;
  ASSERT(got > 0);

  lock();
  s.state = (s.state | slotCollected) & ~slotWaiting;
  if (got == s.childPid) {
    s.rc = childRc(status);
    s.status = status;
  } else {
    s.rc = -1;
    s.status = -1;
  }
}

int SigChildNotify::waitClient(int childPid, int* rc, int* status)
{
  lock();
  int slot = findSlot(callerId(), childPid);
  // A miss sets only status; rc keeps the caller's value, which is how pipeClose comes to return
  // -1.
  if (slot < 0) {
    unlock();
    *status = -1;
    return -1;
  }
  waitClientThread(slot);
  *rc = table[slot].rc;
  *status = table[slot].status;
  unlock();
  return 0;
}

void SigChildNotify::removeClient(int childPid)
{
  lock();
  int slot = findSlot(callerId(), childPid);
  ASSERT(slot >= 0 && (table[slot].state & slotCollected));
  count.remove++;
  newSlot(slot);
  pthread_cond_signal(tableCondP);
  unlock();
}

int SigChildNotify::waitpid(int childPid, int* status)
{
  int rc;
  // The mutex is free between the two calls, but no other thread can find the slot, since the
  // search includes the caller's id.
  if (waitClient(childPid, &rc, status) != 0)
    return -1;
  removeClient(childPid);
  return childPid;
}

FILE* SigChildNotify::pipeOpen(const char* command, const char* mode, int* childPid)
{
  return pipeOpenVia(
      command, mode, childPid,
      [](void* table, const char* text) { return static_cast<SigChildNotify*>(table)->fork(text); },
      this);
}

int SigChildNotify::pipeClose(FILE* stream, int childPid)
{
  // Closing comes before waiting: a child that reads from the pipe may run until end of file, and
  // waiting first could then block forever.
  std::fclose(stream);
  pipeWaitBegin();
  int result = -1;
  int status;
  if (childPid != 0 && waitClient(childPid, &result, &status) == 0)
    removeClient(childPid);
  pipeWaitEnd();
  return result;
}

int SigChildNotify::pipeShowErrors(const char* path, int clientSocket)
{
  return showErrorFile(path, clientSocket, true);
}

void SigChildNotify::dump()
{
  dprintf("\n    SigChildNotify: 0x%lX TableP 0x%lX maxClients %d\n", (unsigned long)this,
          (unsigned long)table, tableSize);
  // The waiters figures are flags: three waiting threads print as 1.
  dprintf("      clientCondP 0x%lX waiters %d tableCondP 0x%lX waiters %d\n",
          (unsigned long)clientCondP, clientCondWaiters > 0 ? 1 : 0,
          (unsigned long)tableCondP, tableCondWaiters > 0 ? 1 : 0);
  dprintf("      add %d cancel %d set %d wait %d signal %d remove %d\n", count.add,
          count.cancel, count.set, count.wait, count.signal, count.remove);
  dprintf("      callbacks (%d/%d) wait4slot %d wait4sig %d sig4wait %d sigUnknown %d\n",
          count.callbacks, count.callbacksDone, count.waitForSlot, count.waitForSignal,
          count.signalBeforeWait, count.unknownSignal);
  if (!table)
    return;
  for (int i = 0; i < tableSize; i++) {
    const Slot& s = table[i];
    if (s.state & slotFree)
      continue;
    dprintf("      [%d]: state 0x%X pid %d child %d rc %d rtnP 0x%lX\n", i, s.state, s.pid,
            s.childPid, s.rc, (unsigned long)s.routine);
    dprintf("           %s\n", s.command ? s.command : "(unknown)");
  }
}
