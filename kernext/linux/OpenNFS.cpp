// The open of a cached NFS record (see kernext/TruncOps.h): the first request
// that needs an open instance for a record of the NFS open cache opens the
// file with the daemon, marked as an NFS open, and records its access against
// the granted oplocks.  The record's mutex makes concurrent requests open it
// once; every failure leaves the record without an instance.
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/TruncOps.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"

namespace {

constexpr unsigned OPEN_FOR_NFS = 1;

Errno openWithDaemon(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi,
                     int flags, ext_cred_t* cred)
{
  // A read is opened for writing too, so that the NFS server's later
  // writes share the cached open; each request's access is the server's
  // to check.  Only writers take the share reservation.
  bool readOnly = flags == OF_READ;
  int openFlags = readOnly ? OF_READ | OF_WRITE : flags;
  FileUID fid = node->fileId;
  OpenInstance* oi = nullptr;
  Errno rc = kKVLOpen(kop, &fid, openFlags, &oi, cred, vfs, 0, OPEN_FOR_NFS, nullptr);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(node->nType == cxiVREG, "((gnP)->nType == cxiVREG)");
  vi->oiP = oi;
  getMountVersion(vfs, node, vi);
  oi->pre.setAllowFuzzy(kop->context < CONTEXT_INVISIBLE);
  rc = openOplockBookkeeping(kop, oi, !readOnly, !readOnly);
  if (rc == E_OK) {
    __atomic_add_fetch(&node->openCount, 1, __ATOMIC_SEQ_CST);
    return E_OK;
  }
  if (rc != E_DAEMON_DEATH) {
    kop->dmEventsAllowed = 0;
    closeFile(kop, vfs, node, openFlags, vi);
    vi->viInUse = 1;
  }
  vi->oiP = nullptr;
  return rc;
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
  else if (vi->oiP == nullptr)
    rc = openWithDaemon(kop, vfs, node, vi, flags, cred);
  vinfoUnlock(vi);
  return rc;
}
