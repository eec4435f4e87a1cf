// The step dispenser of a job shared among nodes: which node holds which
// numbered step, steps given back by failed nodes for another node to do,
// and the coordinator's wait until every step is done.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class StripeGroup;

struct ParallelWorkItem {
  int32_t step;
  int32_t node;                 // -1: given back, waiting for another node
  ParallelWorkItem* next;
};

class ParallelWork {
 public:
  ParallelWork();
  ~ParallelWork();
  ParallelWork(const ParallelWork&) = delete;
  ParallelWork& operator=(const ParallelWork&) = delete;

  Errno init(StripeGroup* sgP, int firstStep, int nSteps);
  // *stepP -1 and 2 when nothing is left to hand out.
  Errno getStep(int32_t node, int* stepP, unsigned locked);
  void endStep(int32_t node, int step, Errno err, unsigned locked);
  // 1: a step was given back and should be taken; 0: the job is over.
  int waitWorkers();
  // node -1: every step of a node that is not up; else that node's first.
  void handleNodeFailure(unsigned locked, int32_t* nodeP);
  void dump(int fd);

  // For the tests and the derived class: whether the node is up.
  int32_t (*nodeStatusFn)(int32_t node);

  ThMutex pwMutex;
  ThCond pwCond;
  StripeGroup* pwSgP = nullptr;
  ParallelWorkItem* items = nullptr;
  int32_t nWorkers = 0;
  uint32_t waiting = 0;
  int32_t nStepsTotal = 0;
  int32_t firstStep = 0;
  int32_t nextStepToDo = 0;
  int32_t nStepsCompleted = 0;
  Errno error = E_OK;

 private:
  void freeItems();
  void giveBack(ParallelWorkItem* it);
};
