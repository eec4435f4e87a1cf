// The daemon's handlers of the kernel's four shared-hash requests: look up
// (and create) an object and hold it for the kernel, fetch its content and
// hand the wanted lock to the waiting kernel thread, get an oplock token,
// and drop a hold the kernel had.
#include "lockmgr/HashRequestParms.h"

#include "classes/basic/ThreadNames.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/MailboxCalls.h"
#include "tasking/SharedSeg.h"

namespace {

// Ready, or in the ready sequence, which already serves kernel requests:
// the mounts that the kernel kept over a daemon's restart are bound again
// there, and binding one looks its root directory up.
bool daemonReady()
{
  SharedSeg* seg = lockSegment();
  return seg != nullptr && (seg->ready != 0 || seg->starting != 0);
}

void checkHeldObject(CacheObj* cP)
{
  ASSERT(cP != __null);
  ASSERT_TEXT(cP->get_magic() == CACHEOBJ_MAGIC, "cP->get_magic() == 0x1fabf00d");
  ASSERT(cP->getHoldCount() > 0);
  ASSERT((unsigned)cP->getObjClass() < 8);
}

}  // namespace

void HandleMBHashLookup(MBHashLookupParms* mbP)
{
  mbP->cP = nullptr;
  if (!daemonReady()) {
    mbP->result = E_NOT_READY;
    return;
  }
  // The kernel module is outside code: a class without a table (0, 1, 7 or
  // beyond) is refused rather than followed to a null table.
  SharedHashTab* htP = tableOfClass(mbP->obj_class);
  if (htP == nullptr) {
    mbP->result = E_INVAL;
    return;
  }
  CacheObj* cP = nullptr;
  mbP->result = htP->lookupAndHold(&cP, mbP->key, mbP->sgP, LO_CREAT);
  if (mbP->result == E_OK) {
    ASSERT(cP != NULL);
    mbP->cP = cP;
    cP->mutex.release();   // the hold stays, on the kernel's behalf
  }
}

void HandleMBHashFetch(MBHashFetchParms* mbP)
{
  CacheObj* cP = mbP->cP;
  checkHeldObject(cP);
  if (!daemonReady()) {
    mbP->result = E_NOT_READY;
    return;
  }
  SharedHashTab* htP = tableOfClass(cP->getObjClass());
  ASSERT(htP != nullptr);
  int len = mbP->argLen < 0 ? 0 : mbP->argLen > HashFetchArgsMax ? HashFetchArgsMax : mbP->argLen;
  mbP->result = htP->opsP->fetch(htP, cP, mbP->obj_type, mbP->lockMode, mbP->flags, mbP->args, len);
  // A share reservation is counted, not handed over as a lock mode.
  if (mbP->result == E_OK && mbP->lockMode != LkObj::nl && !lmIsShareMode(mbP->lockMode)) {
    LkObj* loP = cP->lkObjP(mbP->obj_type);
    cP->mutex.acquire();
    ASSERT(loP->get_obj_status() == LkObj::valid);
    loP->xfer_lock_to_vfs(mbP->lockMode, mbP->kernelTid);
    cP->mutex.release();
  }
  // The file and buffer cleaners' offers of this handler come with their
  // caches.
}

namespace {
OplockTokenAcquireFn oplockTokenAcquire = nullptr;
}  // namespace

void registerOplockTokenAcquire(OplockTokenAcquireFn fn)
{
  oplockTokenAcquire = fn;
}

void HandleMBHashAcquireToken(MBHashFetchParms* mbP)
{
  checkHeldObject(mbP->cP);
  if (!daemonReady())
    mbP->result = E_NOT_READY;
  else if (mbP->obj_type != otSMBOpLk || oplockTokenAcquire == nullptr)
    mbP->result = E_NOT_OPLOCK;
  else
    mbP->result = oplockTokenAcquire(mbP->cP, mbP->lockMode, mbP->flags);
}

void HandleMBHashRelease(MBHashReleaseParms* mbP)
{
  CacheObj* cP = mbP->cP;
  checkHeldObject(cP);
  cP->mutex.acquire();
  cP->cacheObjReleM();
}

void SharedHashTab::registerMBHandlers()
{
  mailboxRegisterHandler(mbHashLookup, MBKernelWorker, MBHashLookupSize, thnSharedHashTabLookupHandler, 1,
                         (MailboxHandlerFn)HandleMBHashLookup);
  mailboxRegisterHandler(mbHashFetch, MBKernelWorker, MBHashFetchSize, thnSharedHashTabFetchHandler, 1,
                         (MailboxHandlerFn)HandleMBHashFetch);
  mailboxRegisterHandler(mbHashAcquireToken, MBKernelWorker, MBHashFetchSize,
                         thnSharedHashTabAcqTokenHandler, 1,
                         (MailboxHandlerFn)HandleMBHashAcquireToken);
  mailboxRegisterHandler(mbHashRelease, MBKernelWorker, MBHashReleaseSize, thnSharedHashTabReleaseHandler, 3,
                         (MailboxHandlerFn)HandleMBHashRelease);
}
