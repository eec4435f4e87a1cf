// Handing out, ending and giving back the steps of a parallel job, and the
// coordinator's wait for the job's end.
#include "pfsck/ParallelWork.h"

#include <new>

#include "cfgmgr/ClusterConfigCalls.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

// Keeps a list of the steps that are out or given back, plus counters that tell when the job is
// over. A step enters the list when first handed out and leaves it when ended; a given-back step
// stays listed without a holder until getStep passes it on. After init, holders call getStep and
// endStep while the coordinator loops on waitWorkers, with pwMutex guarding the shared state and
// pwCond announcing changes.
ParallelWork::ParallelWork()
    : nodeStatusFn(ClusterConfiguration_getNodeStatus),
      pwMutex(mtxParallelWorkMutex),
      pwCond(&pwMutex, cvWaitForParallelWork)
{
}

ParallelWork::~ParallelWork() { freeItems(); }

void ParallelWork::freeItems()
{
  while (items != nullptr) {
    ParallelWorkItem* n = items->next;
    delete items;
    items = n;
  }
  nWorkers = 0;
}

Errno ParallelWork::init(StripeGroup* sgP, int first, int nSteps)
{
  // Step numbers must not be negative, because getStep reports -1 for no step.
  if (first < 0)
    return E_INVAL;
  pwMutex.acquire();
  freeItems();
  pwSgP = sgP;
  error = E_OK;
  nStepsCompleted = 0;
  firstStep = first;
  nextStepToDo = first;
  nStepsTotal = nSteps;
  pwMutex.release();
  return E_OK;
}

// A nonzero locked means the caller already holds pwMutex, here and in the other methods that take
// it.
Errno ParallelWork::getStep(int32_t node, int* stepP, unsigned locked)
{
  *stepP = -1;
  if (!locked)
    pwMutex.acquire();
  Errno e = E_NOENT;
  ParallelWorkItem* back = nullptr;
  for (ParallelWorkItem* it = items; it != nullptr; it = it->next)
    if (it->node == -1)
      back = it;   // the oldest given-back step lies last
  // Given-back steps go out before new ones, reusing their item, so nextStepToDo does not move.
  if (back != nullptr) {
    back->node = node;
    nWorkers++;
    *stepP = back->step;
    // The first test stops handing out once waitWorkers has closed a panicked job. The second
    // counts from firstStep: with first 4 and one step, 4 goes out, then 5 - 4 = 1 ends it.
    e = E_OK;
  } else if (nStepsCompleted != nStepsTotal && nextStepToDo - firstStep < nStepsTotal) {
    auto* it = new (std::nothrow) ParallelWorkItem{nextStepToDo, node, items};
    if (it == nullptr) {
      e = E_NOMEM;
    } else {
      items = it;
      *stepP = nextStepToDo++;
      nWorkers++;
      e = E_OK;
    }
  }
  if (!locked)
    pwMutex.release();
  return e;
}

void ParallelWork::giveBack(ParallelWorkItem* it)
{
  it->node = -1;
  // nWorkers counts steps held, not nodes: a node holding two steps counts twice.
  nWorkers--;
  pwCond.broadcast(0);
}

void ParallelWork::endStep(int32_t node, int step, Errno err, unsigned locked)
{
  if (!locked)
    pwMutex.acquire();
  ParallelWorkItem** pp = &items;
  while (*pp != nullptr && !((*pp)->node == node && (*pp)->step == step))
    pp = &(*pp)->next;
  ASSERT_TEXT(*pp != nullptr, "step not held by node");
  // A panic on the holder leaves the step undone, so it is neither counted as completed nor
  // recorded in error.
  if (err == E_PANIC) {
    giveBack(*pp);
  } else {
    // Any other failure still completes the step. A later E_OK leaves the error standing, while a
    // later failure replaces it.
    if (err != E_OK)
      error = err;
    ParallelWorkItem* it = *pp;
    *pp = it->next;
    delete it;
    nStepsCompleted++;
    nWorkers--;
    pwCond.broadcast(0);
  }
  if (!locked)
    pwMutex.release();
}

int ParallelWork::waitWorkers()
{
  pwMutex.acquire();
  int result = 0;
  for (;;) {
    if (sgIsPanicked(pwSgP)) {
      error = E_PANIC;
      freeItems();
      // Makes the job count as over, so getStep hands out nothing more.
      nStepsCompleted = nStepsTotal;
      pwCond.broadcast(0);
      break;
    }
    if (nStepsCompleted == nStepsTotal) {
      // Each completed step has removed its item, so none can remain once all are counted.
      ASSERT(items == nullptr);
      break;
    }
    bool back = false;
    for (ParallelWorkItem* it = items; it != nullptr; it = it->next)
      back = back || it->node == -1;
    if (back) {
      // The step is not reserved for the caller: another node may take it first, and getStep then
      // finds nothing.
      result = 1;
      break;
    }
    pwCond.wait(wrWaitingOnParallelWorkers, "Waiting on parallel workers.");
  }
  pwMutex.release();
  return result;
}

void ParallelWork::handleNodeFailure(unsigned locked, int32_t* nodeP)
{
  if (!locked)
    pwMutex.acquire();
  for (ParallelWorkItem* it = items; it != nullptr; it = it->next) {
    if (it->node == -1)
      continue;
    // nodeStatusFn runs with pwMutex held, so it must not call back into a method that takes it.
    if (*nodeP == -1 ? nodeStatusFn(it->node) != NodeStatusValues::nsUp : it->node == *nodeP) {
      giveBack(it);
      if (*nodeP != -1)
        break;
    }
  }
  if (!locked)
    pwMutex.release();
}

void ParallelWork::dump(int fd)
{
  // Takes no lock, so a consistent picture needs the job to be still or pwMutex to be held by the
  // caller.
  dcprintf(fd, "  ParallelWork:\n");
  dcprintf(fd, "    nWorkers...........%d\n", nWorkers);
  dcprintf(fd, "    nStepsTotal........%d\n", nStepsTotal);
  dcprintf(fd, "    firstStep..........%d\n", firstStep);
  dcprintf(fd, "    nextStepToDo.......%d\n", nextStepToDo);
  dcprintf(fd, "    nStepsCompleted....%d\n", nStepsCompleted);
  dcprintf(fd, "    error..............%d\n", error);
  for (ParallelWorkItem* it = items; it != nullptr; it = it->next) {
    dcprintf(fd, "  ParallelWorkItem:\n");
    dcprintf(fd, "    step...............%d\n", it->step);
    dcprintf(fd, "    node...............%s\n", NodeAddr::tostringx(NodeAddr(it->node)));
  }
}
