// The data-management unmount entry of the operations table: see
// FileOperations.h.
#include "kernext/linux/FileOperations.h"

#include "classes/basic/ErrnoMap.h"
#include "dm/DmFormat.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountCatalog.h"
#include "kernext/MountRecord.h"
#include "kernext/linux/NamespaceOps.h"
#include "stripe/StripeGroup.h"

int zeltDmUnmountEvent(uint32_t event, uint32_t flags, zeltVfsData_t* vfs, uint32_t* appErrP,
                       void** node1P, void** node2P, void** node3P, int retcode)
{
  for (void** n : {node1P, node2P, node3P})
    if (n != nullptr)
      *n = nullptr;
  if (appErrP != nullptr)
    *appErrP = 0;
  if (vfs == nullptr || (event != DM_EVENT_PREUNMOUNT && event != DM_EVENT_UNMOUNT))
    return PelorToOruErrno(E_INVAL);
  // After the daemon's unmount the record names no file system: the
  // unmount event goes to the session the pre-unmount kept.
  KernelOperation kop;
  if (event == DM_EVENT_PREUNMOUNT) {
    auto* sg = static_cast<StripeGroup*>(vfs->sgPtr);
    vfs->dmUnmountSid = 0;
    if (sg == nullptr || !sg->dmapiEnabled || kop.holdDaemonSeg(vfs, 0) != E_OK ||
        kop.sgP == nullptr)
      return 0;
  } else if (vfs->dmUnmountSid == 0 || kop.holdDaemonSeg(nullptr, 0) != E_OK) {
    return 0;
  }
  int appErr = 0;
  Errno rc = dmGenerateUnmountEvent(&kop, (int)event, flags, vfs, retcode, &appErr);
  if (rc == E_DM_ABORTED && appErrP != nullptr)
    *appErrP = (uint32_t)appErr;
  return PelorToOruErrno(rc);
}
