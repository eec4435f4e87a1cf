// The manager's change of disk states: a set of disks gets a new
// configuration status or availability, and the new descriptor goes to the
// disks and to every mounting node; and the two availability queries.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/NodeAddr.h"
#include "disk/Disk.h"
#include "fs/cache/FileLayerCalls.h"
#include "logger/Assert.h"
#include "stripe/DiskDescList.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// The manager operation under which the disk states change.
constexpr int DiskStatesOpPriority = 7;
// Fill byte for the sector image that invalidateDown writes; whatever the text at the front does
// not cover keeps this value.
constexpr int InvalidateFill = 0x69;
constexpr Errno E_INVALIDATE_FAILED = Errno(249);

const char* statusName(int s)
{
  static const char* const names[] = {"NotInUse",       "InUse",          "Suspended",
                                      "BeingFormatted", "BeingAdded",     "BeingEmptied",
                                      "BeingDeleted",   "BeingDeleted-p", "ReferencesBeingRemoved",
                                      "BeingReplaced",  "Replacement"};
  if (s == DiskStatusUnchanged)
    return "Unchanged";
  return s >= DiskNotInUse && s <= DiskReplacement ? names[s - DiskNotInUse] : "??";
}

const char* availName(int a)
{
  switch (a) {
    case DiskAvailUnchanged: return "Unchanged";
    case DiskOK: return "OK";
    case DiskUnavailable: return "Unavailable";
    case DiskRecovering: return "Recovering";
    default: return "??";
  }
}

// Both changing methods compare this before and after an edit and raise freeSpaceChangeCount when
// it flips. Availability plays no part: an InUse disk that merely becomes unavailable leaves the
// count alone, while InUse to Suspended raises it if the disk holds data or metadata.
bool usableForAlloc(const SGDiskData* x)
{
  return (x->holdsMetadata || x->holdsData) &&
         (x->status == DiskInUse || x->status == DiskReplacement);
}

// The balance marks are set in either case; the replication and exposure marks only when all is
// true, which applyStatus passes when a disk leaves InUse or BeingReplaced.
void conditionsNeedAttention(StripeGroupDesc& d, bool all)
{
  d.userFilesUnbalanced = d.metaFilesUnbalanced = 2;
  if (all)
    d.userFilesIllReplicated = d.metaFilesIllReplicated = d.userFilesExposed =
        d.metaFilesExposed = 2;
}

// What the changes of one call came to.
struct Counts {
  bool changed = false, serviceChange = false;
};

// Step 3: the status of one disk.
void applyStatus(StripeGroup* sg, SGDiskData* x, DiskConfigStatus to, Counts* c)
{
  // The old status is kept because each branch below judges the transition, not just the target.
  // An unchanged target returns before the change counter moves.
  DiskConfigStatus from = x->status;
  if (to == DiskStatusUnchanged || to == from)
    return;
  sg->diskStatusChangeCount++;
  x->status = to;
  StripeGroupDesc& d = sg->sgDesc;
  // At most one branch runs, so the order of the tests matters. InUse to Suspended sets all six
  // marks; Suspended to InUse sets only the two balance marks; InUse to BeingReplaced and
  // Replacement to InUse match no branch and change just the status and the counter.
  if ((from == DiskInUse && to != DiskBeingReplaced) ||
      (from == DiskBeingReplaced && to != DiskBeingDeleted)) {
    conditionsNeedAttention(d, true);
  } else if (to == DiskInUse && from != DiskReplacement) {
    conditionsNeedAttention(d, false);
    c->serviceChange = true;
  } else if (to == DiskNotInUse || (to == DiskReferencesBeingRemoved && from != to)) {
    // The disk gives up its allocation position, its failure group and its data and metadata
    // roles. Availability is set directly here, not through applyAvailability, so
    // failureConfigVersion is not touched, and the caller still sees the disk as newly made
    // unavailable.
    x->allocBitsPerRegion = x->allocSegOffset = 0;
    x->allocSegNum = -1;
    x->allocCarried[0] = x->allocCarried[1] = 0;
    x->availability = DiskUnavailable;
    x->failureGroupId = 0;
    x->holdsData = x->holdsMetadata = 0;
    c->serviceChange = true;
    // The descriptor item owns these two strings. They are freed only on NotInUse, and nulled so
    // that exportChange prints UNKNOWN instead of reading freed memory; a disk in
    // ReferencesBeingRemoved keeps its names.
    if (to == DiskNotInUse) {
      delete[] x->devNameHintP;
      delete[] x->driverTypeP;
      x->devNameHintP = x->driverTypeP = nullptr;
    }
  } else if (to == DiskReplacement && from != DiskInUse) {
    c->serviceChange = true;
  }
}

// Step 4: the availability of one disk.
void applyAvailability(StripeGroup* sg, SGDiskData* x, DiskAvailability to)
{
  // Runs after applyStatus, so the test for recoverable sees the new status. Any state may go to
  // Unavailable; Recovering may go to OK; Unavailable may go to Recovering if the status permits.
  // Other requests are dropped without an error: Unavailable straight to OK leaves the disk
  // Unavailable.
  DiskAvailability from = x->availability;
  if (to == DiskAvailUnchanged || to == from)
    return;
  bool recoverable = x->status == DiskInUse || x->status == DiskSuspended ||
                     x->status == DiskReplacement || x->status == DiskBeingReplaced ||
                     x->status == DiskBeingEmptied;
  if (to == DiskUnavailable) {
    // Only the step from OK records the version. A disk that falls back from Recovering to
    // Unavailable keeps the version of its first failure.
    if (from == DiskOK)
      x->failureConfigVersion = int32_t(sg->sgDesc.configVersion);
  } else if (!((to == DiskOK && from == DiskRecovering) ||
               (to == DiskRecovering && from == DiskUnavailable && recoverable))) {
    return;
  }
  x->availability = to;
}

// Called after the fields are updated, so the line carries the new state. Nothing is formatted
// unless the exporter is running.
void exportChange(StripeGroup* sg, const SGDiskData* x)
{
  if (!eventsExporterRunning())
    return;
  char line[512];
  std::snprintf(line, sizeof line,
                "_event_ chdisk _node_ %s _fs_ %s _disk_ %s _status_ %s _availability_ %s _fg_ %d "
                "_meta_ %s _data_ %s\n",
                NodeAddr::tostringx(NodeAddr(myNodeAddr)), sg->nameP,
                x->devNameHintP != nullptr ? x->devNameHintP : "UNKNOWN", statusName(x->status),
                availName(x->availability), x->failureGroupId, x->holdsMetadata ? "y" : "n",
                x->holdsData ? "y" : "n");
  appendExporterEvent(line);
}

// Step 9: the descriptors of the disks made unavailable are overwritten.
Errno invalidateDown(StripeGroup* sg, int n, const int* idx, const bool* madeDown)
{
  // A descriptor without a sector size falls back to 512 bytes. One buffer of that size serves all
  // the disks in turn.
  int size = sg->sgDesc.sectorSize > 0 ? sg->sgDesc.sectorSize : 512;
  Buffer* bufP = newBuffer(size, btDiskDesc, 0, nullptr, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno result = E_OK;
  for (int i = 0; i < n; i++) {
    // Only disks that this call turned unavailable are overwritten; an entry with no Disk object
    // is skipped and does not count as a failure.
    Disk* disk = madeDown[i] ? sg->diskP[idx[i]] : nullptr;
    if (disk == nullptr)
      continue;
    char* p = static_cast<char*>(bufP->getDataAddr());
    std::memset(p, InvalidateFill, size_t(size));
    // The text needs room, so sectors of 127 bytes or less carry the fill alone. With 512 bytes,
    // the text and its terminator replace the front of the fill and the remainder stays as filled.
    if (size > 127) {
      std::time_t now = std::time(nullptr);
      char when[32];
      std::snprintf(p, size_t(size), "Disk invalidated by ZELT %s",
                    ctime_r(&now, when) != nullptr ? when : "");
    }
    // A failing disk does not stop the loop: the remaining disks are still written, and the caller
    // gets one code for one or several failures.
    if (disk->invalidate(bufP) != E_OK)
      result = E_INVALIDATE_FAILED;
  }
  delete bufP;
  return result;
}

// Steps 7 and 8: totals, allocation manager and the descriptor's way out.
Errno publish(StripeGroup* sg)
{
  // Expects sgMutex held, as both callers do. The derived totals are recomputed first, since the
  // disk edits have already been made in the descriptor; a failure there, in migrate or in the
  // broadcast panics the stripe group.
  StripeGroupDesc& d = sg->sgDesc;
  Errno e = d.calcStripeGroupParms2();
  if (e != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return E_PANIC;
  }
  // The mounting nodes take the disk items only from a descriptor whose
  // disk-data version moved.
  d.diskDataVersion++;
  d.diskConfigVersion++;
  // Without a file system object there is no allocation server to reset. A reset error goes back
  // to the caller without a panic, and the descriptor is then neither written nor broadcast here.
  if (sg->fsP != nullptr && (e = resetAllocMgrServer(sg->fsP)) != E_OK)
    return e;
  // migrate may raise configVersion itself. If the version is still the same, say 12 before and
  // after, the descriptor is written and broadcast here; if it moved, only the broadcast follows.
  uint32_t version = d.configVersion;
  if ((e = d.migrate(sg)) != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return E_PANIC;
  }
  if (d.configVersion == version)
    return sgWriteSGDescAndBcast(sg, 0);
  if ((e = sgBcastDescUpdate(sg, 0)) != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

}  // namespace

Errno StripeGroup::changeDiskStates(int n, int* diskIdx, DiskConfigStatus* status,
                                    DiskAvailability* avail, unsigned invalidate,
                                    unsigned mgrMutexHeld)
{
  // Status or avail may be null, meaning no change of that kind for any disk. The caller says
  // through mgrMutexHeld whether it already owns the manager mutex; if not, the method takes it
  // only around the start and end of the operation.
  SGMgrData* m = SGMgrData::of(this);
  if (!mgrMutexHeld)
    m->mgrMutex.acquire();
  // A caller holding the manager mutex runs inside a manager operation of
  // its own (a takeover marks the disks it found failed): a second one
  // would be refused while the takeover is pending.
  Errno e = mgrMutexHeld ? E_OK : m->sgm_op_start(DiskStatesOpPriority, 0);
  if (e != E_OK) {
    if (!mgrMutexHeld)
      m->mgrMutex.release();
    return e;
  }
  // The operation keeps the manager's other work out; the manager mutex
  // is not held over the broadcast, whose receivers may ask the manager's
  // allocation service, which checks the manager under that mutex.
  if (!mgrMutexHeld)
    m->mgrMutex.release();
  // Held until the devices are closed, so the edits, the publishing and the invalidation appear as
  // one step to other users of sgMutex.
  sgMutex.acquire();
  ASSERT(m->iAmMgr());
  // The trailing parentheses zero the array, so disks skipped below count as not made down. The
  // length is at least 1, even for n of 0.
  bool* madeDown = new (std::nothrow) bool[n > 0 ? n : 1]();
  Counts c;
  if (madeDown == nullptr) {
    e = E_NOMEM;
  } else if (beingFormatted) {
    // While the file system is being formatted, a request to suspend a disk or make it unavailable
    // panics the group. The whole request is checked before the first edit, so none of it is
    // applied.
    for (int i = 0; i < n && e == E_OK; i++)
      if ((status != nullptr && status[i] == DiskSuspended) ||
          (avail != nullptr && avail[i] == DiskUnavailable))
        e = E_PANIC;
    if (e != E_OK)
      SGPanic(__FILE__, __LINE__, E_DISK_UNAVAIL, 0, 0);
  }
  for (int i = 0; i < n && e == E_OK; i++) {
    SGDiskData* x = sgDesc.diskDataPP[diskIdx[i]];
    DiskConfigStatus s0 = x->status;
    DiskAvailability a0 = x->availability;
    bool usable = usableForAlloc(x);
    applyStatus(this, x, status != nullptr ? status[i] : DiskStatusUnchanged, &c);
    applyAvailability(this, x, avail != nullptr ? avail[i] : DiskAvailUnchanged);
    // Also catches requests that applyAvailability dropped. If no disk gets past this point,
    // nothing is published.
    if (x->status == s0 && x->availability == a0)
      continue;
    c.changed = true;
    // True only for a disk that became unavailable in this call, whether by request or through its
    // new status; one that was already down is not invalidated again.
    madeDown[i] = x->availability == DiskUnavailable && a0 != DiskUnavailable;
    TRACE_X(TRACE_DISK, 1, 0x44534301,
            "changeDiskStates: disk %d: status old %s new %s; availability old %s new %s\n",
            diskIdx[i], statusName(s0), statusName(x->status), availName(a0),
            availName(x->availability));
    exportChange(this, x);
    if (usable != usableForAlloc(x))
      freeSpaceChangeCount++;
  }
  if (e == E_OK && c.changed) {
    e = publish(this);
    // Sectors are overwritten only after the new descriptor was published successfully.
    if (e == E_OK && invalidate)
      e = invalidateDown(this, n, diskIdx, madeDown);
    // Goes over all disks of the group, not just those passed in, and runs even when publishing or
    // invalidation returned an error.
    for (int i = 0; i < getNDisks(); i++)
      if (diskP[i] != nullptr && diskP[i]->isOpen &&
          sgDesc.diskDataPP[i]->availability == DiskUnavailable)
        diskP[i]->devClose(0, E_OK);
    sgStartLogMigrate(this);
  }
  delete[] madeDown;
  sgMutex.release();
  // The operation was started only when the caller did not hold the manager mutex, so it is ended
  // under the same condition. sgMutex is released first, so this method does not wait for the
  // manager mutex while holding it.
  if (!mgrMutexHeld) {
    m->mgrMutex.acquire();
    m->sgm_op_end(DiskStatesOpPriority, 0);
    m->mgrMutex.release();
  }
  return e;
}

// Spreads one status and one availability over all n disks and calls the array form. An unchanged
// value becomes a null array, so a null pointer counts as out of memory only when a value was
// really asked for.
Errno StripeGroup::changeDiskStates(int n, int* diskIdx, DiskConfigStatus status,
                                    DiskAvailability avail, unsigned invalidate,
                                    unsigned mgrMutexHeld)
{
  DiskConfigStatus* s = status == DiskStatusUnchanged ? nullptr
                                                      : new (std::nothrow) DiskConfigStatus[n + 1];
  DiskAvailability* a = avail == DiskAvailUnchanged ? nullptr
                                                    : new (std::nothrow) DiskAvailability[n + 1];
  Errno e = (status != DiskStatusUnchanged && s == nullptr) ||
                    (avail != DiskAvailUnchanged && a == nullptr)
                ? E_NOMEM
                : E_OK;
  for (int i = 0; i < n && e == E_OK; i++) {
    if (s != nullptr)
      s[i] = status;
    if (a != nullptr)
      a[i] = avail;
  }
  if (e == E_OK)
    e = changeDiskStates(n, diskIdx, s, a, invalidate, mgrMutexHeld);
  delete[] s;
  delete[] a;
  return e;
}

// Sets failure group and roles from the parsed list without touching status or availability. Each
// diskIndex must be a valid position in the descriptor. An event goes out for every entry and the
// descriptor is published even if the values were the same.
Errno StripeGroup::rearrangeDisks(const ParsedDiskDescEntryList* list)
{
  sgMutex.acquire();
  for (int i = 0; i < list->nEntries; i++) {
    const ParsedDiskDescEntry* x = list->entries[i];
    SGDiskData* d = sgDesc.diskDataPP[x->diskIndex];
    bool usable = usableForAlloc(d);
    d->failureGroupId = x->failureGroup;
    d->holdsMetadata = int16_t(x->hasMetadata);
    d->holdsData = int16_t(x->hasData);
    exportChange(this, d);
    if (usable != usableForAlloc(d))
      freeSpaceChangeCount++;
  }
  sgDesc.userFilesUnbalanced = sgDesc.metaFilesUnbalanced = 2;
  sgDesc.userFilesIllReplicated = sgDesc.metaFilesIllReplicated = 2;
  Errno e = publish(this);
  sgMutex.release();
  return e;
}

// Stops at the first unavailable disk that is not on its way out. A Recovering disk passes, and so
// does an unavailable one in BeingDeleted.
Errno StripeGroup::checkDiskAvailability()
{
  sgMutex.acquire();
  Errno e = E_OK;
  for (int i = 0; i < sgDesc.nDiskDataItems && e == E_OK; i++) {
    const SGDiskData* x = sgDesc.diskDataPP[i];
    bool leaving = x->status == DiskNotInUse || x->status == DiskBeingDeleted ||
                   x->status == DiskBeingDeletedP || x->status == DiskReferencesBeingRemoved;
    if (!leaving && x->availability == DiskUnavailable)
      e = E_DISK_UNAVAIL;
  }
  sgMutex.release();
  return e;
}

// Each comparison adds 0 or 1. Disks InUse/OK, InUse/Recovering and Suspended/OK give 1.
int StripeGroup::numOfAvailableDisksInUse()
{
  sgMutex.acquire();
  int n = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems; i++)
    n += sgDesc.diskDataPP[i]->status == DiskInUse && sgDesc.diskDataPP[i]->availability == DiskOK;
  sgMutex.release();
  return n;
}

// Availability change alone, without invalidation. The indices are copied because the member
// function takes a non-const array.
Errno sgChangeDiskStates(StripeGroup* sg, int, int n, const int* indices, int availability)
{
  int* idx = new (std::nothrow) int[n > 0 ? n : 1];
  if (idx == nullptr)
    return E_NOMEM;
  std::memcpy(idx, indices, sizeof(int) * size_t(n));
  // Callers come with or without the manager mutex; asking the mutex itself tells changeDiskStates
  // whether to start an operation of its own.
  unsigned held = SGMgrData::of(sg)->mgrMutex.isLockedBySelf() ? 1 : 0;
  Errno e = sg->changeDiskStates(n, idx, DiskStatusUnchanged, DiskAvailability(availability), 0,
                                 held);
  delete[] idx;
  return e;
}

Errno sgCheckDiskAvailability(StripeGroup* sg, int) { return sg->checkDiskAvailability(); }
