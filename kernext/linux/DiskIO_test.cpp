// The module's side of the daemon's disk I/O against the switch that turns
// it off: a waiter on its way in when the path is disabled goes no further
// than the lock, and never sleeps on its event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "disk/DiskIOParms.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/ModulePhase.h"
#include "platform/host/Cxi.h"

void startModuleOnce();

namespace {

// A module variable by its name in the module's symbol table.
template <class T>
T* moduleVariable(const char* name)
{
  for (uint32_t i = 0; i < Symbol_table.count; i++)
    if (std::strncmp(Symbol_table.entries[i].name, name, sizeof Symbol_table.entries[i].name) == 0)
      return reinterpret_cast<T*>(Symbol_table.entries[i].address);
  return nullptr;
}

uint32_t ioLockConflicts()
{
  uint32_t table[BLOCKING_MUTEX_NAMES][2];
  cxiBlockingMutexStats(table);
  return table[BMN_IO][1];
}

bool within(int ms, const std::function<bool()>& done)
{
  for (int i = 0; i < ms && !done(); i++)
    usleep(1000);
  return done();
}

// The waiter passes the unlocked check while the path is on, then finds
// the lock taken; the path is turned off under that lock, as kxEnableIO(0)
// does.  It must come back with 307 instead of going to sleep.
TEST(KernelDiskIO, AWaiterThatMeetsTheDisablingUnderTheLockDoesNotSleep)
{
  startModuleOnce();
  auto* ioLock = moduleVariable<cxiBlockingMutex_t>("DiskIOLock");
  auto* ioEnabled = moduleVariable<int>("DiskIOEnable");
  ASSERT_NE(ioLock, nullptr);
  ASSERT_NE(ioEnabled, nullptr);
  int savedCanMap = CanMapSharedSeg;
  CanMapSharedSeg = 1;
  NeedToUnmapSharedSeg = 0;
  cxiWaitEvent_t event;
  cxiWaitEventInit(&event);
  MBIOParms owner{};
  owner.completionEvent = &event;
  ASSERT_EQ(kxEnableIO(1), 0);

  uint32_t conflicts = ioLockConflicts();
  cxiBlockingMutexAcquire(ioLock);
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    MBDoDiskIOParms* done = nullptr;
    rc = kxAwaitIOCompletion(long(&owner), long(&done));
  });
  bool atTheLock = within(5000, [&] { return ioLockConflicts() > conflicts; });
  *ioEnabled = 0;
  cxiBlockingMutexRelease(ioLock);
  ASSERT_TRUE(atTheLock);

  within(2000, [&] { return rc.load() != -1 || owner.waiting; });
  EXPECT_EQ(rc.load(), 307);
  EXPECT_EQ(owner.waiting, 0u) << "the waiter sleeps on the event of a disabled path";
  if (rc.load() == -1) {
    // Wake the sleeper so that it can end.
    MBDoDiskIOParms request{};
    kxQueueCompletedIO(long(&request), long(&owner));
  }
  waiter.join();
  CanMapSharedSeg = savedCanMap;
}

}  // namespace
