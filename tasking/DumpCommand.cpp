// The dump command's framing and the sections that exist so far.  Sections
// whose structures are not built yet are left out of the table until their
// dump routines arrive; those of the layers above tasking are reached
// through the routines the daemon installs.
#include "tasking/DumpCommand.h"

#include <sched.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/basic/KxRequestCodes.h"
#include "tasking/Cleanup.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/ThMutex.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/Trace.h"
#include "tasking/VfsStats.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/Pipe.h"
#include "tasking/linux/SigChildNotify.h"

// Zero seconds mean that the counters were never reset; the console's resetstats verb stores the
// current time here. The version section and the stamp of the counter sections both read it.
HiResTime statsResetTime;
void (*perfMonDisplayRoutine)() = nullptr;
void (*configDumpRoutine)() = nullptr;
void (*cfgmgrDumpRoutine)() = nullptr;
void (*pageAllocDumpRoutine)(unsigned int) = nullptr;
DumpSectionRoutines dumpSections;
// The daemon's start, which its start-up records; programs without the
// daemon's start-up count from their own start.
extern HiResTime launchTime __attribute__((weak));
// The trace levels, which programs without the trace layer lack.
extern unsigned char* volatile TraceFlagsP __attribute__((weak));
// Taken during static initialisation, so it is close to the start of the process and does not
// depend on any start-up code.
static const long processStart = (long)std::time(nullptr);
static long launchSeconds()
{
  // The address is tested first: launchTime is a weak reference, null in a program that does not
  // define it, and reading it there would crash. A launchTime still at zero seconds also falls
  // back to processStart.
  return &launchTime != nullptr && launchTime.seconds != 0 ? (long)launchTime.seconds
                                                           : processStart;
}

static const char buildBranch[] = "main";
static const char buildCFlags[] = "-std=c++20 -fno-exceptions";

namespace {

// The state of one dump command, built by DoDumpCommand and handed to each section it runs. word
// is the whole request, so a section finds its own arguments behind its name; in all mode there
// are none to parse.
struct DumpCall {
  const char* word;
  const void* context;   // a fatal signal's machine context, or null
  bool all;
  int safe;
  time_t now;
  char stamp[96];
};

// A unit of zero is left out together with its name, so an uptime of 3605 seconds reads "Running 1
// hour 5 secs".
void printUnit(long n, const char* one, const char* many)
{
  if (n != 0)
    dprintf(" %ld %s", n, n == 1 ? one : many);
}

void dumpVersion(DumpCall& c)
{
  char t[64];
  // The text from ctime_r ends in a newline of its own, which is why the format has none.
  dprintf("Current time %s", ctime_r(&c.now, t));
  dprintf("Build branch \"%s\".\n", buildBranch);
  dprintf("Built on %s at %s by %s.\n", __DATE__, __TIME__, "karv");
  // Each unit below is what the larger ones leave over: 90061 seconds are 1 day, then 3661 left
  // for 1 hour, 61 for 1 minute, and 1 second.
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
    // The newline of ctime_r is cut off because the sentence goes on after the time.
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
  // The threshold in seconds starts behind the seven letters of "waiters": "waiters 10" gives 10.
  // Plain "waiters", text that is not a number, and the full dump all give 0.
  if (!c.all && std::strlen(c.word) > 7 && std::sscanf(c.word + 7, "%lf", &secs) != 1)
    secs = 0;
  Thread::LongWaiters(HiResTime(secs), (unsigned)c.safe);
}

void dumpThreadsAll(DumpCall& c)
{
  // The context is null unless a fatal signal led to the dump. The cast only removes const,
  // because Thread::dumpState takes a plain pointer.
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

// Runs an installed routine with its arguments; nothing when none is.
template <typename... A>
void run(void (*routine)(A...), A... args)
{
  // The types A are deduced from the routine and again from the arguments, and the two must agree
  // exactly. Callers therefore cast: a bare nullptr, or the char array stamp, would not compile
  // where the routine takes a const char*.
  if (routine != nullptr)
    routine(args...);
}


// The disk scheduler's I/O count detail, then the control device's
// per-request counters as its no-op request reports them.
void dumpIOCounters(DumpCall& c)
{
  dprintf("%s", c.stamp);
  run(dumpSections.ioCountDetail);
  dprintf("\n  kx call counters:\n");
  dprintf("  -----------------\n");
  // Asks for one code at a time, the last one included, and lists only those with a positive
  // count, so an idle system shows just the heading.
  for (unsigned code = KX_REGISTER_KARV_DAEMON; code <= KX_LAST_COUNTED_CODE; code++) {
    int n = kxNoOp(0, code);
    if (n > 0)
      dprintf("  %3d %8d %s\n", code, n, kxRequestName(code));
  }
}

void dumpVfsStats(DumpCall& c)
{
  dprintf("%s", c.stamp);
  // Zeroed before the call, which gets its address as a long together with its size; the record is
  // printed only when the call returns 0.
  VfsStatRecord r{};
  int rc = kxVFSStatCtl(VfsStatShow, (long)&r, sizeof r);
  if (rc != 0) {
    dprintf("kxVFSStatCtl failed with error %d\n", rc);
    return;
  }
  printVfsStats(r, false, dprintf);
}

void dumpQuorumState(DumpCall&) { run(dumpSections.quorumState); }

// "file" with an optional inode number, "files verbose" every file in
// detail; the full dump lists every file.
void dumpFiles(DumpCall& c)
{
  unsigned verbose = 0;
  int inode = -1;
  if (!c.all) {
    // Skips "file". "file 12" leaves " 12" and selects inode 12; "files verbose" leaves "s
    // verbose" and sets verbose; plain "file" keeps inode -1. After an "s" no number is read, so
    // "files 12" is the same as "files".
    const char* rest = c.word + 4;
    if (*rest == 's')
      verbose = std::strstr(rest, "verbose") != nullptr;
    else if (std::sscanf(rest, "%d", &inode) != 1)
      inode = -1;
  }
  run(dumpSections.files, verbose, inode);
}

void dumpLock(DumpCall& c)
{
  dprintf("Token manager configuration:\n");
  // What follows "lock" and any blanks goes to the routine, or null when nothing does. The last
  // argument is 1 only in the full dump: "lock" alone passes null and 2, "lock abc" passes "abc"
  // and 2.
  const char* text = c.all ? "" : c.word + 4;
  while (*text == ' ' || *text == '\t')
    text++;
  run(dumpSections.lock, *text ? text : (const char*)nullptr, c.safe, *text || !c.all ? 2 : 1);
}

// The kernel module writes its node cache (1) or its record-lock sleepers
// (2) into the trace when the vnode trace is detailed enough.
void traceDumpAtLevel(int what, int needed)
{
  // The weak TraceFlagsP is tested by address before it is read. Without the trace layer the level
  // counts as 0, so the request ends in the message and the kernel is not called.
  int level = &TraceFlagsP != nullptr ? TraceFlagsP[TRACE_VNODE] : 0;
  if (level >= needed)
    kxDoTraceDump(what);
  else
    dprintf("Level %d VNODE trace is required.\n", needed);
}

void dumpTmStats(DumpCall& c)
{
  // The flag is true in the full dump and when anything follows the word: "tmstats" gives false,
  // "tmstats x" true.
  run(dumpSections.tmStats, c.all || std::strlen(c.word) > std::strlen("tmstats"));
}

void dumpTokenMgr(DumpCall& c)
{
  // The routine gets the whole request, "tokenmgr" included, and has to skip the name itself; null
  // stands for the full dump.
  run(dumpSections.tmDump, c.safe != 0, c.all ? (const char*)nullptr : c.word);
}

void dumpDomains(DumpCall&)
{
  // Prints its heading itself, because its row has no header and the command loop writes headers
  // only in a full dump.
  dprintf("\n===== dump %s =====\n", "domains");
  run(dumpSections.tmDomains);
}

void dumpLockStat(DumpCall& c)
{
  dprintf("%s", c.stamp);
  BaseMutexClass::dumpLockStat();
  run(dumpSections.lockObjStat);
}

// Copies what an outside script prints, in pieces of at most 127 bytes.
void copyScript(const char* script, const char* what, FILE* in, int childPid,
                int (*close)(FILE*, int))
{
  // Stays -1 when the pipe could not be opened, so that the message below shows a failure in that
  // case too.
  int rc = -1;
  if (in != nullptr) {
    char piece[128];
    size_t n;
    // One byte less than the array is read, to leave room for the null that "%s" needs: a full
    // read of 127 bytes puts it at piece[127].
    while ((n = std::fread(piece, 1, sizeof piece - 1, in)) > 0) {
      piece[n] = '\0';
      dprintf("%s", piece);
    }
    rc = close(in, childPid);
  }
  if (in == nullptr || rc != 0) {
    dprintf("Error dumping kernel %s, rc %d errno %d\n", what, rc, errno);
    dprintf("%s\n", script);
  }
}

const char qxdumpkthreads[] = "/usr/ovk/karv/bin/qxdumpkthreads";
const char qxdumpfilocks[] = "/usr/ovk/karv/bin/qxdumpfilocks";

void dumpKernelThreads(DumpCall&)
{
  int pid = 0;
  FILE* in = pipeOpen(qxdumpkthreads, "r", &pid);
  copyScript(qxdumpkthreads, "threads", in, pid, pipeClose);
}

void dumpKernelFileLocks(DumpCall&)
{
  int pid = 0;
  // This pipe is opened through SCN and so must be closed through it. The lambda below turns that
  // member call into the plain function pointer that copyScript takes.
  FILE* in = SCN.pipeOpen(qxdumpfilocks, "r", &pid);
  copyScript(qxdumpfilocks, "filocks", in, pid,
             [](FILE* f, int child) { return SCN.pipeClose(f, child); });
}

void dumpMalloc(DumpCall& c)
{
  dprintf("%s", c.stamp);
  run(dumpSections.malloc);
}

enum Match { equals, begins };
// Whether a row belongs to the full dump; inAllAfterSignal rows join it only when a signal context
// was passed. A request by name ignores this field.
enum AllMode { notInAll, inAll, inAllAfterSignal };
struct Section {
  const char* word;
  Match match;
  const char* header;      // null: runs in all mode without a header
  AllMode all;
  void (*fn)(DumpCall&);
};

bool runsInAll(const Section& s, const DumpCall& c)
{
  return s.all == inAll || (s.all == inAllAfterSignal && c.context != nullptr);
}

// Rows run in table order, which is the order of the full dump's output. A named request runs
// every row that matches, not just the first, so a row's word must not overlap another's by
// accident: were "mutex" a begins row, "mutex all" would run both. "tokenmgr" and "tokenmgr " are
// kept apart by the blank.
const Section sections[] = {
    {"version", equals, "version", inAll, dumpVersion},
    {"waiter", begins, "waiters", inAll, dumpWaiters},
    {"quorumState", equals, "quorumState", inAll, dumpQuorumState},
    {"thread all", equals, "thread all", inAll, dumpThreadsAll},
    {"thread", equals, nullptr, notInAll, [](DumpCall&) { Thread::dumpState(0, nullptr); }},
    {"threads", equals, nullptr, notInAll, [](DumpCall&) { Thread::dumpState(0, nullptr); }},
    {"threadstack", begins, "threadstacks", inAll, [](DumpCall&) { Thread::dumpStackUsage(); }},
    {"threadstats", begins, "threadstats", inAll, [](DumpCall&) { ThreadStats::dumpStats(); }},
    {"mutex all", equals, nullptr, notInAll, [](DumpCall&) { BaseMutexClass::dumpState(2); }},
    {"mutex", equals, "mutex", inAll, [](DumpCall&) { BaseMutexClass::dumpState(1); }},
    {"condvar", begins, "condvar", inAll, [](DumpCall&) { ThCond::dumpState(); }},
    {"config", equals, "config", inAll, [](DumpCall&) { run(configDumpRoutine); }},
    {"vrcomm", equals, "vrcomm", inAll, [](DumpCall&) { run(dumpSections.vrcomm); }},
    {"cfgmgr", equals, "cfgmgr", inAll, [](DumpCall&) { run(cfgmgrDumpRoutine); }},
    {"dmapi", equals, "dmapi", inAll, [](DumpCall&) { run(dumpSections.dmapi); }},
    {"disk", begins, "disk", inAll,
     [](DumpCall& c) { run(dumpSections.disks, c.all ? "" : c.word, (const char*)c.stamp); }},
    {"nsd", equals, "nsd", inAll, [](DumpCall&) { run(dumpSections.nsd); }},
    {"iocounters", begins, "iocounters", inAll, dumpIOCounters},
    {"vfsstats", equals, "vfsstats", inAll, dumpVfsStats},
    {"mb", equals, "mb", inAll,
     [](DumpCall& c) {
       dprintf("%s", c.stamp);
       run(dumpSections.mailboxes);
     }},
    {"res", equals, "res", inAll,
     [](DumpCall& c) { dumpText(c, "not compiled with TRACK_RESOURCE_USAGE\n"); }},
    {"sxlock", equals, "sxlock", inAll, [](DumpCall&) { ThSXLock::dumpState(); }},
    {"malloc", equals, "malloc", inAll, dumpMalloc},
    {"perfmon", equals, nullptr, inAll, dumpPerfMon},
    {"lock", begins, "lock", inAll, dumpLock},
    {"brt", equals, "brt", inAll, [](DumpCall&) { run(dumpSections.brt); }},
    {"vnodes", equals, nullptr, inAll,
     [](DumpCall& c) { traceDumpAtLevel(1, c.all ? 14 : 3); }},
    {"reclockSleepers", equals, nullptr, inAll, [](DumpCall&) { traceDumpAtLevel(2, 2); }},
    {"DACspy", equals, "DACspy", inAll,
     [](DumpCall& c) { dumpText(c, "not compiled with DACSPY\n"); }},
    {"eventsExporter", equals, "events exporter", inAll,
     [](DumpCall& c) {
       if (dumpSections.eventsExporter != nullptr)
         dumpSections.eventsExporter();
       else
         dumpText(c, "  Events exporter initialization not yet complete.\n");
     }},
    {"mevrola", equals, "mevrola", inAll, [](DumpCall&) { run(dumpSections.mevrola); }},
    {"instance", begins, "instances", inAll, [](DumpCall&) { run(dumpSections.instances); }},
    {"fs", equals, "fs", inAll, [](DumpCall&) { run(dumpSections.fsDump); }},
    {"file", begins, "files", inAll, dumpFiles},
    {"buffer", begins, "buffers", inAll, [](DumpCall&) { run(dumpSections.buffers); }},
    {"alloc", equals, "alloc", inAll, [](DumpCall&) { run(dumpSections.alloc, 0); }},
    {"alloc all", equals, nullptr, notInAll, [](DumpCall&) { run(dumpSections.alloc, 1); }},
    {"ialloc", equals, "ialloc", inAll, [](DumpCall&) { run(dumpSections.ialloc, 0); }},
    {"ialloc all", equals, nullptr, notInAll, [](DumpCall&) { run(dumpSections.ialloc, 1); }},
    {"allocmgr", equals, "allocmgr", inAll, [](DumpCall&) { run(dumpSections.allocMgr); }},
    {"llfile", begins, "llfile", inAll, [](DumpCall&) { run(dumpSections.llFiles); }},
    {"fsck", equals, "fsck", inAll, [](DumpCall&) { run(dumpSections.fsck); }},
    {"mmap", equals, "mmap", inAll, [](DumpCall&) { run(dumpSections.mmap); }},
    {"sizes", equals, "sizes", inAll, [](DumpCall&) { run(dumpSections.sizes); }},
    {"vcm", begins, nullptr, notInAll, [](DumpCall&) { run(dumpSections.vcm, 0); }},
    {"pgalloc", equals, "pgalloc", inAll, [](DumpCall& c) { dumpPageAlloc(c, 0); }},
    {"pgalloc all", equals, "pgalloc", notInAll, [](DumpCall& c) { dumpPageAlloc(c, 1); }},
    {"tmstats", begins, "tmstats", inAll, dumpTmStats},
    {"tokenmgr", equals, "tokenmgr", inAll, dumpTokenMgr},
    {"tokenmgr ", begins, nullptr, notInAll, dumpTokenMgr},
    {"domain", begins, nullptr, notInAll, dumpDomains},
    {"lstat", equals, "lstat", inAll, dumpLockStat},
    // Without the file-system layer there is no global state to show.
    {"indblocks", begins, "indirect blocks", inAll,
     [](DumpCall& c) { dumpText(c, "Global FS ptr is NULL\n"); }},
    {"kthread", begins, "kthread", inAllAfterSignal, dumpKernelThreads},
    {"filocks", begins, nullptr, notInAll, dumpKernelFileLocks},
};

bool matches(const Section& s, const char* word)
{
  // A begins row compares only the length of its own word, so "disk" accepts "disks" and "disk 3"
  // but not "dis".
  return s.match == equals ? std::strcmp(word, s.word) == 0
                           : std::strncmp(word, s.word, std::strlen(s.word)) == 0;
}

}  // namespace

// Tells whether a request names a section, without running it. "all" and the empty word give
// false, although DoDumpCommand accepts both. what must not be null here.
bool DumpSectionExists(const char* what)
{
  for (const Section& s : sections)
    if (matches(s, what))
      return true;
  return false;
}

// Returns 1 when at least one section ran, else 0, from which the console's dump verbs conclude
// that the request was not recognised. A section that had no routine installed still counts as
// run.
int DoDumpCommand(const char* what, const void* context, int safe, int dmFlag)
{
  DumpCall c{what ? what : "", context, false, safe, std::time(nullptr), {}};
  // Null, the empty word and "all" all ask for the full dump.
  c.all = c.word[0] == '\0' || std::strcmp(c.word, "all") == 0;
  // Built once, before any section runs, so that all the counter sections show the same reset
  // time.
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
    // In all mode the rows' all field decides and the word is not compared; otherwise only the
    // word decides. A full dump from the console has no context, so it leaves out kthread.
    if (c.all ? !runsInAll(s, c) : !matches(s, c.word))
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
  // Marks the end of a full dump, so a reader can tell a finished one from one that was cut short.
  if (c.all)
    dprintf("\n===== dump %s =====\n", "complete");
  return found;
}
