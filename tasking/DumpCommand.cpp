// The dump command's framing and the sections that exist so far.  Sections
// whose structures are not built yet are left out of the table until their
// dump routines arrive.
#include "tasking/DumpCommand.h"

#include <sched.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tasking/DebugOutput.h"
#include "tasking/ThMutex.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCallNames.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/SigChildNotify.h"
#include "tasking/SharedSeg.h"
#include "tasking/Cleanup.h"

HiResTime statsResetTime;
void (*perfMonDisplayRoutine)() = nullptr;
void (*configDumpRoutine)() = nullptr;
void (*cfgmgrDumpRoutine)() = nullptr;
void (*pageAllocDumpRoutine)(unsigned int) = nullptr;
void (*diskDumpRoutine)(const char*, const char*) = nullptr;
void (*ioCountDetailRoutine)() = nullptr;
// The daemon's start, which its start-up records; programs without the
// daemon's start-up count from their own start.
extern HiResTime launchTime __attribute__((weak));
static const long processStart = (long)std::time(nullptr);
static long launchSeconds()
{
  return &launchTime != nullptr && launchTime.seconds != 0 ? (long)launchTime.seconds
                                                           : processStart;
}

static const char buildBranch[] = "main";
static const char buildCFlags[] = "-std=c++20 -fno-exceptions";

namespace {

struct DumpCall {
  const char* word;
  const void* context;   // a fatal signal's machine context, or null
  bool all;
  int safe;
  time_t now;
  char stamp[96];
};

void printUnit(long n, const char* one, const char* many)
{
  if (n != 0)
    dprintf(" %ld %s", n, n == 1 ? one : many);
}

void dumpVersion(DumpCall& c)
{
  char t[64];
  dprintf("Current time %s", ctime_r(&c.now, t));
  dprintf("Build branch \"%s\".\n", buildBranch);
  dprintf("Built on %s at %s by %s.\n", __DATE__, __TIME__, "karv");
  long up = (long)c.now - launchSeconds();
  dprintf("Running");
  printUnit(up / 86400, "day", "days");
  printUnit(up % 86400 / 3600, "hour", "hours");
  printUnit(up % 3600 / 60, "minute", "minutes");
  printUnit(up % 60, "sec", "secs");
  dprintf("\n");
  if (statsResetTime.seconds == 0) {
    dprintf("Statistics counters not reset since launch (%d seconds ago)\n", (int)up);
  } else {
    time_t r = (time_t)statsResetTime.seconds;
    ctime_r(&r, t);
    t[std::strcspn(t, "\n")] = '\0';
    dprintf("Statistics counters reset at %s (%d seconds ago)\n", t, (int)(c.now - r));
  }
  dprintf("\nCFlags:  %s\n", buildCFlags);
  if (DumpBanner[0] != '\0')
    dprintf("\n%s", DumpBanner);
}

void dumpWaiters(DumpCall& c)
{
  double secs = 0;
  if (!c.all && std::strlen(c.word) > 7 && std::sscanf(c.word + 7, "%lf", &secs) != 1)
    secs = 0;
  Thread::LongWaiters(HiResTime(secs), (unsigned)c.safe);
}

void dumpThreadsAll(DumpCall& c)
{
  Thread::dumpState(1, const_cast<ucontext_t*>(static_cast<const ucontext_t*>(c.context)));
  SCN.dump();
}

void dumpPerfMon(DumpCall&)
{
  if (perfMonDisplayRoutine != nullptr)
    perfMonDisplayRoutine();
  else
    dprintf("\nPerfMonTable:\n Version: %d\n", 0);
}

void dumpText(DumpCall& c, const char* text) { dprintf("%s", text); }

void dumpPageAlloc(DumpCall& c, unsigned int takeLock)
{
  dprintf("%s", c.stamp);
  if (pageAllocDumpRoutine != nullptr)
    pageAllocDumpRoutine(takeLock);
}

// The I/O count detail and the kernel-call counters, which the module
// answers with 0 through the no-op request, so that the list stays empty.
void dumpIOCounters(DumpCall& c)
{
  dprintf("%s", c.stamp);
  if (ioCountDetailRoutine != nullptr)
    ioCountDetailRoutine();
  dprintf("\n  kx call counters:\n");
  dprintf("  -----------------\n");
  for (int code = 1; code <= 121; code++) {
    int n = kxNoOp(0, code);
    if (n > 0)
      dprintf("  %3d %8d %s\n", code, n, kxCallName(code));
  }
}

enum Match { equals, begins };
struct Section {
  const char* word;
  Match match;
  const char* header;      // null: runs in all mode without a header
  bool inAll;
  void (*fn)(DumpCall&);
};

const Section sections[] = {
    {"version", equals, "version", true, dumpVersion},
    {"waiter", begins, "waiters", true, dumpWaiters},
    {"thread all", equals, "thread all", true, dumpThreadsAll},
    {"thread", equals, nullptr, false, [](DumpCall&) { Thread::dumpState(0, nullptr); }},
    {"threads", equals, nullptr, false, [](DumpCall&) { Thread::dumpState(0, nullptr); }},
    {"mutex all", equals, nullptr, false, [](DumpCall&) { BaseMutexClass::dumpState(2); }},
    {"mutex", equals, "mutex", true, [](DumpCall&) { BaseMutexClass::dumpState(1); }},
    {"config", equals, "config", true,
     [](DumpCall&) {
       if (configDumpRoutine != nullptr)
         configDumpRoutine();
     }},
    {"cfgmgr", equals, "cfgmgr", true,
     [](DumpCall&) {
       if (cfgmgrDumpRoutine != nullptr)
         cfgmgrDumpRoutine();
     }},
    {"disk", begins, "disk", true,
     [](DumpCall& c) {
       if (diskDumpRoutine != nullptr)
         diskDumpRoutine(c.all ? "" : c.word, c.stamp);
     }},
    {"iocounters", begins, "iocounters", true, dumpIOCounters},
    {"res", equals, "res", true,
     [](DumpCall& c) { dumpText(c, "not compiled with TRACK_RESOURCE_USAGE\n"); }},
    {"sxlock", equals, "sxlock", true, [](DumpCall&) { ThSXLock::dumpState(); }},
    {"perfmon", equals, nullptr, true, dumpPerfMon},
    {"DACspy", equals, "DACspy", true,
     [](DumpCall& c) { dumpText(c, "not compiled with DACSPY\n"); }},
    {"eventsExporter", equals, "events exporter", true,
     [](DumpCall& c) { dumpText(c, "  Events exporter initialization not yet complete.\n"); }},
    {"pgalloc", equals, "pgalloc", true, [](DumpCall& c) { dumpPageAlloc(c, 0); }},
    {"pgalloc all", equals, "pgalloc", false, [](DumpCall& c) { dumpPageAlloc(c, 1); }},
};

bool matches(const Section& s, const char* word)
{
  return s.match == equals ? std::strcmp(word, s.word) == 0
                           : std::strncmp(word, s.word, std::strlen(s.word)) == 0;
}

}  // namespace

int DoDumpCommand(const char* what, const void* context, int safe, int dmFlag)
{
  DumpCall c{what ? what : "", context, false, safe, std::time(nullptr), {}};
  c.all = c.word[0] == '\0' || std::strcmp(c.word, "all") == 0;
  if (statsResetTime.seconds == 0) {
    std::snprintf(c.stamp, sizeof c.stamp, "[statistics never reset]\n");
  } else {
    char t[64];
    time_t r = (time_t)statsResetTime.seconds;
    ctime_r(&r, t);
    t[std::strcspn(t, "\n")] = '\0';
    std::snprintf(c.stamp, sizeof c.stamp, "[statistics last reset at %s]\n", t);
  }
  int found = 0;
  for (const Section& s : sections) {
    if (c.all ? !s.inAll : !matches(s, c.word))
      continue;
    if (c.all && s.header != nullptr)
      dprintf("\n===== dump %s =====\n", s.header);
    s.fn(c);
    // Under the safe flag the threads held up by the dump get the processor
    // between sections.
    if (safe)
      sched_yield();
    found = 1;
  }
  if (c.all)
    dprintf("\n===== dump %s =====\n", "complete");
  return found;
}
