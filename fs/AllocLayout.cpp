// The block allocation map's layout: regions and segments, the two map
// types' conversions between disk sectors and map positions, which disks
// have areas in a record, the records' lengths and the check of a record.
#include <cstring>

#include "classes/basic/BigEndian.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/Suballocator.h"
#include "fs/AllocSegment.h"
#include "fs/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Converts between places on disk and places in the allocation map, and sizes and validates the
// map's segment records. A region and a position in it name a block or subblock; the map type
// decides whether neighbouring disk blocks are spread over the regions or kept together in one. A
// record is a header followed by tagged areas, one per disk assigned to the segment, and the
// disk's status decides whether its area counts. Disk numbers passed in start at 1, while the
// descriptor's table starts at 0.
constexpr int MapScatter = 0;
constexpr int MapCluster = 1;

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

}  // namespace

bool diskHasArea(int s)
{
  return s != DiskNotInUse && s != DiskBeingFormatted && s != DiskReferencesBeingRemoved;
}

// Narrower than diskHasArea: a disk being deleted still occupies its area in the present record
// but gets none in a new one.
bool diskGetsSuballocator(int s)
{
  return diskHasArea(s) && s != DiskBeingDeleted && s != DiskBeingDeletedP;
}

// Lists the accepted states one by one, so validateAlloc skips the area of a disk in any other
// state.
bool diskIsChecked(int s)
{
  return s == DiskInUse || s == DiskSuspended || s == DiskBeingEmptied ||
         s == DiskBeingReplaced || s == DiskReplacement;
}

bool diskCountsInTotals(int s) { return s == DiskInUse || s == DiskReplacement; }

// With 10 regions, scatter puts r = 3, q = 2 at block 2 * 10 + 3 = 23. Cluster with 100 blocks per
// region puts it at 3 * 100 + 2 = 302.
int SGAllocMap::allocBlk2DiskBlk(unsigned r, int q, short d, const StripeGroupDesc* descP)
{
  if (descP->blockMapType == MapScatter)
    return q * descP->nAllocRegions + (int)r;
  ASSERT_TEXT(descP->blockMapType == MapCluster,
              "invalid blockMapType in SGAllocMap::allocBlk2DiskBlk");
  return (int)r * blocksPerRegion(d, descP) + q;
}

// Exact inverse of allocBlk2DiskBlk: among 10 scattered regions, block 23 gives r = 23 % 10 = 3
// and q = 23 / 10 = 2.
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

// Splits p into block and remainder, since only whole blocks are scattered. With 32 subblocks per
// block, p = 70 is subblock 6 of q = 2; at disk block 23 that is subblock 742, and with 16 sectors
// each and alignSectors 8, sector 11864.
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
  // The alignment must be added back before dividing: (11864 + 8) / 16 = 742. Any sector inside a
  // subblock gives the same result.
  int u = (sector + descP->diskDataPP[d - 1]->alignSectors) / descP->sectorsPerSubblock;
  int q;
  diskBlk2AllocBlk(u / spb, d, descP, r, q);
  p = q * spb + u % spb;
}

void AllocSegment::calcActiveSegmentLen()
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  int len = ALLOC_SEG_HEADER_SIZE;
  for (int i = 0; i < descP->nDiskDataItems; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr || di->allocSegNum != segNo || !diskHasArea(di->status))
      continue;
    // The length is the furthest end of any area, not a sum, so gaps between areas count and the
    // order of disks does not matter. A segment without areas keeps just its header.
    int end = di->allocSegOffset + bytesPerAllocRegion(di, descP);
    if (end > len)
      len = end;
  }
  activeBytes = len;
  int ss = sgP->getSectorSize();
  // Rounded up to whole sectors for the buffer: 1000 bytes with 512-byte sectors make 1024, while
  // activeBytes stays 1000.
  bufSize = (len + ss - 1) / ss * ss;
}

// Same walk as calcActiveSegmentLen with the stricter disk test, so the result can be shorter. It
// changes no member and does not round.
int AllocSegment::calcNewSegmentDataLen() const
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  int len = ALLOC_SEG_HEADER_SIZE;
  for (int i = 0; i < descP->nDiskDataItems; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr || di->allocSegNum != segNo || !diskGetsSuballocator(di->status))
      continue;
    int end = di->allocSegOffset + bytesPerAllocRegion(di, descP);
    if (end > len)
      len = end;
  }
  return len;
}

Errno AllocSegment::validateAlloc(const char* data, void* info)
{
  const auto* ctx = static_cast<const AllocValidateInfo*>(info);
  if (getBE32(u8(data + as_off::magic)) != ALLOC_SEG_MAGIC ||
      getBE32(u8(data + as_off::format)) != ALLOC_SEG_FORMAT)
    return E_VALIDATE;
  int dataLen = (int)getBE32(u8(data + as_off::dataLen));
  if (dataLen < ALLOC_SEG_HEADER_SIZE)
    return E_VALIDATE;
  // The checksum may only run over bytes that were read.
  if (ctx != nullptr && dataLen > ctx->nBytes)
    return E_VALIDATE;
  // A record marked NoChecksum is accepted without a sum.
  uint32_t sum = getBE32(u8(data + as_off::checksum));
  if (sum != NoChecksum && sum != CalcChecksum(data, dataLen, as_off::checksum))
    return E_VALIDATE;
  // Without a context only the header and checksum are judged; the areas need the descriptor and
  // segment number.
  if (ctx == nullptr)
    return E_OK;
  const StripeGroupDesc* descP = &ctx->sgP->sgDesc;
  int spb = descP->subblocksPerFullBlock;
  for (int i = 0; i < descP->nDiskDataItems; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr || !diskIsChecked(di->status) || di->allocSegNum != ctx->segNo)
      continue;
    int need = di->allocSegOffset + AREA_TAG_SIZE +
               Suballocator::dataSize((di->allocBitsPerRegion + spb - 1) / spb);
    // The order matters: the tag is read only once the area is known to begin past the header and
    // end within the bytes read. The tag depends on the disk's index, so another disk's area is
    // refused.
    if (di->allocSegOffset < ALLOC_SEG_HEADER_SIZE || need > ctx->nBytes ||
        getBE32(u8(data + di->allocSegOffset)) != areaTag(i))
      return E_VALIDATE;
  }
  return E_OK;
}
