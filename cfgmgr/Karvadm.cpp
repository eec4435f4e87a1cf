// The console karvadm (see the header).
#include "cfgmgr/Karvadm.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cfgmgr/CmdClient.h"
#include "classes/basic/MsgCatalog.h"
#include "tasking/DumpMemory.h"
#include "tasking/SharedSeg.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"
#include "tasking/VfsStats.h"
#include "tasking/linux/KernelCalls.h"

// Runs console commands by looking up the first word of a line in a table and calling the function
// found there with the rest of the line. karvadmMain fills this state first, then passes
// karvadmExecute either the joined command-line arguments or each line read at the prompt.
// karvadmExecute checks the entry's flags, attaches the shared segment where the entry asks for
// it, runs the action and detaches again. An action works on SharedSegmentBase, calls the kernel,
// or forwards its verb through daemonVerb; its return value becomes the command's result.
KarvadmState karvadm;

namespace {

// Bits of AdminCommand::flags, which may be combined: needsDaemon has karvadmExecute attach the
// segment before the action runs, and rootOnly refuses the command unless karvadm.isRoot is set.
enum { needsDaemon = 1, rootOnly = 2 };

// The daemon's result for the verb.
int daemonVerb(const char* verb, const char* arg)
{
  ClientConnection conn;
  // The argument is passed even when empty, so the count given to runCommand stays 2 and the
  // verb's handler gets an empty string instead of a missing word.
  char* argv[] = {const_cast<char*>(verb), const_cast<char*>(arg), nullptr};
  int rc = runCommand(&conn, 14, nullptr, 2, argv, nullptr);
  finishCommand(&conn, 0);
  return rc;
}

const char helpText[] =
    // Only the sections that the daemon serves are listed.
    "Commands:\ndump what           Dump data structures and statistics, where 'what' can be:\n"
    "                      alloc, alloc all, allocmgr, brt, buffers, cfgmgr,\n"
    "                      condvar, config, DACspy, domains, eventsExporter,\n"
    "                      files, filocks, fs, ialloc, ialloc all, indblocks,\n"
    "                      instances, iocounters, kthread, llfile, lock, lstat,\n"
    "                      malloc, mb, mevrola, mmap, mutex, mutex all, perfmon,\n"
    "                      pgalloc, pgalloc all, quorumState, reclockSleepers,\n"
    "                      res, sizes, sxlock, thread, thread all, threadstacks,\n"
    "                      threadstats, tmstats, tokenmgr, version, vfsstats,\n"
    "                      vnodes, vrcomm, waiters, or all\n"
    "saferdump what      Like the dump command but with safety locks. (Might hang)\n"
    "eventsExporter      Control event exporter\n"
    "showCfgValue parm   Show the value of the requested parameter\n"
    "showtrace           Show current trace levels and trace flag settings\n"
    "showprocs           Display the process table\n"
    "vfsstats [keyword]  Display vfs statistics.  Keywords are enable, disable,\n"
    "                      reset, show";
const char rootHelpText[] =
    "shutdown -or- sd    Shutdown the system\ncleanup             Clean up the shared segment, "
    "etc.\n\nquorum reset or n   Set quorum to value n or reset\ntokenmgr            Token "
    "manager command\ndumpmem addr [len] [width] \n                    Dump memory at "
    "address addr (hex) for length len (decimal)\n                    using given word "
    "width\ntest what           Invoke test routine in karvd.  The \"what\" string is\n"
    "                    interpreted by the daemon\nerrlog on/off       Activate or "
    "deactivate error logging\nerrlog query        Display error logging info\nquiesce     "
    "        Disable new sessions\nresume              Enable new sessions\nnomessages      "
    "    Accept no session messages at all\nresume thread       Resume the thread with the "
    "given address\nsignalcond cond     Signal the condition variable with the given "
    "address\nActivateSingleNode  Activate thread waiting for ACTIVE state. (This works only "
    "in SINGLENODE state";

int help(const char*)
{
  std::puts(helpText);
  if (karvadm.isRoot) {
    std::printf("\ntrace class n       Set level for given trace class to n, where \"class\" "
                "can be:");
    // Starting at the full width forces a line break before the first name. Each name takes its
    // length plus 2 for the comma and blank: from column 22, seven names of 6 letters reach 78,
    // and the eighth would reach 86 and so opens a new line.
    int col = 80;
    for (int i = 0; TraceNamesP[i].name != nullptr; i++) {
      int w = (int)std::strlen(TraceNamesP[i].name) + 2;
      if (col + w >= 80) {
        std::printf("\n%22s", "");
        col = 22;
      }
      std::printf("%s, ", TraceNamesP[i].name);
      col += w;
    }
    std::printf("or all\n");
    std::puts(rootHelpText);
  }
  std::puts("\nexit, quit -or- q   Terminate this program");
  return 0;
}

int quit(const char*)
{
  CleanupPelorNLS();
  std::exit(0);
}

int showtrace(const char*)
{
  std::puts("Current trace levels:");
  // TraceNamesP ends with an entry whose name is null, and TraceFlagsP is read by the same index,
  // so the two tables must keep the same order.
  for (int i = 0; TraceNamesP[i].name != nullptr; i++)
    std::printf("%12s : %2d   (%s)\n", TraceNamesP[i].name, TraceFlagsP[i],
                TraceNamesP[i].description);
  return 0;
}

int showprocs(const char*)
{
  SharedSeg* s = SharedSegmentBase;
  std::printf("Daemon process %s pinned\n\n", s->pinRequest == -1 ? "is not" : "should be");
  std::puts("PID  Name              Pin  Stack(KB) Data(KB)");
  if (s->daemonPid != 0) {
    char pin[8];
    // Three states print as a letter and any other value as its number, so a pinState of 3 shows
    // as " 3".
    if (s->pinState == 0 || s->pinState == 1 || s->pinState == -1)
      std::snprintf(pin, sizeof pin, "%s", s->pinState == 0 ? "T" : s->pinState == 1 ? "P" : "U");
    else
      std::snprintf(pin, sizeof pin, "%2d", s->pinState);
    std::printf("%6d  %-16s   %-2s   %6d  %6d\n", s->daemonPid, s->programName, pin,
                s->stackToPinKB, s->dataToPinKB);
  }
  if (s->watchdogPid != 0 && s->watchdogPid != -1)
    std::printf("%6d  %-16s\n", s->watchdogPid, "watchdog");
  std::printf("\nKernel count of shared segment maps %d\n", kxGetMapCount());
  return 0;
}

// Answers the few names kept in the segment directly and forwards any other name to the daemon.
// Names are compared exactly, including case.
int showCfgValue(const char* arg)
{
  SharedSeg* s = SharedSegmentBase;
  if (arg[0] == '\0') {
    std::fprintf(stderr, "missing parameter \n");
    return 22;
  }
  if (std::strcmp(arg, "maxblocksize") == 0)
    std::printf("%d\n", s->maxblocksize);
  else if (std::strcmp(arg, "watchdogtimeout") == 0)
    std::printf("%d\n", s->watchdogTimeout);
  else if (std::strcmp(arg, "dmapiEnable") == 0)
    std::printf("%d\n", s->dmapienable);
  else if (std::strcmp(arg, "configDir") == 0)
    std::printf("%s\n", s->configDirP ? s->configDirP : "");
  else if (std::strcmp(arg, "pinmaster") == 0)
    std::printf("%d %d\n", s->dataToPinKB, s->stackToPinKB);
  else
    return daemonVerb("showCfgValue", arg);
  return 0;
}

// Switches logging by writing a word of the shared segment, with no request sent to the daemon. A
// missing or unknown argument changes nothing and returns 22.
int errlog(const char* arg)
{
  SharedSeg* s = SharedSegmentBase;
  if (std::strcmp(arg, "on") == 0) {
    s->errorLogging = 1;
  } else if (std::strcmp(arg, "off") == 0) {
    s->errorLogging = 0;
  } else if (std::strcmp(arg, "query") == 0) {
    std::puts("******** Error logging information ********");
    std::printf("  Logging is %s.\n", s->errorLogging ? "active" : "inactive");
    std::printf("  %d error log records written.\n", s->errLogWritten);
    std::printf("  %d error log records lost.\n", s->errLogFailed);
  } else if (arg[0] == '\0') {
    std::fprintf(stderr, "missing errlog command argument\n");
    return 22;
  } else {
    std::fprintf(stderr, "invalid errlog command argument '%s'\n", arg);
    return 22;
  }
  return 0;
}

int dumpmem(const char* arg)
{
  unsigned long addr = 0;
  int len = 256, width = 1;
  // Only the address is required: length and width keep 256 and 1 when absent. An empty argument
  // makes sscanf return EOF, which is also below 1. A negative length is refused because it is
  // later converted to an unsigned size.
  if (std::sscanf(arg, "%lx %d %d", &addr, &len, &width) < 1 || len < 0) {
    std::fprintf(stderr, "missing or invalid address/length arguments\n");
    return 22;
  }
  // The dump starts on a 16-byte boundary and the length grows by the bytes added in front:
  // address 1238 (hex) with length 20 becomes 1230 with length 28.
  unsigned long start = addr & ~15UL;
  len += (int)(addr - start);
  unsigned flags = width == 1 ? 0
                 : width == 2 ? DUMP_HALFWORDS
                 : width == 4 ? DUMP_WORDS
                 : width == 8 ? DUMP_DOUBLEWORDS
                              : DUMP_HALFWORDS | DUMP_WORDS | DUMP_DOUBLEWORDS;
  // Only the mapped segment can be shown: another address would fault.
  auto lo = reinterpret_cast<unsigned long>(SharedSegmentBase);
  if (start < lo || start + (unsigned long)len > lo + sizeof(SharedSeg)) {
    std::fprintf(stderr, "missing or invalid address/length arguments\n");
    return 22;
  }
  DumpMemory(dumpPrintf, nullptr, reinterpret_cast<const void*>(start), (size_t)len, start,
             flags | DUMP_ALIGN16);
  return 0;
}

int vfsstats(const char* arg)
{
  unsigned bits = 0;
  bool all = false;
  char words[1024];
  // strtok writes into the string it splits, so the words are cut from a copy.
  std::snprintf(words, sizeof words, "%s", arg);
  for (char* w = std::strtok(words, " \t\n"); w != nullptr; w = std::strtok(nullptr, " \t\n")) {
    if (std::strcmp(w, "enable") == 0) bits |= 1;
    else if (std::strcmp(w, "disable") == 0) bits |= 2;
    else if (std::strcmp(w, "reset") == 0) bits |= 4;
    else if (std::strcmp(w, "show") == 0) bits |= VfsStatShow;
    else if (std::strcmp(w, "all") == 0) all = true;
    else {
      std::fprintf(stderr, "unknown keyword \"%s\" for vfsstats command\n", w);
      std::fprintf(stderr, "valid keywords are: enable disable reset show\n");
      return 22;
    }
  }
  // Without an action word, including when only "all" is given, the statistics are shown. "all"
  // sets no bit of its own; it only changes what printVfsStats prints.
  if (bits == 0)
    bits = VfsStatShow;
  VfsStatRecord r{};
  int rc = kxVFSStatCtl(bits, (long)&r, sizeof r);
  if (rc != 0) {
    std::printf("kxVFSStatCtl call returned error %d\n", rc);
    return rc;
  }
  if (bits & VfsStatShow)
    printVfsStats(r, all, std::printf);
  return 0;
}

int debughook(const char* arg)
{
  int n = std::atoi(arg);
  // The number is shifted clear of the low bits 1, 2 and 4 with which vfsstats selects its actions
  // in the same call: 3 is passed as 48. The call's result is only printed; the command itself
  // returns 0.
  int rc = kxVFSStatCtl((long)n << 4, 0, 0);
  std::printf("kxDebugHook(%d) returns %d\n", n & 0x0FFFFFFF, rc);
  return 0;
}

int trace(const char* arg) { return traceCommand(arg); }

// Ends the console even in interactive mode, so no later command can run against the state just
// cleaned up.
int cleanup(const char*)
{
  std::puts("Cleaning up!");
  CleanupState("karvadm cleanup command");
  std::exit(0);
}

// The table passes 2 for quiesce, 1 for resume without an argument and 0 for nomessages. The value
// goes straight into the shared segment.
int setReady(int value)
{
  SharedSegmentBase->ready = value;
  return 0;
}

// Signals the daemon, waits for its segment to disappear, and cleans up itself only if the segment
// remains and the daemon is gone. It attaches on its own because its table entries lack
// needsDaemon.
int shutdownCmd(const char*)
{
  std::puts("Shutting down!");
  int rc = attachKernel();
  if (rc != 0) {
    std::printf("%s: karv daemon not running\n", karvadm.programName);
    return rc;
  }
  // Copied out of the segment, since the wait loop below detaches it and the pid is still needed
  // afterwards.
  int pid = SharedSegmentBase->daemonPid;
  if (pid > 0) {
    std::printf("'shutdown' command about to kill process %d\n", pid);
    if (kill(pid, SIGINT) != 0) {
      // Saved at once, because perror may change errno before the tests below.
      int err = errno;
      std::perror("sending SIGINT to master process");
      if (err == EPERM) {
        std::puts("Shutdown not done");
        return err;
      }
      // No such process means nobody will remove the segment, so the wait is skipped and the
      // cleanup done here.
      if (err == ESRCH) {
        std::puts("Master not running; cleaning up and exiting");
        CleanupState("karvadm shutdown command (master not running)");
        std::exit(0);
      }
      std::printf("Unexpected error killing Master. errno=%d; continuing shutdown \n", err);
    }
  } else if (pid != SegDaemonRetired) {
    std::printf("Error in shutdown:  master process ID id %d, which is illegal\n", pid);
  }
  // Up to 60 tries, one second apart. Attaching afresh each time shows whether the segment still
  // exists; a failed attach or a changed magic means that it has gone.
  for (int i = 0; i < 60; i++) {
    detachKernel();
    sleep(1);
    if (attachKernel() != 0 || SharedSegmentBase->magic != SharedSegMagic)
      break;
  }
  if (SharedSegmentBase == nullptr || SharedSegmentBase->magic != SharedSegMagic)
    std::exit(0);
  // A daemon that is slow to stop (a long unmount or sync) still owns its
  // segment: it is never cleaned up under a live daemon.
  if (pid > 0 && daemonProcessAlive(pid)) {
    std::printf("Master process %d is still running; not cleaning up\n", pid);
    return EBUSY;
  }
  std::puts("Master did not clean up; attempting cleanup now");
  CleanupState("karvadm shutdown command timed out");
  std::exit(0);
}

// The action gets a non-null argument trimmed of outer white space, and an empty string when
// nothing followed the command word. That is why actions test arg[0] and not the pointer.
struct AdminCommand {
  const char* name;
  int flags;
  int (*action)(const char* arg);  // the command's result
};

// Names must be unique: the lookup does not stop at the first match, so a later duplicate would
// win. "resume" has two meanings: with an argument it asks the daemon to resume that thread,
// without one it sets the ready word.
const AdminCommand adminCommandTable[] = {
    {"help", 0, help},
    {"?", 0, help},
    {"q", 0, quit},
    {"quit", 0, quit},
    {"exit", 0, quit},
    {"vfsstats", 0, vfsstats},
    {"dump", needsDaemon, [](const char* a) { return daemonVerb("dump", a); }},
    {"saferdump", needsDaemon, [](const char* a) { return daemonVerb("saferdump", a); }},
    {"resetstats", needsDaemon, [](const char* a) { return daemonVerb("resetstats", a); }},
    {"eventsExporter", needsDaemon, [](const char* a) { return daemonVerb("eventsExporter", a); }},
    {"showtrace", needsDaemon, showtrace},
    {"showprocs", needsDaemon, showprocs},
    {"showCfgValue", needsDaemon, showCfgValue},
    {"trace", needsDaemon | rootOnly, trace},
    {"shutdown", rootOnly, shutdownCmd},
    {"sd", rootOnly, shutdownCmd},
    {"cleanup", needsDaemon | rootOnly, cleanup},
    {"quorum", needsDaemon | rootOnly, [](const char* a) { return daemonVerb("quorum", a); }},
    {"dumpmem", needsDaemon | rootOnly, dumpmem},
    {"test", needsDaemon | rootOnly, [](const char* a) { return daemonVerb("test", a); }},
    {"errlog", needsDaemon | rootOnly, errlog},
    {"tokenmgr", needsDaemon | rootOnly, [](const char* a) { return daemonVerb("tokenmgr", a); }},
    {"quiesce", needsDaemon | rootOnly, [](const char*) { return setReady(2); }},
    {"resume", needsDaemon | rootOnly,
     [](const char* a) { return a[0] != '\0' ? daemonVerb("resumethread", a) : setReady(1); }},
    {"signalcond", needsDaemon | rootOnly,
     [](const char* a) { return daemonVerb("signalcond", a); }},
    {"nomessages", needsDaemon | rootOnly, [](const char*) { return setReady(0); }},
    {"ActivateSingleNode", needsDaemon | rootOnly,
     [](const char* a) { return daemonVerb("ActivateSingleNode", a); }},
    {"debughook", rootOnly, debughook},
    {"debug", rootOnly, debughook},
};

}  // namespace

// Signal 0 only tests for existence, and EPERM still proves that the process exists. The test for
// a positive pid comes first because kill takes zero and negative values as process groups, which
// could wrongly count as a live daemon.
bool daemonProcessAlive(int pid)
{
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

int karvadmExecute(char* line)
{
  char* p = line;
  while (isspace((unsigned char)*p))
    p++;
  char word[268];
  size_t n = std::strcspn(p, " \t\n\r\v\f");
  if (n == 0)
    return 0;
  // The word needs room for its terminating zero, so at most 267 characters are accepted; of a
  // longer one only the first 40 are echoed.
  if (n >= sizeof word) {
    std::fprintf(stderr, "Invalid command \"%.*s\".\n", 40, p);
    std::fprintf(stderr, "Type \"help\" or \"?\" for help.\n");
    return 22;
  }
  std::memcpy(word, p, n);
  word[n] = '\0';
  // The argument stays inside the caller's line, whose trailing white space is overwritten: "
  // dumpmem 1000 64 " gives the word "dumpmem" and the argument "1000 64".
  char* arg = p + n;
  while (isspace((unsigned char)*arg))
    arg++;
  size_t alen = std::strlen(arg);
  while (alen > 0 && isspace((unsigned char)arg[alen - 1]))
    arg[--alen] = '\0';
  const AdminCommand* cmd = nullptr;
  for (const AdminCommand& c : adminCommandTable)
    if (std::strcmp(c.name, word) == 0)
      cmd = &c;
  if (cmd == nullptr) {
    std::fprintf(stderr, "Invalid command \"%s\".\n", word);
    std::fprintf(stderr, "Type \"help\" or \"?\" for help.\n");
    return 22;
  }
  // Tested before attaching, so a user without root rights gets this refusal whether or not the
  // daemon runs.
  if ((cmd->flags & rootOnly) && !karvadm.isRoot) {
    std::printf("Not authorized to do \"%s\".\n", word);
    return EPERM;
  }
  if (cmd->flags & needsDaemon) {
    int rc = attachKernel();
    if (rc == 2) {
      std::printf("%s: karv daemon not running\n", karvadm.programName);
      return rc;
    }
    if (rc == EPERM) {
      std::printf("%s: only root may use this command (%s)\n", karvadm.programName,
                  std::strerror(rc));
      return rc;
    }
    if (rc != 0) {
      std::printf("%s: %s\n", karvadm.programName, std::strerror(rc));
      return rc;
    }
  }
  int rc = cmd->action(arg);
  std::fflush(stdout);
  // Reached also by commands that never attached, such as help, so detachKernel must cope with
  // having nothing to detach. Commands that exit the process do not come here.
  detachKernel();
  return rc;
}

static void onInterrupt(int)
{
  CleanupPelorNLS();
  _exit(2);
}

int karvadmMain(int argc, char** argv)
{
  karvadm.programName = argv[0];
  // Uses the real user id, so an effective id of root alone does not unlock the rootOnly commands.
  karvadm.isRoot = getuid() == 0;
  InitPelorNLS();
  const char* slash = std::strrchr(argv[0], '/');
  karvadm.promptName = slash ? slash + 1 : argv[0];
  bool interactive = argc < 2;
  char line[1024] = "";
  for (int i = 1; i < argc && !interactive; i++) {
    // "-debug" in any position selects interactive mode; words collected before it are dropped
    // when the first prompt reads into the same buffer.
    if (std::strcmp(argv[i], "-debug") == 0)
      interactive = true;
    else if (std::strlen(line) + std::strlen(argv[i]) + 2 < sizeof line) {
      // The arguments are joined with single blanks so that karvadmExecute can parse them like a
      // typed line. The 2 in the length test above covers the blank and the terminating zero.
      if (i > 1)
        std::strcat(line, " ");
      std::strcat(line, argv[i]);
    } else {
      std::fprintf(stderr, "%s: command line too long\n", karvadm.programName);
      return 22;
    }
  }
  // One command exits with its result, so that scripts see a failure.
  if (!interactive) {
    int rc = karvadmExecute(line);
    CleanupPelorNLS();
    return exitStatusOf(rc);
  }
  // Installed only once interactive mode is certain, so a one-shot command keeps the SIGINT
  // handling it was started with.
  signal(SIGINT, onInterrupt);
  std::puts("\nEnter commands (type \"help\" or \"?\" for help):");
  for (;;) {
    std::fflush(stderr);
    std::printf("\n%s> ", karvadm.promptName);
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) == nullptr)
      break;
    line[std::strcspn(line, "\n")] = '\0';
    // The result is ignored: a failed command does not end the session, and end of input leaves
    // with status 0.
    karvadmExecute(line);
  }
  CleanupPelorNLS();
  return 0;
}
