// The allocation manager's per-disk free space (see AllocMgrServer.h): the
// server view built from the segments or received from the manager, the
// local deltas, their sum, and the allocatable-disk bitmap that follows it.
#include "fs/alloc/AllocMgrServer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Suballocator.h"
#include "disk/Disk.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

namespace {

// Free space per disk is kept in two arrays: serverView, summed from the segments or copied in
// from the manager, and localDeltas, this node's changes kept apart from it. Their sum, the local
// view, decides whether a disk may be allocated from: setAllocDisksBitmap() can take a disk out
// with a free-space threshold, and the disk returns once the view rises above that.
// resetAllocDisks() has to run first, as it sets nDisks and builds the bitmap and thresholds. The
// per-disk copies in and out are made under the stripe group's almServerMutex.
const unsigned HOOK_FREE_INFO = 0x30811101;
const unsigned HOOK_DISK_BACK = 0x30811102;
constexpr int storageDuration = 3;   // lives as long as its mount

// The summing methods below add to the shared arrays without taking lock(), so the additions are
// atomic.
void atomicAdd(int32_t* p, int d) { __atomic_add_fetch(p, d, __ATOMIC_ACQ_REL); }

// Statuses whose free space is in the server view.
bool inServerView(int s)
{
  // DiskBeingAdded is left out: its space is added by formattedPerDiskFreeSpace() instead.
  return s == DiskInUse || s == DiskSuspended || s == DiskBeingEmptied || s == DiskBeingReplaced ||
         s == DiskReplacement;
}

double percent(int64_t part, int64_t whole) { return whole < 1 ? 0.0 : 100.0 * double(part) / double(whole); }

}  // namespace

// Being noexcept, it may return null; the new expression then yields null without running the
// constructor, so the caller has to test the pointer.
void* AllocMgrServer::operator new(size_t size) noexcept
{
  return shAlloc(int(size), storageDuration, muGeneral, nullptr, "AllocMgrServer");
}

void AllocMgrServer::operator delete(void* p) { shFree(p, muGeneral); }

AllocMgrServer::~AllocMgrServer()
{
  delete allocDisksBitmapP;
  delete[] allocDisksMinFreeP;
  ASSERT(num_dealloc_segs == 0 && nTotDeallocFuncship == 0);
  deallocSSI();
  deallocISSI();
  std::free(modAllocSegsP);
  std::free(modInodeSegsP);
  std::free(deallocSegsP);
}

void AllocMgrServer::lock() const { sgP->almServerMutex.acquire(); }
void AllocMgrServer::unlock() const { sgP->almServerMutex.release(); }

Errno AllocMgrServer::resetAllocDisks()
{
  nDisks = sgP->getNDisks();
  ASSERT(nDisks <= MAX_DISKS_PER_STRIPE_GROUP);
  delete allocDisksBitmapP;
  delete[] allocDisksMinFreeP;
  // At least one entry even with no disks; internalRefreshAllocDisksBitmap() asserts the same
  // size.
  allocDisksBitmapP = newBitmap(nDisks > 0 ? nDisks : 1, OneBit);
  allocDisksMinFreeP = new (std::nothrow) int32_t[nDisks > 0 ? nDisks : 1];
  // Both pointers are already stored in the object, so if one allocation fails the other block is
  // freed by the next reset or the destructor.
  if (allocDisksBitmapP == nullptr || allocDisksMinFreeP == nullptr)
    return E_NOMEM;
  for (int i = 0; i < nDisks; i++)
    allocDisksMinFreeP[i] = noMinFree;
  return E_OK;
}

Errno AllocMgrServer::retrieve_free_info_per_disk(AllocSegment* segP, int n)
{
  if (n != nDisks)
    return E_NO_ALLOC_DISKS;
  if (segP->segNo >= sgP->sgDesc.nSegmentsPerRegion)
    return E_OK;
  Errno e = segP->access(LkObj::ro, 1, 0, nullptr, 1);
  // While fsck recovery runs, a segment that fails validation adds nothing and the build goes on.
  if (e == E_VALIDATE && sgP->fsckRecoveryRunning)
    return E_OK;
  if (e != E_OK)
    return e;
  int64_t dFree = 0, mFree = 0;
  for (int i = 0; segP->dataP != nullptr && i < n && i < segP->dataP->nDisks; i++) {
    const SGDiskData* di = sgP->diskItem(i);
    const Suballocator* sa = segP->dataP->subAllocPP[i];
    if (di == nullptr || sa == nullptr || !inServerView(di->status))
      continue;
    int full = sa->getTotalUnfragmentedSpace(), sub = sa->getTotalFragmentedSpace();
    // Added, not stored: summing a segment a second time would count its space twice unless
    // serverView was cleared before.
    atomicAdd(&serverView[i].full, full);
    atomicAdd(&serverView[i].sub, sub);
    atomicAdd(&serverInfoVersion, 1);
    // A disk that holds both data and metadata counts in both totals: 320 full and 12 sub give 332
    // to dFree and 332 to mFree.
    if (diskCountsInTotals(di->status)) {
      if (di->holdsData)
        dFree += full + sub;
      if (di->holdsMetadata)
        mFree += full + sub;
    }
  }
  if (ssi.holds(segP->segNo, segP->regNo) && ssi.at(segP->segNo, segP->regNo) != nullptr) {
    server_segment_info* rec = ssi.at(segP->segNo, segP->regNo);
    rec->dFree = int32_t(dFree);
    rec->mFree = int32_t(mFree);
  }
  segP->unlock(LkObj::ro);
  return E_OK;
}

Errno AllocMgrServer::formattedPerDiskFreeSpace(AllocSegment* segP, int i)
{
  ASSERT_TEXT(sgP->diskItem(i)->status == DiskBeingAdded,
              "sgP->getDiskStatus(diskIndex) == BeingAddedToAllocMap");
  const Suballocator* sa = segP->dataP != nullptr ? segP->dataP->subAllocPP[i] : nullptr;
  if (sa != nullptr) {
    atomicAdd(&serverView[i].full, sa->getTotalUnfragmentedSpace());
    atomicAdd(&serverView[i].sub, sa->getTotalFragmentedSpace());
    atomicAdd(&serverInfoVersion, 1);
  }
  return E_OK;
}

void AllocMgrServer::allowDisk(int i)
{
  Bit old;
  allocDisksBitmapP->setToOne(i, &old);
  allocDisksMinFreeP[i] = noMinFree;
}

Errno AllocMgrServer::update_local_free_info_per_disk(int i, int fullDelta, int subDelta)
{
  lock();
  localActivity = 1;
  localDeltas[i].full += fullDelta;
  localDeltas[i].sub += subDelta;
  // The null and range tests come before the view and threshold are read. With a threshold of 100,
  // a view of 90 + 10 keeps the disk out and 90 + 11 brings it back.
  if (allocDisksBitmapP != nullptr && i < nDisks && localViewFull(i) > allocDisksMinFreeP[i] &&
      !allocDisksBitmapP->testBit(i)) {
    allowDisk(i);
    TRACE_X(TRACE_ALLOCMGR, 3, HOOK_DISK_BACK, "disk %d allocatable again: %d free\n", i,
            localViewFull(i));
  }
  unlock();
  return E_OK;
}

Errno AllocMgrServer::get_server_free_info_per_disk(freeInfoPerDisk* out, int* nDisksP)
{
  lock();
  std::memcpy(out, serverView, sizeof(freeInfoPerDisk) * nDisks);
  *nDisksP = nDisks;
  unlock();
  return E_OK;
}

Errno AllocMgrServer::set_server_free_info_per_disk(const freeInfoPerDisk* in)
{
  lock();
  std::memcpy(serverView, in, sizeof(freeInfoPerDisk) * nDisks);
  serverInfoVersion++;
  // Done under the same lock, so that the bitmap matches the new view before another thread can
  // take the mutex.
  internalRefreshAllocDisksBitmap();
  unlock();
  return E_OK;
}

Errno AllocMgrServer::get_server_free_info_for_disk(int i, freeInfoPerDisk* out)
{
  lock();
  *out = serverView[i];
  unlock();
  return E_OK;
}

Errno AllocMgrServer::get_local_free_info_for_disk(int i, freeInfoPerDisk* out)
{
  lock();
  *out = localDeltas[i];
  unlock();
  return E_OK;
}

Errno AllocMgrServer::get_local_free_info_per_disk(freeInfoPerDisk* out, int* nDisksP)
{
  lock();
  std::memcpy(out, localDeltas, sizeof(freeInfoPerDisk) * nDisks);
  *nDisksP = nDisks;
  unlock();
  return E_OK;
}

Errno AllocMgrServer::set_local_free_info_per_disk(const freeInfoPerDisk* in)
{
  lock();
  // Replaces the deltas but leaves serverInfoVersion alone, which counts changes of the server
  // view.
  std::memcpy(localDeltas, in, sizeof(freeInfoPerDisk) * nDisks);
  internalRefreshAllocDisksBitmap();
  unlock();
  return E_OK;
}

void AllocMgrServer::get_free_info_local_view_for_disk(int i, freeInfoPerDisk* out,
                                                       unsigned holdsLock)
{
  ASSERT(out != nullptr);
  // A caller that already holds the mutex passes nonzero, as the per-disk loop below does.
  if (!holdsLock)
    lock();
  // Both parts are read under one lock. A server figure of 1000 and a delta of -32 give 968.
  out->full = serverView[i].full + localDeltas[i].full;
  out->sub = serverView[i].sub + localDeltas[i].sub;
  if (!holdsLock)
    unlock();
}

Errno AllocMgrServer::get_free_info_local_view_per_disk(freeInfoPerDisk* out, int* nDisksP)
{
  lock();
  for (int i = 0; i < nDisks; i++)
    get_free_info_local_view_for_disk(i, &out[i], 1);
  *nDisksP = nDisks;
  unlock();
  return E_OK;
}

Errno AllocMgrServer::get_free_info_block_counts(int* counts, int n, int* versionP)
{
  lock();
  Errno e = E_NO_ALLOC_DISKS;
  // A caller with another disk count gets an error and its outputs untouched. The counts and the
  // version come from one lock hold, so a later version tells that the server view has changed
  // since.
  if (n == nDisks) {
    for (int i = 0; i < n; i++)
      counts[i] = localViewFull(i);
    *versionP = serverInfoVersion;
    e = E_OK;
  }
  unlock();
  return e;
}

int AllocMgrServer::setAllocDisksBitmap(int i, unsigned allow, int minFree)
{
  Bit old;
  if (allow) {
    allocDisksBitmapP->setToOne(i, &old);
    allocDisksMinFreeP[i] = noMinFree;
  } else {
    allocDisksBitmapP->setToZero(i, &old);
    // Keeps the lowest threshold: 80 after 50 leaves 50, so the disk returns as soon as its view
    // passes 50.
    if (minFree < allocDisksMinFreeP[i])
      allocDisksMinFreeP[i] = minFree;
  }
  return old == OneBit ? 1 : 0;
}

Errno AllocMgrServer::internalRefreshAllocDisksBitmap()
{
  ASSERT(allocDisksBitmapP != nullptr && allocDisksMinFreeP != nullptr);
  ASSERT(allocDisksBitmapP->getSize() == (nDisks > 0 ? nDisks : 1));
  for (int i = 0; i < nDisks; i++) {
    Bit old;
    // Above its threshold a disk is allowed and the threshold dropped; at or below it the bit is
    // cleared; a disk without one is allowed. With a threshold of 100, a view of 101 allows and
    // 100 does not.
    if (localViewFull(i) > allocDisksMinFreeP[i])
      allowDisk(i);
    else if (allocDisksMinFreeP[i] != noMinFree)
      allocDisksBitmapP->setToZero(i, &old);
    else
      allocDisksBitmapP->setToOne(i, &old);
  }
  return E_OK;
}

void AllocMgrServer::trace_free_info_per_disk(const char* reason) const
{
  for (int i = 0; i < nDisks; i++)
    TRACE_X(TRACE_ALLOCMGR, 4, HOOK_FREE_INFO,
            "%s: disk %d server %d+%d local %d+%d version %d\n", reason, i, serverView[i].full,
            serverView[i].sub, localDeltas[i].full, localDeltas[i].sub, serverInfoVersion);
}

void AllocMgrServer::dumpFreeInfo(const int64_t* capacities) const
{
  dprintf("\nFree info per disk:\n");
  dprintf("  server info version %d local activity %d recreate_server %d\n", serverInfoVersion,
          localActivity, recreateServer);
  dprintf("\n                 Capacity       Local Free          Server Free         %% free\n");
  dprintf("Disk Name      in subblks  full blks  sub blks  full blks  sub blks   full   sub\n");
  int64_t cap = 0, full = 0, sub = 0;
  for (int i = 0; i < nDisks; i++) {
    const Disk* d = sgP->diskP[i];
    int64_t c = capacities[i];
    // Widened before the addition, so the sum cannot overflow int. The percentages use this sum
    // though the columns show its two parts: 1000 and -200 of 3200 give 25%.
    int64_t f = (int64_t)serverView[i].full + localDeltas[i].full;
    int64_t s = (int64_t)serverView[i].sub + localDeltas[i].sub;
    dprintf("%-15s %9ld %9ld %9ld  %9ld %9ld     %2.0f%%   %2.0f%%\n",
            d != nullptr && d->name != nullptr ? d->name : "", (long)c, (long)localDeltas[i].full,
            (long)localDeltas[i].sub, (long)serverView[i].full, (long)serverView[i].sub,
            percent(f, c), percent(s, c));
    cap += c;
    full += f;
    sub += s;
  }
  dprintf("    (Total): Capacity %lld, Full blocks %lld (%2.0f%%),  Subblocks %lld(%2.0f%%)\n",
          (long long)cap, (long long)full, percent(full, cap), (long long)sub, percent(sub, cap));
  dprintf("\nAllocDisksBitmap=0x%lX\n", (unsigned long)allocDisksBitmapP);
  // This pointer and the next can be null if resetAllocDisks() ran out of memory.
  if (allocDisksBitmapP != nullptr)
    allocDisksBitmapP->display(0);
  if (allocDisksMinFreeP == nullptr) {
    dprintf("allocDisksMinFreeP is NULL\n");
    return;
  }
  for (int i = 0; i < nDisks; i++)
    dprintf("AllocDisksMinFree[%d] = %d\n", i, allocDisksMinFreeP[i]);
}
