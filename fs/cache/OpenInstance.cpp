// Open instances on the daemon's side: their storage, attaching to and
// detaching from a file (the free list's part is OpenInstanceUse.cpp's),
// deleting with the file's last close, and the data-shipping states' resets.
#include "fs/cache/OpenInstance.h"

#include <cstring>
#include <new>

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/Trace.h"

namespace {

// The module pairs its new record with the instance (in the segment, at the
// same address for both) and sets the instance's vinfoP.
Errno kernelAllocVinfo(OpenInstance* oiP)
{
  int rc = kxAllocVinfo((long)oiP);
  return (Errno)rc;
}

}  // namespace

Errno (*allocInstanceVinfo)(OpenInstance* oiP) = kernelAllocVinfo;

OpenInstance::OpenInstance()
    : mutex(mtxOpenInstance), idleCond(&mutex, cvOpenInstanceReqSeq),
      fetchFlowCond(&gblFS()->prefetchListMutex, cvFetchFlowControl)
{
  pendingPrefetchList = PrefetchSpecList{nullptr, nullptr, 0};
  pendingReleaseList = PrefetchSpecList{nullptr, nullptr, 0};
  vinfoP = nullptr;
  flags = 0;
}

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

Errno OpenInstance::attachInstance(OpenFile* ofP, OpenInstance** oiPP)
{
  Errno e = takeFreeInstance(ofP, oiPP);
  if (e != E_OK || *oiPP != nullptr)
    return e;
  OpenInstance* oiP = new OpenInstance();
  e = oiP == nullptr ? Errno(E_NOMEM) : allocInstanceVinfo(oiP);
  if (e == E_OK && oiP->vinfoP == nullptr)
    e = E_NOMEM;
  if (e != E_OK) {
    delete oiP;
    uncountInstance(ofP);
    return e;
  }
  oiP->attachTo(ofP);
  *oiPP = oiP;
  return E_OK;
}

bool OpenInstance::detachInstance(OpenFile* file)
{
  // The instance's SMB access, oplock and share reservations leave the
  // file's counts.
  file->smbOpLkLk.oplockCloseM(this);
  if (smbShareFlag)
    file->smbOpenLk.SMBCloseM(this);
  return detachToFreeList(file);
}

Errno OpenInstance::deleteOpenInstance()
{
  OpenFile* file = ofP;
  file->mutex.acquire();
  file->openInstCount++;
  if (!detachInstance(file))
    delete this;   // its kernel record went with an unmount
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
  if (e == E_OK && lsn > ofP->lastAllocLsn)
    ofP->lastAllocLsn = lsn;
  ofP->mutex.release();
  return e;
}
