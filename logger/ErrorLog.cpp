// Error-log entries: tags, the syslog writer and the entry kinds.
#include "logger/ErrorLog.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"

// Both hooks start out null, and loggedShutdown tests each one before calling it.
void (*LogShutdownPreCleanP)(unsigned int);
void (*LogShutdownCleanupP)(const char*);

namespace {

constexpr unsigned HOOK_GEN_WHERE = 0x30701101;
constexpr unsigned HOOK_GEN_CODES = 0x30701102;
constexpr unsigned HOOK_GEN_EXTRA = 0x30701103;
constexpr unsigned HOOK_GEN_MAIN = 0x30701104;
constexpr unsigned HOOK_LOGERROR = 0x30701105;
constexpr unsigned HOOK_LOG_FAILED = 0x30701106;
constexpr unsigned HOOK_SHUTDOWN = 0x30701107;

std::atomic<bool> syslogOpened{false};
std::atomic<uint32_t> tagCounter{0};
std::atomic<bool> tagStarted{false};

// Falls back to an empty string, so the %s in headerLine has a valid argument even before the
// segment exists.
const char* programName()
{
  ELogSegmentWords* seg = ELogSegP;
  return (seg && seg->programName) ? seg->programName : "";
}

// atomicIncr on a segment counter.
void countResult(int rc)
{
  // Without a segment nothing is counted or traced. Otherwise 0 adds to the written counter and
  // any other result to the failed one.
  ELogSegmentWords* seg = ELogSegP;
  if (seg == nullptr)
    return;
  volatile uint32_t* w = rc == 0 ? seg->written : seg->failed;
  if (w)
    __atomic_fetch_add(w, 1, __ATOMIC_SEQ_CST);
  if (rc != 0)
    _STrace(HOOK_LOG_FAILED, 1, 250, rc);
}

// A generic or shutdown entry: where the error happened and its codes.
cxiErrorLogEntry_t codedEntry(ELogKind kind, uint32_t tag, const char* file, int line, int rc,
                              int reason)
{
  // Fields not set here keep the defaults of the struct; logGenIF adds the two texts itself
  // afterwards.
  cxiErrorLogEntry_t e;
  e.kind = kind;
  e.tag = tag;
  e.file = file;
  e.line = line;
  e.returnCode = rc;
  e.reasonCode = reason;
  return e;
}

// A missing segment, a missing enable word and a zero word all mean disabled. Only logGenIF and
// logShutdownIF ask; specific entries are written regardless.
bool segmentLogEnabled()
{
  ELogSegmentWords* seg = ELogSegP;
  return seg != nullptr && seg->enable != nullptr && *seg->enable != 0;
}

void headerLine(const char* label, uint32_t id, uint32_t tag)
{
  doSyslog(LOG_ERR, "%s: Error=%s, ID=0x%X, Tag=%d", programName(), label, id, (int)tag);
}

// Each line of text by itself through emit; a final empty line is none.
template <typename Emit>
void forEachLine(const char* text, size_t maxLine, Emit emit)
{
  // "a\n\nb\n" emits "a", "" and "b": an empty line in the middle is kept, while the final newline
  // leaves nothing for the loop to read.
  while (*text) {
    const char* nl = std::strchr(text, '\n');
    size_t len = nl ? (size_t)(nl - text) : std::strlen(text);
    char line[ELOG_MSG_MAX];
    // The excess of a long line is dropped, not carried to the next one. With maxLine 511 a line
    // of 600 characters emits 511; with 1024 the buffer limits it to 1023.
    size_t n = len < maxLine ? len : maxLine;
    if (n > sizeof line - 1)
      n = sizeof line - 1;
    std::memcpy(line, text, n);
    line[n] = '\0';
    emit(line);
    if (!nl)
      break;
    text = nl + 1;
  }
}

void writeSpecific(const cxiErrorLogEntry_t* e)
{
  const char* label;
  const char* defText;
  // One lookup yields the label, the built-in text and the message class; the class then selects
  // the catalog message, with the built-in text handed over as its default.
  int cls = GetDefFormatStr(&defText, e->errorId, &label);
  const char* format = CatGets(12, cls, defText);
  char msg[ELOG_MSG_MAX];
  formatSpecificMessage(e, format, msg);
  forEachLine(msg, ELOG_MSG_MAX, [&](const char* line) {
    // The finished message goes through %s, so a percent sign inside it is not taken as a
    // conversion.
    doSyslog(LOG_ERR, "Error=%s, ID=0x%X, Tag=%d:   %s", label, e->errorId, (int)e->tag, line);
  });
}

}  // namespace

uint32_t logGetTag()
{
  bool expected = false;
  // Only the thread that wins the exchange seeds the counter from the clock, so tags do not
  // restart at 1 with each process. The mask keeps them to 24 bits, which print as positive
  // numbers with %d.
  if (tagStarted.compare_exchange_strong(expected, true))
    tagCounter.store((uint32_t)std::time(nullptr) & 0xFFFFFF);
  return (tagCounter.fetch_add(1) + 1) & 0xFFFFFF;
}

void doSyslog(int priority, const char* format, ...)
{
  // A thread is never parked while inside the system log.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  bool blocked = pthread_sigmask(SIG_BLOCK, &block, &old) == 0;
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
  // The old mask is put back only if blocking succeeded, because otherwise old was never filled
  // in. A caller that already had SIGUSR1 blocked keeps it blocked.
  if (blocked)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The result tells only whether the kind is known: doSyslog reports nothing back, so 0 does not
// prove that syslog took the entry.
int LogError(unsigned flags, cxiErrorLogEntry_t* e)
{
  _STrace(HOOK_LOGERROR, 2, 250, (int)e->kind, e->tag);
  bool expected = false;
  // openlog runs once per process, with the first entry's name. The C library may keep that
  // pointer rather than a copy, so componentName must outlive the entry, as its literal default
  // does.
  if (syslogOpened.compare_exchange_strong(expected, true))
    openlog(e->componentName, 0, LOG_USER);
  switch (e->kind) {
    case ELOG_GENERIC:
      headerLine("KARV_GENERIC", KARV_GENERIC, e->tag);
      doSyslog(LOG_ERR, "Generic error in %s line %d  retCode %d, reasonCode %d",
               e->file ? e->file : "", e->line, e->returnCode, e->reasonCode);
      return 0;
    case ELOG_SHUTDOWN:
      headerLine("KARV_ABNORMAL_SHUTDOWN", KARV_ABNORMAL_SHUTDOWN, e->tag);
      doSyslog(LOG_ERR,
               "Shutting down abnormally due to error in %s line %d  retCode %d, reasonCode %d",
               e->file ? e->file : "", e->line, e->returnCode, e->reasonCode);
      return 0;
    case ELOG_TRACEBACK:
      headerLine("KARV_TRACEBACK", KARV_TRACEBACK, e->tag);
      doSyslog(LOG_ERR, "LogTraceback() called. Not currently implemented in Linux\n");
      return 0;
    case ELOG_MORE_INFO:
      if (e->mainText)
        forEachLine(e->mainText, ELOG_LINE_MAX, [&](const char* line) {
          doSyslog(LOG_ERR, "Tag=%d   %s", (int)e->tag, line);
        });
      return 0;
    case ELOG_SPECIFIC:
    case ELOG_KERNEL_SPECIFIC:
      writeSpecific(e);
      return 0;
    default:
      return -1;
  }
}

int logGenIF(unsigned flags, const char* file, int line, int rc, int reason,
             const char* extraText, const char* mainText, uint32_t tag)
{
  // The tag is chosen before anything is written, so the generic entry and its more-information
  // lines carry the same one. Without ELOG_FATAL a zero tag stays zero.
  if (tag == 0 && (flags & ELOG_FATAL))
    tag = logGetTag();
  // A banner that is already filled is left alone, so it goes on describing the first fatal
  // failure and not its consequences.
  if (DumpBanner[0] == '\0' && (flags & ELOG_FATAL)) {
    size_t n = 0;
    auto add = [&](const char* fmt, auto... a) {
      // snprintf returns the length it wanted, so n can pass the end of the buffer after a cut.
      // The test then skips later pieces and keeps the size subtraction from wrapping around.
      if (n < sizeof DumpBanner)
        n += std::snprintf(DumpBanner + n, sizeof DumpBanner - n, fmt, a...);
    };
    add("\nFailure at line %d in file %s\n", line, file ? file : "");
    if (rc != 0 || reason != 0)
      add("  return code %d, reason code %d\n", rc, reason);
    if (mainText)
      add("%s\n", mainText);
    if (extraText)
      add("%s\n", extraText);
  }
  _STrace(HOOK_GEN_WHERE, 1, 1, line, file ? file : "");
  _STrace(HOOK_GEN_CODES, 3, 250, rc, reason, tag);
  _STrace(HOOK_GEN_EXTRA, 0, 0, extraText ? extraText : "");
  _STrace(HOOK_GEN_MAIN, 0, 0, mainText ? mainText : "");

  // Tag, banner and traces are done by now, so they happen even with the log disabled. That case
  // returns 0 and touches no counter.
  if (!segmentLogEnabled())
    return 0;
  cxiErrorLogEntry_t e = codedEntry(ELOG_GENERIC, tag, file, line, rc, reason);
  e.extraText = extraText;
  e.mainText = mainText;
  int result = LogError(flags, &e);
  countResult(result);
  // Each text is an entry of its own and is counted separately: an error with both texts adds
  // three to the written counter. Their results do not change the return value.
  if (mainText)
    logMoreInfo(tag, mainText);
  if (extraText)
    logMoreInfo(tag, extraText);
  return result;
}

int logMoreInfo(uint32_t tag, const char* text)
{
  cxiErrorLogEntry_t e;
  e.kind = ELOG_MORE_INFO;
  e.tag = tag;
  e.mainText = text;
  int rc = LogError(0, &e);
  countResult(rc);
  return rc;
}

int logTraceback(uint32_t tag)
{
  cxiErrorLogEntry_t e;
  e.kind = ELOG_TRACEBACK;
  e.tag = tag;
  return LogError(0, &e);
}

namespace {
constexpr int THREAD_NAME_VRFSCK = 75;

// logAssertFailed does not return, so callers write and count their entry first. The thread named
// THREAD_NAME_VRFSCK is exempt and carries on after a structure error.
void structureErrorAssert(uint32_t id, const char* expression)
{
  if (id == KARV_FSSTRUCT && AssertOnStructureError &&
      currentThreadName() != THREAD_NAME_VRFSCK)
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, expression);
}
}  // namespace

int LOGSPECIFIC(unsigned flags, uint32_t id, uint32_t tag, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  cxiErrorLogEntry_t e;
  e.kind = ELOG_SPECIFIC;
  e.errorId = id;
  e.tag = tag;
  e.format = format;
  // The entry only points at this frame's argument list, so it must be used up before va_end and
  // must not outlive the call.
  e.args = &ap;
  int rc = LogError(flags, &e);
  va_end(ap);
  countResult(rc);
  structureErrorAssert(id, "!\"Assert on Structure Error\"");
  return rc;
}

// The block is passed on uncopied and len is not checked here; HandleELogSpecMB has already
// limited it to 0 through ELOG_KERNEL_ARGS.
int logSpecificFromKernel(uint32_t id, uint32_t tag, const unsigned char* block, int len)
{
  cxiErrorLogEntry_t e;
  e.kind = ELOG_KERNEL_SPECIFIC;
  e.errorId = id;
  e.tag = tag;
  e.argBlock = block;
  e.argBlockLen = len;
  int rc = LogError(0, &e);
  countResult(rc);
  structureErrorAssert(id, "!\"Assert on Structure Error, called from the kernel\"");
  return rc;
}

void logShutdownIF(unsigned flags, const char* file, int line, int rc, int reason, uint32_t tag)
{
  _STrace(HOOK_SHUTDOWN, 4, 1, line, file ? file : "", rc, reason, tag);
  // Sent ahead of the enable check, so the shutdown is announced even when no log entry is
  // written.
  shutdownMessage("%s", CatGets(12, 1, "The karv daemon is shutting down abnormally.\n"));
  if (!segmentLogEnabled())
    return;
  cxiErrorLogEntry_t e = codedEntry(ELOG_SHUTDOWN, tag, file, line, rc, reason);
  countResult(LogError(flags, &e));
}

namespace {
std::atomic<int> logShutdownEntered{0};
}

bool DaemonEndsByLoggedShutdown;

namespace {
constexpr int EXIT_LOG_SHUTDOWN = 116;

// The thread performing the logged shutdown, and the code it ends with.
thread_local bool performingLoggedShutdown;
std::atomic<int> loggedShutdownExit{0};

// One thread performs the logged shutdown; the others sleep until it ends
// the process.
[[noreturn]] void loggedShutdown(unsigned flags, const char* file, int line, int rc, int reason,
                                 uint32_t tag, int exitCode)
{
  // A failure inside its own cleanup: no other thread will end the process,
  // and what is left of the cleanup cannot be trusted to finish.  The exit
  // code stays that of the shutdown's cause.
  if (performingLoggedShutdown) {
    // _exit does not flush stdio buffers, so pending output has to be pushed out first.
    flushStandardStreams();
    _exit(loggedShutdownExit.load());
  }
  // fetch_add returns the earlier count, so exactly one thread sees 0 and performs the shutdown.
  // The count is never lowered.
  int was = logShutdownEntered.fetch_add(1);
  if (was != 0)
    sleep(300);   // another thread is performing the shutdown
  if (was == 0) {
    // Set before the hooks and the logging run: if one of them fails on this thread and comes back
    // here, it exits at once by the branch above instead of sleeping as a waiter.
    performingLoggedShutdown = true;
    loggedShutdownExit = exitCode;
    if (LogShutdownPreCleanP)
      LogShutdownPreCleanP(0);
    logShutdownIF(flags, file, line, rc, reason, tag);
    if (LogShutdownCleanupP)
      LogShutdownCleanupP("LOGSHUTDOWN called");
    DaemonShuttingDown = 1;
    flushStandardStreams();
    _exit(exitCode);
  }
  ASSERT(logShutdownEntered == 1);
  _exit(exitCode);
}
}  // namespace

void logShutdownCalled(unsigned flags, const char* file, int line, int rc, int reason,
                       uint32_t tag)
{
  loggedShutdown(flags, file, line, rc, reason, tag, EXIT_LOG_SHUTDOWN);
}

// Shares the entry count with logShutdownCalled, so whichever cause arrives first decides the exit
// code.
void logShutdownForAssertion(unsigned flags, const char* file, int line, int rc, int reason,
                             uint32_t tag)
{
  loggedShutdown(flags, file, line, rc, reason, tag, PELOR_EXIT_SIGNALLED);
}

// Longer text is cut to 451 characters plus the NUL. Returning buf lets the call stand directly as
// the text argument of ASSERTRC, which evaluates it only when the assertion fails.
char* logAssertData(char* buf, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, ASSERT_DATA_SIZE, format, ap);
  va_end(ap);
  return buf;
}

// Stops at the first character that is not a digit: "12ab" goes 1, then 1 * 10 + 2 = 12. Signs and
// leading blanks are not skipped, so "-5", " 5" and an empty string give 0.
int loc_atoi(const char* text)
{
  int v = 0;
  while (*text >= '0' && *text <= '9')
    v = v * 10 + (*text++ - '0');
  return v;
}
