// What every file of the membership code shares, the disk fence too: the
// node table's pointer and the configuration's calls, whether the group
// services are in use, whether this node counts for quorum, the manager's
// answer to failed disks (the fence is its lowest caller), the sleep (which
// also runs on the group services' dispatch threads that are no daemon
// threads), the trace and the end of the daemon on a membership failure; in
// a file of their own so that they take in nothing else.
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "logger/ErrorLog.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "stripe/StripeGroup.h"

// The configuration manager's node table, which it builds and ends
// (cfgmgr/NodeTable.cpp); it lies here with the lowest of its readers.
ClusterConfiguration* theClusterCfg;
const ClusterCfgCalls* clusterCfgCallsP = nullptr;
// Whether the membership code runs over the group services.
int quintalAvail = 0;
// This node counts for quorum; the node table sets it.
int IamAQuorumNode;
// The manager's answer to disks this node found failed, set when it starts.
Errno (*sgDiskFailedHook)(StripeGroup* sg, int n, const int* indices, const int* errors) = nullptr;

void quintalSleepMs(int ms)
{
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// How long a thread that ends the daemon waits for another's entry.
static constexpr int fatalLogWaitMs = 10000;
// How often it looks whether that entry has gone.
static constexpr int fatalLogLookMs = 10;

void quintalFatal(int reason, const char* logFormat, const char* text)
{
  // One membership failure often reaches several callbacks at once: the
  // daemon says why it ends, and logs it, only once.  The first thread to
  // reach the shutdown ends the process, so the others wait until the entry
  // is in the system log; a bound keeps a log that never takes it from
  // holding a node without quorum up.
  enum { unsaid, saying, logged };
  static std::atomic<int> said{unsaid};
  int expected = unsaid;
  if (said.compare_exchange_strong(expected, saying)) {
    consprintf(stdout, "%s", text);
    LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, logFormat, reason, text);
    said = logged;
  } else {
    for (int waited = 0; said != logged && waited < fatalLogWaitMs; waited += fatalLogLookMs)
      quintalSleepMs(fatalLogLookMs);
  }
  LOGSHUTDOWN(0, reason);
}

FILE* quintalTraceStream;

void qtrace(const char* format, ...)
{
  if (quintalTraceStream == nullptr)
    return;
  va_list ap;
  va_start(ap, format);
  vfprintf(quintalTraceStream, format, ap);
  va_end(ap);
  fflush(quintalTraceStream);
}
