// MultiThreadWork: the step loop that the caller and the worker threads
// share, rendezvous handling and the progress lines.
#include "tasking/MultiThreadWork.h"

#include "classes/basic/CmdOutputSink.h"
#include "classes/basic/Console.h"
#include "logger/Assert.h"
#include "tasking/Thread.h"

// Runs a range of numbered steps on the calling thread and pool workers, which all loop in
// workerMain until the steps run out or an error is recorded. One mutex guards the counters and is
// released only around doOneStep and during condition waits. A rendezvous step holds back new
// steps until those in progress end; its action then runs with the mutex held. init must set the
// range before doit.
MultiThreadWork::MultiThreadWork(StripeGroup* sg, int progressDestination)
    : mutex(mtxMultiThreadWorkMutex), cond(&mutex, cvWaitForWorkerThreads), sgP(sg), progressDest(progressDestination), totalSteps(0),
      nextStep(0), stepsCompleted(0), lastPercent(-1), lastPrintTime(), nThreadsWorking(0),
      jobErr(E_OK), flags(0), stepsInProgress(0), pendingRendezvous(-1)
{
}

void MultiThreadWork::init(int firstStep, int total, unsigned f)
{
  ASSERT(total >= 0);
  nextStep = stepsCompleted = firstStep;
  totalSteps = total;
  flags = f;
  nThreadsWorking = 0;
  stepsInProgress = 0;
  jobErr = E_OK;
  pendingRendezvous = -1;
  lastPercent = -1;
  lastPrintTime = HiResTime::now();
}

Errno MultiThreadWork::doit(int n)
{
  mutex.acquire();
  int left = totalSteps - nextStep;
  // The caller takes one share, so with three steps left and n = 8, m is 3 and two workers start.
  int m = n < left ? n : left;
  for (int i = 1; i < m; i++) {
    if (!newThread(thnWorkerThread, workerThreadBody, this, ThPoolNonCritical))
      break;
    // Counted here under the mutex, which a new worker needs before it can lower the count.
    nThreadsWorking++;
  }
  nThreadsWorking++;
  workerMain();
  nThreadsWorking--;
  while (nThreadsWorking > 0)
    cond.wait(2049, "waiting for worker threads");
  Errno err = jobErr;
  mutex.release();
  return err;
}

void MultiThreadWork::workerThreadBody(void* job)
{
  MultiThreadWork* w = (MultiThreadWork*)job;
  w->mutex.acquire();
  w->workerMain();
  // The caller counts itself too, so a worker brings this to zero only after the caller has left
  // workerMain.
  if (--w->nThreadsWorking == 0)
    w->cond.broadcast(E_OK);
  w->mutex.release();
}

void MultiThreadWork::runStep(int s)
{
  stepsInProgress++;
  mutex.release();
  Errno err = doOneStep(s);
  mutex.acquire();
  if (err == E_OK) {
    stepsCompleted++;
    printPercentageComplete();
  } else if (jobErr == E_OK) {
    jobErr = err;
  }
  stepsInProgress--;
}

// Runs with no step in progress and the mutex held.
void MultiThreadWork::runRendezvous(int r)
{
  Errno err = doRendezvous(r);
  if (err != E_OK && jobErr == E_OK)
    jobErr = err;
  pendingRendezvous = -1;
  cond.broadcast(E_OK);
}

void MultiThreadWork::workerMain()
{
  for (;;) {
    // No new step starts while a rendezvous is pending; a worker that
    // starts late must wait for it like one that finished a step.
    while (pendingRendezvous != -1)
      cond.wait(2050, "waiting for rendezvous");
    if (jobErr != E_OK || nextStep >= totalSteps)
      break;
    int s = nextStep++;
    if (flags != 0 && doIsRendezvous(s)) {
      pendingRendezvous = s;
      if (stepsInProgress > 0) {
        // The thread that finishes the last step in progress runs it.
        while (pendingRendezvous != -1)
          cond.wait(2050, "waiting for rendezvous");
        // The thread that ran the rendezvous also takes over step s, so this one must claim
        // another.
        continue;
      }
      runRendezvous(s);
    }
    for (;;) {
      runStep(s);
      if (pendingRendezvous == -1)
        break;
      // Copied because runRendezvous clears pendingRendezvous, and the step itself still has to
      // run here.
      int r = pendingRendezvous;
      if (stepsInProgress > 0) {
        while (pendingRendezvous != -1)
          cond.wait(2051, "waiting for rendezvous");
        break;
      }
      runRendezvous(r);
      s = r;
    }
  }
}

void MultiThreadWork::sendProgress(int percent)
{
  char timeBuf[64];
  sinkCprintf(progressDest, 2, 15, " %3d %% complete on %s\n", percent, consoleTime(timeBuf));
  lastPercent = percent;
}

void MultiThreadWork::printPercentageComplete()
{
  if (progressDest < 0)
    return;
  if (stepsCompleted < totalSteps) {
    // Rounds down: 3 of 4 steps give 601 / 8 = 75.
    int percent = (stepsCompleted * 200 + 1) / (totalSteps * 2);
    HiResTime now = HiResTime::now();
    if (percent > lastPercent && now.seconds - lastPrintTime.seconds >= 5) {
      sendProgress(percent);
      lastPrintTime = now;
    }
  } else if (lastPercent >= 0 && lastPercent <= 99) {
    // Reached only if an earlier line was sent, so a short job prints nothing; the stored 100
    // prevents a repeat.
    sendProgress(100);
  }
}
