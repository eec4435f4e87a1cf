// Merging a newer descriptor into the live one in place: the parts that
// changed by their sub-versions, and for disks whose state changed the
// opening, closing, creating and destroying of their disk objects.
#include <cstring>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "fs/cache/FileLayerCalls.h"
#include "karvd/ConfigSettings.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "disk/DiskIOParms.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/Trace.h"
#include "tm/TokenClass.h"

namespace {
constexpr unsigned HookMerge = 0x36115003;

// True for a disk that holds data or metadata and is InUse or Replacement. mergeOneDisk asks
// before and after a merge to learn whether the set of disks open to allocation changed.
bool usable(const SGDiskData* d)
{
  return (d->holdsData || d->holdsMetadata) && d->status != DiskNotInUse &&
         (d->status == DiskInUse || d->status == DiskReplacement);
}

bool inUseOrReplacement(DiskConfigStatus s) { return s == DiskInUse || s == DiskReplacement; }

// A peer's descriptor that cannot be merged into ours is refused, not
// taken: the daemon keeps running on its own descriptor.
Errno refuse(const StripeGroupDesc& d, const char* why)
{
  consprintf(stderr, "File system descriptor of %s, version %u, refused: %s.\n",
             d.nameP ? d.nameP : "", d.configVersion, why);
  return E_INVAL;
}

void setLease(Disk* d)
{
  // Without a disk object or without disk leasing there is nothing to set, so callers may pass an
  // empty slot of the disk table.
  if (d != nullptr && useDiskLease)
    d->setValidLease(goodToGo4IO == 1 ? leaseValid : leaseInvalid);
}

// Called for both the attributes and the disks, so a change of either sub-version brings the six
// states up to date.
void takeSummaryStates(StripeGroupDesc& to, const StripeGroupDesc& from)
{
  to.userFilesUnbalanced = from.userFilesUnbalanced;
  to.metaFilesUnbalanced = from.metaFilesUnbalanced;
  to.userFilesIllReplicated = from.userFilesIllReplicated;
  to.metaFilesIllReplicated = from.metaFilesIllReplicated;
  to.userFilesExposed = from.userFilesExposed;
  to.metaFilesExposed = from.metaFilesExposed;
}

// The attributes that the change command sets.
Errno mergeAttributes(StripeGroupDesc& to, const StripeGroupDesc& from, StripeGroup* sg)
{
  // Checked before the first assignment, so a descriptor of an unaccepted version leaves ours as
  // it was.
  if (from.curFmtVersion < sgdesc::MinFmtVersion || from.curFmtVersion > sgdesc::MaxFmtVersion) {
    consprintf(stderr, "%s", CatGets(28, 1, "Incompatible file system descriptor version or not formatted.\n"));
    return E_DESC_VERSION;
  }
  takeSummaryStates(to, from);
  if (to.stripeMethod != from.stripeMethod) {
    to.stripeMethod = from.stripeMethod;
    // Raised on a real change of the method alone, so that merging equal values does not look like
    // a disk change to readers of the counter.
    sg->diskStatusChangeCount++;
  }
  if (to.prefetchBuffers != from.prefetchBuffers) {
    to.prefetchBuffers = from.prefetchBuffers;
    // There may be no page pool yet. The new buffer count is already stored at this point, whether
    // or not a pool exists to be told.
    if (PagePoolP != nullptr)
      PagePoolP->newHelperThread(0);
  }
  to.defaultMetadataReplicas = from.defaultMetadataReplicas;
  to.defaultMaxMetadataReplicas = from.defaultMaxMetadataReplicas;
  to.defaultDataReplicas = from.defaultDataReplicas;
  to.defaultMaxDataReplicas = from.defaultMaxDataReplicas;
  to.longIOWarnLen = from.longIOWarnLen;
  to.AllocBlockTime = from.AllocBlockTime;
  sg->setIOParallelism(from.ioParallelism);
  to.ioParallelism = from.ioParallelism;
  to.maxInodes = from.maxInodes;
  to.curFmtVersion = from.curFmtVersion;
  to.xAttrFileInode = from.xAttrFileInode;
  // This is the sub-version that update compares before calling here. It lies behind the format
  // check, so after a refusal the versions still differ and the next update tries the attributes
  // again.
  to.vrchfsVersion = from.vrchfsVersion;
  to.tokenPrefetchLevel = from.tokenPrefetchLevel;
  to.SMBCIFSSemantic = from.SMBCIFSSemantic;
  // The call passes no value, so the new prefetch level has to be in the descriptor before it is
  // made.
  if (sg->stcP != nullptr)
    sg->stcP->setTokenPrefetchLevel();
  to.maxAllowedReplicas = from.maxAllowedReplicas;
  return E_OK;
}

Errno mergeLogs(StripeGroupDesc& to, const StripeGroupDesc& from)
{
  // The new array is complete before the old one is freed, so E_NOMEM leaves the log items and
  // their version untouched. Without any log items the pointer becomes null.
  SGLogData* logs = nullptr;
  if (from.nLogDataItems > 0) {
    logs = new (std::nothrow) SGLogData[from.nLogDataItems];
    if (logs == nullptr)
      return E_NOMEM;
    std::memcpy(static_cast<void*>(logs), from.logDataP, sizeof(SGLogData) * size_t(from.nLogDataItems));
  }
  delete[] to.logDataP;
  to.logDataP = logs;
  to.maxLogGroupNum = from.maxLogGroupNum;
  to.nLogDataItems = from.nLogDataItems;
  to.logDataVersion = from.logDataVersion;
  return E_OK;
}

// Hands the open files of kept snapshots to their new items.
void handOverSnapFiles(const StripeGroupDesc& to, SGSnapData* fresh, int nFresh)
{
  // Both arrays must be in ascending snapId order, since j moves forward through the new items and
  // does not go back. With old ids 1, 2, 4 and new ids 2, 4, 5, the file of 1 is destroyed, 2 and
  // 4 pass theirs on, and 5 keeps the null set by mergeSnapshots.
  int j = 0;
  for (int i = 0; i < to.nSGSnapItems; i++) {
    SGSnapData& old = to.snapDataP[i];
    while (j < nFresh && fresh[j].snapId < old.snapId)
      j++;
    if (j < nFresh && fresh[j].snapId == old.snapId) {
      fresh[j].snapInode0FileP = old.snapInode0FileP;
      fresh[j].snapInode0FileOpen = old.snapInode0FileOpen;
      fresh[j].snapExec = old.snapExec;
      // An open file goes on being used, so it is told when the inode address of its snapshot has
      // moved.
      if (old.snapInode0FileP != nullptr && !(old.snapInodeDA == fresh[j].snapInodeDA))
        llSetSnapFileAddr(old.snapInode0FileP, fresh[j].snapInodeDA);
    } else if (old.snapInode0FileP != nullptr) {
      llDestroySnapFile(old.snapInode0FileP);
    }
    // Ownership has either moved to the new item or ended, so the old item lets go of the pointer
    // before its array is freed.
    old.snapInode0FileP = nullptr;
  }
}

Errno mergeSnapshots(StripeGroupDesc& to, const StripeGroupDesc& from, StripeGroup* sg)
{
  // Sized by the maximum and not by the number of items in use, because maxSGSnapItems is taken
  // over below as the capacity of this array.
  SGSnapData* fresh = nullptr;
  if (from.maxSGSnapItems > 0 && (fresh = StripeGroupDesc::allocSnapData(from.maxSGSnapItems)) == nullptr)
    return E_NOMEM;
  for (int i = 0; i < from.nSGSnapItems; i++) {
    // The assignment also copies pointers that belong to the other descriptor. The lines below
    // clear the live file members and replace the name with a copy, so that the two descriptors
    // share no buffer.
    fresh[i] = from.snapDataP[i];
    fresh[i].snapInode0FileP = nullptr;
    fresh[i].snapInode0FileOpen = 0;
    fresh[i].snapExec = 0;
    fresh[i].snapDirNameP = nullptr;
    if (from.snapDataP[i].snapDirNameP != nullptr &&
        (fresh[i].snapDirNameP = StripeGroupDesc::allocSnapName(from.snapDataP[i].snapDirNameP, 0)) ==
            nullptr) {
      // Item i has no name, as its allocation is the one that failed, so the names of items 0 to
      // i-1 are released and then the array. Our own snapshots have not been touched yet.
      for (int k = 0; k < i; k++)
        StripeGroupDesc::freeSnapName(fresh[k].snapDirNameP);
      StripeGroupDesc::freeSnapData(fresh);
      return E_NOMEM;
    }
  }
  // Must wait until every name has been allocated: it empties the old items of their files, which
  // an error return after it could not put back.
  handOverSnapFiles(to, fresh, from.nSGSnapItems);
  // The names hang off the items, so they go before the array that holds their pointers.
  for (int i = 0; i < to.nSGSnapItems; i++)
    StripeGroupDesc::freeSnapName(to.snapDataP[i].snapDirNameP);
  StripeGroupDesc::freeSnapData(to.snapDataP);
  to.snapDataP = fresh;
  to.nSGSnapItems = from.nSGSnapItems;
  to.maxSGSnapItems = from.maxSGSnapItems;
  to.maxSGSnapId = from.maxSGSnapId;
  to.snapDataVersion = from.snapDataVersion;
  if (strcmpn(to.snapDirLatestP, from.snapDirLatestP) != 0) {
    // Allocated before the old name is freed, so a failure leaves the descriptor with a valid
    // name.
    char* name = from.snapDirLatestP ? StripeGroupDesc::allocSnapName(from.snapDirLatestP, 0) : nullptr;
    if (from.snapDirLatestP != nullptr && name == nullptr)
      return E_NOMEM;
    StripeGroupDesc::freeSnapName(to.snapDirLatestP);
    to.snapDirLatestP = name;
    sg->invalidateSnapDirLatest();
  }
  // Collects what changed about the link directory: 1 for its name or enabled state, 2 for the
  // all-directories setting, 4 for its time. A new name together with a new time gives 5.
  int bits = 0;
  if (strcmpn(to.snaplinkNameP, from.snaplinkNameP) != 0) {
    char* name = from.snaplinkNameP ? StripeGroupDesc::allocSnapName(from.snaplinkNameP, 0) : nullptr;
    if (from.snaplinkNameP != nullptr && name == nullptr)
      return E_NOMEM;
    StripeGroupDesc::freeSnapName(to.snaplinkNameP);
    to.snaplinkNameP = name;
    bits |= 1;
  }
  // These comparisons have to come before the assignments below, after which the two sides would
  // be equal.
  if (to.snaplinkAllDirs != from.snaplinkAllDirs)
    bits |= 2;
  if (to.snaplinkEnabled != from.snaplinkEnabled)
    bits |= 1;
  if (to.snaplinkMTime != from.snaplinkMTime)
    bits |= 4;
  to.snaplinkAllDirs = from.snaplinkAllDirs;
  to.snaplinkEnabled = from.snaplinkEnabled;
  to.snaplinkMTime = from.snaplinkMTime;
  // Made after the new values are stored, so whoever rebuilds the directory finds them in the
  // descriptor.
  if (bits != 0)
    sg->invalidateSnaplinkDir(bits);
  return E_OK;
}

// Availability: a disk that comes back is resumed, reopened or
// made; one that goes away is closed.
Errno mergeAvailability(SGDiskData* old, SGDiskData* nu, StripeGroup* sg, int i)
{
  // Transitions into or out of DiskUnavailable need work on the disk object. Others, such as from
  // OK to Recovering, just store the new value.
  Disk* d = sg->diskP[i];
  if (old->availability == DiskUnavailable && nu->availability != DiskUnavailable) {
    Errno rc = E_OK;
    // Held because devOpen reads through the descriptor's shared I/O buffer. It is released before
    // the result is tested, so the error return does not leave it locked.
    StripeGroupDesc::DescIoMutex.acquire();
    // Three cases for a returning disk: an open object stays open and, if recovering, has its
    // quiescing undone; a closed object is opened again; an empty slot gets a new object.
    if (d != nullptr && d->isOpen) {
      if (nu->availability == DiskRecovering)
        d->resetIOifQuiescing();
    } else if (d != nullptr) {
      rc = d->devOpen(sg, 0, StripeGroupDesc::DescIoBufferP);
    } else {
      rc = sg->makeDisk(nu->devNameHintP, nu->driverTypeP, nu->pSectorSize, i, -1);
    }
    StripeGroupDesc::DescIoMutex.release();
    if (rc != E_OK)
      return rc;
  } else if (old->availability != DiskUnavailable && nu->availability == DiskUnavailable) {
    if (d != nullptr && d->isOpen) {
      Errno rc = d->devClose(0, 1);
      // A disk that reports it is quiescing counts as closed for this purpose, and the new
      // availability is still stored.
      if (rc != E_OK && rc != E_DISK_QUIESCING)
        return rc;
    }
  }
  // Reached when the disk work succeeded. After a failure the old value stays, so the next merge
  // sees the same transition and repeats the work.
  old->availability = nu->availability;
  return E_OK;
}

Errno mergeStatus(SGDiskData* old, SGDiskData* nu, StripeGroup* sg, int i)
{
  // Both values are read out first because copyDiskData below overwrites old->status, while the
  // branches must judge the status from before the merge.
  DiskConfigStatus s = old->status, t = nu->status;
  if (s == t)
    return E_OK;
  Errno rc = E_OK;
  // Both states drop the names, but the disk object is destroyed for DiskNotInUse alone. An item
  // whose references are still being removed keeps its object, and mergeOneDisk gives it its names
  // again.
  if (t == DiskNotInUse || t == DiskReferencesBeingRemoved) {
    delete[] old->devNameHintP;
    delete[] old->driverTypeP;
    // Cleared because the buffers are gone; replaceString later compares with these pointers and
    // frees them.
    old->devNameHintP = old->driverTypeP = nullptr;
    if (t == DiskNotInUse && sg->diskP[i] != nullptr)
      sg->destroyDisk(i);
  } else if (t == DiskBeingFormatted || t == DiskBeingAdded) {
    rc = copyDiskData(old, nu);
    Disk* d = sg->diskP[i];
    if (rc == E_OK && d != nullptr && !d->notFormatted)
      d->size = nu->nSectors;
    setLease(d);
  } else if (!inUseOrReplacement(s) && inUseOrReplacement(t)) {
    // Reached on the step into service, for example from BeingEmptied to InUse. A change between
    // InUse and Replacement does not come here, as both sides already count as in service.
    rc = sg->makeDisk(nu->devNameHintP, nu->driverTypeP, nu->pSectorSize, i, -1);
  } else if (s == DiskNotInUse) {
    // An unused item holds nothing worth keeping, so on moving to a state not handled above, such
    // as Suspended, it takes the whole new item.
    rc = copyDiskData(old, nu);
  }
  if (rc != E_OK)
    return rc;
  // Stored after the work succeeded, so a failed makeDisk leaves the old status and the next merge
  // tries again.
  old->status = t;
  sg->diskStatusChangeCount++;
  return E_OK;
}

Errno mergeOneDisk(SGDiskData* old, SGDiskData* nu, StripeGroup* sg, int i, bool* setChanged)
{
  // Has to be taken first, as the calls and assignments below change the status and the holds
  // flags that it is computed from.
  bool wasUsable = usable(old);
  Errno rc = mergeAvailability(old, nu, sg, i);
  if (rc == E_OK)
    rc = mergeStatus(old, nu, sg, i);
  // A disk no longer in use keeps no name, whatever the item carries.
  bool named = old->status != DiskNotInUse;
  if (rc == E_OK && named)
    rc = sg->setDiskName(i, nu->devNameHintP);
  // For a status of ReferencesBeingRemoved this puts back the names that mergeStatus has just
  // freed; for an unchanged name it does nothing.
  if (rc == E_OK && named)
    rc = replaceString(&old->devNameHintP, nu->devNameHintP);
  if (rc == E_OK && named)
    rc = replaceString(&old->driverTypeP, nu->driverTypeP);
  if (rc != E_OK)
    return rc;
  old->quorumWeight[0] = nu->quorumWeight[0];
  old->quorumWeight[1] = nu->quorumWeight[1];
  old->failureConfigVersion = nu->failureConfigVersion;
  old->allocBitsPerRegion = nu->allocBitsPerRegion;
  old->allocSegOffset = nu->allocSegOffset;
  old->allocSegNum = nu->allocSegNum;
  old->failureGroupId = nu->failureGroupId;
  old->holdsMetadata = nu->holdsMetadata;
  old->holdsData = nu->holdsData;
  // Sets the flag but does not clear it, so one changed disk is enough for the whole merge. Going
  // from InUse to Suspended counts; a disk in use that swaps data for metadata does not, since it
  // is usable both before and after.
  if (usable(old) != wasUsable)
    *setChanged = true;
  return E_OK;
}

Errno mergeDisks(StripeGroupDesc& to, const StripeGroupDesc& from, StripeGroup* sg, unsigned flags)
{
  for (int c = 0; c < NQuorumClasses; c++) {
    to.catQuorumWeight[c] = from.catQuorumWeight[c];
    to.readQuorum[c] = from.readQuorum[c];
    to.writeQuorum[c] = from.writeQuorum[c];
  }
  takeSummaryStates(to, from);
  bool setChanged = false;
  // With 3 items here and 5 in the newer descriptor, items 0 to 2 are merged in place, and 3 and 4
  // are copied in as new ones by the next loop.
  int nOld = to.nDiskDataItems < from.nDiskDataItems ? to.nDiskDataItems : from.nDiskDataItems;
  for (int i = 0; i < nOld; i++) {
    Errno rc = mergeOneDisk(to.diskDataPP[i], from.diskDataPP[i], sg, i, &setChanged);
    if (rc != E_OK)
      return rc;
  }
  for (int i = nOld; i < from.nDiskDataItems; i++) {
    // The slot may already hold an item, which is then filled again; an item is allocated just for
    // an empty slot.
    if (to.diskDataPP[i] == nullptr && (to.diskDataPP[i] = StripeGroupDesc::allocDiskItem()) == nullptr)
      return E_NOMEM;
    if (Errno rc = copyDiskData(to.diskDataPP[i], from.diskDataPP[i]); rc != E_OK)
      return rc;
    setChanged = true;
  }
  // The new disks are made once their items count, so that they open.
  to.nDiskDataItems = from.nDiskDataItems;
  for (int i = nOld; i < from.nDiskDataItems; i++) {
    SGDiskData* nu = to.diskDataPP[i];
    // Works from our own copy of the item, whose names belong to this descriptor. An unused item
    // takes its place in the array but gets no disk object.
    Errno rc = nu->status != DiskNotInUse
                   ? sg->makeDisk(nu->devNameHintP, nu->driverTypeP, nu->pSectorSize, i, -1)
                   : E_OK;
    if (rc != E_OK)
      return rc;
  }
  // Follows the new items and the new count because it computes the derived values from the
  // descriptor's own members.
  Errno rc = to.calcStripeGroupParms2();
  if (rc != E_OK)
    return rc;
  // Counted when a disk became usable, stopped being usable or was added, and not for changes such
  // as a new quorum weight.
  if (setChanged)
    sg->freeSpaceChangeCount++;
  // Stored this late so that any failure above leaves the old version, and the next update goes
  // through the disks again.
  to.diskDataVersion = from.diskDataVersion;
  (void)flags;
  return sg->fsP != nullptr ? resetAllocMgrServer(sg->fsP) : E_OK;
}
}  // namespace

void StripeGroup::destroyDisk(int index)
{
  // The slot is emptied with the mutex held and the disk table closed, so users of the table do
  // not find a half-destroyed disk. The two are undone in reverse order, before the slower
  // destruction.
  suspendIOMutex.acquire();
  closeDiskTable(DISK_LEAVING);
  Disk* d = diskP[index];
  diskP[index] = nullptr;
  reopenDiskTable();
  suspendIOMutex.release();
  if (d != nullptr) {
    // The object lives in memory of the shared allocator, so its destructor is called by hand and
    // the memory goes back through shFree. A plain delete would hand it to the wrong heap.
    d->~Disk();
    shFree(d, muGeneral);
  }
}

// Each part is merged when its own sub-version or value differs, so unchanged parts keep their
// arrays and open files. The first failing step ends the merge with its error.
Errno StripeGroupDesc::update(const StripeGroupDesc& n, unsigned flags)
{
  // Evaluated before anything is merged. Besides giving the result needed for equal versions, it
  // traces every member in which the two descriptors differ.
  bool same = *this == n;
  StripeGroup* sg = StripeGroupCfg::getStripeGroup(uid);
  if (sg == nullptr)
    return refuse(n, "file system not known here");
  if (configVersion == n.configVersion)
    return same ? E_OK : refuse(n, "same configuration version, different contents");
  TRACE_X(TRACE_FS, 2, HookMerge, "update: merging version %u into %u\n", n.configVersion, configVersion);
  Errno rc = E_OK;
  if (vrchfsVersion != n.vrchfsVersion && (rc = mergeAttributes(*this, n, sg)) != E_OK)
    return rc;
  if (!(inode0Addr == n.inode0Addr)) {
    // Stored first and then passed on, so the open inode file is given the address that the
    // descriptor now holds.
    inode0Addr = n.inode0Addr;
    llSetInodeFileAddr(sg, inode0Addr);
  }
  if (logDataVersion != n.logDataVersion && (rc = mergeLogs(*this, n)) != E_OK)
    return rc;
  if (snapDataVersion != n.snapDataVersion && (rc = mergeSnapshots(*this, n, sg)) != E_OK)
    return rc;
  // The flags act as the trigger for the whole group: the identifying members are copied along
  // when the flags differ.
  if (resIdFlags != n.resIdFlags) {
    std::memcpy(resIdVersion, n.resIdVersion, sizeof resIdVersion);
    std::memcpy(resIdSnapId, n.resIdSnapId, sizeof resIdSnapId);
    resIdStripeId = n.resIdStripeId;
    std::memcpy(resIdTime, n.resIdTime, sizeof resIdTime);
    resIdFlags = n.resIdFlags;
  }
  descMigratePending = n.descMigratePending;
  if (diskDataVersion != n.diskDataVersion && (rc = mergeDisks(*this, n, sg, flags)) != E_OK)
    return rc;
  nSegmentsPerRegion = n.nSegmentsPerRegion;
  nSegmentsPerIRegion = n.nSegmentsPerIRegion;
  nInodes = n.nInodes;
  surplusInodes = n.surplusInodes;
  // Takes no argument, so the segment and inode counts it works from must be assigned before it.
  calcActiveInodesPerISegment();
  EnableDmapi = n.EnableDmapi;
  dmSGEventList = n.dmSGEventList;
  EnableMevrola = n.EnableMevrola;
  diskConfigVersion = n.diskConfigVersion;
  sgnameChgInProgress = n.sgnameChgInProgress;
  // Set after the parts that can fail. An early return keeps the old version, so the same
  // descriptor offered again is merged and not judged as one of equal version.
  configVersion = n.configVersion;
  // Compares everything once more to find members that no step above copies. A different
  // sectorSize, for example, is still different here and leads to the refusal.
  return *this == n ? E_OK : refuse(n, "members differ that a merge does not change");
}
