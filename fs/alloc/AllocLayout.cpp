// The block allocation map's layout: regions and segments, the two map
// types' conversions between disk sectors and map positions, which disks
// have areas in a record, the records' lengths and the check of a record.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "disk/Disk.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// Holds the arithmetic that ties disk sectors to places in the allocation map, and the rules for
// what a map record contains. Sector conversions go through block conversions, which branch on the
// map type, and each direction is the exact inverse of the other. The status predicates decide
// which disks count towards a record's length and which areas validateAlloc inspects. Everything
// is derived from the stripe group descriptor; only calcActiveSegmentLen stores its result in the
// segment.
const unsigned HOOK_SEG_LEN = 0x30810201;
const unsigned HOOK_NEW_SEG_LEN = 0x30810202;
const unsigned HOOK_BAD_MAGIC = 0x30810203;
const unsigned HOOK_BAD_CHECKSUM = 0x30810204;
const unsigned HOOK_BAD_AREA = 0x30810205;
const unsigned HOOK_BAD_HEADER = 0x30810206;
constexpr int SEG_LEN_TRACE_LEVEL = 8;

// Values of blockMapType. A scatter map deals consecutive blocks out to the regions in turn, while
// a cluster map gives each region one run of consecutive blocks. With 4 regions of 32 blocks,
// block 9 is block 2 of region 1 when scattered and block 9 of region 0 when clustered.
constexpr int MapScatter = 0;
constexpr int MapCluster = 1;

// d counts from 1, hence the d - 1. The map has one bit per subblock, so 1024 bits at 32 subblocks
// per block make 32 blocks.
int blocksPerRegion(short d, const StripeGroupDesc* descP)
{
  return descP->diskDataPP[d - 1]->allocBitsPerRegion / descP->subblocksPerFullBlock;
}

int bytesPerAllocRegion(const SGDiskData* di, const StripeGroupDesc* descP)
{
  return Suballocator::dataSize(di->allocBitsPerRegion / descP->subblocksPerFullBlock) +
         AREA_TAG_SIZE;
}

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Used for traces only; the fallback text gives the %s a string even when the disk object or its
// name is absent.
const char* diskName(const StripeGroup* sgP, int i)
{
  const Disk* d = i < MaxSGDisks ? sgP->diskP[i] : nullptr;
  return d != nullptr && d->name != nullptr ? d->name : "null";
}

// The longest end of an area of the segment over the disks that pass.
int segmentLength(const StripeGroup* sgP, int segNo, bool (*counts)(int), bool isNew)
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  // Starting from the header makes a segment without areas exactly one header long.
  int len = ALLOC_SEG_HEADER_SIZE;
  for (int i = 0; i < descP->nDiskDataItems; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr)
      continue;
    int bytes = counts(di->status) ? bytesPerAllocRegion(di, descP) : 0;
    // This is a maximum of end offsets and not a sum, so a gap left by an uncounted disk stays in
    // the length. Areas of 104 bytes at 48, 152 and 256 give 360; without the middle one it is
    // still 360, without the last one 256.
    if (di->allocSegNum == segNo && bytes > 0 && di->allocSegOffset + bytes > len)
      len = di->allocSegOffset + bytes;
    if (isNew)
      TRACE_X(TRACE_ALLOC, SEG_LEN_TRACE_LEVEL, HOOK_NEW_SEG_LEN,
              "calcNewSegLen[%d] disk %d %s stat %s segNo %d off %d + %d len %d\n", segNo, i,
              diskName(sgP, i), diskStatusName(di->status), di->allocSegNum, di->allocSegOffset,
              bytes, len);
    else
      TRACE_X(TRACE_ALLOC, SEG_LEN_TRACE_LEVEL, HOOK_SEG_LEN,
              "calcSegLen[%d] disk %d %s stat %s segNo %d off %d + %d act %d\n", segNo, i,
              diskName(sgP, i), diskStatusName(di->status), di->allocSegNum, di->allocSegOffset,
              bytes, len);
  }
  return len;
}

// Traces the first 32 bytes as eight words and returns the error, so that each failed check can
// end in one return statement.
Errno badRecord(const char* data)
{
  const unsigned char* h = u8(data);
  TRACE_X(TRACE_ALLOC, 1, HOOK_BAD_HEADER,
          "validateAlloc: header %08X %08X %08X %08X %08X %08X %08X %08X\n", getBE32(h),
          getBE32(h + 4), getBE32(h + 8), getBE32(h + 12), getBE32(h + 16), getBE32(h + 20),
          getBE32(h + 24), getBE32(h + 28));
  return E_VALIDATE;
}

}  // namespace

// True for the statuses whose area takes up room in the record as it stands, which includes disks
// still being added or deleted.
bool diskHasArea(int s)
{
  return s != DiskNotInUse && s != DiskBeingFormatted && s != DiskReferencesBeingRemoved;
}

// Narrower than diskHasArea: a disk being deleted keeps its area until the record is rewritten but
// has no bitmap in the cache.
bool diskGetsSuballocator(int s)
{
  return diskHasArea(s) && s != DiskBeingDeleted && s != DiskBeingDeletedP;
}

// Disks being added or deleted are left out because rewrite changes their tags record by record,
// so either the old or the new tag may be found meanwhile.
bool diskIsChecked(int s)
{
  return s == DiskInUse || s == DiskSuspended || s == DiskBeingEmptied ||
         s == DiskBeingReplaced || s == DiskReplacement;
}

// Suspended disks and disks being emptied or replaced have their areas checked but are not
// counted.
bool diskCountsInTotals(int s) { return s == DiskInUse || s == DiskReplacement; }

// Region 3, block 2 of a map with 4 regions is disk block 2 * 4 + 3 = 11 when scattered; clustered
// with 32 blocks per region it is 3 * 32 + 2 = 98. The disk number matters only for the cluster
// type, where region sizes differ by disk.
int SGAllocMap::allocBlk2DiskBlk(unsigned r, int q, short d, const StripeGroupDesc* descP)
{
  if (descP->blockMapType == MapScatter)
    return q * descP->nAllocRegions + (int)r;
  ASSERT_TEXT(descP->blockMapType == MapCluster,
              "invalid blockMapType in SGAllocMap::allocBlk2DiskBlk");
  return (int)r * blocksPerRegion(d, descP) + q;
}

void SGAllocMap::diskBlk2AllocBlk(int b, short d, const StripeGroupDesc* descP, unsigned& r,
                                  int& q)
{
  if (descP->blockMapType == MapScatter) {
    r = (unsigned)(b % descP->nAllocRegions);
    q = b / descP->nAllocRegions;
    return;
  }
  ASSERT_TEXT(descP->blockMapType == MapCluster,
              "invalid blockMapType in SGAllocMap::allocBlk2DiskBlk");
  int bpr = blocksPerRegion(d, descP);
  r = (unsigned)(b / bpr);
  q = b % bpr;
}

// p counts subblocks within the region. On a scatter map with 3 regions, 32 subblocks per block, 8
// sectors per subblock and no alignment, region 1 and p 33 give block 4, subblock 129 and sector
// 1032. With a nonzero alignSectors the first position can come out negative.
int SGAllocMap::allocSubblk2DiskSector(unsigned r, int p, short d, const StripeGroupDesc* descP)
{
  int spb = descP->subblocksPerFullBlock;
  return (spb * allocBlk2DiskBlk(r, p / spb, d, descP) + p % spb) * descP->sectorsPerSubblock -
         descP->diskDataPP[d - 1]->alignSectors;
}

void SGAllocMap::diskSector2AllocSubblk(int sector, short d, const StripeGroupDesc* descP,
                                        unsigned& r, int& p)
{
  int spb = descP->subblocksPerFullBlock;
  // The alignment is added before the division, since the subblock grid starts that many sectors
  // before sector 0. A sector inside a subblock rounds down to it: in the example above, 1035 also
  // leads to p 33.
  int u = (sector + descP->diskDataPP[d - 1]->alignSectors) / descP->sectorsPerSubblock;
  int q;
  diskBlk2AllocBlk(u / spb, d, descP, r, q);
  p = q * spb + u % spb;
}

void AllocSegment::calcActiveSegmentLen()
{
  activeBytes = segmentLength(sgP, segNo, diskHasArea, false);
  int ss = sgP->getSectorSize();
  // Rounded up to whole sectors: 360 active bytes with 512-byte sectors need a buffer of 512.
  bufSize = (activeBytes + ss - 1) / ss * ss;
}

int AllocSegment::calcNewSegmentDataLen() const
{
  return segmentLength(sgP, segNo, diskGetsSuballocator, true);
}

// Checks magic and format, then length and checksum, then the area tag of each checked disk in
// this segment. A null info ends the check after the checksum, as the areas cannot be located
// without a descriptor.
Errno AllocSegment::validateAlloc(const char* data, void* info)
{
  const auto* ctx = static_cast<const AllocValidateInfo*>(info);
  uint32_t magic = getBE32(u8(data + as_off::magic));
  uint32_t format = getBE32(u8(data + as_off::format));
  if (magic != ALLOC_SEG_MAGIC || format != ALLOC_SEG_FORMAT) {
    TRACE_X(TRACE_ALLOC, 1, HOOK_BAD_MAGIC, "validateAlloc: magic 0x%X format %d\n", magic,
            (int)format);
    return badRecord(data);
  }
  // A stored length of 0x80000000 or more turns negative here and fails the lower bound below.
  int dataLen = (int)getBE32(u8(data + as_off::dataLen));
  int nBytes = ctx != nullptr ? ctx->nBytes : -1;
  uint32_t sum = getBE32(u8(data + as_off::checksum));
  // The checksum may only run over bytes that were read.
  if (dataLen < ALLOC_SEG_HEADER_SIZE || (ctx != nullptr && dataLen > ctx->nBytes) ||
      (sum != NoChecksum && sum != CalcChecksum(data, dataLen, as_off::checksum))) {
    TRACE_X(TRACE_ALLOC, 1, HOOK_BAD_CHECKSUM,
            "validateAlloc: checksum 0x%X dataLen %d bytes %d\n", sum, dataLen, nBytes);
    return badRecord(data);
  }
  if (ctx == nullptr)
    return E_OK;
  const StripeGroupDesc* descP = &ctx->sgP->sgDesc;
  int spb = descP->subblocksPerFullBlock;
  for (int i = 0; i < descP->nDiskDataItems; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr || !diskIsChecked(di->status) || di->allocSegNum != ctx->segNo)
      continue;
    // Rounds a partial last block up, unlike bytesPerAllocRegion: 130 bits count as 5 blocks here
    // and as 4 there.
    int need = di->allocSegOffset + AREA_TAG_SIZE +
               Suballocator::dataSize((di->allocBitsPerRegion + spb - 1) / spb);
    // The order matters: the tag is read only once the area is known to lie behind the header and
    // within the bytes read.
    if (di->allocSegOffset < ALLOC_SEG_HEADER_SIZE || need > ctx->nBytes ||
        getBE32(u8(data + di->allocSegOffset)) != areaTag(i)) {
      // The size test is repeated so that the trace prints 0 instead of reading a tag beyond the
      // buffer.
      TRACE_X(TRACE_ALLOC, 1, HOOK_BAD_AREA, "validateAlloc: disk %d tag 0x%X needs %d of %d\n",
              i, need <= ctx->nBytes ? getBE32(u8(data + di->allocSegOffset)) : 0u, need,
              ctx->nBytes);
      return badRecord(data);
    }
  }
  return E_OK;
}
