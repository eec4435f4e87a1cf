// The daemon's shared/exclusive locks: counts and holders change under the
// lock's mutex, and every wait is on its condition variable.
#include "logger/Assert.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"

ThSXLock* ThSXLock::listHeadP;

namespace {
// A thread without a record (a unit test's or a node driver's thread) is
// named as holder by an address of its own with the low bit set, which no
// record has: the dump tells the two apart without reading through it.
thread_local char anonymousHolder;
}  // namespace

Thread* ThSXLock::holderSelf()
{
  Thread* thP = Thread::currentThP();
  return thP ? thP : reinterpret_cast<Thread*>(reinterpret_cast<uintptr_t>(&anonymousHolder) | 1);
}

bool ThSXLock::isAnonymousHolder(const Thread* thP)
{
  uintptr_t v = reinterpret_cast<uintptr_t>(thP);
  return v > SX_KERNEL_HOLDER_MAX && (v & 1) != 0;   // not a kernel thread's id either
}

ThSXLock::ThSXLock(int mutexName, int condvarName)
    : nextP(nullptr), prevP(nullptr), nShared(0), weakExclusiveHolderP(nullptr),
      exclusiveHolderP(nullptr), mutex(mutexName), cond(&mutex, condvarName)
{
  TH.thMutex.acquire();
  nextP = listHeadP;
  if (listHeadP)
    listHeadP->prevP = this;
  listHeadP = this;
  threadStat(tsSXCreated);
  TH.thMutex.release();
}

ThSXLock::~ThSXLock()
{
  ASSERT(nShared == 0 && weakExclusiveHolderP == __null && exclusiveHolderP == __null);
  TH.thMutex.acquire();
  if (prevP)
    prevP->nextP = nextP;
  else
    listHeadP = nextP;
  if (nextP)
    nextP->prevP = prevP;
  threadStat(tsSXDestroyed);
  TH.thMutex.release();
}

Errno ThSXLock::acquireShared()
{
  mutex.acquire();
  while (exclusiveHolderP != nullptr)
    cond.wait(18433, "waiting for shared ThSXLock");
  nShared++;
  threadStat(tsSXSharedD);
  mutex.release();
  return E_OK;
}

void ThSXLock::acquireWeakExcl()
{
  mutex.acquire();
  while (weakExclusiveHolderP != nullptr || exclusiveHolderP != nullptr)
    cond.wait(18434, "waiting for weak exclusive ThSXLock");
  weakExclusiveHolderP = holderSelf();
  threadStat(tsSXWeakExcl);
  mutex.release();
}

void ThSXLock::acquireExclusive()
{
  mutex.acquire();
  while (nShared > 0 || weakExclusiveHolderP != nullptr || exclusiveHolderP != nullptr)
    cond.wait(18435, "waiting for exclusive ThSXLock");
  exclusiveHolderP = holderSelf();
  threadStat(tsSXExcl);
  mutex.release();
}

int ThSXLock::tryExclusive()
{
  mutex.acquire();
  int got = 0;
  if (nShared == 0 && weakExclusiveHolderP == nullptr && exclusiveHolderP == nullptr) {
    exclusiveHolderP = holderSelf();
    got = 1;
  }
  threadStat(tsSXTryExclD);
  mutex.release();
  return got;
}

void ThSXLock::upgradeToWeakExcl()
{
  mutex.acquire();
  ASSERT(nShared > 0);
  while (weakExclusiveHolderP != nullptr || exclusiveHolderP != nullptr)
    cond.wait(18434, "waiting for weak exclusive ThSXLock");
  nShared--;
  weakExclusiveHolderP = holderSelf();
  threadStat(tsSXUpgrade);
  mutex.release();
}

void ThSXLock::releaseShared()
{
  mutex.acquire();
  ASSERT(nShared > 0);
  if (--nShared == 0)
    cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseWeakExcl()
{
  mutex.acquire();
  ASSERT(weakExclusiveHolderP == holderSelf());
  weakExclusiveHolderP = nullptr;
  cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseExclusive()
{
  mutex.acquire();
  ASSERT(exclusiveHolderP == holderSelf());
  exclusiveHolderP = nullptr;
  cond.broadcast(E_OK);
  mutex.release();
}
