// The console's "test" verb: the subcommands that drive one daemon path on
// demand.  Subcommands whose subsystems are not built yet are not matched
// here and get the invalid-command answer with the usage list.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "classes/basic/HiResTime.h"
#include "bufmgr/TestBufMgr.h"
#include "cfgmgr/CmdPlacement.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"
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

// Blocks of the daemon's own heap; they stay allocated.  The shared
// segment's pools (segments 3 and 4) are not reached from here yet.
int testMalloc(const char* args)
{
  int nBlocks, blockSize, segment;
  int n = std::sscanf(args, "%d %d %d", &nBlocks, &blockSize, &segment);
  if (n != 3) {
    dprintf("missing or invalid parameters. %d parameters out of 3\n", n < 0 ? 0 : n);
    for (const char* l : mallocSyntax)
      dprintf("%s", l);
    return 1;
  }
  if (nBlocks <= 0 || blockSize <= 0 || segment < 2 || segment > 4) {
    dprintf("bad parameters. %d %d %d\n", nBlocks, blockSize, segment);
    return 1;
  }
  if (segment != 2)
    return 0;
  for (int i = 0; i < nBlocks; i++)
    if (std::malloc(blockSize) == nullptr) {
      dprintf("no more memory: nBlocks %d got %d\n", nBlocks, i);
      break;
    }
  return 1;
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

// "lockfile" / "unlockfile": always handled.  The file layer's lock and
// lookup are not built yet; a file system that is found gets their error.
int testLockFile(const char* args, bool lock)
{
  char sgName[256];
  int inode, lm;
  if (std::sscanf(args, " %255s %d %d", sgName, &inode, &lm) < 3) {
    dprintf("usage: lockfile sgName inodeNum lm.\n");
    return 1;
  }
  if (lm < 1 || lm > 4) {
    dprintf("invalid lock mode %d (must be in range %d-%d).\n", lm, 1, 4);
    return 1;
  }
  StripeGroup* fs = nullptr;
  Errno rc = cmdUseStripeGroup(sgName, 0, -1, &fs);
  if (rc != 0 || fs == nullptr) {
    dprintf("stripe group \"%s\" not found (err %d).\n", sgName, rc != 0 ? rc : 2);
    return 1;
  }
  if (lock)
    dprintf("LockFile returned lock rc %d ofP 0x%lX lm %d\n", 38, 0UL, 0);
  else
    dprintf("inode %d not found (err %d).\n", inode, 38);
  cmdEndUse(fs);
  return 1;
}

}  // namespace

int runTestCommand(char* line)
{
  if (begins(line, "errlog"))
    return testErrlog(line);
  if (begins(line, "malloc "))
    return testMalloc(line + 7);
  if (!std::strcmp(line, "tracesynch"))
    return 1;
  if (begins(line, "gprof ")) {
    if (begins(line + 6, "on") || begins(line + 6, "off"))
      return 1;
    dprintf("Syntax: test gprof (on|off)\n");
    return 0;
  }
  if (begins(line, "trigger "))
    return testTrigger(line + 8);
  if (begins(line, "bufmgr ")) {
    TestBufMgr(line + 7);
    return 1;
  }
  if (begins(line, "assert") && line[6] == '\0')
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "!(\"test assert\")");
  if (!std::strcmp(line, "sigsegv"))
    std::raise(SIGSEGV);
  if (begins(line, "lockfile"))
    return testLockFile(line + 8, true);
  if (begins(line, "unlockfile"))
    return testLockFile(line + 10, false);
  if (begins(line, "mmap"))
    return testMmap(line);
  if (begins(line, "kxnoop"))
    return testKxNoOp(line + 6);
  if (begins(line, "setacl") || begins(line, "getacl"))
    return 0;   // not implemented
  if (begins(line, "hungThread")) {
    if (begins(line + 10, " mutex"))
      dprintf("'hungThread mutex' not yet supported\n");
    else if (!begins(line + 10, " condVar"))
      dprintf("Usage: test hungThread (condVar|mutex)\n");
    else
      return 0;   // the waiting test thread comes with the test threads
    return 1;
  }
  if (line[0] == '?') {
    printUsage();
    return 1;
  }
  dprintf("invalid test command.\n");
  printUsage();
  return 0;
}
