// The open of a cached NFS record (see kernext/TruncOps.h): the first request
// that needs an open instance for a record of the NFS open cache opens the
// file in the module when this node's cache covers it, else with the
// daemon, marked as an NFS open, and records its access against the granted
// oplocks.  The record's mutex makes concurrent requests open it
// once; every failure leaves the record without an instance.
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/TruncOps.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/OpenLocal.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"

namespace {

constexpr unsigned OPEN_FOR_NFS = 1;

// A read is opened for writing too, so that the NFS server's later writes
// share the cached open; each request's access is the server's to check.
// Only writers take the share reservation.
int cachedOpenFlags(int flags) { return flags == OF_READ ? OF_READ | OF_WRITE : flags; }

// The new instance becomes the record's and counts against the granted
// oplocks; a failure closes it again.
Errno attachToRecord(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi,
                     OpenInstance* oi, int flags)
{
  bool readOnly = flags == OF_READ;
  vi->oiP = oi;
  getMountVersion(vfs, node, vi);
  oi->pre.setAllowFuzzy(kop->context < CONTEXT_INVISIBLE);
  Errno rc = openOplockBookkeeping(kop, oi, !readOnly, !readOnly);
  if (rc == E_OK) {
    __atomic_add_fetch(&node->openCount, 1, __ATOMIC_SEQ_CST);
    return E_OK;
  }
  if (rc != E_DAEMON_DEATH) {
    kop->dmEventsAllowed = 0;
    closeFile(kop, vfs, node, cachedOpenFlags(flags), vi);
    vi->viInUse = 1;
  }
  vi->oiP = nullptr;
  return rc;
}

Errno openWithDaemon(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi,
                     int flags, ext_cred_t* cred)
{
  FileUID fid = node->fileId;
  OpenInstance* oi = nullptr;
  Errno rc = kKVLOpen(kop, &fid, cachedOpenFlags(flags), &oi, cred, vfs, 0, OPEN_FOR_NFS, nullptr);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(node->nType == cxiVREG, "((gnP)->nType == cxiVREG)");
  return attachToRecord(kop, vfs, node, vi, oi, flags);
}

// The open in the module, when this node's token and the daemon's cache
// already cover the file: an instance from the daemon's free list, marked
// as the daemon marks an NFS open.  E_NEEDS_FETCH: the daemon must open it.
Errno openLocally(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi,
                  int flags)
{
  KARVVInfo* own = nullptr;
  Errno rc = openLocal(kop, vfs, node, cachedOpenFlags(flags), 0, &own);
  if (rc != E_OK)
    return rc;
  // The cached record serves the instance, as after the daemon's open; the
  // instance's own record stays unused.
  OpenInstance* oi = own->oiP;
  own->viInUse = 0;
  oi->flags |= OIF_IS_NFS;
  if (__atomic_load_n(&oi->ofP->metadata.inode.h.fileSize, __ATOMIC_RELAXED) > 0)
    oi->flags |= OIF_KEEP_LAST_BLOCK;
  return attachToRecord(kop, vfs, node, vi, oi, flags);
}

}  // namespace

Errno openNFS(KernelOperation* kop, zeltVfsData_t* vfs, cxiNode_t* cnP, KARVVInfo* vi, int flags,
              ext_cred_t* cred)
{
  ASSERT_TEXT(vi != nullptr, "vinfoP != __null");
  auto* node = static_cast<zeltNode_t*>(cnP);
  vinfoLock(vi);
  Errno rc = E_OK;
  // Only regular files have data to serve: a request for another node
  // is refused before the daemon opens anything (the open of one would
  // end the node at the type assertion below).
  if (!vi->viIsNFS)
    rc = E_INVAL;
  else if (vi->oiP == nullptr && node->nType != cxiVREG)
    rc = node->nType == cxiVDIR ? E_ISDIR : E_INVAL;
  else if (vi->oiP == nullptr) {
    // A creating or truncating request always goes to the daemon.
    rc = (flags & (OF_CREAT | OF_TRUNC)) ? E_NEEDS_FETCH : openLocally(kop, vfs, node, vi, flags);
    if (rc == E_NEEDS_FETCH)
      rc = openWithDaemon(kop, vfs, node, vi, flags, cred);
  }
  vinfoUnlock(vi);
  return rc;
}
