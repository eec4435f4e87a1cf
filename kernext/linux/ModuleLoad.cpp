// The module's load and unload entries: fill the portability layer's two
// tables (zelt_ops with all 60 operations, qd_ioctl_op with its 33 handlers)
// and start the layer; on unload stop the layer and empty the tables.
#include "kernext/KernelCalls.h"
#include "kernext/ModuleLocks.h"
#include "kernext/ModulePhase.h"
#include "kernext/linux/FileOperations.h"
#include "platform/host/Cxi.h"

namespace {

// The module's own record, handed to the layer.
struct ModuleRecord {
  const char* name;
} karvModule = {"karv"};

template <typename F>
cxiOpFunc op(F f)
{
  return reinterpret_cast<cxiOpFunc>(f);
}

}  // namespace

void set_zelt_operations()
{
  const cxiOpFunc ops[ZELT_OPS_SLOTS] = {
      op(karv), op(zeltMount), op(zeltStatfs), op(zeltSyncfs), op(zeltQueueBufs),
      op(zeltMmapFlushLock), op(zeltMmapFlushUnlock), op(zeltFsync), op(zeltSyncNFS),
      op(zeltMkdir), op(zeltLink), op(zeltOpen), op(zeltInodeRead), op(zeltInodeDelete),
      op(zeltInodeFindActor), op(zeltGetSnapIdPair), op(zeltRemove), op(zeltRename),
      op(zeltRmdir), op(zeltSetattr), op(zeltSymlink), op(zeltFsyncRange), op(zeltClose),
      op(zeltUnmap), op(zeltFattr), op(zeltFsAttr), op(zeltFclear), op(zeltFtrunc),
      op(zeltRead), op(zeltWrite), op(zeltGetattr), op(zeltAccess), op(zeltReaddir),
      op(zeltReadlink), op(zeltCreate), op(zeltMknod), op(zeltRele), op(zeltLookup),
      op(zeltFcntl), op(zeltFcntlReset), op(zeltUncache), op(zeltUnmount),
      op(zeltFinishUnmount), op(zeltGetAcl), op(zeltPutAcl), op(zeltGetNFS),
      op(zeltReleaseNFS), op(zeltReady), op(zeltMmap), op(SMBOpenLockControl),
      op(SMBOpenLockMove), op(SMBGetOplockState), op(zeltSetSMBOplock), op(zeltClampLocks),
      op(zeltReserveShare), op(zeltReserveDelegation), op(callDaemonToDie), op(zeltCleanup),
      op(zeltSwapdSignal), op(zeltDmUnmountEvent)};
  for (int i = 0; i < ZELT_OPS_SLOTS; i++)
    zelt_ops[i] = ops[i];
}

void qd_reset_ioctl()
{
  for (cxiOpFunc& f : qd_ioctl_op)
    f = nullptr;
}

void qd_set_ioctl()
{
  qd_reset_ioctl();
  qd_ioctl_op[0] = op(qd_ioctl);
  qd_ioctl_op[1] = op(kxRegisterKARVDaemon);
  qd_ioctl_op[2] = op(kxWaitCondvar);
  qd_ioctl_op[3] = op(kxThreadInitOrTerm);
  qd_ioctl_op[7] = op(kxInitKernelMailboxes);
  qd_ioctl_op[8] = op(kxEnableIO);
  qd_ioctl_op[9] = op(kxTerminateMailboxes);
  qd_ioctl_op[13] = op(kxRegisterKARVSessionId);
  qd_ioctl_op[14] = op(kxRecLockReset);
  qd_ioctl_op[15] = op(kxSetCommState);
  qd_ioctl_op[17] = op(kxReleaseMutex);
  qd_ioctl_op[18] = op(kxRegisterNodeAddr);
  qd_ioctl_op[19] = op(kxInitializeRevokeTab);
  qd_ioctl_op[24] = op(kxGetLocalSGIdCounter);
  qd_ioctl_op[31] = op(kxFreeMailboxStorage);
  qd_ioctl_op[32] = op(kxRegisterKARVSeg);
  qd_ioctl_op[34] = op(kxGetStructSize);
  qd_ioctl_op[35] = op(kxGetMapCount);
  qd_ioctl_op[42] = op(kxSetNPagesAvailable);
  qd_ioctl_op[45] = op(kxUnpinKernelIOBuffer);
  qd_ioctl_op[48] = op(kxUnpinAllKernelIOBuffers);
  qd_ioctl_op[51] = op(kxSetPageoutThread);
  qd_ioctl_op[52] = op(kxClearPageoutThread);
  qd_ioctl_op[60] = op(kxAtomvarInit);
  qd_ioctl_op[64] = op(kxCatalogGetMounts);
  qd_ioctl_op[72] = op(kxAllocVinfo);
  qd_ioctl_op[87] = op(kxInitializeNodeHashTab);
  qd_ioctl_op[88] = op(kxClampLocks);
  qd_ioctl_op[89] = op(kxUnClampLocks);
  qd_ioctl_op[91] = op(static_cast<int (*)(long, long)>(kxNoOp));
  qd_ioctl_op[93] = op(kxCleanupStaleNFS);
  qd_ioctl_op[94] = op(kxGetKernelBoundary);
  qd_ioctl_op[119] = op(kxGetThreadID);
}

void terminate()
{
  printk("?????????? terminate called ???????????\n");
}

extern "C" int init_module()
{
  qd_set_ioctl();
  set_zelt_operations();
  if (zelt_init() != 0) {
    qd_reset_ioctl();
    reset_zelt_operations();
    return -1;
  }
  cxiExportModuleStruct(&karvModule);
  return 0;
}

extern "C" void cleanup_module()
{
  zelt_clean();
  qd_reset_ioctl();
  reset_zelt_operations();
}
