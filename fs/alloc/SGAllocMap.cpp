// The allocation map's weights by stripe method and its fullness queries,
// answered from the descriptor and the allocation manager's free-space view.
#include "fs/alloc/SGAllocMap.h"

#include <new>

#include "classes/basic/Bitmap.h"
#include "fs/alloc/AllocMgrCalls.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_ALLOC_WEIGHTS = 0x30804101;
const unsigned HOOK_WEIGHTS_FALLBACK = 0x30804102;

// Start value of the searches for a smallest count; finding it unchanged means that no disk
// qualified.
constexpr int64_t NoSmallest = 0x7FFFFFFF;

}  // namespace

int SGAllocMap::diskStamp() const
{
  // The sum differs once either counter has grown, so one int is enough to notice both kinds of
  // change.
  return sgP->sgDesc.diskConfigVersion + sgP->diskStatusChangeCount;
}

const Bitmap* SGAllocMap::kindBitmap(unsigned isData) const
{
  return isData ? sgP->sgDesc.dataDisksBitmapP : sgP->sgDesc.metadataDisksBitmapP;
}

int SGAllocMap::isFileSystemAlmostFull(unsigned holdsDescMutex, unsigned isData) const
{
  ASSERT(almsvP != nullptr);
  int64_t spb = sgP->sgDesc.subblocksPerFullBlock;
  // Free subblocks are rounded down to full blocks: with 32 to a block, 100 free subblocks count
  // as 3. A file system of 1000 blocks is almost full below 50 free.
  int64_t freeBlocks = spb > 0 ? almTotalFreeSubblocks(almsvP, isData) / spb : 0;
  int64_t metaBlocks = 0;
  int64_t dataBlocks = sgP->getUpdatedNumBlocks(int(holdsDescMutex), &metaBlocks);
  int64_t total = isData ? dataBlocks : metaBlocks;
  return AlmostFullShare * double(total) > double(freeBlocks) ? 1 : 0;
}

int SGAllocMap::getDiskSubblocks(short diskIndex) const
{
  ASSERT(diskIndex >= 0);
  const SGDiskData* d = sgP->diskItem(diskIndex);
  int sectorsPerSubblock = sgP->sgDesc.sectorsPerSubblock;
  if (d == nullptr || sectorsPerSubblock <= 0)
    return 0;
  // The sector count is read as unsigned, so a disk of 3,000,000,000 sectors does not turn
  // negative; at 32 sectors a subblock it has 93,750,000.
  return int(int64_t(uint32_t(d->nSectors)) / sectorsPerSubblock);
}

int SGAllocMap::getDiskFreeSpace(short diskIndex)
{
  ASSERT(almsvP != nullptr);
  return (int)almFreeLocalViewForDisk(almsvP, diskIndex);
}

int SGAllocMap::isDiskAlmostFull(short diskIndex) const
{
  ASSERT(diskIndex >= 0);
  // An index past the last disk is reported as almost full rather than looked up.
  if (diskIndex >= sgP->getNDisks())
    return 1;
  int64_t freeSpace = almFreeLocalViewForDisk(almsvP, diskIndex);
  return double(freeSpace) < AlmostFullShare * double(getDiskSubblocks(diskIndex))
             ? 1
             : 0;
}

// version is in and out: it names the state the caller's weights were made from. The capacity and
// free-space methods leave the weights alone when it is still current, and 0 forces them to be
// computed; the round robin weights are always rewritten.
Errno SGAllocMap::getAllocWeights(StripeMethod method, unsigned isData, float* weights,
                                  int* version)
{
  TRACE_X(TRACE_ALLOC, 2, HOOK_ALLOC_WEIGHTS, "getAllocWeights(data=%d, vers=%d, method=%s, sg=%s)\n",
          isData, *version, stripeMethodName(method), sgP->nameP != nullptr ? sgP->nameP : "");
  switch (method) {
    case StripeBalancedRandom:
      return freeSpaceWeights(isData, weights, version);
    case StripeRandom:
    case StripeRoundRobin:
    case StripeBalancedRoundRobin:
      return roundRobinWeights(isData, weights, version);
    case StripeBalancedRandomCapacity:
      return capacityWeights(isData, weights, version);
    default:
      ASSERT_FAIL("0");
      return E_INVAL;
  }
}

Errno SGAllocMap::roundRobinWeights(unsigned isData, float* weights, int* version) const
{
  const Bitmap* b = kindBitmap(isData);
  int n = sgP->getNDisks();
  // A descriptor without the bitmap gives no disk any weight.
  ASSERT_TEXT(b == nullptr || b->getSize() == n || n == 0,
              "availDisksBitmapP->getSize() == nDisks");
  for (int d = 0; d < n; d++)
    weights[d] = b != nullptr && b->testBit(d) ? 1.0f : 0.0f;
  *version = diskStamp();
  return E_OK;
}

// Weights are relative to the smallest disk of the kind: 100, 200 and 150 subblocks give 1, 2 and
// 1.5.
Errno SGAllocMap::capacityWeights(unsigned isData, float* weights, int* version) const
{
  if (*version != 0 && *version == diskStamp())
    return E_OK;
  const Bitmap* b = kindBitmap(isData);
  int n = sgP->getNDisks();
  int64_t smallest = NoSmallest;
  for (int d = 0; b != nullptr && d < n; d++)
    if (b->testBit(d) && getDiskSubblocks(short(d)) < smallest)
      smallest = getDiskSubblocks(short(d));
  // Reached with no disk of the kind, with one of no capacity, or without a bitmap. Equal weights
  // avoid a division by 0, and the return keeps the loop below from using a null bitmap.
  if (smallest < 1 || smallest >= NoSmallest)
    return roundRobinWeights(isData, weights, version);
  for (int d = 0; d < n; d++)
    weights[d] = b->testBit(d) ? float(double(getDiskSubblocks(short(d))) / double(smallest)) : 0.0f;
  *version = diskStamp();
  return E_OK;
}

// Weighs disks by free blocks and falls back to capacity weights when the counts can't be had or
// show nothing free. Needs the descriptor mutex held on entry and holds it again on return.
Errno SGAllocMap::freeSpaceWeights(unsigned isData, float* weights, int* version)
{
  int64_t* counts = new (std::nothrow) int64_t[MaxSGDisks]();
  if (counts == nullptr) {
    TRACE_X(TRACE_ALLOC, 0, HOOK_WEIGHTS_FALLBACK, "getAllocWeights: no memory for counts\n");
    return E_NOMEM;
  }
  ASSERT(almsvP != nullptr);
  Errno err = E_OK;
  const Bitmap* b = kindBitmap(isData);
  if (*version != 0 && *version == almServerInfoVersion(almsvP)) {
    err = E_OK;
  } else if (b == nullptr) {
    TRACE_X(TRACE_ALLOC, 0, HOOK_WEIGHTS_FALLBACK, "getAllocWeights: no %s disk bitmap\n",
            isData ? "data" : "metadata");
    err = capacityWeights(isData, weights, version);
  } else {
    int n = sgP->getNDisks();
    // Taken before the mutex is released, to tell afterwards whether the counts still belong to
    // the same disks.
    int stamp = diskStamp();
    int serverVersion = 0;
    sgP->sgMutex.release();
    Errno countErr = almFreeBlockCounts(almsvP, counts, MaxSGDisks, &serverVersion);
    sgP->sgMutex.acquire();
    // Tested before the count's own error, so a change of disks is reported even if the count
    // failed too. The weights and version are then left as they were.
    if (n != sgP->getNDisks() || stamp != diskStamp()) {
      err = E_DISK_CONFIG_CHANGED;
    } else if (countErr != E_OK) {
      TRACE_X(TRACE_ALLOC, 0, HOOK_WEIGHTS_FALLBACK, "getAllocWeights: free counts err %d\n",
              countErr);
      err = capacityWeights(isData, weights, version);
    } else {
      int64_t smallest = NoSmallest;
      // Disks with nothing free are passed over here, or the divisor would be 0; they get weight 0
      // below. Counts of 50, 0 and 200 give 1, 0 and 4.
      for (int d = 0; d < n; d++)
        if (b->testBit(d) && counts[d] > 0 && counts[d] < smallest)
          smallest = counts[d];
      if (smallest < 1 || smallest >= NoSmallest) {
        TRACE_X(TRACE_ALLOC, 0, HOOK_WEIGHTS_FALLBACK, "getAllocWeights: no free blocks\n");
        err = capacityWeights(isData, weights, version);
      } else {
        for (int d = 0; d < n; d++)
          weights[d] = b->testBit(d) ? float(double(counts[d]) / double(smallest)) : 0.0f;
        *version = serverVersion;
      }
    }
  }
  // Every path after the allocation ends here, so the counts are freed on fallbacks and errors as
  // well.
  delete[] counts;
  return err;
}

Bitmap* SGAllocMap::getAllocDisksBitmapP() const
{
  ASSERT(almsvP != nullptr);
  return almAllocDisksBitmapP(almsvP);
}

int SGAllocMap::setAllocDisksBitmap(short diskIndex, unsigned allowed, int minFree)
{
  ASSERT(almsvP != nullptr);
  return almSetAllocDisksBitmap(almsvP, diskIndex, allowed, minFree);
}

Errno SGAllocMap::resetAllocDisksBitmap()
{
  ASSERT(almsvP != nullptr);
  return almResetAllocManager(almsvP, 0, 0);
}
