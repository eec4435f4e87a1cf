// The daemon's interpreter of the console's debug verbs (command 14): each
// verb's output goes back over the call-back connection through dprintf.
// The two repair verbs that take an address act only on an address that
// names a live thread or condition variable of this daemon.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/ThMutex.h"
#include "tasking/Thread.h"

// Copies n bytes at addr into out without touching them in place; false
// when they are not all mapped.
static bool copyOut(const void* addr, void* out, size_t n)
{
  iovec local{out, n};
  iovec remote{const_cast<void*>(addr), n};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)n;
}

Thread* findLiveThread(unsigned long addr)
{
  Thread* found = nullptr;
  if (!ThreadsInitialized)
    return nullptr;
  TH.thMutex.acquire();
  for (Thread* t = TH.allHeadP; t != nullptr; t = t->nextP)
    if ((unsigned long)t == addr && t->magic == THREAD_MAGIC)
      found = t;
  TH.thMutex.release();
  return found;
}

// The address is the operator's and may name memory that holds no
// condition variable: its words are read through copies only.
ThCond* findLiveCondvar(unsigned long addr)
{
  auto* c = reinterpret_cast<ThCond*>(addr);
  decltype(c->condvarMagic) magic;
  NotGlobalMutexClass* m;
  if (addr == 0 || addr % alignof(ThCond) != 0 ||
      !copyOut(&c->condvarMagic, &magic, sizeof magic) || magic != CONDVAR_MAGIC ||
      !copyOut(&c->ctlMutexP, &m, sizeof m))
    return nullptr;
  decltype(m->mutexMagic) mutexMagic;
  if (m == nullptr || (uintptr_t)m % alignof(BaseMutexClass) != 0 ||
      !copyOut(&m->mutexMagic, &mutexMagic, sizeof mutexMagic) || mutexMagic != MUTEX_MAGIC)
    return nullptr;
  return c;
}

static bool parseAddress(const char* text, unsigned long* addr)
{
  char extra;
  return std::sscanf(text, "%lx %c", addr, &extra) == 1;
}

static bool resumeThread(const char* arg)
{
  unsigned long addr;
  if (!parseAddress(arg, &addr))
    return false;
  Thread* t = findLiveThread(addr);
  if (t == nullptr) {
    dprintf("0x%lX is not the address of a thread\n", addr);
    return false;
  }
  dprintf("Resuming thread 0x%lX\n", addr);
  Thread::resume(t);
  return true;
}

static bool signalCondvar(const char* arg)
{
  unsigned long addr;
  if (!parseAddress(arg, &addr))
    return false;
  ThCond* c = findLiveCondvar(addr);
  if (c == nullptr) {
    dprintf("0x%lX is not the address of a condition variable\n", addr);
    return false;
  }
  dprintf("Signalling condition variable 0x%lX\n", addr);
  NotGlobalMutexClass* m = c->ctlMutexP;
  if (m->tryAcquire()) {
    c->signal();
    m->release();
  } else {
    dprintf("Could not acquire associated mutex at 0x%lX; did not signal condvar\n",
            (unsigned long)m);
  }
  return true;
}

namespace {
ConsoleDaemonVerbs daemonVerbs;
}

void setConsoleDaemonVerbs(const ConsoleDaemonVerbs& verbs)
{
  daemonVerbs = verbs;
}

// The test verb without the daemon's dispatcher.
static int consoleTestVerb(char* line)
{
  if (daemonVerbs.test != nullptr)
    return daemonVerbs.test(line);
  dprintf("invalid test command.\n");
  return 0;
}

Errno runVRDebug(int fd, int argc, char** argv)
{
  char* work = static_cast<char*>(std::malloc(4096));
  if (work == nullptr)
    return 12;
  dprintfInit(fd);
  const char* verb = argc > 0 ? argv[0] : "";
  char* arg = argc > 1 ? argv[1] : const_cast<char*>("");
  bool handled = false;
  bool quiet = false;
  if (std::strcmp(verb, "dump") == 0) {
    handled = DoDumpCommand(arg, nullptr, 0, 1) != 0;
  } else if (std::strcmp(verb, "saferdump") == 0) {
    handled = DoDumpCommand(arg, nullptr, 1, 0) != 0;
  } else if (std::strcmp(verb, "tokenmgr") == 0) {
    if (daemonVerbs.tokenMgr != nullptr)
      daemonVerbs.tokenMgr(arg);
    handled = true;
  } else if (std::strcmp(verb, "resumethread") == 0) {
    handled = resumeThread(arg);
  } else if (std::strcmp(verb, "signalcond") == 0) {
    handled = signalCondvar(arg);
  } else if (std::strcmp(verb, "test") == 0) {
    // A negative outcome is refused with the row's own message only.
    int outcome = consoleTestVerb(arg);
    handled = outcome > 0;
    quiet = outcome < 0;
  } else if (std::strcmp(verb, "quorum") == 0) {
    if (daemonVerbs.quorum != nullptr)
      daemonVerbs.quorum(fd, arg);
    handled = true;
  } else if (std::strcmp(verb, "eventsExporter") == 0) {
    if (daemonVerbs.eventsExporter != nullptr)
      daemonVerbs.eventsExporter(fd, arg);
    else
      dprintf("  Events exporter initialization not yet complete.\n");
    handled = true;
  } else if (std::strcmp(verb, "showCfgValue") == 0) {
    handled = daemonVerbs.showConfig != nullptr && daemonVerbs.showConfig(arg) == 0;
  } else if (std::strcmp(verb, "ActivateSingleNode") == 0) {
    if (ActivateSingleNode)
      ActivateSingleNode();
    handled = true;
  } else if (std::strcmp(verb, "resetstats") == 0) {
    statsResetTime = HiResTime::now();
    resetAllStats();
    handled = true;
  }
  if (!handled && !quiet)
    dprintf("Unrecognized command: %s %s\n", verb, arg);
  dprintfTerm();
  std::free(work);
  return handled ? 0 : 22;
}
