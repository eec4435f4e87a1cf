// The stripe methods: construction, reset, selection of the disk of each
// replica and exclusion of full disks, for round robin, uniform random,
// weighted random and restricted placement.
#include "fs/alloc/StripeMethods.h"

#include <new>

#include "fs/alloc/FileAllocator.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

namespace {

// Picks the disk for each replica of a new block under a placement policy that a factory builds.
// Except for restricted placement, a method must be reset before its first selection, which sizes
// its bitmaps, cycles or weights from the stripe group's current disks and the allocator's disk
// bitmaps. Selections for one block run in replica order: each reads the failure groups already
// used and records its own for the next, while restricted placement answers with its one disk and
// leaves the group list alone. Methods own their bitmaps and maps but only borrow the allocator
// and its stripe group.
const unsigned HOOK_RESTRICTED_NONE = 0x30804103;

// A bitmap of n bits, all clear, in place of *bP; like the descriptor's
// disk bitmaps it keeps one bit when there are no disks.
bool sizeBitmap(Bitmap** bP, int n)
{
  *bP = reuseBitmap(*bP, n > 0 ? n : 1, ZeroBit);
  // Null is the only sign of failure here, and the reset methods turn it into E_NOMEM.
  return *bP != nullptr;
}

void displayBitmap(const Bitmap* b, const char* title, const char* nullText)
{
  if (b == nullptr) {
    dprintf("%s", nullText);
    return;
  }
  dprintf("%s", title);
  b->display(0);
}

}  // namespace

const char* stripeMethodName(int method)
{
  // Indexed by the enum value, so the names must stay in the order of StripeMethod.
  static const char* const names[] = {"Restricted", "BalancedRandom", "Random", "RoundRobin",
                                      "BalancedRoundRobin", "BalancedRandomCapacity"};
  return method >= 0 && method <= StripeBalancedRandomCapacity ? names[method] : "??";
}

// The result is not yet reset. A disk index goes with the restricted method alone; the others take
// -1 there.
BaseStripeMethod* newStripeMethod(FileAllocator* faP, StripeMethod method, unsigned,
                                  int restrictedAllocationDisk)
{
  ASSERT_TEXT(((method != StripeRestricted) && (restrictedAllocationDisk == -1)) ||
                  ((method == StripeRestricted) && (restrictedAllocationDisk != -1)),
              "((stripeMethod != StripeRestricted) && (restrictedAllocationDisk == -1)) || "
              "((stripeMethod == StripeRestricted) && (restrictedAllocationDisk != -1))");
  switch (method) {
    case StripeRestricted:
      return new (std::nothrow) RestrictedStripeMethod(faP, restrictedAllocationDisk);
    // One class serves both balanced random methods; it keeps the method so that its reset asks
    // the allocation map for the matching weights.
    case StripeBalancedRandom:
    case StripeBalancedRandomCapacity:
      return new (std::nothrow) BalancedRandomStripeMethod(faP, method);
    case StripeRandom:
      return new (std::nothrow) RandomStripeMethod(faP);
    case StripeRoundRobin:
    case StripeBalancedRoundRobin:
      return new (std::nothrow) RoundRobinStripeMethod(faP);
    default:
      return nullptr;
  }
}

// ---- Base ----

BaseStripeMethod::~BaseStripeMethod()
{
  // Reaches the stripe group through the allocator when restripe data is left, so both must still
  // exist at this point.
  cleanStripeMethod();
  nDisks = 0;
}

// Records the disk count that selectDisk of the round-robin and random methods later asserts
// against the stripe group's. Once the group's count changes, those methods need another reset
// before they can select.
Errno BaseStripeMethod::resetBaseStripeMethod(StripeMethod)
{
  // Restripe data exists only while restriping, which builds it afresh.
  nDisks = faP->sgP->getNDisks();
  return E_OK;
}

void BaseStripeMethod::cleanStripeMethod()
{
  if (resDataP == nullptr)
    return;
  // The per-disk array hangs off the structure, so it has to go first.
  delete[] resDataP->diskP;
  delete resDataP;
  resDataP = nullptr;
  // Counts only real deletions, since a call without restripe data has returned above. Relaxed
  // order keeps the count exact but orders no other memory access.
  __atomic_add_fetch(&faP->sgP->restripeAllocDeletes, 1, __ATOMIC_RELAXED);
}

void BaseStripeMethod::unionOfGroups(const int* fgs, int n, Bitmap* target) const
{
  target->setAllToZero();
  for (int j = 0; j < n; j++) {
    const Bitmap* g = faP->sgP->getFailureGroupBitmapP(fgs[j]);
    // A group without a bitmap, or with one sized for another number of disks, adds nothing to the
    // union.
    if (g != nullptr && g->getSize() == target->getSize())
      Bitmap::OR(target, g, target);
  }
}

void BaseStripeMethod::displayBase() const
{
  dprintf("   this 0x%lX ndisks %d\n", (unsigned long)this, nDisks);
  const RestripeData* r = resDataP;
  if (r == nullptr)
    return;
  dprintf("   restripe: totAlloc %lld totCap %lld toMov %lld maxSeq %d curSeq %d\n",
          (long long)r->totAlloc, (long long)r->totCap, (long long)r->toMov, r->maxSeq, r->curSeq);
  for (int d = 0; d < r->nDisks; d++)
    dprintf("     disk %d alloc %d capacity %d diskProb %f seqProb %f\n", d, r->diskP[d].alloc,
            r->diskP[d].capacity, r->diskP[d].diskProb, r->diskP[d].seqProb);
}

// ---- Round robin ----

RoundRobinStripeMethod::~RoundRobinStripeMethod()
{
  delete choosableDisksBitmapP;
  delete allocCycleBitmapP;
  delete[] originalCycle.nextDiskP;
  delete[] replicaCycle.nextDiskP;
}

// Rewinds every group to its first disk but leaves the next group as it is. The bitmap is shared
// by both cycles, so a refill for one also changes what the other can choose, and it brings back
// an excluded disk whose bits are still set in both allocator bitmaps.
void RoundRobinStripeMethod::resetAllocationCycle(rr_cycle_struct* cycle, unsigned refill)
{
  if (refill)
    Bitmap::AND(faP->availDisksBitmapP, faP->allocDisksBitmapP, allocCycleBitmapP);
  for (int f = 0; f < nFailureGroups; f++)
    cycle->nextDiskP[f] = 0;
}

// The disks of group fg that are in the cycle, into choosableDisksBitmapP.
// Returns how many there are.
static int groupDisksInCycle(const StripeGroup* sg, int fg, const Bitmap* cycle, Bitmap* out)
{
  // The output is overwritten on each call, with all bits clear when the group has no usable
  // bitmap, so it never shows a previous group's disks.
  const Bitmap* g = sg->getFailureGroupBitmapP(fg);
  if (g == nullptr || g->getSize() != cycle->getSize()) {
    out->setAllToZero();
    return 0;
  }
  Bitmap::AND(g, cycle, out);
  return out->getNumberOfOnes();
}

// Counts the group's disks in the cycle that come before diskIndex. With disks 1, 4 and 6 in the
// cycle, disk 4 is at position 1. Overwrites choosableDisksBitmapP on the way.
int RoundRobinStripeMethod::positionInGroup(int fg, int diskIndex)
{
  groupDisksInCycle(faP->sgP, fg, allocCycleBitmapP, choosableDisksBitmapP);
  int p = 0;
  for (int d = 0; d < diskIndex; d++)
    p += choosableDisksBitmapP->testBit(d);
  return p;
}

// Sets the cycle as if diskIndex had just been chosen, with -1 standing for a random disk. Returns
// the failure group of that disk, not the disk, or -1 when the cycle is empty.
int RoundRobinStripeMethod::getFirstDiskInAllocationCycle(rr_cycle_struct* cycle, int diskIndex)
{
  if (diskIndex == -1) {
    diskIndex = allocCycleBitmapP->findRandomOneBit();
    if (diskIndex == -1)
      return -1;
  }
  ASSERT(allocCycleBitmapP->testBit(diskIndex));
  int f = faP->sgP->getFailureGroupIndex(diskIndex);
  int p = positionInGroup(f, diskIndex);
  // Groups up to f count as already served in this round, later ones are still due. For a disk at
  // position 2 of group 1 among three groups, the positions become 3, 3, 2 and group 2 is next.
  // Negative positions are kept, and tryGroups passes over such groups.
  for (int g = 0; g < nFailureGroups; g++)
    if (cycle->nextDiskP[g] >= 0)
      cycle->nextDiskP[g] = g <= f ? p + 1 : p;
  cycle->nextFailureGroup = (f + 1) % nFailureGroups;
  return f;
}

// Visits each group once, from the next one due and wrapping around. The cycle moves on only when
// a disk is found, so a failed scan changes no position.
int RoundRobinStripeMethod::tryGroups(rr_cycle_struct* cycle, int nExclude,
                                      const int* excludeGroups)
{
  for (int k = 0; k < nFailureGroups; k++) {
    int f = (cycle->nextFailureGroup + k) % nFailureGroups;
    bool excluded = false;
    for (int j = 0; j < nExclude && !excluded; j++)
      excluded = excludeGroups[j] == f;
    if (excluded)
      continue;
    int n = groupDisksInCycle(faP->sgP, f, allocCycleBitmapP, choosableDisksBitmapP);
    // A position equal to the number of disks means the group is used up for this cycle.
    if (cycle->nextDiskP[f] < 0 || cycle->nextDiskP[f] >= n)
      continue;
    int diskIndex = choosableDisksBitmapP->findIthOneBit(cycle->nextDiskP[f]);
    ASSERT_TEXT(faP->sgP->getFailureGroupIndex(diskIndex) == f,
                "sgP->getFailureGroupIndex(diskIndex) == fg");
    cycle->nextDiskP[f]++;
    cycle->nextFailureGroup = (f + 1) % nFailureGroups;
    return diskIndex;
  }
  return -1;
}

// The caller's array needs room for nExclude + 1 entries, as the chosen group is stored behind the
// excluded ones.
int RoundRobinStripeMethod::getNextDiskInAllocationCycle(rr_cycle_struct* cycle, unsigned refill,
                                                         int nExclude, int* excludeGroups)
{
  int d = tryGroups(cycle, nExclude, excludeGroups);
  // The groups still allowed may merely be used up, so the cycle is rewound and tried once more. A
  // second miss means that no allowed group has a disk in the cycle.
  if (d < 0) {
    resetAllocationCycle(cycle, refill);
    d = tryGroups(cycle, nExclude, excludeGroups);
  }
  excludeGroups[nExclude] = d < 0 ? -1 : faP->sgP->getFailureGroupIndex(d);
  return d;
}

// Searches backwards from firstGroup for a group with disks and starts the replica cycle there.
// With three groups and firstGroup 0, group 2 is tried first; if it has a disk, the replica cycle
// continues at group 0 while the original one continues at group 1, which keeps the two apart.
void RoundRobinStripeMethod::positionReplicaCycle(int firstGroup)
{
  for (int k = 1; k < nFailureGroups; k++) {
    // The remainder of a negative number is negative in C++, so -1 % 3 gives -1 and adding 3 makes
    // it 2.
    int g = ((firstGroup - k) % nFailureGroups + nFailureGroups) % nFailureGroups;
    if (groupDisksInCycle(faP->sgP, g, allocCycleBitmapP, choosableDisksBitmapP) > 0) {
      // The random disk is drawn before the call is entered, which matters because the call
      // overwrites the same bitmap.
      getFirstDiskInAllocationCycle(&replicaCycle, choosableDisksBitmapP->findRandomOneBit());
      return;
    }
  }
  // No other group has a disk in the cycle, so the replica cycle just starts where the original
  // one does.
  replicaCycle.nextFailureGroup = originalCycle.nextFailureGroup;
}

Errno RoundRobinStripeMethod::resetDisk()
{
  Errno err = resetBaseStripeMethod(StripeRoundRobin);
  if (err != E_OK)
    return err;
  nFailureGroups = faP->sgP->getNFailureGroups();
  delete[] originalCycle.nextDiskP;
  delete[] replicaCycle.nextDiskP;
  // Clears the freed pointers before anything can fail, so an early return leaves nothing for the
  // destructor to free twice.
  originalCycle = rr_cycle_struct();
  replicaCycle = rr_cycle_struct();
  int nGroups = nFailureGroups > 0 ? nFailureGroups : 1;
  originalCycle.nextDiskP = new (std::nothrow) int[nGroups]();
  replicaCycle.nextDiskP = new (std::nothrow) int[nGroups]();
  if (!sizeBitmap(&choosableDisksBitmapP, nDisks) || !sizeBitmap(&allocCycleBitmapP, nDisks) ||
      originalCycle.nextDiskP == nullptr || replicaCycle.nextDiskP == nullptr)
    return E_NOMEM;
  // The first call fills the shared bitmap; the second needs only to set its own positions.
  resetAllocationCycle(&originalCycle, 1);
  resetAllocationCycle(&replicaCycle, 0);
  // Without failure groups the modulo in the cycle code would divide by zero, so that case never
  // gets there.
  int f = nFailureGroups > 0 ? getFirstDiskInAllocationCycle(&originalCycle, -1) : -1;
  // Disks that exist but cannot be used now give E_NOSPC; a group without disks gives
  // E_NO_ALLOC_DISKS.
  if (f < 0)
    return nDisks > 0 ? Errno(E_NOSPC) : Errno(E_NO_ALLOC_DISKS);
  positionReplicaCycle(f);
  return E_OK;
}

int RoundRobinStripeMethod::selectDisk(int replicaIndex, int* failureGroups)
{
  ASSERT(nDisks == faP->sgP->getNDisks());
  return getNextDiskInAllocationCycle(cycleFor(replicaIndex), 1, replicaIndex, failureGroups);
}

// Takes the disk out of both cycles at once, until a refill finds it set in both allocator bitmaps
// again.
void RoundRobinStripeMethod::excludeDisk(int diskIndex)
{
  Bit old;
  allocCycleBitmapP->setToZero(diskIndex, &old);
}

void RoundRobinStripeMethod::display()
{
  dprintf("  RoundRobin fileAllocator:\n");
  dprintf("    Number of failure groups %d, nextOriginal %d nextReplica %d\n", nFailureGroups,
          originalCycle.nextFailureGroup, replicaCycle.nextFailureGroup);
  for (int f = 0; f < nFailureGroups; f++)
    dprintf("      fg[%d] nextOriginalDisk %d nextReplicaDisk %d\n", f,
            originalCycle.nextDiskP != nullptr ? originalCycle.nextDiskP[f] : -1,
            replicaCycle.nextDiskP != nullptr ? replicaCycle.nextDiskP[f] : -1);
  displayBitmap(allocCycleBitmapP, "    Disks available at start of this allocation cycle:\n",
                "     allocCycleBitmapP is NULL\n");
  displayBitmap(choosableDisksBitmapP, "    Choosable disks for last allocation:\n",
                "     choosableDisksBitmapP is NULL\n");
  displayBase();
}

// ---- Random ----

RandomStripeMethod::~RandomStripeMethod()
{
  delete choosableDisksBitmapP;
  delete replicaDisksBitmapP;
}

// Only sizes the bitmaps. Their contents are worked out anew by each selection, so there is no
// state for excludeDisk to change.
Errno RandomStripeMethod::resetDisk()
{
  Errno err = resetBaseStripeMethod(StripeRandom);
  if (err != E_OK)
    return err;
  if (!sizeBitmap(&choosableDisksBitmapP, nDisks) || !sizeBitmap(&replicaDisksBitmapP, nDisks))
    return E_NOMEM;
  return E_OK;
}

int RandomStripeMethod::selectDisk(int replicaIndex, int* failureGroups)
{
  ASSERT(nDisks == faP->sgP->getNDisks());
  ASSERT(nDisks == faP->availDisksBitmapP->getSize());
  ASSERT(nDisks == faP->allocDisksBitmapP->getSize());
  Bitmap::AND(faP->availDisksBitmapP, faP->allocDisksBitmapP, choosableDisksBitmapP);
  const Bitmap* candidates = choosableDisksBitmapP;
  if (replicaIndex > 0) {
    unionOfGroups(failureGroups, replicaIndex, replicaDisksBitmapP);
    // The bitmap goes in as the disks to avoid and comes out as the candidates. With disks 0 to 3
    // choosable, groups {0,1} and {2,3} and the first replica on disk 0, it turns from {0,1} into
    // {2,3}.
    Bitmap::ANDNOT(choosableDisksBitmapP, replicaDisksBitmapP, replicaDisksBitmapP);
    candidates = replicaDisksBitmapP;
  }
  int d = candidates->findRandomOneBit();
  failureGroups[replicaIndex] = d < 0 ? -1 : faP->sgP->getFailureGroupIndex(d);
  return d;
}

void RandomStripeMethod::display()
{
  dprintf("  Random fileAllocator\n");
  displayBitmap(choosableDisksBitmapP, "    Choosable disks for allocation:\n",
                "     choosableDisksBitmapP is NULL\n");
  displayBitmap(replicaDisksBitmapP, "    Disks available for replica on the last allocation:\n",
                "     replicaDisksBitmapP is NULL\n");
  displayBase();
}

// ---- Balanced random ----

BalancedRandomStripeMethod::~BalancedRandomStripeMethod()
{
  freeMaps();
  delete tmpDisksBitmapP;
}

void BalancedRandomStripeMethod::freeMaps()
{
  delete primaryDiskmapP;
  delete replicaDiskmapP;
  // Cleared so that a reset that fails later, or the destructor, does not free the maps again.
  primaryDiskmapP = replicaDiskmapP = nullptr;
}

// After a failure the replica map may still be null, so selectDisk and excludeDisk may be used
// only once a reset has returned E_OK.
Errno BalancedRandomStripeMethod::resetDisk()
{
  Errno err = resetBaseStripeMethod(StripeBalancedRandom);
  if (err != E_OK)
    return err;
  freeMaps();
  primaryDiskmapP = newWeightedBitmap(faP->availDisksBitmapP, faP->allocDisksBitmapP);
  if (primaryDiskmapP == nullptr)
    return E_NOMEM;
  err = primaryDiskmapP->AssignWeights(faP->allocMapP, method, unsigned(faP->isDataAllocator));
  if (err != E_OK)
    return err;
  // Copied after the weights are assigned, so both maps start out equal. They are separate from
  // then on, and choosing first replicas does not use up the weight kept for the others.
  replicaDiskmapP = copyWeightedBitmap(primaryDiskmapP);
  if (replicaDiskmapP == nullptr || !sizeBitmap(&tmpDisksBitmapP, nDisks))
    return E_NOMEM;
  return E_OK;
}

int BalancedRandomStripeMethod::selectDisk(int replicaIndex, int* failureGroups)
{
  WeightedBitmap* map = primaryDiskmapP;
  const Bitmap* excludeP = nullptr;
  if (replicaIndex > 0) {
    map = replicaDiskmapP;
    unionOfGroups(failureGroups, replicaIndex, tmpDisksBitmapP);
    excludeP = tmpDisksBitmapP;
  }
  int d = map->findRandomOneBit(excludeP);
  // Earlier choices may have drained the weights of the disks still allowed, so they are refreshed
  // once before giving up.
  if (d < 0) {
    map->RefreshWeights();
    d = map->findRandomOneBit(excludeP);
  }
  if (d < 0) {
    failureGroups[replicaIndex] = -1;
    return -1;
  }
  // Charges only the map that was drawn from, and only after a disk was really found.
  map->decrementWeight(d);
  failureGroups[replicaIndex] = faP->sgP->getFailureGroupIndex(d);
  return d;
}

// Both maps have to exist, and the disk leaves both so that no replica is drawn to it.
void BalancedRandomStripeMethod::excludeDisk(int diskIndex)
{
  Errno err = primaryDiskmapP->setToZero(diskIndex);
  ASSERT_TEXT(err == E_OK, "err == E_OK");
  err = replicaDiskmapP->setToZero(diskIndex);
  ASSERT_TEXT(err == E_OK, "err == E_OK");
}

void BalancedRandomStripeMethod::display()
{
  dprintf("  BalancedRandom fileAllocator\n");
  if (primaryDiskmapP != nullptr)
    primaryDiskmapP->display("weighted primaryDiskmapP");
  else
    dprintf("    primaryDiskmapP is NULL\n");
  if (replicaDiskmapP != nullptr)
    replicaDiskmapP->display("weighted replicaDiskmapP");
  else
    dprintf("    replicaDiskmapP is NULL\n");
  displayBitmap(tmpDisksBitmapP, "  disks prohibited on the last allocation:\n",
                "  tmpDisksBitmapP is NULL\n");
  displayBase();
}

// ---- Restricted ----

Errno RestrictedStripeMethod::whyNotAllocatable(int* availP, int* statusP, int* allocP) const
{
  // The three outputs stay -1 when there is no disk or no bitmap to ask, which the display shows
  // as not determined.
  int d = restrictedAllocationDisk;
  *availP = *statusP = *allocP = -1;
  if (d < 0 || faP == nullptr || faP->availDisksBitmapP == nullptr ||
      faP->allocDisksBitmapP == nullptr)
    return E_DISK_UNAVAIL;
  *availP = d < faP->availDisksBitmapP->getSize() && faP->availDisksBitmapP->testBit(d);
  *statusP = faP->sgP->diskAvailableForAlloc(d);
  *allocP = d < faP->allocDisksBitmapP->getSize() && faP->allocDisksBitmapP->testBit(d);
  // An unavailable disk outranks a full one: E_NOSPC is returned only when the disk is available
  // but not set in the allocation bitmap.
  if (!*availP || !*statusP)
    return E_DISK_UNAVAIL;
  return *allocP ? E_OK : E_NOSPC;
}

// Ignores which replica is asked for and does not store a failure group, so callers cannot rely on
// that entry here.
int RestrictedStripeMethod::selectDisk(int, int*)
{
  int avail, status, alloc;
  Errno why = whyNotAllocatable(&avail, &status, &alloc);
  if (why == E_OK)
    return restrictedAllocationDisk;
  TRACE_X(TRACE_ALLOC, 1, HOOK_RESTRICTED_NONE, "restricted disk %d not allocatable, err %d\n",
          restrictedAllocationDisk, why);
  return -1;
}

void RestrictedStripeMethod::display()
{
  int avail, status, alloc;
  // The error is dropped because the dump prints the three answers behind it.
  whyNotAllocatable(&avail, &status, &alloc);
  dprintf("  Restricted fileAllocator\n");
  dprintf("    Restricted Disk = %d avail=%d/%d alloc=%d\n", restrictedAllocationDisk, avail,
          status, alloc);
  displayBase();
}
