// The module's load and unload entries: fill the portability layer's two
// tables (zelt_ops with all 60 operations, qd_ioctl_op with its 33 handlers)
// and start the layer; on unload stop the layer and empty the tables.
#include "classes/basic/KxRequestCodes.h"
#include "kernext/ByteRangeTokens.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MemoryMap.h"
#include "kernext/ModulePhase.h"
#include "kernext/linux/AclOps.h"
#include "kernext/linux/FileAttrOps.h"
#include "kernext/linux/FileOperations.h"
#include "kernext/linux/XAttrOps.h"
#include "kernext/linux/SMBOps.h"
#include "kernext/NfsOpenCache.h"
#include "kernext/linux/FcntlOps.h"
#include "kernext/linux/DirOps.h"
#include "kernext/linux/MountOps.h"
#include "kernext/TruncOps.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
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
  qd_ioctl_op[KX_REGISTER_KARV_DAEMON] = op(kxRegisterKARVDaemon);
  qd_ioctl_op[KX_WAIT_CONDVAR] = op(kxWaitCondvar);
  qd_ioctl_op[KX_THREAD_INIT_OR_TERM] = op(kxThreadInitOrTerm);
  qd_ioctl_op[KX_INIT_KERNEL_MAILBOXES] = op(kxInitKernelMailboxes);
  qd_ioctl_op[KX_ENABLE_IO] = op(kxEnableIO);
  qd_ioctl_op[KX_TERMINATE_MAILBOXES] = op(kxTerminateMailboxes);
  qd_ioctl_op[KX_REGISTER_KARV_SESSION_ID] = op(kxRegisterKARVSessionId);
  qd_ioctl_op[KX_REC_LOCK_RESET] = op(kxRecLockReset);
  qd_ioctl_op[KX_SET_COMM_STATE] = op(kxSetCommState);
  qd_ioctl_op[KX_RELEASE_MUTEX] = op(kxReleaseMutex);
  qd_ioctl_op[KX_REGISTER_NODE_ADDR] = op(kxRegisterNodeAddr);
  qd_ioctl_op[KX_INITIALIZE_REVOKE_TAB] = op(kxInitializeRevokeTab);
  qd_ioctl_op[KX_GET_LOCAL_SG_ID_COUNTER] = op(kxGetLocalSGIdCounter);
  qd_ioctl_op[KX_FREE_MAILBOX_STORAGE] = op(kxFreeMailboxStorage);
  qd_ioctl_op[KX_REGISTER_KARV_SEG] = op(kxRegisterKARVSeg);
  qd_ioctl_op[KX_GET_STRUCT_SIZE] = op(kxGetStructSize);
  qd_ioctl_op[KX_GET_MAP_COUNT] = op(kxGetMapCount);
  qd_ioctl_op[KX_SET_N_PAGES_AVAILABLE] = op(kxSetNPagesAvailable);
  qd_ioctl_op[KX_UNPIN_KERNEL_IO_BUFFER] = op(kxUnpinKernelIOBuffer);
  qd_ioctl_op[KX_UNPIN_ALL_KERNEL_IO_BUFFERS] = op(kxUnpinAllKernelIOBuffers);
  qd_ioctl_op[KX_SET_PAGEOUT_THREAD] = op(kxSetPageoutThread);
  qd_ioctl_op[KX_CLEAR_PAGEOUT_THREAD] = op(kxClearPageoutThread);
  qd_ioctl_op[KX_ATOMVAR_INIT] = op(kxAtomvarInit);
  qd_ioctl_op[KX_CATALOG_GET_MOUNTS] = op(kxCatalogGetMounts);
  qd_ioctl_op[KX_ALLOC_VINFO] = op(kxAllocVinfo);
  qd_ioctl_op[KX_INITIALIZE_NODE_HASH_TAB] = op(kxInitializeNodeHashTab);
  qd_ioctl_op[KX_CLAMP_LOCKS] = op(kxClampLocks);
  qd_ioctl_op[KX_UN_CLAMP_LOCKS] = op(kxUnClampLocks);
  qd_ioctl_op[KX_NO_OP] = op(static_cast<int (*)(long, long)>(kxNoOp));
  qd_ioctl_op[KX_CLEANUP_STALE_NFS] = op(kxCleanupStaleNFS);
  qd_ioctl_op[KX_GET_KERNEL_BOUNDARY] = op(kxGetKernelBoundary);
  qd_ioctl_op[KX_GET_THREAD_ID] = op(kxGetThreadID);
}

void terminate()
{
  printk("?????????? terminate called ???????????\n");
}

extern "C" int init_module()
{
  brKernelFileOps = &kernelBrFileOps;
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
  brKernelFileOps = nullptr;
  qd_reset_ioctl();
  reset_zelt_operations();
}
