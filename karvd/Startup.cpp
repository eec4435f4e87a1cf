// The daemon's process entry and start-up sequence (see Startup.h).  Every
// step that can fail ends the process with its own exit code, through the
// cleanup once there is something to clean up.
#include "karvd/Startup.h"
#include "tasking/DumpCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/RandomInteger.h"
#include "dm/DmInit.h"
#include "disk/DiskSched.h"
#include "fs/cache/FsInit.h"
#include "karvd/CfgSegFields.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/LockInit.h"
#include "logger/Assert.h"
#include "logger/ELogMailbox.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogSegment.h"
#include "mevrola/MevInit.h"
#include "tasking/Cleanup.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/SigChildNotify.h"
#include "tasking/ThreadStats.h"

// Turns a freshly started process into the daemon. mainBody requires root, opens the kernel
// module, reads the configuration, builds the shared segment with its pools and mailboxes, and
// hands the main thread to the thread system, where MainThreadBody starts the thread that brings
// up the other subsystems. The configuration is parsed in two passes, one before InitMainProcess
// creates the segment and one after it. The steps depend on each other through globals such as
// ConfigDirP, SharedSegmentBase and PagePoolP, so their order matters.
int ServerHasStarted;
HiResTime launchTime;
void* InitialSbrk;
extern char* ThreadSegmentBase;   // where the thread statistics are counted

// The program path that tracebacks read the daemon's symbols from.
const char* karvd_path = nullptr;

namespace {

const unsigned HOOK_STARTUP = 0x30703321;
const char* const KarvVersion = "7.0";
// Static because karvd_path points into it for the rest of the process's life; a longer path is
// cut to 1023 characters.
char karvdPathBuf[1024];
char programName[SharedSegProgNameLen];

// Ends a start-up that has something to clean up.
[[noreturn]] void cleanupAndExit(const char* reason, int code)
{
  CleanupState(reason);
  DaemonShuttingDown = 1;
  linux_exit(code);
}

// Keeps the access mode and replaces the other status flags, so O_NONBLOCK, for example, is
// dropped. With O_APPEND each write goes to the file's current end, so output from other processes
// writing to the same file is not overwritten.
void setAppendMode(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1)
    fcntl(fd, F_SETFL, (fl & O_ACCMODE) | O_APPEND);
}

void recordProgramPath(char** argv)
{
  // A bare or relative argv[0] does not locate the program, so the shell's "_" variable is
  // preferred then. Started as "karvd" with _=/opt/bin/karvd, the path becomes /opt/bin/karvd;
  // without "_" it stays "karvd".
  const char* p = argv[0];
  if (p == nullptr || p[0] != '/') {
    const char* u = std::getenv("_");
    if (u != nullptr)
      p = u;
  }
  std::snprintf(karvdPathBuf, sizeof karvdPathBuf, "%s", p ? p : "");
  karvd_path = karvdPathBuf;
  const char* base = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
  std::snprintf(programName, sizeof programName, "%s",
                base ? base + 1 : (argv[0] ? argv[0] : "karvd"));
}

void registerMailboxes()
{
  // Handlers are registered between the two phases. If phase 1 fails, both the registrations and
  // phase 2 are skipped, and a failure of either phase ends in the same exit, 115.
  Errno err = Mailbox::initializePhase1();
  if (err == E_OK) {
    RegisterTARNMailboxes();
    RegisterTARNdmMailboxes();
    RegisterTARNMevMailboxes();
    DiskUID::DiskUIDInit();
    DiskSched::classInit();
    SharedHashTab::registerMBHandlers();
    registerELogMBHandlers();
    DataShipBuffer::registerMBHandlers();
    err = Mailbox::initializePhase2();
  }
  if (err != E_OK) {
    std::fputs(CatGets(18, 19, "Error initializing internal communications.\n"), stderr);
    logGenIF(0, __FILE__, __LINE__, 115, err, nullptr, nullptr, 0);
    cleanupAndExit("Could not initialize mailbox message system", 115);
  }
}

// The allocator object itself is placed in the unpinned pool; the pages it manages are the
// separate range from poolLow to poolHigh that LayoutStoragePools chose.
void createPagePool(SharedSeg* seg, uintptr_t poolLow, uintptr_t poolHigh)
{
  Errno err = E_OK;
  void* p = seg->unpinnedMallocPool.shAlloc(sizeof(PageAllocator), 3, muGeneral, &err,
                                            "PageAllocator");
  ASSERT(p != nullptr);
  // The sizes are divided before they are narrowed to int, so 4294967296 would be passed as
  // 4194304 and still fit.
  PagePoolP = new (p) PageAllocator(
      reinterpret_cast<char*>(poolLow), reinterpret_cast<char*>(poolHigh),
      (int)(PagePoolSize / 1024), (int)(minPagePoolSize / 1024), PrefetchPct, HotListPct,
      StealHistLen, &seg->unpinnedMallocPool, seg->memMapping);
  ASSERT(PagePoolP != nullptr);
  seg->PagePoolP = PagePoolP;
  pageAllocDumpRoutine = [](unsigned int takeLock) { PagePoolP->dump(takeLock); };
}

}  // namespace

// The results point into argv rather than at copies. Unknown words are ignored, as is a final -d
// or -f without a value. The last word wins: "-f a.cfg -ns" leaves no file, while "-ns -f a.cfg"
// reads a.cfg.
DaemonArgs parseDaemonArgs(int argc, char** argv)
{
  DaemonArgs a;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc)
      a.configDir = argv[++i];
    else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc)
      a.fileName = argv[++i];
    else if (std::strcmp(argv[i], "-ns") == 0)
      a.fileName = nullptr;
  }
  return a;
}

// The low 16 bits of the time fill the lower half and the low 16 bits of the pid the upper half.
// Seconds 0x12345678 and pid 300 (0x12C) give 0x012C5678; higher bits of either are lost.
uint32_t makeSessionId(uint32_t launchSeconds, int pid)
{
  return (launchSeconds & 0xFFFF) | ((uint32_t)pid << 16);
}

void TraceStartup(const char* text)
{
  TRACE_X(TRACE_TASKING, 0, HOOK_STARTUP, "startup: %s", text);
}

void PinMaster() {}

// Returns 0 or an error number, which mainBody uses as the exit code. An open that fails without
// setting errno becomes E_NODEV, so that failure cannot pass for success. Later failures close the
// module again.
int cxiInitDaemon()
{
  if (kxOpenZELT() < 0)
    return errno != 0 ? errno : E_NODEV;
  uintptr_t boundary = 0;
  int rc = kxGetKernelBoundary(&boundary);
  if (rc == 0)
    rc = saveStackStorage();
  if (rc != 0) {
    kxCloseZELT();
    return rc;
  }
  TH.mainP->kThread = kxGetThreadID();
  return 0;
}

void InitMainProcess(const char* progName, uintptr_t* poolLow, uintptr_t* poolHigh)
{
  int available = 0;
  CreateSharedMemory(&available);
  SharedSeg* seg = SharedSegmentBase;
  int r2Start = 0, r2Len = 0;
  char* tmAddr = nullptr;
  long tmLen = 0;
  Errno err = LayoutStoragePools(seg, poolLow, poolHigh, available, &r2Start, &r2Len,
                                 TmPoolRegionLen, &tmAddr, &tmLen);
  // Traced before the result is tested, so that a failed layout still leaves its code in the
  // trace.
  TRACE_X(TRACE_TASKING, 0, HOOK_STARTUP, "InitMainProcess: available %d layout rc %d", available,
          err);
  TRACE_X(TRACE_TASKING, 0, HOOK_STARTUP, "InitMainProcess: page pool 0x%lX-0x%lX",
          (unsigned long)*poolLow, (unsigned long)*poolHigh);
  if (err != E_OK)
    cleanupAndExit("Could not lay out the storage pools", 103);

  // Both words stay 0 until ServerReady sets starting and later ready, so a program that attaches
  // to the segment earlier sees a daemon that is not open yet.
  seg->ready = seg->starting = 0;
  launchTime = HiResTime::now();
  int pid = getpid();
  seg->sessionId = makeSessionId(launchTime.seconds, pid);
  seg->daemonPid = pid;
  seg->processGroup = getpgrp();
  seg->errorLogging = 1;
  seg->errLogWritten = seg->errLogFailed = 0;

  // The general pool may grow to r2Len bytes, while the tm pool is confined to the contiguous
  // region at tmAddr. Both must be set up before the first shAlloc below.
  seg->unpinnedAllocator.kind = DiscontigAllocatorKind;
  seg->unpinnedAllocator.absoluteMaxBytes = r2Len;
  seg->unpinnedMallocPool.initPool(2, &seg->unpinnedAllocator, 131072);
  seg->tmAllocator.initContigPool(tmAddr, tmLen, 0);
  seg->tmMallocPool.initPool(3, &seg->tmAllocator, 131072);

  // The length includes the terminating null, which the memcpy must carry along. ServerReady later
  // builds its script paths from this copy.
  size_t dirLen = std::strlen(ConfigDirP) + 1;
  seg->configDirP = static_cast<char*>(
      seg->unpinnedMallocPool.shAlloc((int)dirLen, 3, muGeneral, nullptr, "configDirP"));
  ASSERT(seg->configDirP != nullptr);
  std::memcpy(seg->configDirP, ConfigDirP, dirLen);
  std::snprintf(seg->programName, sizeof seg->programName, "%s", progName);
  // Static because ELogSegP keeps its address after this function returns. The pointers lead to
  // the segment's own words, so what the logger writes through them shows up there.
  static ELogSegmentWords elogWords;
  elogWords = {reinterpret_cast<volatile uint32_t*>(&seg->errorLogging),
               reinterpret_cast<volatile uint32_t*>(&seg->errLogWritten),
               reinterpret_cast<volatile uint32_t*>(&seg->errLogFailed), seg->programName};
  ELogSegP = &elogWords;

  // Needs the session id set above; the resulting key and id are then published in the segment.
  CreateMsgQueue(seg->sessionId);
  seg->queueKey = (uint32_t)msgQueueSegFields()->msgQueueKey;
  seg->queueId = msgQueueSegFields()->msgQueueId;
  EstablishSignals();

  std::memset(seg->SharedHashTables, 0, sizeof seg->SharedHashTables);
  std::memset(seg->revokeTables, 0, sizeof seg->revokeTables);
  seg->unpinnedMallocPool.initTrigger();
  seg->tmMallocPool.initTrigger();
  initCfgSegFields(seg);
}

void mainBody(int argc, char** argv)
{
  recordProgramPath(argv);
  // Also makes stdout and stderr line-buffered: the daemon's lines appear
  // when they happen, in order between the two.
  InitPelorNLS();
  InstallDumpSections();
  // Its address marks where the main thread's stack is registered, and this frame stays live while
  // Thread::classInit runs below.
  char top;
  Thread::registerStack(&top, THREAD_STACK_SIZE, TH.mainP);
  InitialSbrk = sbrk(0);
  // putenv keeps the pointer instead of copying the string, so the array must outlive this call.
  static char env[] = "ENV=''";
  putenv(env);
  setAppendMode(1);
  setAppendMode(2);

  if (getuid() != 0) {
    std::fprintf(stderr, CatGets(18, 6, "%s must run as root.\n"), programName);
    DaemonShuttingDown = 1;
    linux_exit(100);
  }
  int rc = cxiInitDaemon();
  if (rc != 0) {
    std::fputs("Error initializing daemon: performing shutdown\n", stderr);
    cleanupAndExit("Error initializing daemon", rc);
  }
  // Must precede InitMainProcess, which creates this daemon's own segment.
  CleanOldSharedMemory();
  std::printf(CatGets(18, 1, "%s initializing. {Version: %s  Built: %s %s} ...\n"), programName,
              KarvVersion, __DATE__, __TIME__);

  DaemonArgs args = parseDaemonArgs(argc, argv);
  ConfigDirP = args.configDir;
  TraceStartup(args.fileName ? args.fileName : "(no configuration file)");
  // Levels are cleared both in the daemon and in the module, which can outlive an earlier daemon.
  // Doing this after the parse would wipe any level the configuration sets.
  for (int c = 0; c < NumTraceClasses; c++) {
    PrivateTraceFlagsArray[c] = 0;
    kxSetTraceLevel(c, 0);
  }
  // No segment exists yet, so this exit skips the cleanup; a failure in the second pass goes
  // through it with the same code, 102.
  if (parse_cfg(args.fileName, 1) != 0) {
    DaemonShuttingDown = 1;
    linux_exit(102);
  }
  RandomInteger::classInit();

  uintptr_t poolLow = 0, poolHigh = 0;
  InitMainProcess(programName, &poolLow, &poolHigh);
  SharedSeg* seg = SharedSegmentBase;
  if (PinDaemonKeyword)
    seg->pinRequest = 0;
  if (parse_cfg(args.fileName, 2) != 0)
    cleanupAndExit("Error reading or parsing karv.cfg", 102);
  if (check_cfg() != 0)
    cleanupAndExit("Invalid combination of values in karv.cfg", 102);

  // Waits for the second pass and the check, because the allocator takes its sizes and percentages
  // from the settings.
  createPagePool(seg, poolLow, poolHigh);
  kxRegisterKARVDaemon(getpid());
  kxSetMultiNode(multiNode, clusterType);
  if (seg->pinRequest == 0)
    PinMaster();
  SCN.classInit();
  registerMailboxes();
  kxEnableIO(1);
  if ((rc = kxOplockInit()) != 0)
    cleanupAndExit("Error initializing oplocks", rc);

  // Set before the thread system starts, since thread statistics are counted relative to this
  // base.
  ThreadSegmentBase = reinterpret_cast<char*>(seg);
  // Start-up continues in MainThreadBody, which creates the "Daemon startup" thread and then waits
  // forever.
  Thread::classInit(MainThreadBody, reinterpret_cast<void*>(-1));
}
