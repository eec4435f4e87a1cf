// The local mount of a file system: options read, the open for a mount,
// the root directory locked while the kernel module is told the mount's
// data, and the mount's use taken; the unmount syncs, on force clears the
// kernel's record locks of the cached files, and tells the module and the
// manager.
#include "fs/cache/FsMount.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/PendingVfsMount.h"
#include "classes/basic/ParseStr.h"
#include "fs/names/Direct.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/RecLockRevoke.h"
#include "fs/cache/FileCacheCalls.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr int MsgSet = 8;
// Size of every buffer given to optionValue. That function receives only a pointer and passes this
// limit on to parseOptions, so a caller's array must not be smaller.
constexpr int OptionValueMax = 64;
constexpr Errno E_HELPER_GONE = 10;
constexpr Errno E_SNAPSHOT_RESTORING = 312;
constexpr Errno E_NO_QUOTA_SERVER = 245;
constexpr Errno E_ALREADY_STARTED = 114;
constexpr Errno E_RESTORABLE = 30;
constexpr int PageBytes = 4096;
constexpr int MountEventFlag = 2;
constexpr unsigned RecLockInodeFlags = 0x18;

// Tests presence only, hence the null buffer of size 0. Null options count as "not there", so
// KVLMountFS can pass kernelOptions without checking it.
bool hasOption(const char* options, const char* name)
{
  return options != nullptr && parseOptions(options, name, nullptr, 0) != nullptr;
}

// The option's value, or null when it is not there.
const char* optionValue(const char* options, const char* name, char* value)
{
  // Emptied first so that the buffer is a valid string even when options is null and parseOptions
  // is not called.
  value[0] = '\0';
  return options != nullptr ? parseOptions(options, name, value, OptionValueMax) : nullptr;
}

// Records on the current thread what it is about to wait for and since when. Callers pass null
// after the kernel call to clear the text, which also restarts waitStart. Does nothing when there
// is no current thread.
void setActivity(const char* text)
{
  if (Thread* t = Thread::currentThP()) {
    t->outsideWaitText = text;
    t->waitStart = HiResTime::now();
  }
}

void mountEvent(StripeGroup* sg, const char* kind)
{
  if (!eventsExporterRunning())
    return;
  char line[320];
  std::snprintf(line, sizeof line, "_event_ %s _sg_ %s\n", kind, sg->nameP);
  appendExporterEvent(line);
}

// Counts disks whose availability is 2, leaving out those whose status is 1. Empty disk slots are
// passed over.
int countUnavailableDisks(StripeGroup* sg)
{
  int n = 0;
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* d = sg->diskItem(i);
    if (d != nullptr && d->availability == DiskAvailability(2) && d->status != DiskConfigStatus(1))
      n++;
  }
  return n;
}

// Returns the result of KVLOpenFS unchanged; the messages only explain it. Disks are counted
// whether or not the open succeeded, so the warning can accompany a failed mount too.
Errno openForMount(StripeGroup* sg, bool restricted, unsigned readOnly, int cmdSock)
{
  Errno e = KVLOpenFS(sg, restricted ? OpenForRestrictedMount : OpenForMount, readOnly, cmdSock);
  int bad = countUnavailableDisks(sg);
  if (bad > 0)
    eprintf(cmdSock, MsgSet, 166,
            "Warning: mount detected %d unavailable disks. Use 'qxlsdisk %s' to see details.\n", bad,
            sg->nameP);
  if (e == E_RESTORABLE && !readOnly)
    eprintf(cmdSock, MsgSet, 142, "Mount of %s failed: cannot mount restorable file system read/write.\n",
            sg->nameP);
  return e;
}

// Decides whether an unfinished snapshot restore stops the mount: a restricted mount gets a
// warning and goes on, any other fails with E_SNAPSHOT_RESTORING.
Errno checkRestore(StripeGroup* sg, bool restricted, int cmdSock)
{
  int snapId = 0;
  if (!sg->isBeingRestored(&snapId))
    return E_OK;
  char name[64];
  // Fallback name, "Snapshot Id 7" for id 7. It is replaced below only when a snapshot item has
  // the same id and a directory name.
  std::snprintf(name, sizeof name, "Snapshot Id %d", snapId);
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (d.snapDataP[i].snapId == snapId && d.snapDataP[i].snapDirNameP != nullptr)
      std::snprintf(name, sizeof name, "%s", d.snapDataP[i].snapDirNameP);
  if (restricted) {
    eprintf(cmdSock, MsgSet, 143, "Warning: snapshot %s was being restored to %s.\n", name, sg->nameP);
    return E_OK;
  }
  eprintf(cmdSock, MsgSet, 144, "Mount of %s failed: snapshot %s must be restored before it can be mounted.\n",
          sg->nameP, name);
  return E_SNAPSHOT_RESTORING;
}

Errno startQuota(StripeGroup* sg, bool restricted, int cmdSock)
{
  char value[OptionValueMax];
  // Only the cached options are consulted, not the kernel's. A restricted mount, a missing quota
  // option or an empty value all skip the quota client and count as success.
  if (restricted || optionValue(sg->mountOptionsP, "quota=", value) == nullptr || value[0] == '\0')
    return E_OK;
  Errno e = sgStartQuotaClient(sg);
  if (e == E_ALREADY_STARTED)
    return E_OK;
  if (e == E_NO_QUOTA_SERVER)
    eprintf(cmdSock, MsgSet, 115,
            "Unable to initialize quota client because there is no quota server.\n"
            "Please check error log on the file system manager node.\n"
            "The qxcheckquota command must be run with the file system unmounted\n"
            "before retrying the command\n");
  return e;
}

// Hands the module the mount's data: identifiers, stripe group, sizes in
// pages and disposition.
Errno tellKernel(StripeGroup* sg, unsigned mountId, bool restricted)
{
  // The high word goes into the upper 32 bits: devIdHigh 1 and devId 0x10 give 0x100000010.
  uint64_t devId = (uint64_t(sg->devIdHigh) << 32) | sg->devId;
  DiskUID uid = sg->uid;
  int32_t binding[4] = {sg->localId, restricted ? 0 : MountEventFlag, 0,
                        int32_t(uintptr_t(sg))};
  // The block size is passed in pages, so a full block of 262144 bytes becomes 64.
  int32_t pages[2] = {sg->sgDesc.fullBlockSize / PageBytes, 1};
  setActivity("In function \"KVLMountFS\", call to \"kxSetMountInfoByID\".");
  int rc = kxSetMountInfoByID(long(mountId), long(&devId), long(&uid), long(binding), long(pages));
  setActivity(nullptr);
  return Errno(rc);
}

// Steps 8-14 under the mount mutex, the file system open.
Errno mountOpened(StripeGroup* sg, unsigned mountId, bool restricted, int helperPid, int cmdSock)
{
  FSOperation op;
  OpenFile* root = nullptr;
  int mode = sg->noMtime ? LkObj::rf : LkObj::rs;
  Errno e = op.createLockedFile(sg, FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0}, olmNone, mode, &root,
                                nullptr, 0);
  if (e == E_OK)
    e = root->metadata.getInode(GenNum::of(ROOT_DIR_GEN), 0, nullptr);
  // A lock taken to make the inode valid comes back stronger than asked;
  // held so across the kernel's binding it would stop the module's own
  // look-up of the root, which waits for it.
  if (e == E_OK && op.lockmode != mode)
    root->inodeLk.downgrade_lock_pelor(root, op.lockmode, mode, &op.lockmode);
  // Checked before the mount is recorded, so a helper that has gone by now leaves nothing to roll
  // back. A helperPid of -1 skips the check.
  if (e == E_OK && helperPid != -1 && PendingVfsMount::killed(sg, helperPid))
    e = E_HELPER_GONE;
  if (e == E_OK) {
    // Set before the disposition wait and the kernel call. Any failure from here on must therefore
    // go through the rollback at the end of the function.
    sg->mountId = int32_t(mountId);
    sg->mounted = 1;
    if (!restricted && sg->dmapiEnabled)
      e = dmWaitForMountDisposition(sg, cmdSock);
  }
  if (e == E_OK && sg->mevrolaIsEnabled() && sg->mevrolaIsExported()) {
    e = sg->startMevrolaMdc();
    if (e == E_ALREADY_STARTED)
      e = E_OK;
  }
  if (e == E_OK)
    e = tellKernel(sg, mountId, restricted);
  // Runs on failure as well, so no path leaves with the root still locked.
  op.relAllLocks();
  // The helper may have gone during the disposition wait or the kernel call, so it is checked
  // again before the mount's use is taken.
  if (e == E_OK && helperPid != -1 && PendingVfsMount::killed(sg, helperPid))
    e = E_HELPER_GONE;
  if (e == E_OK) {
    mountEvent(sg, "local_mount");
    // Taken only on success; the matching EndUse is in KVLUnmountFS.
    sg->BeginUse();
    return E_OK;
  }
  // KVLMountFS refuses a file system that is already mounted, so a set flag here comes from this
  // attempt. A failure before that point finds it clear and undoes nothing.
  if (sg->mounted) {
    sg->mounted = 0;
    sg->mountId = 0;
    stopAllInodePrefetchesForSG(sg);
  }
  return e;
}

// The forced unmount's clearing of one file's kernel record locks, under
// its inode lock: locks that could be blocked are reset and unblocked; when
// the blocking failed there is nothing blocked to undo.  False when the
// inode lock cannot be had.
bool clearFileRecordLocks(OpenFile* f)
{
  // The file's mutex is held around the lock and unlock calls only, not across the kernel calls;
  // there the inode lock alone is held.
  f->mutex.acquire();
  Errno e = f->inodeLk.lock_pelor_m(f, LkObj::ro, nullptr, RecLockInodeFlags, 0);
  f->mutex.release();
  if (e != E_OK)
    return false;
  // Both branches clear advLkObjP, so a later pass of clearKernelRecordLocks skips this file. When
  // blocking worked, the reset comes before the unblocking.
  if (kxRLlockRevoke(long(f)) == 0) {
    RecLockReset(f);
    f->advLkObjP = nullptr;
    kxRLunLockRevoke(long(f));
  } else {
    f->advLkObjP = nullptr;
  }
  f->mutex.acquire();
  f->inodeLk.unlock_pelor_m(f, LkObj::ro);
  f->mutex.release();
  return true;
}

void clearKernelRecordLocks(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return;
  FileListIterator it(fs);
  // After the first failure the stripe group is panicked once and no more locks are cleared, but
  // the loop runs on because each file it returns carries a hold to be dropped.
  bool stop = false;
  while (OpenFile* f = it.getNextAndHold()) {
    if (!stop && f->advLkObjP != nullptr && !clearFileRecordLocks(f)) {
      sg->SGPanic(__FILE__, __LINE__, E_PANIC, 0, 0);
      stop = true;
    }
    // cacheObjReleM is entered with the file's mutex held, and the mutex is not released here
    // afterwards.
    f->mutex.acquire();
    f->cacheObjReleM();
  }
}

}  // namespace

// Changes only the fields whose options are present, so successive calls overlay each other.
// KVLMountFS scans the cached options first and the kernel's second: cached "atime=0" followed by
// kernel "atime=1" ends with noAtime 0.
void StripeGroup::scanMountOptions(const char* options)
{
  char value[OptionValueMax];
  if (hasOption(options, "noatime"))
    noAtime = 1;
  // Tested after "noatime", so an explicit value wins over it within one string. For mtime the
  // order is reversed, and "nomtime" wins.
  if (optionValue(options, "atime=", value) != nullptr)
    noAtime = std::strcmp(value, "0") == 0;
  if (optionValue(options, "mtime=", value) != nullptr)
    noMtime = std::strcmp(value, "0") == 0;
  if (hasOption(options, "nomtime"))
    noMtime = 1;
  // Not inverted like the two above: "0" clears nfsSync and any other value sets it.
  if (optionValue(options, "nfssync=", value) != nullptr)
    nfsSync = std::strcmp(value, "0") != 0;
  if (hasOption(options, "nonfssync"))
    nfsSync = 0;
}

Errno KVLMountFS(StripeGroup* sg, unsigned mountId, unsigned readOnly, int, char* kernelOptions,
                 int helperPid, int cmdSock)
{
  // Must precede the read of mountOptionsP. Failing here needs no cleanup, as the mutex is not yet
  // taken.
  Errno e = sg->cacheMountOptions(cmdSock, 1);
  if (e != E_OK)
    return e;
  const char* cached = sg->mountOptionsP;
  bool restricted = hasOption(cached, "rs") || hasOption(kernelOptions, "rs");
  // readOnly is only ever raised: a nonzero argument stays in force without an "ro" option, and
  // "rs" implies it.
  if (restricted || hasOption(cached, "ro") || hasOption(kernelOptions, "ro"))
    readOnly = 1;
  sg->scanMountOptions(cached);
  sg->scanMountOptions(kernelOptions);
  // Set after both scans so that an "atime=1" in either string cannot undo it for a restricted
  // mount.
  if (restricted)
    sg->noAtime = 1;
  sg->mountMutex.acquire();
  sg->mountInProgress = 1;
  // From here errors fall through the remaining steps instead of returning, so that the common
  // ending clears mountInProgress, wakes waiters and releases the mutex.
  if (sg->isMounted())
    e = E_BUSY;
  if (e == E_OK)
    e = openForMount(sg, restricted, readOnly, cmdSock);
  if (e == E_OK) {
    // Stored only after a successful open, so an attempt refused with E_BUSY leaves the existing
    // mount's value alone.
    sg->mountedReadOnly = int32_t(readOnly);
    e = checkRestore(sg, restricted, cmdSock);
  }
  if (e == E_OK)
    e = startQuota(sg, restricted, cmdSock);
  if (e == E_OK)
    e = mountOpened(sg, mountId, restricted, helperPid, cmdSock);
  sg->mountInProgress = 0;
  // Sent on failure too, after mountInProgress is cleared, so that threads waiting on the
  // condition can see that the attempt is over.
  sg->quotaClientInitCond.broadcast(0);
  // The isMounted test protects the existing mount's id when this attempt ended in E_BUSY.
  if (e != E_OK && !sg->isMounted())
    sg->mountId = 0;
  sg->mountMutex.release();
  return e;
}

Errno KVLUnmountFS(StripeGroup* sg, unsigned force)
{
  if (sg->isMounted()) {
    // The sync runs before mountMutex is taken. A refused unmount returns here with the mount
    // untouched; E_PANIC does not hold up even an unforced one.
    Errno e = syncFS(sg, 1, nullptr, nullptr);
    if (e != E_OK && e != E_PANIC && !force)
      return e;
    if (force) {
      if (dmReleaseRightsOnUnmount(sg) != E_OK)
        LOGSHUTDOWN(E_PANIC, 0);
      clearKernelRecordLocks(sg);
      kxRetryRecover();
    }
  }
  sg->mountMutex.acquire();
  setActivity("In function \"KVLUnmountFS\", call to \"kxSetMountInfoByID\".");
  DiskUID uid = sg->uid;
  // A zero mount id with the file system's uid reports the unmount. This is done even when the
  // file system was not mounted here.
  kxSetMountInfoByID(0, 0, long(&uid), 0, 0);
  setActivity(nullptr);
  sg->mountId = 0;
  // Tested again because the first test was made without the mutex. If another unmount finished in
  // between, a second EndUse would drop a use this mount no longer has.
  if (sg->isMounted()) {
    sg->mounted = 0;
    stopAllInodePrefetchesForSG(sg);
    sg->EndUse();
    sg->SGUmount(0);
  }
  mountEvent(sg, "local_unmount");
  sg->mountMutex.release();
  return E_OK;
}

void KVLShutdownFS()
{
  // Without a GlobalFS object there is no flag to set, and the unmounts still go ahead.
  if (GlobalFS* g = gblFS()) {
    g->mutex.acquire();
    g->syncInProgress = 1;
    g->mutex.release();
  }
  StripeGroup** sgs = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&sgs, &n);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = sgs[i];
    if (sg->isMounted())
      KVLUnmountFS(sg, 1);
    // Drops a use for every entry of the snapshot, mounted or not. It is separate from the EndUse
    // in KVLUnmountFS, which ends the mount's own use.
    sg->EndUse();
  }
  // The snapshot array belongs to this function; if it is still null, free does nothing.
  std::free(sgs);
}
