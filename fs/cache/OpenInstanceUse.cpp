// The use count of an open instance, changed by compare-and-swap by daemon
// and kernel threads alike, and the free list of instances with the reset
// for a new open, from which daemon and kernel module attach instances to
// files; built into the daemon and the kernel module.
#include "fs/cache/OpenInstance.h"

#include <cstring>

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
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

namespace {

// Charges the first open instance of a file to the cache's open files
// (GlobalFS mutex held).
void chargeOpen(GlobalFS* g, OpenFile* ofP, int delta)
{
  g->openFiles += delta;
  g->openFileMemUsed += delta * ofP->charge();
}

}  // namespace

void DataShipOpenInstState::reset()
{
  dsInstanceType = 0;
  localDataShipID = 0;
  dsStale = 0;
  refnum = 0;
  openFlags = 1;
  dsResultRC = -1;
}

void OpenInstance::reinit()
{
  hold = OI_IDLE;
  active = prefetchRequested = 0;
  nWaitingFetchThreads = 0;
  nPrefetchedBuffers = nWritebehindBuffers = nBuffersAssignedToPrefetchThreads = 0;
  nBuffersAssignedToFetchThreads = nBuffersClaimedByFetchThreads = targetMaxBuffers = 0;
  targetMaxVersionNumber = -1;
  nextInstP = prevInstP = nullptr;
  whichInstList = ineligibilityReason = 0;
  inelFileOffset = inelBlock = 0;
  lastAccessTime = HiResTime();
  userSetBuffering = -1;
  flags &= OIF_KEPT;
  openDone = 0;
  pre.init();
  ASSERT_TEXT(pendingPrefetchList.getNPrefetchSpecs() == 0,
              "pendingPrefetchList.getNPrefetchSpecs() == 0");
  ASSERT_TEXT(pendingReleaseList.getNPrefetchSpecs() == 0,
              "pendingReleaseList.getNPrefetchSpecs() == 0");
  dsOIState.reset();
  ofP = nullptr;
  nextP = nullptr;
  smbAccess = smbOplock = 0;
  breakArgP = nullptr;
  std::memset(smbShareCounts, 0, sizeof smbShareCounts);
  smbShareHeld = 0;
  smbShareFlag = word356 = 0;
  delegCallbackP = nullptr;
  openFlags = 0;
  ASSERT_TEXT(vinfoP != nullptr, "vinfoP != __null");
}

Errno OpenInstance::takeFreeInstance(OpenFile* ofP, OpenInstance** oiPP)
{
  GlobalFS* g = gblFS();
  *oiPP = nullptr;
  Errno e = g->mutex.kAcquire();
  if (e != E_OK)
    return e;
  if (++ofP->openInstCount == 1)
    chargeOpen(g, ofP, 1);
  OpenInstance* oiP = (OpenInstance*)g->freeInstP;
  if (oiP != nullptr)
    g->freeInstP = oiP->nextP;
  g->mutex.release();
  if (oiP != nullptr) {
    oiP->attachTo(ofP);
    *oiPP = oiP;
  }
  return E_OK;
}

void OpenInstance::uncountInstance(OpenFile* ofP)
{
  GlobalFS* g = gblFS();
  if (g->mutex.kAcquire() != E_OK)
    return;
  if (--ofP->openInstCount == 0)
    chargeOpen(g, ofP, -1);
  g->mutex.release();
}

void OpenInstance::attachTo(OpenFile* file)
{
  reinit();
  ofP = file;
  nextP = file->firstoiP;
  file->firstoiP = this;
}

bool OpenInstance::detachToFreeList(OpenFile* file)
{
  for (OpenInstance** l = &file->firstoiP; *l != nullptr; l = &(*l)->nextP) {
    if (*l == this) {
      *l = nextP;
      break;
    }
  }
  GlobalFS* g = gblFS();
  // Only a dead daemon keeps the mutex: its segment goes with it.
  if (g->mutex.kAcquire() != E_OK)
    return true;
  if (file->openInstCount-- == 1)
    chargeOpen(g, file, -1);
  ofP = nullptr;
  // Every pooled instance has its kernel record: the next open takes it as
  // it stands.
  bool pooled = vinfoP != nullptr;
  if (pooled) {
    nextP = (OpenInstance*)g->freeInstP;
    g->freeInstP = this;
  }
  g->mutex.release();
  return pooled;
}
