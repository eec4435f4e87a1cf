// The module's load and unload entries: fill the portability layer's two
// tables (zelt_ops with all 60 operations, qd_ioctl_op with its 33 handlers)
// and start the layer; on unload stop the layer and empty the tables.
#include <cstddef>
#include <cstring>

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
  // The layer is given the address of karvModule, not a copy made here, so the record is a
  // namespace-scope object that lasts as long as the module is loaded.
  const char* name;
} karvModule = {"karv"};

// Turns a function of whatever signature into the tables' common pointer type. The cast drops the
// signature, so the compiler cannot notice a handler put in the wrong slot, and a caller has to
// convert the pointer back to the function's real type before calling it.
template <typename F>
cxiOpFunc op(F f)
{
  return reinterpret_cast<cxiOpFunc>(f);
}

// The layer's 60 slots by the operation each holds, in slot order; the
// slot numbers the layer names are checked against the members.
struct ZeltOps {
  // Six members stand on each line, so a slot number is six times the line's index plus the place
  // in the line: mount is 0 * 6 + 1 = 1, and getattr on the sixth line is 5 * 6 + 0 = 30. Adding,
  // removing or moving a member shifts the slot of those behind it.
  cxiOpFunc karv, mount, statfs, syncfs, queueBufs, mmapFlushLock;
  cxiOpFunc mmapFlushUnlock, fsync, syncNFS, mkdir, link, open;
  cxiOpFunc inodeRead, inodeDelete, inodeFindActor, getSnapIdPair, remove, rename;
  cxiOpFunc rmdir, setattr, symlink, fsyncRange, close, unmap;
  cxiOpFunc fattr, fsAttr, fclear, ftrunc, read, write;
  cxiOpFunc getattr, access, readdir, readlink, create, mknod;
  cxiOpFunc rele, lookup, fcntl, fcntlReset, uncache, unmount;
  cxiOpFunc finishUnmount, getAcl, putAcl, getNFS, releaseNFS, ready;
  cxiOpFunc mmap, smbOpenLockControl, smbOpenLockMove, smbGetOplockState, setSMBOplock, clampLocks;
  cxiOpFunc reserveShare, reserveDelegation, callDaemonToDie, cleanup, swapdSignal, dmUnmountEvent;
};
// The table is filled by one memcpy of this struct, so its size must be exactly that of the slots;
// a forgotten or extra member stops the build here.
static_assert(sizeof(ZeltOps) == ZELT_OPS_SLOTS * sizeof(cxiOpFunc));
// Each check multiplies a named slot number by the pointer size and compares it with the member's
// offset. Members without a check of their own, such as queueBufs or fsync, hold their place only
// through the order of the declaration.
static_assert(offsetof(ZeltOps, mount) == ZELT_MOUNT * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, statfs) == ZELT_STATFS * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, syncfs) == ZELT_SYNCFS * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, mkdir) == ZELT_MKDIR * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, link) == ZELT_LINK * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, open) == ZELT_OPEN * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, inodeDelete) == ZELT_INODE_DELETE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, remove) == ZELT_REMOVE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, rename) == ZELT_RENAME * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, rmdir) == ZELT_RMDIR * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, setattr) == ZELT_SETATTR * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, symlink) == ZELT_SYMLINK * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, close) == ZELT_CLOSE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, fattr) == ZELT_FATTR * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, read) == ZELT_READ * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, write) == ZELT_WRITE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, getattr) == ZELT_GETATTR * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, access) == ZELT_ACCESS * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, create) == ZELT_CREATE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, mknod) == ZELT_MKNOD * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, lookup) == ZELT_LOOKUP * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, uncache) == ZELT_UNCACHE * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, unmount) == ZELT_UNMOUNT * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, finishUnmount) == ZELT_FINISH_UNMOUNT * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, getAcl) == ZELT_GET_ACL * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, putAcl) == ZELT_PUT_ACL * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, ready) == ZELT_READY * sizeof(cxiOpFunc));
static_assert(offsetof(ZeltOps, dmUnmountEvent) == ZELT_DM_UNMOUNT_EVENT * sizeof(cxiOpFunc));

}  // namespace

// Fills the whole table in one go from a local struct. The initializers name their members, so
// each function is visibly paired with its operation, but they must keep the order of the
// declaration. A member left out would compile and become a null slot.
void set_zelt_operations()
{
  const ZeltOps ops = {
      .karv = op(karv),
      .mount = op(zeltMount),
      .statfs = op(zeltStatfs),
      .syncfs = op(zeltSyncfs),
      .queueBufs = op(zeltQueueBufs),
      .mmapFlushLock = op(zeltMmapFlushLock),
      .mmapFlushUnlock = op(zeltMmapFlushUnlock),
      .fsync = op(zeltFsync),
      .syncNFS = op(zeltSyncNFS),
      .mkdir = op(zeltMkdir),
      .link = op(zeltLink),
      .open = op(zeltOpen),
      .inodeRead = op(zeltInodeRead),
      .inodeDelete = op(zeltInodeDelete),
      .inodeFindActor = op(zeltInodeFindActor),
      .getSnapIdPair = op(zeltGetSnapIdPair),
      .remove = op(zeltRemove),
      .rename = op(zeltRename),
      .rmdir = op(zeltRmdir),
      .setattr = op(zeltSetattr),
      .symlink = op(zeltSymlink),
      .fsyncRange = op(zeltFsyncRange),
      .close = op(zeltClose),
      .unmap = op(zeltUnmap),
      .fattr = op(zeltFattr),
      .fsAttr = op(zeltFsAttr),
      .fclear = op(zeltFclear),
      .ftrunc = op(zeltFtrunc),
      .read = op(zeltRead),
      .write = op(zeltWrite),
      .getattr = op(zeltGetattr),
      .access = op(zeltAccess),
      .readdir = op(zeltReaddir),
      .readlink = op(zeltReadlink),
      .create = op(zeltCreate),
      .mknod = op(zeltMknod),
      .rele = op(zeltRele),
      .lookup = op(zeltLookup),
      .fcntl = op(zeltFcntl),
      .fcntlReset = op(zeltFcntlReset),
      .uncache = op(zeltUncache),
      .unmount = op(zeltUnmount),
      .finishUnmount = op(zeltFinishUnmount),
      .getAcl = op(zeltGetAcl),
      .putAcl = op(zeltPutAcl),
      .getNFS = op(zeltGetNFS),
      .releaseNFS = op(zeltReleaseNFS),
      .ready = op(zeltReady),
      .mmap = op(zeltMmap),
      .smbOpenLockControl = op(SMBOpenLockControl),
      .smbOpenLockMove = op(SMBOpenLockMove),
      .smbGetOplockState = op(SMBGetOplockState),
      .setSMBOplock = op(zeltSetSMBOplock),
      .clampLocks = op(zeltClampLocks),
      .reserveShare = op(zeltReserveShare),
      .reserveDelegation = op(zeltReserveDelegation),
      .callDaemonToDie = op(callDaemonToDie),
      .cleanup = op(zeltCleanup),
      .swapdSignal = op(zeltSwapdSignal),
      .dmUnmountEvent = op(zeltDmUnmountEvent)};
  // The size check on ZeltOps guarantees that this writes all slots and nothing beyond them, so no
  // entry of an earlier load survives.
  std::memcpy(zelt_ops, &ops, sizeof ops);
}

// A null entry means that the slot has no handler. The loop clears the whole table, not just the
// slots that qd_set_ioctl fills, so it needs no change when a request is added.
void qd_reset_ioctl()
{
  for (cxiOpFunc& f : qd_ioctl_op)
    f = nullptr;
}

// The table is indexed by request code and is sparse. A new handler needs its line here; the code
// alone leaves the slot null.
void qd_set_ioctl()
{
  // Clearing first makes the result independent of what the table held: slots not assigned below
  // are null even after a repeated call.
  qd_reset_ioctl();
  // Slot 0 is the one filled by a plain number; it holds the general entry qd_ioctl, while the
  // slots below are found by their request codes.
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
  // The cast names the form of kxNoOp that takes two longs. From an overloaded name alone op could
  // not deduce its F.
  qd_ioctl_op[KX_NO_OP] = op(static_cast<int (*)(long, long)>(kxNoOp));
  qd_ioctl_op[KX_CLEANUP_STALE_NFS] = op(kxCleanupStaleNFS);
  qd_ioctl_op[KX_GET_KERNEL_BOUNDARY] = op(kxGetKernelBoundary);
  qd_ioctl_op[KX_GET_THREAD_ID] = op(kxGetThreadID);
}

// This is a function of the global namespace, not a replacement for std::terminate. It prints its
// line and returns, so a caller goes on running after it.
void terminate()
{
  printk("?????????? terminate called ???????????\n");
}

// Returns 0 with the module running, or -1 with both tables empty again, so that a failed load can
// simply be followed by another one. It takes the C name because it is looked up as a module
// entry, without C++ name mangling.
extern "C" int init_module()
{
  // Set before the layer starts, so that the file operations are in place for the first call that
  // can arrive.
  brKernelFileOps = &kernelBrFileOps;
  qd_set_ioctl();
  set_zelt_operations();
  // Both tables are full by the time the layer starts; in the opposite order a call that came in
  // early could meet a null slot. If the start fails, for example because the device cannot be
  // created, the tables are emptied before the error is returned.
  if (zelt_init() != 0) {
    qd_reset_ioctl();
    reset_zelt_operations();
    return -1;
  }
  // The record is handed over only after the start has succeeded, so the failure path has nothing
  // to withdraw.
  cxiExportModuleStruct(&karvModule);
  return 0;
}

// Takes things down in the reverse sense of the load, and is meant for a load that returned 0.
extern "C" void cleanup_module()
{
  // The layer stops first, while its tables and brKernelFileOps still stand, because work that is
  // ending may still go through them. Only then are the pointers cleared.
  zelt_clean();
  brKernelFileOps = nullptr;
  qd_reset_ioctl();
  reset_zelt_operations();
}
