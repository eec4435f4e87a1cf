// MultiThreadWork: one job of numbered steps run by the caller and up to
// n-1 pooled worker threads; rendezvous steps wait until every step in
// progress has finished and a job-wide action has run alone.
#pragma once

#include "classes/basic/HiResTime.h"
#include "tasking/ThMutex.h"

class StripeGroup;

class MultiThreadWork {
 public:
  MultiThreadWork(StripeGroup* sgP, int progressDestination);
  virtual ~MultiThreadWork() {}

  void init(int firstStep, int totalSteps, unsigned flags);
  // Runs the job; returns its error after every thread has finished.
  Errno doit(int nThreads);

  virtual Errno doOneStep(int step) = 0;
  virtual int doIsRendezvous(int step) { return 0; }
  virtual Errno doRendezvous(int step) { return E_OK; }

  static void workerThreadBody(void* job);
  void workerMain();
  void printPercentageComplete();

 protected:
  ThMutex mutex;
  ThCond cond;
  StripeGroup* sgP;
  int progressDest;
  int totalSteps;
  int nextStep;
  int stepsCompleted;
  int lastPercent;
  HiResTime lastPrintTime;
  int nThreadsWorking;
  Errno jobErr;
  unsigned flags;
  int stepsInProgress;
  int pendingRendezvous;

  // Runs step s with the mutex dropped and records its result.
  void runStep(int s);
  void runRendezvous(int r);
  // Sends one progress line (set 2, message 15) to the command program.
  void sendProgress(int percent);
};
