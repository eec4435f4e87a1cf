// Appends and forces per second of one log, with one writer and with
// several, against memory disks.  Beside them the costs every record and
// every force cannot avoid, measured in the same run: a mutex round trip,
// alone and among four threads (each append takes the log's mutex once),
// and a one-sector write to the memory disk (each force writes at least
// one).
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "disk/DiskTestEnv.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/TestThreads.h"
#include "tasking/Thread.h"

using namespace logtest;

namespace {

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

constexpr int APPENDS = 200000;
constexpr int FORCES = 20000;

struct Run {
  LogFile* lf;
  int perThread;
  bool force;
};

void writer(int t, void* arg)
{
  Run* r = (Run*)arg;
  static const DiskAddr48 da(1, 5);
  for (int i = 0; i < r->perThread; i++) {
    long long lsn;
    if (r->lf->append(lrtTest, SingleLogRec, 0, 0, &lsn, "248dr", t, i, (long long)i, &da,
                      RepDiskAddr::nullRepDA) != E_OK)
      std::abort();
    if (r->force) {
      r->lf->acquire();
      Errno rc = r->lf->forceHaveLock(lsn);
      r->lf->release();
      if (rc != E_OK)
        std::abort();
    }
  }
}

StaticThMutex* benchMutexP;

void lockLoop(int, void* arg)
{
  int n = *(int*)arg;
  for (int i = 0; i < n; i++) {
    benchMutexP->acquire();
    benchMutexP->release();
  }
}

// Mutex round trips per second of n threads sharing one mutex.
double mutexRate(int threads, int total)
{
  int perThread = total / threads;
  double t0 = now();
  if (threads == 1)
    lockLoop(0, &perThread);
  else
    runOnThreads(threads, lockLoop, &perThread);
  return perThread * threads / (now() - t0);
}

double measure(int writers, bool force)
{
  resetFS();
  RepDiskAddr rda = makeLog(DIRECT, {1});
  LogFile* lf = newLog();
  fsP->logP = lf;
  if (lf->openForAppend(testSG(), 1, rda, MAX_LOG_BUFFERS, 65536) != E_OK)
    std::abort();
  int total = force ? FORCES : APPENDS;
  Run run{lf, total / writers, force};
  double t0 = now();
  runOnThreads(writers, writer, &run);
  double rate = run.perThread * writers / (now() - t0);
  deleteLog(lf);
  return rate;
}

void runBench(void*)
{
  resetFS();
  LogWrapHelper::classInit();
  benchMutexP = (StaticThMutex*)testSegmentArea(sizeof(StaticThMutex));
  benchMutexP->init(12);
  double alone = mutexRate(1, APPENDS);
  double shared = mutexRate(4, APPENDS);
  Buffer* sector = diskTestBuffer(S);
  double t0 = now();
  for (int i = 0; i < FORCES; i++)
    sgWriteDA(testSG(), DiskAddr48(2, i % 64), 1, *sector);
  double writeRate = FORCES / (now() - t0);
  delete sector;

  std::printf("reference: mutex round trips/s %.0f alone, %.0f among 4 threads; "
              "memory-disk sector writes/s %.0f\n",
              alone, shared, writeRate);
  for (int writers : {1, 4}) {
    std::printf("%d writer(s): appends/s %.0f, append+force/s %.0f\n", writers,
                measure(writers, false), measure(writers, true));
  }
  diskTestEnd(0);
}

}  // namespace

int main() { diskTestMain(runBench); }
