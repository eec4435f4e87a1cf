// The values derived from a file-system descriptor: its geometry, checked
// with the messages that file-system creation shows, and its disks in use,
// failure groups and full-block counts.
#include <cstring>
#include <memory>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/Bitmap.h"
#include "fs/alloc/InodeAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

namespace {

constexpr int CatSet = 28;
constexpr int RequiredSubblocksPerFullBlock = 32;
constexpr int MaxReplicas = 2;
constexpr int PageBytes = 4096;
// Bytes of an inode and of an indirect block before their address arrays.
constexpr int InodeHeaderBytes = INODE_DISKADDR_OFFSET;
constexpr int IndBlockHeaderBytes = INDBLOCK_DISKADDR_OFFSET;

// A quotient of values read from disk: a divisor that is not positive
// gives 0, so that a bad descriptor reaches its checks without a fault.
int32_t quot(int64_t a, int64_t b) { return b > 0 ? (int32_t)(a / b) : 0; }
int64_t ceilDiv(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

int log2IfPowerOf2(int v)
{
  if (v <= 0 || (v & (v - 1)) != 0)
    return 0;
  return __builtin_ctz((unsigned)v);
}

// Kinds of disk that a failure group holds.
constexpr uint8_t GroupData = 1, GroupMetadata = 2, GroupLogs = 4;

bool inUse(const SGDiskData* d)
{
  return d->status == DiskInUse || d->status == DiskReplacement;
}

}  // namespace

void StripeGroupDesc::calcActiveInodesPerISegment()
{
  int64_t r = imapLayout.nRegions, i = nInodes, s = imapLayout.nBitsPerSubsegment;
  if (r == 0) {
    activeInodesPerISegment = 0;
    return;
  }
  if (nSegmentsPerIRegion >= 2) {
    activeInodesPerISegment = imapLayout.nBitsPerSegment;
    return;
  }
  if (imapLayout.imType == imScatter) {
    activeInodesPerISegment = (int32_t)ceilDiv(i, r);
    return;
  }
  ASSERTRC(imapLayout.imType == imCluster, imapLayout.imType, 0,
           "invalid imType in calcActiveInodesPerISegment");
  activeInodesPerISegment = (int32_t)(ceilDiv(ceilDiv(i, s), r) * s);
}

// Step 2 of calcStripeGroupParms1: every geometry value.
static void computeGeometry(StripeGroupDesc& d)
{
  d.sectorsPerSubblock = quot(d.subblockSize, d.sectorSize);
  d.sectorsPerFullBlock = quot(d.fullBlockSize, d.sectorSize);
  d.sectorsPerInode = quot(d.inodeSize, d.sectorSize);
  d.subblocksPerIndBlock = quot(d.indirectBlockSize, d.subblockSize);
  d.sectorsPerIndBlock = (int32_t)((int64_t)d.subblocksPerIndBlock * d.sectorsPerSubblock);
  d.dataBytesPerFullBlock = d.fullBlockSize;
  d.inodesPerBlock = quot((int64_t)d.subblockSize * d.subblocksPerInodeBlock, d.inodeSize);
  d.imapBits = (int32_t)((int64_t)d.imapLayout.nRegions * d.imapLayout.nBitsPerSegment);
  d.imapSubsegBits = (int32_t)((int64_t)d.imapLayout.nRegions * d.imapLayout.nBitsPerSubsegment);
  int64_t segBytes = SGInodeMap::calcBytesPerSegment(d.imapLayout.nBitsPerSegment);
  d.pagesPerISegment =
      (int32_t)(((int64_t)d.sectorSize * ceilDiv(segBytes, d.sectorSize) + PageBytes - 1) /
                PageBytes);
  // A map type the code does not know is refused by the checks below.
  if (d.imapLayout.imType == imScatter || d.imapLayout.imType == imCluster)
    d.calcActiveInodesPerISegment();
  else
    d.activeInodesPerISegment = 0;
  d.subblockShift = log2IfPowerOf2(d.subblockSize);
  d.diskAddrsPerInode = quot((int64_t)d.inodeSize - InodeHeaderBytes, d.diskAddrSize);
  d.diskAddrsPerIndBlock = quot((int64_t)d.indirectBlockSize - IndBlockHeaderBytes, d.diskAddrSize);
}

namespace {

// One check of the geometry, in the order of the checks: it fails when
// `fails` says so (a function, so that no check divides by a size that an
// earlier one refused); its message (catalogue set 28) takes `arg` for %d.
typedef const StripeGroupDesc& D;
struct GeometryCheck {
  bool (*fails)(D d);
  int number;
  const char* text;
  int arg;
};

const char* const BadDescText = "Bad file system descriptor.\n";

const GeometryCheck GeometryChecks[] = {
    {[](D d) { return d.inodeSize < 1; }, 5, "Inode size must be greater than zero.\n", 0},
    {[](D d) { return d.subblocksPerFullBlock != RequiredSubblocksPerFullBlock; }, 20,
     "SubblocksPerFullBlock was not 32.\n", 0},
    // A sector size has no message of its own; the checks after divide by it.
    {[](D d) { return d.sectorSize < 1; }, 2, BadDescText, 0},
    {[](D d) { return d.inodeSize % d.sectorSize != 0; }, 6,
     "Inode size must be a multiple of logical sector size.\n", 0},
    {[](D d) { return d.inodeSize < d.sectorSize; }, 7,
     "Inode size must be at least as large as the logical sector size.\n", 0},
    {[](D d) { return d.subblockSize % d.sectorSize != 0; }, 8,
     "Minimum fragment size must be a multiple of logical sector size.\n", 0},
    {[](D d) { return d.avgFileSize >= 0 && d.subblockSize > d.avgFileSize; }, 21,
     "The average file size must be at least as large as the min fragment size\n", 0},
    {[](D d) { return d.subblockSize < 1; }, 9,
     "Minimum fragment size must be greater than zero.\n", 0},
    {[](D d) { return d.indirectBlockSize < d.subblockSize; }, 12,
     "Indirect block size must be at least as large as the minimum fragment size.\n", 0},
    {[](D d) { return d.indirectBlockSize % d.subblockSize != 0; }, 13,
     "Indirect block size must be a multiple of the minimum fragment size.\n", 0},
    {[](D d) { return d.indirectBlockSize > d.fullBlockSize; }, 14,
     "Indirect block size must be less than full data block size.\n", 0},
    {[](D d) { return d.defaultMetadataReplicas > d.defaultMaxMetadataReplicas; }, 15,
     "Default metadata replicas must be less than or equal to default maximum number of "
     "metadata replicas.\n",
     0},
    {[](D d) { return d.defaultDataReplicas > d.defaultMaxDataReplicas; }, 16,
     "Default data replicas must be less than or equal to default maximum number of data "
     "replicas.\n",
     0},
    {[](D d) { return d.defaultMaxMetadataReplicas > MaxReplicas; }, 17,
     "Default maximum metadata replicas must be less than or equal to %d.\n", MaxReplicas},
    {[](D d) { return d.defaultMaxDataReplicas > MaxReplicas; }, 18,
     "Default maximum data replicas must be less than or equal to %d.\n", MaxReplicas},
    {[](D d) { return d.diskAddrsPerIndBlock < d.diskAddrsPerInode; }, 19,
     "Indirect blocks must be at least as big as inodes.\n", 0},
    {[](D d) {
       return d.imapLayout.imType == imCluster &&
              (d.imapLayout.nBitsPerSubsegment < 1 ||
               d.imapLayout.nBitsPerSegment % d.imapLayout.nBitsPerSubsegment != 0);
     },
     2, BadDescText, 0},
    // A map type that no code knows: refused here rather than asserted later.
    {[](D d) { return d.imapLayout.imType != imScatter && d.imapLayout.imType != imCluster; }, 2,
     BadDescText, 0},
};

}  // namespace

Errno StripeGroupDesc::calcStripeGroupParms1(int cmdFd)
{
  int64_t full = (int64_t)subblockSize * subblocksPerFullBlock;
  if (full > IndexToAllocSize(MaxAllocSizeIndex)) {
    printErrnoMsg(cmdFd, E_BLOCK_TOO_BIG, nullptr);
    return E_BLOCK_TOO_BIG;
  }
  fullBlockSize = (int32_t)full;
  computeGeometry(*this);
  for (const GeometryCheck& c : GeometryChecks) {
    if (c.fails(*this)) {
      eprintf(cmdFd, CatSet, c.number, c.text, c.arg);
      return E_INVAL;
    }
  }
  return E_OK;
}

// ------------------------------------------------- disks and failure groups

namespace {

int64_t fullBlocksOf(const SGDiskData* d, int sectorsPerFullBlock)
{
  if (sectorsPerFullBlock <= 0)
    return 0;
  int64_t usable = d->nSectors;
  if (d->alignSectors != 0)
    usable -= int64_t{sectorsPerFullBlock} - d->alignSectors;  // a descriptor from disk may hold any value
  return usable / sectorsPerFullBlock;
}

}  // namespace

Errno StripeGroupDesc::calcStripeGroupParms2()
{
  std::unique_ptr<int32_t[]> groupIds(new (std::nothrow) int32_t[sgdesc::MaxDiskDataItems]);
  std::unique_ptr<uint8_t[]> groupFlags(new (std::nothrow) uint8_t[sgdesc::MaxDiskDataItems]());
  if (!groupIds || !groupFlags)
    return E_NOMEM;

  nDisksInUse = nDisksForLogs = 0;
  nFullBlocks = nMFullBlocks = 0;
  for (int i = 0; i < nDiskDataItems; i++) {
    const SGDiskData* d = diskDataPP[i];
    if (!inUse(d))
      continue;
    nDisksInUse++;
    if (d->holdsMetadata && d->availability != DiskUnavailable)
      nDisksForLogs++;
    int64_t blocks = fullBlocksOf(d, sectorsPerFullBlock);
    if (d->holdsData)
      nFullBlocks += blocks;
    if (d->holdsMetadata)
      nMFullBlocks += blocks;
  }

  // One bit per disk item; a descriptor without items still has a bitmap.
  int nBits = nDiskDataItems > 0 ? nDiskDataItems : 1;
  dataDisksBitmapP = reuseBitmap(dataDisksBitmapP, nBits, ZeroBit);
  metadataDisksBitmapP = reuseBitmap(metadataDisksBitmapP, nBits, ZeroBit);
  if (dataDisksBitmapP == nullptr || metadataDisksBitmapP == nullptr)
    return E_NOMEM;

  int nGroups = 0;
  for (int i = 0; i < nDiskDataItems; i++) {
    SGDiskData* d = diskDataPP[i];
    if (!inUse(d)) {
      d->fgIndex = -1;
      continue;
    }
    int g = 0;
    if (d->failureGroupId != -1)
      while (g < nGroups && groupIds[g] != d->failureGroupId)
        g++;
    else
      g = nGroups;
    if (g == nGroups) {
      failureGroupBitmapP[g] = reuseBitmap(failureGroupBitmapP[g], nBits, ZeroBit);
      if (failureGroupBitmapP[g] == nullptr)
        return E_NOMEM;
      groupIds[g] = d->failureGroupId;
      nGroups++;
    }
    Bit old;
    failureGroupBitmapP[g]->setToOne(i, &old);
    d->fgIndex = g;
    if (d->holdsData) {
      dataDisksBitmapP->setToOne(i, &old);
      groupFlags[g] |= GroupData;
    }
    if (d->holdsMetadata) {
      metadataDisksBitmapP->setToOne(i, &old);
      groupFlags[g] |= GroupMetadata;
      if (d->availability != DiskUnavailable)
        groupFlags[g] |= GroupLogs;
    }
  }
  for (int g = nGroups; g < sgdesc::MaxDiskDataItems && failureGroupBitmapP[g] != nullptr; g++) {
    delete failureGroupBitmapP[g];
    failureGroupBitmapP[g] = nullptr;
  }

  nFailureGroups = nGroups;
  nDataFailureGroups = nMetadataFailureGroups = nLogFailureGroups = 0;
  for (int g = 0; g < nGroups; g++) {
    nDataFailureGroups += (groupFlags[g] & GroupData) != 0;
    nMetadataFailureGroups += (groupFlags[g] & GroupMetadata) != 0;
    nLogFailureGroups += (groupFlags[g] & GroupLogs) != 0;
  }
  return E_OK;
}
