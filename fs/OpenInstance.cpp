// Open instances on the daemon's side: their storage and free list, the
// reset for a new open, attaching to and detaching from a file, deleting
// with the file's last close, and the data-shipping states' resets.
#include "fs/OpenInstance.h"

#include <cstring>
#include <new>

#include "fs/GlobalFS.h"
#include "fs/OpenFile.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/Trace.h"

namespace {

// The module takes the instance itself and stores its record in vinfoP.
Errno kernelAllocVinfo(OpenInstance* oiP)
{
  int rc = kxAllocVinfo((long)oiP);
  return (Errno)rc;
}

// Charges the first open instance of a file to the cache's open files.
void chargeOpen(GlobalFS* g, OpenFile* ofP, int delta)
{
  // Callers hold the global mutex and call this only when the file's instance count goes from 0 to
  // 1 or back, so further opens of the same file cost nothing.
  g->openFiles += delta;
  g->openFileMemUsed += delta * ofP->charge();
}

}  // namespace

// Called through a pointer so that another allocator can be put in place of the kernel call.
// attachInstance uses it only for newly allocated instances.
Errno (*allocInstanceVinfo)(OpenInstance* oiP) = kernelAllocVinfo;

void DataShipOpenInstState::reset()
{
  dsInstanceType = 0;
  localDataShipID = 0;
  dsStale = 0;
  refnum = 0;
  openFlags = 1;
  dsResultRC = -1;
}

// The flow-control condition is tied to the global prefetchListMutex, so the global file-system
// object must exist before the first instance is made.
OpenInstance::OpenInstance()
    : mutex(mtxOpenInstance), idleCond(&mutex, cvOpenInstanceReqSeq),
      fetchFlowCond(&gblFS()->prefetchListMutex, cvFetchFlowControl)
{
  pendingPrefetchList = PrefetchSpecList{nullptr, nullptr, 0};
  pendingReleaseList = PrefetchSpecList{nullptr, nullptr, 0};
  vinfoP = nullptr;
  flags = 0;
}

// Being noexcept, a null return makes the new expression yield null without running the
// constructor; attachInstance relies on that for its E_NOMEM test.
void* OpenInstance::operator new(size_t size) noexcept
{
  void* p = shAlloc((int)size, 3, muGeneral, nullptr, "OpenInstance");
  if (p == nullptr)
    TRACE_X(TRACE_FS, 1, 0x0F1A0001, "OpenInstance: no memory for %d bytes\n", (int)size);
  else
    std::memset(p, 0, size);
  return p;
}

void OpenInstance::operator delete(void* p) { shFree(p, muGeneral); }

// Runs for new and recycled instances alike, so state left by an earlier open must be cleared
// here. A field added to the class needs its reset here too, unless it is meant to survive the
// free list as vinfoP does.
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
  // Only the OIF_KEPT bits outlive the previous open.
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
  words352[0] = words352[1] = 0;
  openFlags = 0;
  ASSERT_TEXT(vinfoP != nullptr, "vinfoP != __null");
}

// The caller holds the file's mutex, as NewOpenInstance does: the instance is linked into the
// file's list after the global mutex is released.
Errno OpenInstance::attachInstance(OpenFile* ofP, OpenInstance** oiPP)
{
  GlobalFS* g = gblFS();
  *oiPP = nullptr;
  Errno e = g->mutex.kAcquire();
  if (e != E_OK)
    return e;
  // Counted before the instance exists, so a failed allocation below must take the count and the
  // charge back.
  if (++ofP->openInstCount == 1)
    chargeOpen(g, ofP, 1);
  OpenInstance* oiP = (OpenInstance*)g->freeInstP;
  // A recycled instance still has its vinfoP, so only the other branch asks the kernel module for
  // one.
  if (oiP != nullptr) {
    g->freeInstP = oiP->nextP;
    g->mutex.release();
  } else {
    // Allocation and the kernel call run without the global mutex, which is taken again only to
    // undo the count.
    g->mutex.release();
    oiP = new OpenInstance();
    e = oiP == nullptr ? Errno(E_NOMEM) : allocInstanceVinfo(oiP);
    if (e == E_OK && oiP->vinfoP == nullptr)
      e = E_NOMEM;
    if (e != E_OK) {
      delete oiP;
      g->mutex.acquire();
      if (--ofP->openInstCount == 0)
        chargeOpen(g, ofP, -1);
      g->mutex.release();
      return e;
    }
  }
  oiP->reinit();
  oiP->ofP = ofP;
  oiP->nextP = ofP->firstoiP;
  ofP->firstoiP = oiP;
  *oiPP = oiP;
  return E_OK;
}

void OpenInstance::detachInstance(OpenFile* file)
{
  // Share reservations are not taken on this platform; the instance's SMB
  // access and oplock leave the file's counts.
  ASSERT(smbShareHeld == 0);
  file->smbOpLkLk.oplockCloseM(this);
  for (OpenInstance** l = &file->firstoiP; *l != nullptr; l = &(*l)->nextP) {
    // The walk keeps the address of the link, so removing the first instance needs no special
    // case. This must come before nextP is reused below.
    if (*l == this) {
      *l = nextP;
      break;
    }
  }
  GlobalFS* g = gblFS();
  if (g->mutex.kAcquire() != E_OK) {
    TRACE_X(TRACE_FS, 1, 0x0F1A0002, "detachInstance: no FS global mutex for 0x%lX\n", (long)this);
    return;
  }
  if (file->openInstCount-- == 1)
    chargeOpen(g, file, -1);
  ofP = nullptr;
  // nextP now links the free list instead of the file's list. The memory and vinfoP are kept for
  // the next attachInstance.
  nextP = (OpenInstance*)g->freeInstP;
  g->freeInstP = this;
  g->mutex.release();
}

Errno OpenInstance::deleteOpenInstance()
{
  OpenFile* file = ofP;
  file->mutex.acquire();
  // The extra count stands for this call and keeps detachInstance from seeing the last instance
  // go. With one open the count runs 1, 2, 1 and the file is released; with three it runs 3, 4, 3,
  // and dropping the extra leaves 2.
  file->openInstCount++;
  detachInstance(file);
  if (file->openInstCount == 1)
    return file->releaseOpenFile();
  file->openInstCount--;
  file->mutex.release();
  return E_OK;
}

Errno NewOpenInstance(OpenInstance** oiPP, OpenFile* ofP, long long lsn)
{
  ofP->mutex.acquire();
  Errno e = OpenInstance::attachInstance(ofP, oiPP);
  // lastAllocLsn only moves forward; an older lsn leaves it as it is.
  if (e == E_OK && lsn > ofP->lastAllocLsn)
    ofP->lastAllocLsn = lsn;
  ofP->mutex.release();
  return e;
}
