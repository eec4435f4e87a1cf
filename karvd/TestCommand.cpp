// The console's "test" verb: the dispatcher over the subcommands that drive
// one daemon path on demand, and the rows that need neither a node nor a
// file system.  Rows whose subsystems are not built yet answer as those
// subsystems' entry points do.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "bufmgr/TestBufMgr.h"
#include "classes/basic/HiResTime.h"
#include "classes/vrcomm/TestSvc.h"
#include "disk/DiskSched.h"
#include "fs/cache/FileTestCalls.h"
#include "pagemgr/PageArray.h"
#include "karvd/TestCommandRows.h"
#include "karvd/TestThreads.h"
#include "log/LogTestCalls.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "pagemgr/NewDebug.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGTestCalls.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

namespace {

const char* const usageLines[] = {
    "test commands:\n",
    "  test errlog (generic|specific|pair|shutdown|traceback)\n",
    "  test svc (w.x.y.z|hostname) msgType string\n",
    "  test tscperf (w.x.y.z|hostname|n=nDests) nThreads nMsgs dataLen\n",
    "  test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
    "  test malloc nBlocks blockSize segment\n",
    "  test tracesynch\n", "  test log\n", "  test newdebug\n", "  test gprof (on|off)\n",
    "  test trigger (?|name|name count)\n",
    "  test bufmgr ... (type 'test bufmgr ?' for command syntax)\n",
    "  test assert [name|ipaddr]\n", "  test sigsegv\n",
    "  test runperm sgName whoAmISupposedToBe [sleepTime]\n", "  test panic sgname\n",
    "  test pinger { hostname | nodenum }\n",
    "  test steal sgname [snapid:]inodenum [statcache]\n",
    "  test stealbuf sgname inodenum aggLevel\n", "  test nodefail (name|ipaddr)\n",
    "  test ccmtakeover (name|ipaddr)\n", "  test recover\n",
    "  test noderecovered (name|ipaddr)\n", "  test synchtimeout s\n", "  test loop n\n",
    "  test setacl sgname data...\n", "  test getacl sgname ref\n",
    "  test collectacl sgname\n", "  test setattr sgname inum key=val[,key=val]\n",
    "  test getattr sgname inum key[,key]\n", "  test lockperf sgname inum nIters\n",
    "  test recurse nLevels\n", "  test maxspin n\n", "  test kxnoop n\n",
    "  test readdesc diskname\n", "  test wraplog sgname\n", "  test traverse sgname\n",
    "  test mmap (reset|kprocbasenum num|kprocfactor num)\n",
    "  test mmap (kprocdyninterval num|kprocdynqthresh num)\n",
    "  test malloc nBlocks blockSize segment\n", "  test sgmop\n",
    "  test inodepref [nThreads]\n", "  test hungThread (condVar|mutex)\n",
    "  test dotdotarray nInodes\n", "  test delayFor seconds\n",
    "  test mevrolaActive sgName\n", "  test repairFile sgName inum\n",
    "  test reset iocounters\n", "  test startdms Nms\n"};

const char* const mallocSyntax[] = {
    "Syntax:\n", "karvadm test malloc nBlocks blockSize segment\n", "Where:\n",
    "nBlocks   - number of blocks to allocate\n", "blockSize - size of each block'\n",
    "segment   - segment number: 3 shared segment,\n",
    "                            4 token manager segment\n",
    "                            2 daemon segment\n"};

void printUsage()
{
  for (const char* l : usageLines)
    dprintf("%s", l);
}

bool begins(const char* line, const char* word)
{
  return std::strncmp(line, word, std::strlen(word)) == 0;
}

int testErrlog(const char* line)
{
  uint32_t tag;
  if (!std::strcmp(line, "errlog generic")) {
    logGenIF(0, __FILE__, __LINE__, 0, 0, nullptr, nullptr, 0);
  } else if (!std::strcmp(line, "errlog specific")) {
    unsigned char sense[156] = {};
    LOGSPECIFIC(0, 0x94B1F045, logGetTag(),
                "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.",
                101, "testspecific", sense);
  } else if (!std::strcmp(line, "errlog pair")) {
    unsigned char sense[156] = {};
    tag = logGetTag();
    logGenIF(0, __FILE__, __LINE__, 0, 0, nullptr, nullptr, tag);
    LOGSPECIFIC(0, 0x94B1F045, tag,
                "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.",
                102, "testpair", sense);
  } else if (!std::strcmp(line, "errlog shutdown")) {
    LOGSHUTDOWN(0, 0);
  } else if (!std::strcmp(line, "errlog traceback")) {
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "0 != 0");
  } else {
    sched_yield();
    return 0;
  }
  sched_yield();
  return 1;
}

// Blocks of the daemon's heap (segment 2), of the shared segment's main
// pool (3) or of its token-manager pool (4); they stay allocated.
void* testAlloc(int segment, int bytes)
{
  SharedSeg* seg = SharedSegmentBase;
  if (segment == 2)
    return std::malloc(bytes);
  if (seg == nullptr)
    return nullptr;
  StoragePool& pool = segment == 3 ? seg->unpinnedMallocPool : seg->tmMallocPool;
  return pool.shAlloc(bytes, 3, (MallocUse)0, nullptr,
                      segment == 3 ? "test malloc 3" : "test malloc 4");
}

int testMalloc(const char* args)
{
  int nBlocks, blockSize, segment;
  int n = std::sscanf(args, "%d %d %d", &nBlocks, &blockSize, &segment);
  if (n != 3) {
    dprintf("missing or invalid parameters. %d parameters out of 3\n", n < 0 ? 0 : n);
    for (const char* l : mallocSyntax)
      dprintf("%s", l);
    return TestHandled;
  }
  if (nBlocks <= 0 || blockSize <= 0 || segment < 2 || segment > 4) {
    dprintf("bad parameters. %d %d %d\n", nBlocks, blockSize, segment);
    return TestHandled;
  }
  for (int i = 0; i < nBlocks; i++) {
    void* p = testAlloc(segment, blockSize);
    TRACE_S(TRACE_MSG, 9, 0x30703402, 5, TraceFormat::POS_NONE, (unsigned int)(uintptr_t)p, nBlocks, i,
            blockSize, segment);
    if (p == nullptr) {
      dprintf("no more memory: nBlocks %d got %d\n", nBlocks, i);
      break;
    }
  }
  return TestHandled;
}

int testTrigger(char* args)
{
  while (*args == ' ' || *args == '\t')
    args++;
  if (*args == '?') {
    TriggerPoint::dump();
    return 1;
  }
  char* rest = args + std::strcspn(args, " \t");
  int count = 1;
  if (*rest) {
    *rest++ = '\0';
    count = std::atoi(rest);
  }
  TriggerPoint::arm(args, count);
  return 1;
}

// The kernel's mmap pager tuning: handled unless the word is unknown.
int testMmap(const char* line)
{
  struct Row { const char* word; int code; const char* done; };
  static const Row rows[] = {
      {"mmap kprocbasenum", 3, "kprocBasenum has been set to %d\n"},
      {"mmap kprocfactor", 4, "kprocFactor has been set to %d\n"},
      {"mmap kprocdyninterval", 5, "kprocDynInterval has been set to %d\n"},
      {"mmap kprocdynqthresh", 6, "kprocDynQthresh has been set to %d\n"}};
  if (!std::strcmp(line, "mmap reset")) {
    int rc = kxMmapControl(7, 0);
    if (rc != 0)
      dprintf("error %d from kxMmapControl\n", rc);
    else
      dprintf("mmap counters have been reset to zero\n");
    return 1;
  }
  for (const Row& r : rows)
    if (begins(line, r.word)) {
      int value;
      if (std::sscanf(line + std::strlen(r.word), "%d", &value) != 1)
        return 1;
      int rc = kxMmapControl(r.code, value);
      if (rc != 0)
        dprintf("error %d from kxMmapControl\n", rc);
      else
        dprintf(r.done, value);
      return 1;
    }
  return 0;
}

int testKxNoOp(const char* args)
{
  int n;
  if (std::sscanf(args, "%d", &n) != 1)
    return 0;
  dprintf("call kxNoOp %d times.\n", n);
  HiResTime start = HiResTime::now();
  for (int i = 0; i < n; i++)
    kxNoOp(0, 0);
  char buf[32];
  dprintf("Time to make %d kxNoOp calls is %s\n", n,
          (HiResTime::now() - start).asString(buf, sizeof(buf)));
  return 1;
}

// "?" and any line that matches no row.
int usageRow(char* line)
{
  if (line[0] == '?') {
    printUsage();
    return TestHandled;
  }
  dprintf("invalid test command.\n");
  printUsage();
  return TestUnrecognized;
}

// A row that reads one number after its word, else is unrecognized.
template <void (*Run)(int)>
int withNumber(char* args)
{
  int n;
  if (std::sscanf(args, "%d", &n) != 1)
    return TestUnrecognized;
  Run(n);
  return TestHandled;
}

int testGprof(char* args)
{
  if (begins(args, "on") || begins(args, "off"))
    return TestHandled;
  dprintf("Syntax: test gprof (on|off)\n");
  return TestUnrecognized;
}

int testHungThread(char* args)
{
  if (begins(args, " condVar")) {
    startHungThread();
    dprintf("'hungThread condVar' created\n");
  } else if (begins(args, " mutex")) {
    dprintf("'hungThread mutex' not yet supported\n");
  } else {
    dprintf("Usage: test hungThread (condVar|mutex)\n");
  }
  return TestHandled;
}

int testRecurse(char* args)
{
  int n;
  if (std::sscanf(args, "%d", &n) != 1)
    dprintf("missing or invalid parameter\n");
  else
    runRecursionTest(n);
  return TestHandled;
}

// Only the first word is compared ("inodepre" and anything after it).
int testInodePrefetch(char* line)
{
  int depth;
  if (std::sscanf(line, "%*s %d", &depth) == 1 && depth >= 0)
    setInodePrefetchDepth(depth);
  dprintf("InodePrefetchDepth = %d\n", getInodePrefetchDepth());
  return TestHandled;
}

int testIscanPrefetch(char* line)
{
  int n, m = -1;
  if (std::sscanf(line, "%*s %d %d", &n, &m) >= 1 && n >= 0)
    InodeScanSetPrefetch(n, m);
  InodeScanDumpAll();
  return TestHandled;
}

int testDotdotArray(char* args)
{
  int n;
  if (std::sscanf(args, "%d", &n) != 1) {
    dprintf("Usage: test dotdotarray nInodes\n");
    return TestHandled;
  }
  unsigned long first = 0;
  Errno e = dotdotArrayTest("/tmp", n, &first);
  if (e != E_OK)
    dprintf("err = %d\n", e);
  else
    dprintf("pageable array of size %d mapped at 0x%lX\n", n, first);
  return TestHandled;
}

int testDelayFor(char* args)
{
  int seconds;
  if (std::sscanf(args, "%d", &seconds) != 1) {
    dprintf("Usage: test delayFor seconds\n");
    return TestHandled;
  }
  Thread::setStatus(statIdle);
  Thread::delayFor(HiResTime((unsigned int)seconds, 0u), 13317, "dealyFor - test");
  Thread::setStatus(statRunning);
  return TestHandled;
}

void startDMS(int ms)
{
  std::fprintf(stderr, "Starting DMS, delay %d\n", ms);
  kxStartDMS(ms);
}
void runLoop(int s) { startLoopThread(s); }
void runSynchTimeout(int s) { startSynchTimeoutThread(s); }
void setMaxspin(int n) { kxSetMaxspin(n); }

enum Match { Begins, Equals, FirstChar };
struct Row {
  const char* word;
  Match match;
  // Receives the text after the word, or the whole line.
  bool wholeLine;
  int (*run)(char* text);
};

const Row rows[] = {
    {"errlog", Begins, true, [](char* l) { return testErrlog(l); }},
    {"svc ", Begins, false, testSvc},
    {"tscperf ", Begins, false, testTscPerf},
    {"tokenperf ", Begins, false, testTokenPerf},
    {"malloc ", Begins, false, [](char* a) { return testMalloc(a); }},
    {"tracesynch", Equals, false, [](char*) { return SynchronizeTraces(), TestHandled; }},
    {"log ", Begins, false, [](char* a) { return TestLog(a), TestHandled; }},
    {"newdebug ", Begins, false, [](char* a) { return TestNewDebug(a), TestHandled; }},
    {"gprof ", Begins, false, testGprof},
    {"trigger ", Begins, false, [](char* a) { return testTrigger(a), TestHandled; }},
    {"bufmgr ", Begins, false, [](char* a) { return TestBufMgr(a), TestHandled; }},
    {"assert", Begins, false, testAssert},
    {"sigsegv", Equals, false, [](char*) { return std::raise(SIGSEGV), TestHandled; }},
    {"runperm ", Begins, false, testRunPerm},
    {"panic ", Begins, false, testPanic},
    {"pinger ", Begins, false, testPinger},
    {"steal ", Begins, false, testSteal},
    {"stealbuf ", Begins, false, testStealBuf},
    {"movemetainode", Begins, false, testMoveMetaInode},
    {"nodefail", Begins, false, testNodeFail},
    {"noderecover", Begins, false, testNodeRecover},
    {"ccmtakeover", Begins, false, testCcmTakeover},
    {"breakconn", Begins, false, testBreakConn},
    {"recover", Begins, false,
     [](char*) {
       dprintf("starting failure recovery thread\n");
       startRecoveryTestThread();
       return TestHandled;
     }},
    {"loop", Begins, false, withNumber<runLoop>},
    {"synchtimeout", Begins, false, withNumber<runSynchTimeout>},
    {"setacl", Begins, false, [](char*) { return TestUnrecognized; }},
    {"getacl", Begins, false, [](char*) { return TestUnrecognized; }},
    {"collectacl", Begins, false, testCollectAcl},
    {"setattr", Begins, false, testSetAttr},
    {"getattr", Begins, false, testGetAttr},
    {"lockfile", Begins, false, testLockFile},
    {"unlockfile", Begins, false, testUnlockFile},
    {"lockperf", Begins, false, testLockPerf},
    {"xlockperf", Begins, false, testXLockPerf},
    {"recurse", Begins, false, testRecurse},
    {"maxspin", Begins, false, withNumber<setMaxspin>},
    {"kxnoop", Begins, false, [](char* a) { return testKxNoOp(a); }},
    {"readdesc", Begins, false,
     [](char* a) {
       char dev[256];
       if (std::sscanf(a, " %255s", dev) != 1) {
         dprintf("missing or invalid parameters.\n");
         return TestUnrecognized;
       }
       dprintf("reading descriptor from %s ...\n", dev);
       Errno e = sgReadAndDumpDesc(dev);
       if (e != E_OK)
         dprintf("error %d trying to read descriptor.\n", e);
       return TestHandled;
     }},
    {"wraplog", Begins, false, testWrapLog},
    {"traverse", Begins, false, testTraverse},
    {"mmap", Begins, true, [](char* l) { return testMmap(l); }},
    {"sgmop", Begins, true, [](char* l) { return startSGMOpThread(l), TestHandled; }},
    {"inodepre", Begins, true, testInodePrefetch},
    {"iscanpref", Begins, true, testIscanPrefetch},
    {"mevrolaActive", Begins, false, testMevrolaActive},
    {"repairFile", Begins, false, testRepairFile},
    {"diskState", Begins, false, testDiskState},
    {"repairFS", Begins, false, testRepairFS},
    {"hungThread", Begins, false, testHungThread},
    {"reset iocounters", Begins, false,
     [](char*) { return DiskSched::resetIOCountDetail(), TestHandled; }},
    {"dotdotarray", Begins, false, testDotdotArray},
    {"delayFor", Begins, false, testDelayFor},
    {"startdms", Begins, false, withNumber<startDMS>},
    {"stopdms", Begins, false,
     [](char*) {
       std::fprintf(stderr, "Stopping DMS\n");
       kxStopDMS();
       return TestHandled;
     }},
    {"?", FirstChar, true, usageRow},
};

}  // namespace

// The first row that matches runs; the result is the row's outcome.
int runTestCommand(char* line)
{
  for (const Row& r : rows) {
    size_t n = std::strlen(r.word);
    bool hit = r.match == Equals ? std::strcmp(line, r.word) == 0 : begins(line, r.word);
    if (hit)
      return r.run(r.wholeLine ? line : line + n);
  }
  return usageRow(line);
}
