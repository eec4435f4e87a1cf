// Replicas for repair: whether a replica may stay on its disk, a new
// replica in a failure group the block does not use yet, and the check that
// an address still has a readable replica, with a replacement when not.
#include <new>

#include "classes/basic/Bitmap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairHelpers.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Decides whether disks and replicas are usable and finds disks for new replicas. The candidates
// are a bitmap with one bit per zero-based disk index, while addresses hold disk numbers one
// higher, hence the conversions by one. AllocNewReplica builds the bitmap on its first call and
// lets the caller carry it to the next, so that successive replicas land in different failure
// groups. AllocReplica draws disks from it at random and uses it up as they fail.
// CheckFsDaAvailability shares these pieces but refills the bitmap for each replica it tries to
// replace.
bool repairDiskUsable(const SGDiskData* d)
{
  return d != nullptr && (d->status == DiskInUse || d->status == DiskReplacement);
}

const SGDiskData* repairReplicaDisk(StripeGroup* sgP, const DiskAddr48& r)
{
  return sgP->diskItem(r.getDiskNum() - 1);
}

// Removes from b every disk of disk index d's failure group.
void repairRemoveGroupOf(StripeGroup* sgP, int d, Bitmap* b)
{
  int fg = sgP->getFailureGroupIndex(d);
  ASSERT_TEXT(fg >= -1 && fg < sgP->getNFailureGroups(),
              "fgIndex >= -1 && fgIndex < nFailureGroups");
  const Bitmap* g = sgP->getFailureGroupBitmapP(fg);
  // Without a bitmap for the group, b stays as it is and no disk is excluded.
  if (g != nullptr)
    Bitmap::ANDNOT(b, g, b);
}

Errno repairMakeScratch(StripeGroup* sgP, Bitmap** scratchPP)
{
  // An existing bitmap is kept with the bits that earlier calls cleared; only a new one starts
  // with its bits set.
  if (*scratchPP != nullptr)
    return E_OK;
  *scratchPP = new (std::nothrow) Bitmap(sgP->getNDisks(), OneBit);
  // A bitmap that was allocated but is not valid is treated like a failed allocation, so callers
  // need to test only for a null pointer.
  if (*scratchPP != nullptr && !(*scratchPP)->isValid()) {
    delete *scratchPP;
    *scratchPP = nullptr;
  }
  return *scratchPP != nullptr ? E_OK : E_NOMEM;
}

BaseAllocMap* repairBlockMap(StripeGroup* sgP)
{
  return sgP->fsP != nullptr ? fsBlockAllocMapP(sgP->fsP) : nullptr;
}

void repairFreeNow(StripeGroup* sgP, const fsDiskAddr& da)
{
  BaseAllocMap* m = repairBlockMap(sgP);
  if (m != nullptr && da.isALLOC())
    allocMapDealloc(m, da, 0, 0);
}

void repairAdd(fsDiskAddr& set, const DiskAddr48& r)
{
  if (set.nValidDiskAddrs < MAX_DISKADDR_REPLICAS)
    set.append(r);
}


bool BlockCanRemainOnDisk(StripeGroup* sgP, int kind, int diskIndex)
{
  const SGDiskData* d = sgP->diskItem(diskIndex);
  if (!repairDiskUsable(d))
    return false;
  // Every kind other than REPAIR_KIND_DATA is judged by holdsMetadata.
  return kind == REPAIR_KIND_DATA ? d->holdsData != 0 : d->holdsMetadata != 0;
}

Errno AllocReplica(StripeGroup* sgP, int kind, const fsDiskAddr& da, unsigned skipUnavailable,
                   unsigned requireOK, Bitmap* candidates, DiskAddr48* newP, long long* lsnP,
                   unsigned)
{
  // The loop ends because each failed disk leaves the candidates. The last failure's own code is
  // dropped: once the bitmap is empty the caller sees E_NOSPC. On success the chosen disk's bit
  // stays set, and excluding it is left to the caller.
  for (;;) {
    int d = candidates->findRandomOneBit();
    if (d < 0)
      return E_NOSPC;
    const SGDiskData* item = sgP->diskItem(d);
    Errno r;
    if (!repairDiskUsable(item) || (skipUnavailable && item->availability == DiskUnavailable) ||
        (requireOK && item->availability != DiskOK)) {
      r = E_DISK_UNAVAIL;
    } else if (kind == REPAIR_KIND_INODE0) {
      // This kind takes the sector recorded in the disk item, so nothing is allocated and *lsnP is
      // not written.
      r = item->holdsMetadata ? E_OK : E_NOSPC;
      if (r == E_OK)
        *newP = DiskAddr48(d + 1, (uint32_t)item->inode0Sector);
    } else if (kind == REPAIR_KIND_DATA ? !item->holdsData : !item->holdsMetadata) {
      r = E_NOSPC;
    } else {
      BaseAllocMap* m = repairBlockMap(sgP);
      int budget1 = 0x7FFFFFFF, budget2 = 0x7FFFFFFF;
      r = m == nullptr ? E_NOSPC
                       : m->alloc((short)d, da.getNSubblocks(), newP, lsnP, &budget1, &budget2,
                                  kind == REPAIR_KIND_DATA);
    }
    if (r == E_OK)
      return E_OK;
    candidates->setToZero(d, nullptr);
  }
}

Errno AllocNewReplica(StripeGroup* sgP, const fsDiskAddr& da, int kind, int nReplicas,
                      Bitmap** scratchPP, DiskAddr48* newP, long long* lsnP,
                      unsigned replacementOnly)
{
  // da and nReplicas matter only while the bitmap is null. Later calls rely on the bits left in
  // it, so a bitmap made for one block must not be passed on for another.
  if (*scratchPP == nullptr) {
    sgP->sgMutex.acquire();
    Errno e = repairMakeScratch(sgP, scratchPP);
    if (e == E_OK && replacementOnly) {
      (*scratchPP)->setAllToZero();
      for (int d = 0; d < sgP->getNDisks(); d++)
        if (sgP->diskItem(d)->status == DiskReplacement)
          (*scratchPP)->setToOne(d, nullptr);
    } else if (e == E_OK) {
      int counted = 0;
      // A replica on an unusable disk is not counted and its group stays a candidate. With
      // nReplicas 2 and three replicas, the first on an unusable disk, the groups of the second
      // and third are removed.
      for (int i = 0; i < da.nValidDiskAddrs && counted < nReplicas; i++) {
        int d = da.diskAddr[i].getDiskNum() - 1;
        if (!repairDiskUsable(sgP->diskItem(d)))
          continue;
        repairRemoveGroupOf(sgP, d, *scratchPP);
        counted++;
      }
    }
    sgP->sgMutex.release();
    if (e != E_OK)
      return e;
  }
  Errno r = AllocReplica(sgP, kind, da, 0, 0, *scratchPP, newP, lsnP, 0);
  if (r != E_OK || replacementOnly)
    return r == E_NOSPC ? E_FEW_FAILURE_GROUPS : r;
  // The next call with this bitmap must pick another failure group. With replacementOnly this is
  // skipped, so the same disk can be chosen again.
  repairRemoveGroupOf(sgP, newP->getDiskNum() - 1, *scratchPP);
  return E_OK;
}

Errno CheckFsDaAvailability(StripeGroup* sgP, const fsDiskAddr& da, int kind,
                            unsigned acceptRecovering, Bitmap** scratchPP, int* replacedIndexP,
                            DiskAddr48* newP, long long* lsnP)
{
  *replacedIndexP = -1;
  // One readable replica is enough. E_OK with an index of -1 means that nothing was allocated, so
  // callers must look at the index as well as the result.
  for (int i = 0; i < da.nValidDiskAddrs; i++) {
    const SGDiskData* d = repairReplicaDisk(sgP, da.diskAddr[i]);
    if (d != nullptr && (d->availability == DiskOK ||
                         (acceptRecovering && d->availability != DiskUnavailable)))
      return E_OK;
  }
  // A null scratchPP asks for the check alone, without a replacement.
  if (scratchPP == nullptr)
    return E_NOT_BALANCED;
  if (repairMakeScratch(sgP, scratchPP) != E_OK)
    return E_NOMEM;
  if (da.nValidDiskAddrs == 0)
    return E_DATA_UNAVAILABLE;
  // Replica i is the one to give up, so only the other replicas' groups are barred. With replicas
  // in groups 1 and 2, replacing the first bars group 2 and still allows another disk of group 1.
  for (int i = 0; i < da.nValidDiskAddrs; i++) {
    (*scratchPP)->setAllToOne();
    for (int j = 0; j < da.nValidDiskAddrs; j++) {
      int d = da.diskAddr[j].getDiskNum() - 1;
      if (j != i && repairDiskUsable(sgP->diskItem(d)))
        repairRemoveGroupOf(sgP, d, *scratchPP);
    }
    if (AllocReplica(sgP, kind, da, 1, !acceptRecovering, *scratchPP, newP, lsnP, 0) == E_OK) {
      *replacedIndexP = i;
      return E_OK;
    }
  }
  return E_DATA_UNAVAILABLE;
}

// Returns 1 when the first replica at oldDA's block was replaced, and 0 when there was none and
// newDA went to repairAdd, which leaves a full set unchanged.
int ReplaceOrAppendDA(fsDiskAddr& set, const DiskAddr48& oldDA, const DiskAddr48& newDA)
{
  for (int i = 0; i < set.nValidDiskAddrs; i++)
    if (set.diskAddr[i].sameBlock(oldDA)) {
      set.replace(i, newDA);
      return 1;
    }
  repairAdd(set, newDA);
  return 0;
}

