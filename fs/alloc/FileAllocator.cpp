// The file allocator (see FileAllocator.h): reset to the disk configuration,
// one replica on one disk, new blocks with their replicas in different
// failure groups, reallocation while restriping, and the dump.
#include "fs/alloc/FileAllocator.h"

#include <new>

#include "classes/basic/Bitmap.h"
#include "fs/alloc/BaseAllocMap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/Repair.h"
#include "fs/alloc/StripeMethods.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// Places blocks by joining two parts: the stripe method names a disk, and the allocation map finds
// space on it. alloc and realloc run one attempt under the allocator mutex and sgMutex; when it
// returns E_DISK_CONFIG_CHANGED they reset the allocator and try again. sgMutex is given up while
// the map searches for space, so the remembered configuration is compared with the stripe group's
// once the mutex is held again. diskEffortP carries what one allocation learned about a disk over
// to the next: lack of space can raise a disk's effort, regained space lowers it.
constexpr int REALLOC_EFFORT = FileAllocator::nEfforts - 1;
constexpr int USES_BEFORE_RESET = 507;   // shown by the dump; the pools reset then
enum CheckKind { checkData = 1, checkMetadata = 2 };

void atomicAdd(int32_t* p, int d) { __atomic_add_fetch(p, d, __ATOMIC_ACQ_REL); }

}  // namespace

FileAllocator::FileAllocator(BaseAllocMap* map, StripeGroup* sg, unsigned isData)
    : sgP(sg), allocMapP(map), isDataAllocator(isData ? 1 : 0)
{
  markInvalid();
}

FileAllocator::~FileAllocator()
{
  markInvalid();
  clean();
  delete stripeMethodP;
  delete[] diskEffortP;
  for (int*& m : minFreeRequired)
    delete[] m;
  // availDisksBitmapP and allocDisksBitmapP are not freed here: they come from the descriptor and
  // the map.
  delete scratchBitmapP;
  delete fullDisksP;
}

void FileAllocator::markInvalid()
{
  statusChangeCount = -1;
  disksVersion = -1;
}

void FileAllocator::clean()
{
  mutex.acquire();
  if (stripeMethodP != nullptr)
    stripeMethodP->cleanStripeMethod();
  mutex.release();
}

void cleanFileAllocator(FileAllocator* aP) { aP->clean(); }

bool FileAllocator::isRestrictedAllocator() const
{
  return stripeMethodP != nullptr && stripeMethodP->isRestrictedAlloc();
}

bool FileAllocator::isStale() const
{
  return statusChangeCount != sgP->diskStatusChangeCount ||
         disksVersion != sgP->sgDesc.diskConfigVersion || nDisks != sgP->getNDisks();
}

// Gives the lowest effort whose free-space floor the disk still meets. A disk of 16000 subblocks
// has the floors 3200, 800 and 160: 1000 free gives effort 1, and 100 free, below all three, still
// gives 2.
int FileAllocator::effortFor(int disk, int freeSpace) const
{
  for (int e = 0; e < nEfforts; e++)
    if (freeSpace >= minFreeRequired[e][disk])
      return e;
  return nEfforts - 1;
}

void FileAllocator::setEfforts()
{
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int e = 0; e < nEfforts; e++) {
    // A budget of no region would fail every search that needs a new
    // segment on a map of few regions.
    int budget = (int)(d.nAllocRegions * regionShare[e]);
    // With 10 regions the budgets are 7, 9 and 10; with 1 region the first two are cut to 0 and
    // become 1.
    maxRegions[e] = budget > 0 ? budget : 1;
  }
  for (int i = 0; i < nDisks; i++) {
    // A missing disk item gives size 0 and so floors of 0. nSectors is read as unsigned, so that a
    // count with the top bit set does not turn negative.
    const SGDiskData* di = sgP->diskItem(i);
    int64_t size = di != nullptr && d.sectorsPerSubblock > 0
                       ? (int64_t)(uint32_t)di->nSectors / d.sectorsPerSubblock
                       : 0;
    for (int e = 0; e < nEfforts; e++)
      minFreeRequired[e][i] = (int)(size * minFreeShare[e]);
  }
}

// Rebuilds what depends on the disk configuration, except the disks' current efforts, which reset
// fills in afterwards. The caller holds the allocator mutex and sgMutex. An error can leave the
// allocator partly built, which is why reset marks it invalid when it gives up.
Errno FileAllocator::resetLocked(StripeMethod method)
{
  if (diskEffortP != nullptr)
    atomicAdd(isDataAllocator ? &sgP->dataAllocReset : &sgP->metaAllocReset, 1);
  useCount = 0;
  statusChangeCount = sgP->diskStatusChangeCount;
  disksVersion = sgP->sgDesc.diskConfigVersion;
  nDisks = sgP->getNDisks();
  availDisksBitmapP =
      isDataAllocator ? sgP->sgDesc.dataDisksBitmapP : sgP->sgDesc.metadataDisksBitmapP;
  allocDisksBitmapP = allocMapP->getAllocDisksBitmapP();
  delete scratchBitmapP;
  scratchBitmapP = nullptr;
  fullDisksP = reuseBitmap(fullDisksP, nDisks > 0 ? nDisks : 1, ZeroBit);
  if (availDisksBitmapP == nullptr || allocDisksBitmapP == nullptr || fullDisksP == nullptr)
    return E_NOMEM;
  if (stripeMethodP == nullptr || stripeMethodP->getStripeMethod() != method) {
    // A restricted method needs a disk index, and none is known here.
    ASSERT_TEXT(method != StripeRestricted, "stripeMethod != StripeRestricted");
    delete stripeMethodP;
    stripeMethodP = newStripeMethod(this, method, isDataAllocator, -1);
    if (stripeMethodP == nullptr)
      return E_NOMEM;
  }
  Errno e = stripeMethodP->resetDisk();
  if (e != E_OK)
    return e;
  delete[] diskEffortP;
  diskEffortP = new (std::nothrow) unsigned char[nDisks > 0 ? nDisks : 1]();
  bool ok = diskEffortP != nullptr;
  for (int*& m : minFreeRequired) {
    delete[] m;
    m = new (std::nothrow) int[nDisks > 0 ? nDisks : 1]();
    ok = ok && m != nullptr;
  }
  if (!ok)
    return E_NOMEM;
  setEfforts();
  return E_OK;
}

Errno FileAllocator::reset(StripeGroup* sg, unsigned isData, StripeMethod method)
{
  ASSERT_TEXT(sgP == sg, "sgP == sgrpP");
  ASSERT_TEXT((isData != 0) == (isDataAllocator != 0), "isData == isDataAllocator");
  Errno e;
  do {
    mutex.acquire();
    sgP->sgMutex.acquire();
    e = resetLocked(method);
    sgP->sgMutex.release();
    if (e == E_OK)
      for (int d = 0; d < nDisks; d++)
        diskEffortP[d] = (unsigned char)effortFor(d, allocMapP->getDiskFreeSpace(d));
    mutex.release();
  } while (e == E_DISK_CONFIG_CHANGED);
  if (e != E_OK)
    markInvalid();
  return e;
}

// Leaves with sgMutex held, as on entry. When the disks changed during the map's call it returns
// E_DISK_CONFIG_CHANGED even if space was found; the replica is then already in addrP, and
// allocOnce gives it back.
Errno FileAllocator::allocOneBlock(int diskIndex, int nSubblocks, fsDiskAddr* addrP,
                                   long long* lsnP)
{
  ASSERT_TEXT(sgP->diskAvailableForAlloc(diskIndex), "sgP->diskAvailableForAlloc(diskIndex)");
  if (sgP->isPanicked())
    return E_PANIC;
  sgP->sgMutex.release();
  int e = diskEffortP[diskIndex];
  // Copies, because the map gets pointers to them and maxRegions must keep its values for later
  // calls.
  int budget1 = maxRegions[e], budget2 = maxRegions[e];
  DiskAddr48 da;
  Errno r = allocMapP->alloc((short)diskIndex, nSubblocks, &da, lsnP, &budget1, &budget2,
                             isDataAllocator);
  if (r == E_OK) {
    addrP->append(da);
  } else {
    // Not offered again until the disk has regained this much.
    sgP->almServerMutex.acquire();
    allocMapP->setAllocDisksBitmap((short)diskIndex, 0, minFreeRequired[e][diskIndex]);
    sgP->almServerMutex.release();
    stripeMethodP->excludeDisk(diskIndex);
  }
  sgP->sgMutex.acquire();
  return isStale() ? E_DISK_CONFIG_CHANGED : r;
}

// Goes down one level at most. The caller makes sure the effort is at least 1, as e - 1 is an
// index. With a floor of 3200 for effort 0, a disk at effort 1 needs 3201 free to go down.
Errno FileAllocator::lowerEffortIfFree(int disk)
{
  int e = diskEffortP[disk];
  sgP->sgMutex.release();
  int freeSpace = allocMapP->getDiskFreeSpace((short)disk);
  sgP->sgMutex.acquire();
  if (isStale())
    return E_DISK_CONFIG_CHANGED;
  if (freeSpace > minFreeRequired[e - 1][disk])
    diskEffortP[disk] = (unsigned char)(e - 1);
  return E_OK;
}

// Turns available disks back on that are off in the map's bitmap, once enough of them are off, and
// raises their effort so that the next search there covers more regions. E_OK does not tell
// whether any disk was turned on.
Errno FileAllocator::widenSearch()
{
  // almServerMutex is taken before sgMutex, so sgMutex has to be dropped and taken again, and the
  // configuration checked anew.
  sgP->sgMutex.release();
  sgP->almServerMutex.acquire();
  sgP->sgMutex.acquire();
  if (isStale()) {
    sgP->almServerMutex.release();
    return E_DISK_CONFIG_CHANGED;
  }
  auto offAndLow = [&](int d) {
    return availDisksBitmapP->testBit(d) && !allocDisksBitmapP->testBit(d) && diskEffortP[d] <= 1;
  };
  int n = 0;
  for (int d = 0; d < nDisks; d++)
    n += offAndLow(d) ? 1 : 0;
  if (allocMapP->isFileSystemAlmostFull(1, 1))
    n = nDisks;
  // Integer division: of 5 available disks, 2 that are off suffice, and with a single one the
  // threshold is 0.
  if (n >= availDisksBitmapP->getNumberOfOnes() / 2) {
    for (int d = 0; d < nDisks; d++) {
      if (!offAndLow(d))
        continue;
      // offAndLow admits efforts 0 and 1 only, so this never goes past 2, the last index of the
      // effort arrays.
      diskEffortP[d]++;
      allocMapP->setAllocDisksBitmap((short)d, 1, 0);
    }
  }
  sgP->almServerMutex.release();
  return E_OK;
}

void FileAllocator::release(fsDiskAddr* addrP)
{
  if (addrP->nValidDiskAddrs > 0)
    allocMapP->dealloc(*addrP, 0, 0);
  *addrP = fsDiskAddr();
}

// Has CheckFsDaAvailability look at a placed block and settles the final code. On failure the
// block is given back and addrP is emptied. When one replica was exchanged, the new one stays and
// a plain E_OK becomes E_UNBALANCED_REPLACED, so a caller can hold a placed block with a code
// other than E_OK.
Errno FileAllocator::checkAvailability(int strictness, Errno result, fsDiskAddr* addrP,
                                       long long* lsnP)
{
  int replaced = -1;
  DiskAddr48 replacement;
  Errno a = CheckFsDaAvailability(sgP, *addrP, isDataAllocator ? checkData : checkMetadata, 0,
                                  strictness <= 1 ? &scratchBitmapP : nullptr, &replaced,
                                  &replacement, lsnP);
  if (a != E_OK) {
    if (!(a == E_UNBALANCED_REPLACED && result != E_OK))
      result = a;
    release(addrP);
  } else if (replaced >= 0) {
    // dealloc frees every replica in the address it gets, so the replaced one goes into an address
    // of its own, taken out before replace overwrites it.
    fsDiskAddr old;
    old.append(addrP->extract(replaced));
    old.setNSubblocks(addrP->getNSubblocks());
    addrP->replace(replaced, replacement);
    allocMapP->dealloc(old, 0, 0);
    if (result == E_OK)
      result = E_UNBALANCED_REPLACED;
  }
  return result;
}

// A restricted allocator stays so, since it must not leave its disk. Others take up the
// descriptor's present method, and realloc asks for the capacity variant of StripeBalancedRandom.
StripeMethod FileAllocator::methodAfterChange(bool capacityForBalanced) const
{
  if (stripeMethodP != nullptr && stripeMethodP->getStripeMethod() == StripeRestricted)
    return StripeRestricted;
  auto m = (StripeMethod)sgP->sgDesc.stripeMethod;
  return capacityForBalanced && m == StripeBalancedRandom ? StripeBalancedRandomCapacity : m;
}

// One attempt at a whole block. On return addrP holds replicas only if the block was kept; the
// code alone does not show this, as strictness 0 can keep a block of fewer replicas together with
// an error code.
Errno FileAllocator::allocOnce(int nReplicas, int nSubblocks, int strictness, fsDiskAddr* addrP,
                               long long* lsnP)
{
  *addrP = fsDiskAddr();
  addrP->setNSubblocks(nSubblocks);
  int placed = 0;
  bool balanced = true;
  int fgs[maxReplicas] = {-1, -1};
  Errno result = E_OK;
  mutex.acquire();
  sgP->sgMutex.acquire();
  if (isStale())
    result = E_DISK_CONFIG_CHANGED;
  else if (availDisksBitmapP->getNumberOfOnes() == 0)
    result = E_NOSPC;
  else
    fullDisksP->setAllToZero();
  while (result != E_DISK_CONFIG_CHANGED && availDisksBitmapP->getNumberOfOnes() > 0 &&
         placed < nReplicas) {
    int d = stripeMethodP->selectDisk(placed, fgs);
    // A disk that had no room comes back when its cycle refills, as soon as
    // the manager's view of its free space makes it allocatable again: the
    // block is asked of it again only at a higher effort.
    if (d < 0 || fullDisksP->testBit(d))
      break;
    int e = diskEffortP[d];
    Errno r = allocOneBlock(d, nSubblocks, addrP, lsnP);
    if (r == E_OK) {
      placed++;
      result = E_OK;
      if (strictness <= 1 && e >= 1 && (result = lowerEffortIfFree(d)) != E_OK)
        break;
    } else if (r == E_NOSPC || r == E_REGION_BUDGET) {
      result = r;
      if (e <= 1 && (result = widenSearch()) != E_OK)
        break;
      result = r;
      // Each failure for lack of space either raises the disk's effort or rules the disk out for
      // this block, so the loop ends. At effort 2 widenSearch is not called and the disk is ruled
      // out at once.
      if (diskEffortP[d] == e)
        fullDisksP->setToOne(d, nullptr);
    } else if (r == E_DISK_CONFIG_CHANGED) {
      result = r;
      break;
    } else {
      result = r;
      if (strictness > 1 && placed == 0) {
        balanced = false;
        result = E_UNBALANCED;
      }
      break;
    }
  }
  bool keep = false;
  if (result == E_OK) {
    keep = true;
    if (placed == 0) {
      result = E_NOSPC;
      keep = false;
    } else if (placed < nReplicas) {
      // With 2 replicas asked for and 1 placed, a single failure group gives E_FEW_FAILURE_GROUPS,
      // since there is no second group to use; with 3 groups it is E_NO_REPLICA_SPACE.
      int groups =
          isDataAllocator ? sgP->sgDesc.nDataFailureGroups : sgP->sgDesc.nMetadataFailureGroups;
      result = placed >= groups ? E_FEW_FAILURE_GROUPS : E_NO_REPLICA_SPACE;
      keep = strictness == 0;
    } else if (!balanced) {
      result = E_UNBALANCED;
      keep = strictness <= 1;
    }
  }
  sgP->sgMutex.release();
  if (!keep)
    release(addrP);
  else if (!stripeMethodP->isRestrictedAlloc())
    result = checkAvailability(strictness, result, addrP, lsnP);
  mutex.release();
  return result;
}

Errno FileAllocator::alloc(int nReplicas, int nSubblocks, int strictness, fsDiskAddr* addrP,
                           long long* lsnP)
{
  ASSERT_TEXT(nReplicas <= maxReplicas, "nReplicas <= 2");
  for (;;) {
    Errno r = allocOnce(nReplicas, nSubblocks, strictness, addrP, lsnP);
    if (r != E_DISK_CONFIG_CHANGED)
      return r;
    // The method is read under the mutex because a reset can replace stripeMethodP. The failed
    // attempt has already given its replicas back, so the retry starts empty.
    mutex.acquire();
    StripeMethod m = methodAfterChange(false);
    mutex.release();
    if ((r = reset(sgP, isDataAllocator, m)) != E_OK)
      return r;
  }
}

// Settles the replicas one by one: reselectDisk either leaves a replica on its old disk, whose
// address is copied, or names another disk, where space is allocated. oldAddr itself is not freed
// here.
Errno FileAllocator::reallocOnce(const fsDiskAddr& oldAddr, int nReplicas, int strictness,
                                 int seqLen, fsDiskAddr* newAddrP, long long* lsnP)
{
  int n = oldAddr.getNSubblocks();
  *newAddrP = fsDiskAddr();
  newAddrP->setNSubblocks(n);
  fsDiskAddr fresh;   // the replicas allocated here
  fresh.setNSubblocks(n);
  int fgs[maxReplicas] = {-1, -1};
  bool firstFailed = false;
  Errno result = E_OK;
  mutex.acquire();
  sgP->sgMutex.acquire();
  if (isStale())
    result = E_DISK_CONFIG_CHANGED;
  // Without restripe data the allocator starts afresh: the map's bitmap is reset and every disk
  // goes to effort 2, so the full region budget is open from the first try.
  if (result == E_OK && !stripeMethodP->hasRestripeData()) {
    sgP->sgMutex.release();
    Errno e = allocMapP->resetAllocDisksBitmap();
    if (e != E_OK) {
      mutex.release();
      return e;
    }
    for (int d = 0; d < nDisks; d++)
      diskEffortP[d] = REALLOC_EFFORT;
    sgP->sgMutex.acquire();
    if (isStale())
      result = E_DISK_CONFIG_CHANGED;
  }
  // i moves on only when a replica is settled. After a lack of space the same replica is tried
  // again, allocOneBlock having excluded the disk that failed.
  for (int i = 0; result == E_OK && i < nReplicas;) {
    DiskAddr48 oldDA = oldAddr.extract(i);
    // Disk numbers in an address start at 1, disk indexes at 0: number 3 is index 2, and an
    // invalid address gives -1.
    int old = oldDA != *DiskAddr48::invalidDiskAddrP ? oldDA.getDiskNum() - 1 : -1;
    Errno r = E_OK;
    int d = stripeMethodP->reselectDisk(old, seqLen, i, fgs, &r);
    if (r != E_OK) {
      // When strictness is above 1 and not even the first replica finds a place, the caller gets
      // E_NOSPC.
      firstFailed = r == E_NO_REPLICA_SPACE && strictness > 1 && i == 0;
      result = r;
    } else if (d == old) {
      newAddrP->append(oldDA);
      i++;
    } else {
      ASSERT_TEXT(d != -1, "diskIndex != -1");
      r = allocOneBlock(d, n, newAddrP, lsnP);
      if (r == E_OK) {
        fresh.append(newAddrP->extract(newAddrP->nValidDiskAddrs - 1));
        i++;
      } else if (r != E_NOSPC && r != E_REGION_BUDGET) {
        firstFailed = r != E_DISK_CONFIG_CHANGED && strictness > 1 && i == 0;
        result = r;
      }
    }
  }
  if (result != E_OK) {
    // Replicas left on their old disks are not in fresh: they still belong to oldAddr, and freeing
    // them would give away space the file uses.
    release(&fresh);
    *newAddrP = fsDiskAddr();
    if (firstFailed)
      result = E_NOSPC;
  }
  sgP->sgMutex.release();
  mutex.release();
  return result;
}

Errno FileAllocator::realloc(const fsDiskAddr& oldAddr, int nReplicas, int strictness, int seqLen,
                             fsDiskAddr* newAddrP, long long* lsnP)
{
  if (oldAddr.nValidDiskAddrs != nReplicas)
    return alloc(nReplicas, oldAddr.getNSubblocks(), strictness, newAddrP, lsnP);
  for (;;) {
    Errno r = reallocOnce(oldAddr, nReplicas, strictness, seqLen, newAddrP, lsnP);
    if (r != E_DISK_CONFIG_CHANGED)
      return r;
    mutex.acquire();
    StripeMethod m = methodAfterChange(true);
    mutex.release();
    if ((r = reset(sgP, isDataAllocator, m)) != E_OK)
      return r;
  }
}

// Takes no mutex itself. The null checks let it print an allocator whose reset failed part-way.
void FileAllocator::dump() const
{
  dprintf("  Dump of %s FileAllocator at 0x%lX\n", isDataAllocator ? "data" : "metadata",
          (unsigned long)this);
  dprintf("    disks %d Status %d dataVersion %d used %d of %d\n", nDisks, statusChangeCount,
          disksVersion, useCount, USES_BEFORE_RESET);
  if (availDisksBitmapP != nullptr) {
    dprintf("    Available disks %d: ", availDisksBitmapP->getNumberOfOnes());
    availDisksBitmapP->display(0);
  } else {
    dprintf("    availDisksBitmapP is NULL\n");
  }
  if (allocDisksBitmapP != nullptr) {
    dprintf("    Alloc disks bitmap: ");
    allocDisksBitmapP->display(0);
  } else {
    dprintf("    allocDisksBitmapP is NULL\n");
  }
  if (stripeMethodP != nullptr)
    stripeMethodP->display();
  else
    dprintf("    stripe Method = NULL\n");
  if (diskEffortP != nullptr) {
    for (int d = 0; d < nDisks; d++)
      dprintf("    Disk[%d] eff %d, %s", d, diskEffortP[d], d % 4 == 3 ? "\n" : "");
    dprintf("\n");
  } else {
    dprintf("    diskEffortP = NULL\n");
  }
  dprintf("    maxRegions %d at Effort[0..%d] =", nEfforts, nEfforts - 1);
  for (int r : maxRegions)
    dprintf(" %d", r);
  dprintf("\n");
  for (int d = 0; d < nDisks; d++) {
    const SGDiskData* di = sgP->diskItem(d);
    dprintf("    disk %d size %d minFreeRequired[0..%d] =", d, di != nullptr ? di->nSectors : 0,
            nEfforts - 1);
    for (int* m : minFreeRequired) {
      if (m == nullptr)
        dprintf(" NULL");
      else
        dprintf(" %d", m[d]);
    }
    dprintf("\n");
  }
}

FileAllocator* newFileAllocator(BaseAllocMap* map, StripeGroup* sg, StripeMethod method,
                                unsigned isData, int restrictedDisk, Errno* errP)
{
  auto* a = new (std::nothrow) FileAllocator(map, sg, isData);
  if (a == nullptr) {
    *errP = E_NOMEM;
    return nullptr;
  }
  // The method is installed before reset because resetLocked refuses to build a restricted one.
  // restrictedDisk counts only for StripeRestricted; other methods get -1.
  a->stripeMethodP =
      newStripeMethod(a, method, isData, method == StripeRestricted ? restrictedDisk : -1);
  *errP = a->stripeMethodP == nullptr ? E_NOMEM : a->reset(sg, isData, method);
  if (*errP != E_OK) {
    delete a;
    return nullptr;
  }
  return a;
}
