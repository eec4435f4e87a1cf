// The use count of an open instance, changed by compare-and-swap by daemon
// and kernel threads alike; built into the daemon and the kernel module.
#include "fs/OpenInstance.h"

#include "logger/Assert.h"

namespace {

constexpr int WR_INSTANCE_USERS = 8249;
constexpr uint32_t USERS_MASK = ~OI_HIDDEN;

bool casHold(uint32_t* w, uint32_t* old, uint32_t want)
{
  return __atomic_compare_exchange_n(w, old, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

Errno OpenInstance::holdInst()
{
  uint32_t old = __atomic_load_n(&hold, __ATOMIC_ACQUIRE);
  for (;;) {
    if (old & OI_HIDDEN)
      return E_INVAL;
    if (casHold(&hold, &old, old + 1))
      return E_OK;
  }
}

// Drops one user; true when that leaves the instance hidden and idle.
bool OpenInstance::dropUser()
{
  uint32_t old = __atomic_load_n(&hold, __ATOMIC_ACQUIRE);
  for (;;) {
    ASSERT_TEXT((old & USERS_MASK) > 1, "(oldValue & ~0x40000000) > 1");
    if (casHold(&hold, &old, old - 1))
      return old - 1 == OI_IDLE_HIDDEN;
  }
}

void OpenInstance::releaseInstM()
{
  if (dropUser())
    idleCond.broadcast(E_OK);
}

void OpenInstance::releaseInst()
{
  // The closing thread waits under the mutex: broadcast under it too, so
  // that the wake-up cannot fall between its test and its wait.
  if (dropUser() && mutex.kAcquire() == E_OK) {
    idleCond.broadcast(E_OK);
    mutex.release();
  }
}

Errno OpenInstance::hideAndWaitUntilIdle()
{
  uint32_t old = OI_IDLE;
  if (useCount() == OI_IDLE_HIDDEN || casHold(&hold, &old, OI_IDLE_HIDDEN))
    return E_OK;
  Errno e = mutex.kAcquire();
  if (e != E_OK)
    return e;
  old = useCount();
  while (!casHold(&hold, &old, old | OI_HIDDEN)) {
  }
  while (useCount() != OI_IDLE_HIDDEN) {
    e = idleCond.kWait(WR_INSTANCE_USERS, "wait for users of instance");
    if (e != E_OK)
      return e;
  }
  mutex.release();
  return E_OK;
}
