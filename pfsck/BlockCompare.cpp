// Reads, validates and compares the copies of one block of a file, and
// writes the reference copy over a copy that differs.
#include "pfsck/BlockCompare.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// Indirect block header: generation at 4, index at 8, inode at 16,
// checksum word at 20, level - 1 at 27; 66 stands for "no checksum".
constexpr int IndGen = 4, IndIndex = 8, IndInode = 16, IndChecksum = 20, IndLevel = 27;
constexpr uint32_t NoChecksum = 66;
constexpr int FirstUserInode = 4;   // inodes 0 to 3 pass the generation test
constexpr int BlockMapInode = 1, InodeMapInode = 2, InodeFileInode = 0;
constexpr int SegLengthOffset = 8;
const unsigned HOOK_BLOCK_COMPARE = 0x30D11341;

const unsigned char* ub(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// The buffer and its data address are null together, so the constructor needs to test the buffers
// only.
Buffer* blockBuffer(int bytes, char** dataPP)
{
  Buffer* b = newBuffer(bytes, btData, 0, nullptr, 0);
  *dataPP = b != nullptr ? static_cast<char*>(b->getDataAddr()) : nullptr;
  return b;
}

}  // namespace

bool indGenerationMatches(uint32_t stored, uint32_t expected)
{
  if (stored == expected)
    return true;
  // 0x00010005 matches 0x00000005, because one high half is zero and the low halves agree;
  // 0x00020005 against 0x00010005 fails, since both high halves are in use.
  if ((stored >> 16) == 0 || (expected >> 16) == 0)
    return (stored & 0xFFFF) == (expected & 0xFFFF);
  return false;
}

BlockCompare::BlockCompare(StripeGroup* sg, int recordSize, Errno* errP)
    : sgP(sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  // The map file keeps each record in whole sectors.
  const int ss = sg->getSectorSize();
  // With 512-byte sectors a record of 1000 bytes takes 1511 / 512 = 2 sectors, 1024 bytes. A size
  // of 0 stays 0 and turns the segment handling in newInode off.
  allocRecordSize = recordSize > 0 ? (recordSize + ss - 1) / ss * ss : 0;
  bytesPerSubblock = sg->getSectorSize() * d.sectorsPerSubblock;
  sectorsPerSubblock = d.sectorsPerSubblock;
  nAllocSegments = d.nAllocRegions * d.nSegmentsPerRegion;
  // bufferBytes reads sgP, which the initialiser list has already set. After E_NOMEM the object
  // can only be destroyed, as compare uses both buffers untested.
  refBufP = blockBuffer(bufferBytes(), &refDataP);
  cmpBufP = blockBuffer(bufferBytes(), &cmpDataP);
  *errP = refBufP == nullptr || cmpBufP == nullptr ? E_NOMEM : E_OK;
}

BlockCompare::~BlockCompare()
{
  delete refBufP;
  delete cmpBufP;
}

int BlockCompare::bufferBytes() const
{
  // The same two buffers take data blocks and indirect blocks, so they need the larger of the two
  // sizes.
  return std::max(sgP->sgDesc.fullBlockSize, sgP->sgDesc.indirectBlockSize);
}

// Must run before the first compare of a file. The fields are decoded from the big-endian inode
// image, so p is not needed afterwards.
void BlockCompare::newInode(int i, int s, const uint8_t* p)
{
  iNum = i;
  snapId = s;
  fileSize = (int64_t)getBE64(p + inode_off::fileSize);
  generation = getBE32(p + inode_off::generation);
  // The code is the top three bits, a shift over the subblock size: 3 with 1024-byte subblocks
  // gives blocks of 8192 bytes.
  blockSizeCode = p[inode_off::flagsBlockSize] >> 5;
  blockSize = bytesPerSubblock << blockSizeCode;
  isDir = (getBE32(p + inode_off::mode) & 0xF000) == 0x4000;
  nSegmentsPerBlock = -1;
  if (i == BlockMapInode && snapId == 0 && allocRecordSize > 0)
    nSegmentsPerBlock = blockSize / allocRecordSize;
  newBlock();
}

// Needed before each block's first copy: a reference and mismatch left from the last block would
// make compare return 0 without reading.
void BlockCompare::newBlock()
{
  referenceIndex = -1;
  mismatch = 0;
}

int BlockCompare::compareLength(int daLevel, long long blockNum, int* nSegmentsP) const
{
  *nSegmentsP = -1;
  if (daLevel >= 1)
    return sgP->sgDesc.indirectBlockSize;
  if (nSegmentsPerBlock > 0) {
    // With 8 segments per block and 100 in all, block 12 starts at segment 96 and holds the last
    // 4; block 13 would start at 104 and fail the assertion.
    long long first = blockNum * nSegmentsPerBlock;
    ASSERT(first <= nAllocSegments);
    *nSegmentsP = (int)std::min<long long>(nAllocSegments - first, nSegmentsPerBlock);
  }
  // In a file of 8292 bytes with 8192-byte blocks, block 1 is compared over 100 bytes. A block
  // wholly past the end has length 0, so its readable copies count as equal.
  long long rest = fileSize - blockNum * blockSize;
  return rest <= 0 ? 0 : (int)std::min<long long>(rest, blockSize);
}

Errno BlockCompare::validate(char* data, int daLevel, long long blockNum, int nSegments) const
{
  const unsigned char* b = ub(data);
  if (daLevel >= 1) {
    bool ok = (int)getBE32(b + IndInode) == iNum && (long long)getBE64(b + IndIndex) == blockNum &&
              b[IndLevel] == daLevel - 1 &&
              (iNum < FirstUserInode || indGenerationMatches(getBE32(b + IndGen), generation));
    if (!ok)
      return E_VALIDATE;
    // Copies may differ in their checksums alone.
    putBE32(reinterpret_cast<unsigned char*>(data) + IndChecksum, NoChecksum);
    return E_OK;
  }
  if (nSegments >= 0) {
    for (int s = 0; s < nSegments; s++) {
      const unsigned char* seg = b + (long)s * allocRecordSize;
      // The length is compared unsigned, so a word with its top bit set is rejected as too large.
      if (getBE32(seg) != BlockAllocSegMagic || getBE32(seg + 4) != BlockAllocSegVersion ||
          getBE32(seg + SegLengthOffset) > (uint32_t)allocRecordSize)
        return E_VALIDATE;
    }
    return E_OK;
  }
  if (iNum == InodeFileInode) {
    const StripeGroupDesc& d = sgP->sgDesc;
    ValidateInodeBlockArg arg{d.inodeSize, std::min(d.inodesPerBlock, blockSize / d.inodeSize)};
    return ValidateInodeBlock(data, &arg) == E_OK ? E_OK : E_VALIDATE;
  }
  if (isDir) {
    ASSERT(sgP->dirLayoutP != nullptr);
    return ValidateDirBlock(data, sgP->dirLayoutP) == E_OK ? E_OK : E_VALIDATE;
  }
  // Other data has nothing to validate it by, so its first readable copy becomes the reference
  // whatever it contains.
  return E_OK;
}

int BlockCompare::same(int daLevel, int length, int nSegments) const
{
  if (daLevel == 0 && nSegments >= 0) {
    for (int s = 0; s < nSegments; s++) {
      long off = (long)s * allocRecordSize;
      uint32_t n = std::min<uint32_t>(getBE32(ub(refDataP + off) + SegLengthOffset),
                                      (uint32_t)allocRecordSize);
      if (std::memcmp(refDataP + off, cmpDataP + off, n) != 0)
        return 0;
    }
    return 1;
  }
  if (daLevel == 0 && iNum == InodeMapInode && snapId == 0) {
    // The length words come from disk: never past the block.
    uint32_t n = std::max(getBE32(ub(refDataP) + SegLengthOffset),
                          getBE32(ub(cmpDataP) + SegLengthOffset));
    length = (int)std::min<uint32_t>(n, (uint32_t)std::min(blockSize, bufferBytes()));
  }
  return std::memcmp(refDataP, cmpDataP, (size_t)length) == 0;
}

int BlockCompare::compare(DiskAddr48 da, int nSubblocks, int daLevel, long long blockNum,
                          int replicaIndex, Errno* errP)
{
  ASSERT(daLevel >= 0);
  *errP = E_OK;
  // A mismatch found before there is a reference does not stop the search, since a later copy may
  // still be good. Once both are set the answer is known, and the copy is skipped with E_OK.
  if (referenceIndex >= 0 && mismatch)
    return 0;
  int nSegments = -1;
  int length = compareLength(daLevel, blockNum, &nSegments);
  bool first = referenceIndex < 0;
  Buffer* b = first ? refBufP : cmpBufP;
  char* data = first ? refDataP : cmpDataP;
  // The cap keeps the read inside the buffer: 8 subblocks of 1024 bytes are 16 sectors of 512.
  int nSectors = std::min(nSubblocks * bytesPerSubblock, bufferBytes()) / sgP->getSectorSize();
  Errno e = sgP->readDA(da, nSectors, *b, 0);
  if (e == E_OK)
    e = validate(data, daLevel, blockNum, nSegments);
  int result = 0;
  if (e == E_OK && first) {
    referenceIndex = replicaIndex;
    result = 1;
  } else if (e == E_OK) {
    result = same(daLevel, length, nSegments);
  }
  // A valid copy that merely differs leaves *errP at E_OK, so callers must look at the result or
  // at mismatch. The flag also stays set when a good copy follows a bad one.
  if (result == 0) {
    mismatch = 1;
    *errP = e;
    TRACE_X(TRACE_FSCK, 2, HOOK_BLOCK_COMPARE,
            "BlockCompare: inode %d snap %d block %lld replica %d da %d:%u level %d segs %d err %d\n",
            iNum, snapId, blockNum, replicaIndex, da.getDiskNum(), da.getSector(), daLevel,
            nSegments, e);
  }
  return result;
}

// Writes what compare left in the reference buffer, so it must come before the next newBlock and
// with the same nSubblocks. The whole fragment goes out, not just the compared length, and an
// indirect block carries NoChecksum in its header.
Errno BlockCompare::setToReference(DiskAddr48 da, int nSubblocks, int daLevel, long long blockNum,
                                   int replicaIndex)
{
  ASSERT(referenceIndex >= 0);
  (void)daLevel;
  (void)blockNum;
  (void)replicaIndex;
  int nSectors = std::min(nSubblocks * bytesPerSubblock, bufferBytes()) / sgP->getSectorSize();
  return sgP->writeDA(da, nSectors, *refBufP, 0);
}
