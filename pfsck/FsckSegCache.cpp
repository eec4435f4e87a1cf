// The map-file caches of a check run: their reads and checks, the rebuild
// of a record's header and per-disk summaries when the map pass asks for
// it, and the write-back of the whole cached block.
#include "pfsck/FsckSegCache.h"

#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/FatBitmap.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Inode.h"
#include "fs/names/AclAccess.h"
#include "logger/Assert.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/InodeProblem.h"
#include "stripe/StripeGroup.h"

namespace {

// The open map file of a file system that has one, else one opened here
// over the inode file.
LLOpenFile* mapFile(StripeGroup* sg, int inodeNum, LLOpenFile* inodeFileP, int recSize,
                    unsigned mustBeOpen, uint32_t* ownsP, Errno* errP)
{
  *ownsP = 0;
  *errP = E_OK;
  // A file the mounted file system already holds open is borrowed: ownsP stays 0 and the cache's
  // destructor leaves it alone.
  if (sg->getFsP() != nullptr) {
    LLOpenFile* f = fsReservedFile(sg->getFsP(), inodeNum);
    if (f != nullptr)
      return f;
  }
  // A caller that insists on the open file gets E_NOENT here instead of a second open of the same
  // map.
  if (mustBeOpen || inodeFileP == nullptr) {
    *errP = E_NOENT;
    return nullptr;
  }
  auto* f = new LLOpenFile(sg, inodeFileP, errP);
  if (*errP == E_OK)
    *errP = f->open(inodeNum, 0, recSize, *RepDiskAddr::nullRepDA);
  if (*errP != E_OK) {
    delete f;
    return nullptr;
  }
  *ownsP = 1;
  return f;
}

int blockBytes(StripeGroup* sg) { return sg->sgDesc.subblockSize * sg->sgDesc.subblocksPerFullBlock; }

}  // namespace

// ---- inode allocation map

InodeSegmentCache::InodeSegmentCache(StripeGroup* sg, LLOpenFile* inodeFileP, unsigned mustBeOpen,
                                     unsigned ro, Errno* errP)
    : readOnly(ro), sgP(sg), inodesPerSegment(getMaxInodesPerSegment(sg, 2))
{
  llFileP = mapFile(sg, INODENUM_IALLOC_FILE, inodeFileP,
                    SGInodeMap::calcBytesPerSegment(inodesPerSegment), mustBeOpen, &ownsFile, errP);
  if (*errP != E_OK)
    return;
  // The buffer holds one whole file block, since getSegment reads a segment as the block of the
  // same number.
  bufferP = newBuffer(llFileP->dataBytesPerFileBlock, btAllocSeg, 0, nullptr, 0);
  if (bufferP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  dataP = reinterpret_cast<uint8_t*>(bufferP->getDataAddr());
}

InodeSegmentCache::~InodeSegmentCache()
{
  // Nothing is written here; a modified segment is lost unless flushCache ran before. The file is
  // deleted only when mapFile opened it for this cache.
  delete bufferP;
  if (ownsFile)
    delete llFileP;
}

uint8_t* InodeSegmentCache::getSegment(int seg, Errno* errP)
{
  ASSERT(bufferP != nullptr);
  if (seg != segNum) {
    // The changed segment must reach the file before its buffer is reused. If the write fails, the
    // old segment stays cached and still marked as modified.
    Errno e = flushCache();
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
    // Cleared before the read, so that after a failed read the half-filled buffer is not taken for
    // a cached segment and the next call reads again.
    segNum = -1;
    e = llFileP->readBlock(seg, bufferP, 0, nullptr, nullptr);
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
    segNum = seg;
  }
  IAllocValidateInfo info{llFileP->dataBytesPerFileBlock};
  *errP = InodeAllocSegment::validate(reinterpret_cast<const char*>(dataP), &info);
  // The data is returned even when validation fails, with the error in errP, so a caller can
  // rebuild a bad segment in place. A null return means that the flush or the read failed.
  return dataP;
}

int InodeSegmentCache::getBytesInMap(int seg) const
{
  // The length comes from the header in the buffer, so the segment asked for must be the cached
  // one.
  ASSERT(seg == segNum);
  return int(getBE32(dataP + ia_off::length)) - IALLOC_SEG_HEADER_SIZE;
}

Errno InodeSegmentCache::flushCache()
{
  // On a read-only run this reports success and leaves the modified mark set.
  if (!modified || readOnly || segNum < 0)
    return E_OK;
  // A segment without the magic number has no usable header, so one is made from the file system's
  // format version and the inode count. The map words behind the header are left as they are.
  if (getBE32(dataP + ia_off::magic) != IALLOC_SEG_MAGIC) {
    putBE32(dataP + ia_off::magic, IALLOC_SEG_MAGIC);
    putBE32(dataP + ia_off::version, sgP->sgDesc.curFmtVersion >= IMAP_V2_FORMAT_VERSION
                                         ? IALLOC_SEG_VERSION
                                         : IALLOC_SEG_OLD_VERSION);
    putBE32(dataP + ia_off::length,
            uint32_t(IALLOC_SEG_HEADER_SIZE + 4 * FatBitmap::calcNWords(inodesPerSegment)));
    std::memset(dataP + ia_off::objectVersion, 0, IALLOC_SEG_HEADER_SIZE - ia_off::objectVersion);
  }
  int len = int(getBE32(dataP + ia_off::length));
  // A length outside the header size and the block size cannot bound the checksum, so the whole
  // block is summed instead.
  if (len < IALLOC_SEG_HEADER_SIZE || len > llFileP->dataBytesPerFileBlock)
    len = llFileP->dataBytesPerFileBlock;
  // The checksum comes last, after the header fields it covers have been set.
  putBE32(dataP + ia_off::checksum, CalcChecksum(dataP, len, ia_off::checksum));
  Errno e = llFileP->writeBlock(segNum, bufferP);
  if (e == E_OK)
    modified = 0;
  return e;
}

// ---- block allocation map

BlockSegmentCache::BlockSegmentCache(StripeGroup* sg, FsckDiskInfo* di, LLOpenFile* inodeFileP,
                                     unsigned on, unsigned ro, Errno* errP)
    : online(on), readOnly(ro), sgP(sg), diskInfoP(di)
{
  const StripeGroupDesc& d = sg->sgDesc;
  const int ss = sg->getSectorSize();
  // Rounded up to whole sectors: 1000 bytes with 512-byte sectors give (1000 + 511) / 512 * 512 =
  // 1024. Records in a cached block lie this far apart.
  segmentSize = (d.bytesPerAllocSegment + ss - 1) / ss * ss;
  llFileP = mapFile(sg, INODENUM_ALLOC_FILE, inodeFileP, d.bytesPerAllocSegment, online, &ownsFile,
                    errP);
  if (*errP != E_OK)
    return;
  recordsPerBlock = llFileP->recordsPerBlock > 0 ? llFileP->recordsPerBlock : 1;
  // An online run caches a single record; otherwise the unit is a whole file block with all its
  // records.
  if (online) {
    recordSize = d.bytesPerAllocSegment;
    segmentsPerUnit = 1;
  } else {
    recordSize = llFileP->dataBytesPerFileBlock;
    segmentsPerUnit = recordsPerBlock;
  }
  // Offline, the buffer is at least as large as a full block of the file system, even if the
  // file's own blocks carry less data.
  int bytes = online ? segmentSize : llFileP->dataBytesPerFileBlock;
  if (bytes < blockBytes(sg) && !online)
    bytes = blockBytes(sg);
  bufferP = newBuffer(bytes, btAllocSeg, 0, nullptr, 0);
  if (bufferP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  dataP = reinterpret_cast<uint8_t*>(bufferP->getDataAddr());
}

BlockSegmentCache::~BlockSegmentCache()
{
  delete bufferP;
  if (ownsFile)
    delete llFileP;
}

uint8_t* BlockSegmentCache::getSegment(int seg, Errno* errP)
{
  ASSERT(bufferP != nullptr);
  // A hit is any segment within the cached unit. With 4 segments per unit and firstSegment 8,
  // segments 8 to 11 need no read.
  if (firstSegment < 0 || seg < firstSegment || seg >= firstSegment + segmentsPerUnit) {
    Errno e = flushCache();
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
    // Segment 10 with 4 segments per unit lies in unit 2, so firstSegment becomes 8 and the record
    // starts 2 * segmentSize into the buffer.
    const int unit = seg / segmentsPerUnit;
    // Marks the cache as empty until the read succeeds, so a failed read is not mistaken for a hit
    // later.
    firstSegment = -1;
    e = online ? llFileP->readRecord(seg, bufferP, 0, recordSize, nullptr, nullptr, nullptr)
               : llFileP->readBlock(unit, bufferP, 0, nullptr, nullptr);
    if (e != E_OK) {
      *errP = e;
      return nullptr;
    }
    firstSegment = unit * segmentsPerUnit;
  }
  uint8_t* rec = dataP + (seg - firstSegment) * segmentSize;
  // The number of the segment within its region: with 32 regions and 4 segments per region,
  // segment 70 gives 70 / 32 % 4 = 2, as the file holds one segment of every region before the
  // next segment of any.
  AllocValidateInfo info{sgP, sgP->sgDesc.bytesPerAllocSegment,
                         seg / sgP->sgDesc.nAllocRegions % sgP->sgDesc.nSegmentsPerRegion};
  *errP = AllocSegment::validateAlloc(reinterpret_cast<const char*>(rec), &info);
  return rec;
}

// A new header and, for every disk whose area lies in this segment, its
// tag and a summary built again from the chunk words.
void BlockSegmentCache::rebuildSegment(int seg, uint8_t* rec)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  putBE32(rec + as_off::magic, ALLOC_SEG_MAGIC);
  putBE32(rec + as_off::format, ALLOC_SEG_FORMAT);
  // Clears the rest of the header, from objectVersion on; the totals and the data length are
  // filled in after the loop.
  std::memset(rec + as_off::objectVersion, 0, ALLOC_SEG_HEADER_SIZE - as_off::objectVersion);
  const int segInRegion = seg / d.nAllocRegions % d.nSegmentsPerRegion;
  uint32_t total = 0, unfrag = 0;
  int length = ALLOC_SEG_HEADER_SIZE;
  for (int disk = 1; disk <= diskInfoP->nDisks; disk++) {
    // Only disks whose area is in this segment of the region count; the areas of the others are in
    // another segment.
    if (diskInfoP->isDiskDeleted(disk) || diskInfoP->getAllocSegNum(disk) != segInRegion)
      continue;
    const int off = diskInfoP->getAllocSegOff(disk);
    putBE32(rec + off, areaTag(disk - 1));
    Suballocator sa(diskInfoP->getSubblocksPerRegion(disk), d.blockMapType == 0 ? 1 : 0,
                    reinterpret_cast<SuballocData*>(rec + off + AREA_TAG_SIZE));
    // An area that cannot be read as a suballocator adds nothing to the totals, but it still gets
    // its tag and still counts towards the length below.
    if (sa.isValid()) {
      sa.repairStructure();
      total += uint32_t(sa.getTotalFragmentedSpace() + sa.getTotalUnfragmentedSpace());
      unfrag += uint32_t(sa.getTotalUnfragmentedSpace());
    }
    // The data length reaches to the end of the furthest area, whatever order the disks' offsets
    // come in.
    int end = off + diskInfoP->getBytesPerAllocRegion(disk);
    if (end > length)
      length = end;
  }
  putBE32(rec + as_off::totalSpace, total);
  putBE32(rec + as_off::totalUnfragSpace, unfrag);
  putBE32(rec + as_off::dataLen, uint32_t(length));
}

Errno BlockSegmentCache::flushCache()
{
  if (!modified || readOnly || firstSegment < 0)
    return E_OK;
  const StripeGroupDesc& d = sgP->sgDesc;
  const int nSegments = d.nAllocRegions * d.nSegmentsPerRegion;
  // The last block may hold fewer records than a unit: with 10 segments in all and firstSegment 8,
  // only i = 0 and 1 are handled.
  for (int i = 0; i < segmentsPerUnit && firstSegment + i < nSegments; i++) {
    uint8_t* rec = dataP + i * segmentSize;
    // rebuildHeaders forces a new header for each record of the block, the unchanged ones too;
    // otherwise only a record without the magic number gets one.
    if (rebuildHeaders || getBE32(rec + as_off::magic) != ALLOC_SEG_MAGIC)
      rebuildSegment(firstSegment + i, rec);
    // Read after the rebuild, which may have changed the length that the checksum runs over.
    int len = int(getBE32(rec + as_off::dataLen));
    if (len < ALLOC_SEG_HEADER_SIZE || len > segmentSize)
      len = d.bytesPerAllocSegment;
    putBE32(rec + as_off::checksum, CalcChecksum(rec, len, as_off::checksum));
  }
  Errno e = llFileP->writeBlock(firstSegment / segmentsPerUnit, bufferP);
  if (e == E_OK)
    modified = 0;
  return e;
}

// ---- ACL data file

Errno fsckAclEntryCheck(const uint8_t* rec, int recSize, int off)
{
  // The 8-byte entry header must lie inside the record before any of its fields are read.
  if (off < 0 || off + 8 > recSize)
    return E_VALIDATE;
  const uint8_t* e = rec + off;
  const int length = getBE16(e + 2);
  // An entry takes its header and data rounded up to 16 bytes: for length 20, (20 + 23) & ~15 =
  // 32. That extent must end within the record, so the hash below reads no further than the
  // buffer's record.
  if (getBE16(e) >= 0x8000 || length > 15360 || off + ((length + 23) & ~15) > recSize)
    return E_VALIDATE;
  return getBE32(e + 4) == hashAcl(length, e + 8) ? E_OK : E_VALIDATE;
}

AclCache::AclCache(StripeGroup* sg, LLOpenFile* inodeFileP, unsigned ro, Errno* errP)
    : readOnly(ro), sgP(sg)
{
  // The file's record is its block: its size comes from the inode's
  // block-size code.
  const StripeGroupDesc& d = sg->sgDesc;
  const int ss = sg->getSectorSize();
  Buffer* ib = newBuffer((d.inodeSize + ss - 1) / ss * ss, btInode, 0, nullptr, 0);
  *errP = inodeFileP->readRecord(INODENUM_ACLDATA_FILE, ib, 0, d.inodeSize, Inode::validateInode,
                                 inodeSizeArg(d.inodeSize), nullptr);
  // Taken out before the buffer is deleted; if the read failed, the value goes unused, because the
  // error is tested before the size is worked out.
  const int code = Inode(ib->getDataAddr()).fblockSize();
  delete ib;
  if (*errP != E_OK)
    return;
  const int recSize = LLOpenFile::effBlockSize(d.subblockSize, 1 << code);
  llFileP = new LLOpenFile(sg, inodeFileP, errP);
  if (*errP == E_OK)
    *errP = llFileP->open(INODENUM_ACLDATA_FILE, 0, recSize, *RepDiskAddr::nullRepDA);
  if (*errP != E_OK) {
    // ownsFile is still 0 here, so the destructor would not delete the file; it has to go now.
    delete llFileP;
    llFileP = nullptr;
    return;
  }
  ownsFile = 1;
  bufferP = newBuffer((recSize + ss - 1) / ss * ss, btAllocSeg, 0, nullptr, 0);
  if (bufferP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  dataP = reinterpret_cast<uint8_t*>(bufferP->getDataAddr());
}

AclCache::~AclCache()
{
  delete bufferP;
  if (ownsFile)
    delete llFileP;
}

uint8_t* AclCache::getAcl(unsigned aclIndex, Errno* errP)
{
  ASSERT(bufferP != nullptr);
  if (aclIndex == 0) {
    *errP = E_NOENT;
    return nullptr;
  }
  const int recSize = llFileP->recordSize;
  // An index counts units of 16 bytes, and the product is formed in 64 bits because a large index
  // would overflow 32. With 1024-byte records, index 70 is byte 1120: record 1, offset 96.
  const int64_t offset = int64_t(aclIndex) * 16;
  const int off = int(offset % recSize);
  *errP = llFileP->readRecord(int(offset / recSize), bufferP, 0, recSize, nullptr, nullptr, nullptr);
  if (*errP != E_OK)
    return nullptr;
  *errP = fsckAclEntryCheck(dataP, recSize, off);
  // Points past the entry header into the one shared buffer, which the next call reads over, so
  // the caller must be done with the data or have copied it by then.
  return *errP == E_OK ? dataP + off + 8 : nullptr;
}
