// The repair decision of one block (PrepareRepair, see Repair.h): the
// rebalancing through the file allocator, the replicas that stay, move or
// are dropped, the replicas still missing, and the check that the new
// address keeps a readable replica.  It plans only; the caller copies.
#include "fs/meta/Repair.h"

#include "classes/basic/Bitmap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/RepairHelpers.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

TriggerPoint forceRebalance("forceRebalance", "Force restripe -b to move all blocks");

namespace {

// One PrepareRepair call: its inputs, outputs and the state between steps.
class RepairPlan {
 public:
  // The outputs are bound by reference and filled as the plan proceeds. oldDA must not be the same
  // object as one of them, because run() clears the outputs first and reads oldDA afterwards.
  RepairPlan(StripeGroup* sg, int fix, int k, const fsDiskAddr& old, int n, int seq,
             fsDiskAddr& nd, fsDiskAddr& cd, fsDiskAddr& ad, fsDiskAddr& fd, FileAllocator** ap,
             long long* lsn, OpenFile* of)
      : sgP(sg), whatToFix(fix), kind(k), oldDA(old), nReplicas(n), seqLen(seq), newDA(nd),
        copyDA(cd), allocDA(ad), freeDA(fd), allocPP(ap), lsnP(lsn), ofP(of)
  {
  }
  // The scratch bitmap is made on demand by the replica choice, shared by all its calls for this
  // block, and owned by the plan.
  ~RepairPlan() { delete scratchP; }
  Errno run();

 private:
  // Keeps the more severe of e and the result so far, so a later mild result does not hide an
  // earlier bad one.
  void record(Errno e) { IsFatalRepairError(whatToFix, e, &r); }
  bool rebalance();
  bool mustCheckReplicas() const;
  bool onStatus(const DiskAddr48& a, DiskConfigStatus s) const;
  void placeReplicas();
  void placeOne(const DiskAddr48& c, bool mustCheck);
  void moveReplica(const DiskAddr48& c);
  bool checkAllocFailure();
  void keepReadable();
  void finish();

  StripeGroup* sgP;
  int whatToFix, kind;
  const fsDiskAddr& oldDA;
  int nReplicas, seqLen;
  fsDiskAddr &newDA, &copyDA, &allocDA, &freeDA;
  FileAllocator** allocPP;
  long long* lsnP;
  OpenFile* ofP;
  Errno r = E_OK;
  bool force = false;
  // Set by the first failed allocation; no further new replica is tried by placeReplicas() or
  // moveReplica() after that.
  bool allocFailed = false;
  // 0 means that no version is known, and then no recovering disk is exempt from rewriting.
  uint32_t failVersion = 0;
  fsDiskAddr candidates;
  Bitmap* scratchP = nullptr;
  // Set only when rebalance() fetched a metadata allocator itself; finish() has to give it back.
  FileAllocator* borrowedMetaP = nullptr;
};

bool RepairPlan::onStatus(const DiskAddr48& a, DiskConfigStatus s) const
{
  const SGDiskData* d = repairReplicaDisk(sgP, a);
  return d != nullptr && d->status == s;
}

// Step 5: the file allocator reallocates the block; true when the plan is
// complete.
bool RepairPlan::rebalance()
{
  FileAllocator* a = *allocPP;
  Errno e = E_OK;
  if (a == nullptr) {
    a = kind == REPAIR_KIND_DATA ? sgP->getDataAllocator(1, &e) : sgP->getMetaAllocator(1, &e);
    if (a == nullptr) {
      // A null allocator that comes without an error code still has to end in a failure.
      r = e != E_OK ? e : E_NOMEM;
      return true;
    }
    // A data allocator stays in the caller's slot for the next block. A metadata allocator is
    // borrowed for this block only and entered in the open file with its owner until finish()
    // clears both.
    if (kind == REPAIR_KIND_DATA) {
      *allocPP = a;
    } else {
      borrowedMetaP = a;
      if (ofP != nullptr) {
        ASSERT(ofP->metadata._MetadataAllocOwnerP == nullptr);
        ofP->metadata._MetadataAllocP = a;
        ofP->metadata._MetadataAllocOwnerP = (void*)LkObj::myWriterId();
      }
    }
  }
  int n = oldDA.getNSubblocks();
  // A forced run allocates afresh, so the block moves even if it is balanced; realloc may hand
  // back the old address.
  e = force ? a->alloc(nReplicas, n, 2, &newDA, lsnP)
            : a->realloc(oldDA, nReplicas, 2, seqLen, &newDA, lsnP);
  if (e == E_OK) {
    ASSERT(newDA.isOK());
    // An unchanged address leaves the copy, allocation and free lists empty, so the caller has
    // nothing to do.
    if (newDA.getNSubblocks() == n && newDA == oldDA)
      return true;
    // Slots present on both sides are compared, then the tails. With three replicas asked, old {A,
    // B} and new {A, C, D}, common is 2: C replaces B, so C is copied and B freed, and D is copied
    // as an addition.
    int common = nReplicas;
    if (newDA.nValidDiskAddrs < common)
      common = newDA.nValidDiskAddrs;
    if (oldDA.nValidDiskAddrs < common)
      common = oldDA.nValidDiskAddrs;
    for (int i = 0; i < common; i++)
      if (newDA.diskAddr[i] != oldDA.diskAddr[i]) {
        repairAdd(copyDA, newDA.diskAddr[i]);
        repairAdd(allocDA, newDA.diskAddr[i]);
        repairAdd(freeDA, oldDA.diskAddr[i]);
      }
    for (int i = common; i < newDA.nValidDiskAddrs; i++) {
      repairAdd(copyDA, newDA.diskAddr[i]);
      repairAdd(allocDA, newDA.diskAddr[i]);
    }
    for (int i = common; i < oldDA.nValidDiskAddrs; i++)
      repairAdd(freeDA, oldDA.diskAddr[i]);
    return true;
  }
  if (IsFatalRepairError(whatToFix, e)) {
    r = e;
    return true;
  }
  ASSERT(newDA.isNULL());
  // The steps after a failed rebalance build the address from nothing, so newDA must be empty
  // again but keep the block's size.
  newDA = fsDiskAddr();
  newDA.setNSubblocks(n);
  r = e == E_NO_REPLICA_SPACE || e == E_NOT_BALANCED_SPACE || e == E_NOSPC ? E_NOT_BALANCED_SPACE
                                                                          : E_NOT_BALANCED;
  // With 0x20 alone nothing else is left to do and the block keeps its address. With 0x30 the
  // replication bit remains, so false sends the block on to placeReplicas().
  if ((whatToFix & ~REPAIR_REBALANCE) == 0) {
    newDA = oldDA;
    return true;
  }
  return false;
}

bool RepairPlan::mustCheckReplicas() const
{
  // This request decides alone: the bits tested further down do not matter once it is set.
  if (whatToFix & REPAIR_REPLACE) {
    for (int i = 0; i < oldDA.nValidDiskAddrs; i++)
      if (onStatus(oldDA.diskAddr[i], DiskBeingReplaced))
        return true;
    return false;
  }
  if (kind == REPAIR_KIND_DATA) {
    if (whatToFix & REPAIR_REPLICATION)
      return true;
    if (!(whatToFix & REPAIR_EXPOSED))
      return false;
    // For exposed data one replica on a usable disk is enough to leave all of them unchecked.
    for (int i = 0; i < oldDA.nValidDiskAddrs; i++)
      if (repairDiskUsable(repairReplicaDisk(sgP, oldDA.diskAddr[i])))
        return false;
    return true;
  }
  return (whatToFix & (REPAIR_EXPOSED | REPAIR_REPLICATION)) != 0;
}

// A replica that may not stay gets a new one in another failure group.
void RepairPlan::moveReplica(const DiskAddr48& c)
{
  if (!allocFailed) {
    DiskAddr48 fresh;
    // The choice is made against candidates rather than newDA, so the failure groups of replicas
    // not placed yet are avoided as well.
    Errno e = AllocNewReplica(sgP, candidates, kind, nReplicas, &scratchP, &fresh, lsnP,
                              (whatToFix & REPAIR_REPLACE) != 0);
    record(e);
    if (e == E_OK) {
      repairAdd(newDA, fresh);
      repairAdd(copyDA, fresh);
      repairAdd(allocDA, fresh);
    } else {
      allocFailed = true;
    }
  }
  repairAdd(freeDA, c);
}

void RepairPlan::placeOne(const DiskAddr48& c, bool mustCheck)
{
  // Disk numbers in addresses start at 1, disk indexes at 0.
  int d = c.getDiskNum() - 1;
  const SGDiskData* item = sgP->diskItem(d);
  if (mustCheck && !BlockCanRemainOnDisk(sgP, kind, d)) {
    moveReplica(c);
    return;
  }
  // The replica stays but is written again. A disk whose failureConfigVersion equals the one run()
  // fetched for the whole address is exempt and goes on to the checks below.
  if (item != nullptr && (whatToFix & REPAIR_MISSED_UPDATES) &&
      item->availability == DiskRecovering &&
      !(failVersion != 0 && (uint32_t)item->failureConfigVersion == failVersion)) {
    repairAdd(newDA, c);
    repairAdd(copyDA, c);
    return;
  }
  if (item != nullptr && (whatToFix & REPAIR_EMPTY_DISKS) && item->status == DiskBeingEmptied) {
    // Emptying moves the replica: dropping it without a new copy would
    // lose a block whose only replica lies there.
    moveReplica(c);
    return;
  }
  // The replica is left out of every list. If nothing else enters newDA, keepReadable() reports
  // the block as lost.
  if (item != nullptr && (whatToFix & REPAIR_EMPTY_DISKS) &&
      item->status == DiskReferencesBeingRemoved)
    return;
  repairAdd(newDA, c);
  // The replica keeps its place although its disk cannot be written now, so the miss is logged for
  // the file; the request tells whether it counts as metadata or data.
  if (ofP != nullptr && (whatToFix & REPAIR_MISSED_UPDATES) && item != nullptr &&
      item->availability == DiskUnavailable) {
    Errno e = logMissingUpdate(&ofP->metadata,
                               (whatToFix & REPAIR_META_UPDATE) ? MIF_METAUPDATEMISS
                                                                : MIF_DATAUPDATEMISS, 0);
    if (e != E_OK)
      r = e;
  }
}

// Steps 8-10: the replicas that stay, move or are dropped, then the
// missing ones.
void RepairPlan::placeReplicas()
{
  bool mustCheck = mustCheckReplicas();
  candidates.setNSubblocks(oldDA.getNSubblocks());
  if (whatToFix & REPAIR_REPLICATION)
    oldDA.extractDupReplicasInFGs(sgP, candidates, freeDA);
  else
    candidates = oldDA;
  int count = candidates.nValidDiskAddrs;
  // Positive when replicas are missing, negative when there are too many; without the replication
  // request the number stays as it is.
  int deficit = (whatToFix & REPAIR_REPLICATION) ? nReplicas - count : 0;
  for (int i = 0; i < count; i++) {
    DiskAddr48 c = candidates.diskAddr[i];
    // Surplus replicas on unusable disks go first. With three replicas and two wanted, deficit is
    // -1: an unusable one at index 0 or 1 is freed and ends the surplus, otherwise index 2 goes
    // because 1 > 1 is false.
    if (deficit < 0 && !(count - i > -deficit && repairDiskUsable(repairReplicaDisk(sgP, c)))) {
      repairAdd(freeDA, c);
      deficit++;
      continue;
    }
    placeOne(c, mustCheck);
  }
  while (deficit > 0 && !allocFailed) {
    DiskAddr48 fresh;
    Errno e = AllocNewReplica(sgP, candidates, kind, nReplicas, &scratchP, &fresh, lsnP, 0);
    record(e);
    if (e != E_OK) {
      allocFailed = true;
      break;
    }
    repairAdd(newDA, fresh);
    repairAdd(copyDA, fresh);
    repairAdd(allocDA, fresh);
    deficit--;
  }
}

// Step 11; true when the result is fatal.
bool RepairPlan::checkAllocFailure()
{
  if (!allocFailed)
    return false;
  int f = kind == REPAIR_KIND_DATA ? sgP->sgDesc.nDataFailureGroups
                                   : sgP->sgDesc.nMetadataFailureGroups;
  // With f = 3, no replica at all gives E_NOSPC, one or two give E_NO_REPLICA_SPACE, and three
  // give E_FEW_FAILURE_GROUPS, since each group already has its share.
  Errno e = newDA.nValidDiskAddrs == 0 ? E_NOSPC
            : newDA.nValidDiskAddrs < f ? E_NO_REPLICA_SPACE
                                        : E_FEW_FAILURE_GROUPS;
  record(e);
  return IsFatalRepairError(whatToFix, e);
}

// Step 12: the new address must keep a readable replica.
void RepairPlan::keepReadable()
{
  if (newDA.nValidDiskAddrs == 0) {
    newDA = fsDiskAddr();
    newDA.setBroken();
    r = E_DATA_LOST;
    return;
  }
  int i = -1;
  DiskAddr48 fresh;
  Errno a = CheckFsDaAvailability(sgP, newDA, kind, (whatToFix & REPAIR_MISSED_UPDATES) != 0,
                                  &scratchP, &i, &fresh, lsnP);
  if (a != E_OK) {
    r = a;
    return;
  }
  // i is still -1 when a replica can be read, and the plan stands as it is.
  if (i < 0)
    return;
  DiskAddr48 old = newDA.diskAddr[i];
  newDA.replace(i, fresh);
  ReplaceOrAppendDA(copyDA, old, fresh);
  // A replica that was in the old address may be freed only with the others in freeDA. One
  // allocated by this very plan is not referenced by the file yet, so it can go back at once.
  if (ReplaceOrAppendDA(allocDA, old, fresh) == 0) {
    repairAdd(freeDA, old);
  } else if (kind != REPAIR_KIND_INODE0) {   // inode 0's sector is reserved, not allocated
    fsDiskAddr one;
    one.append(old);
    one.setNSubblocks(newDA.getNSubblocks());
    repairFreeNow(sgP, one);
  }
}

void RepairPlan::finish()
{
  DiskAddr48 first = oldDA.nValidDiskAddrs > 0 ? oldDA.diskAddr[0] : *DiskAddr48::invalidDiskAddrP;
  // The flags of the first old replica are passed on to every address in the results, so that they
  // describe the same sort of block as before.
  if (first != *DiskAddr48::invalidDiskAddrP && (first.getFlags() & DA_FLAG_P)) {
    unsigned extra = DA_FLAG_P | (first.getFlags() & DA_FLAG_S);
    for (fsDiskAddr* o : {&newDA, &copyDA, &allocDA, &freeDA})
      if (o->isOK())
        for (int i = 0; i < o->nValidDiskAddrs; i++)
          o->diskAddr[i].setFlags(o->diskAddr[i].getFlags() | extra);
  }
  // After a fatal result the caller must neither use the new replicas nor free the old ones: the
  // new ones go back to the map here and both lists are emptied.
  if (IsFatalRepairError(whatToFix, r)) {
    if (allocDA.isOK() && kind != REPAIR_KIND_INODE0)
      repairFreeNow(sgP, allocDA);
    int n = oldDA.getNSubblocks();
    allocDA = fsDiskAddr();
    freeDA = fsDiskAddr();
    allocDA.setNSubblocks(n);
    freeDA.setNSubblocks(n);
  }
  // Every path of run() ends in finish(), so a borrowed allocator is returned on failure too. The
  // file's pointers are cleared before that, so it never refers to a returned allocator.
  if (borrowedMetaP != nullptr) {
    if (ofP != nullptr) {
      ASSERT(ofP->metadata._MetadataAllocOwnerP != nullptr);
      ofP->metadata._MetadataAllocOwnerP = nullptr;
      ofP->metadata._MetadataAllocP = nullptr;
    }
    sgP->freeMetaAllocator(borrowedMetaP);
  }
}

Errno RepairPlan::run()
{
  force = forceRebalance.fires();
  int n = oldDA.getNSubblocks();
  // The outputs are reset before the first possible exit, so the caller never sees what an earlier
  // block left in them.
  for (fsDiskAddr* o : {&newDA, &copyDA, &allocDA, &freeDA}) {
    *o = fsDiskAddr();
    o->setNSubblocks(n);
  }
  if (sgP->isPanicked()) {
    r = E_PANIC;
    finish();
    return r;
  }
  // Without an allocator slot the block cannot be rebalanced, but the other requests still run.
  if (allocPP == nullptr)
    whatToFix &= ~REPAIR_REBALANCE;
  if (whatToFix & REPAIR_MISSED_UPDATES)
    failVersion = sgP->getLatestFailureConfigVersion(oldDA);
  if ((whatToFix & REPAIR_REBALANCE) && rebalance()) {
    finish();
    return r;
  }
  // A broken address has no replica worth moving: the old one is handed over for freeing and the
  // block is marked broken.
  if ((whatToFix & REPAIR_EMPTY_DISKS) && (oldDA.isBroken() || oldDA.chkBroken(sgP))) {
    newDA = fsDiskAddr();
    newDA.setBroken();
    freeDA = oldDA;
    r = E_DATA_LOST;
    finish();
    return r;
  }
  placeReplicas();
  if (!checkAllocFailure())
    keepReadable();
  finish();
  return r;
}

}  // namespace

Errno PrepareRepair(StripeGroup* sgP, int whatToFix, int kind, const fsDiskAddr& oldDA,
                    int nReplicas, int seqLen, fsDiskAddr& newDA, fsDiskAddr& copyDA,
                    fsDiskAddr& allocDA, fsDiskAddr& freeDA, FileAllocator** allocPP,
                    long long* lsnP, OpenFile* ofP)
{
  RepairPlan plan(sgP, whatToFix, kind, oldDA, nReplicas, seqLen, newDA, copyDA, allocDA, freeDA,
                  allocPP, lsnP, ofP);
  return plan.run();
}
