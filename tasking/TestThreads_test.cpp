// Test threads of the test environments: bodies run on pooled threads of
// the thread system while the caller waits, their state in the shared
// segment (testSegmentArea of the environment linked in).
#include <cstdlib>

#include "tasking/TestThreads.h"
#include "tasking/Thread.h"

namespace {
struct RunState {
  StaticThMutex mutex;
  StaticThCond cond;
  int left;
  void (*body)(int, void*);
  void* arg;
};
struct RunArg {
  RunState* st;
  int i;
};
void runBody(void* p)
{
  RunArg* a = (RunArg*)p;
  a->st->body(a->i, a->st->arg);
  a->st->mutex.acquire();
  if (--a->st->left == 0)
    a->st->cond.broadcast(0);
  a->st->mutex.release();
}
}  // namespace

void runOnThreads(int n, void (*body)(int, void*), void* arg)
{
  RunState* st = (RunState*)testSegmentArea(sizeof(RunState));
  st->mutex.init(12);
  st->cond.init(&st->mutex, 79);
  st->left = n;
  st->body = body;
  st->arg = arg;
  RunArg* args = new RunArg[n];
  for (int i = 0; i < n; i++) {
    args[i] = {st, i};
    if (newThread(thnTestThread, runBody, &args[i], ThPoolNone) == nullptr)
      std::abort();   // no thread for the test
  }
  st->mutex.acquire();
  while (st->left > 0)
    st->cond.wait(0, "test threads");
  st->mutex.release();
  delete[] args;
}
