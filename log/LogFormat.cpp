// The recovery log's on-disk structures and layout arithmetic (see
// LogFormat.h).
#include "log/LogFormat.h"

#include <bit>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// Converts the recovery log's descriptor, sector header and record header to and from big-endian
// bytes, and computes where a replica's sectors and LSNs lie. The descriptor alone carries a
// checksum, so its decode can fail while the two header decoders accept anything.
// LogReplicaLayout's other methods work from the fields that init sets. Ring indexes link the two
// halves: logRingIndex turns an LSN into one, and locate turns one into a block and sector.
constexpr int KIND_SHIFT = 12;
constexpr uint16_t TYPE_MASK = 0x0FFF;

}  // namespace

// --- LogFileDescriptor ---

LogFileDescriptor::LogFileDescriptor() : sysFlags(StripeGroupDesc::getSysFlags()) {}

void LogFileDescriptor::encode(unsigned char* sector, int sectorSize)
{
  ASSERT(sectorSize >= LOGFILE_DESC_SIZE);
  // Clears the caller's old bytes, since the checksum covers the padding too.
  std::memset(sector, 0, sectorSize);
  putBE32(sector + LFD_MAGIC, magic);
  putBE32(sector + LFD_FORMAT_VERSION, formatVersion);
  putBE32(sector + LFD_UPDATE_SEC, lastUpdateSec);
  putBE32(sector + LFD_UPDATE_NSEC, lastUpdateNsec);
  putBE32(sector + LFD_STATUS, (uint32_t)status);
  putBE32(sector + LFD_DATA_SECTORS_IN_USE, (uint32_t)nLogDataSectorsInUse);
  putBE32(sector + LFD_TAIL_SECTOR_OFFSET, (uint32_t)tailSectorOffset);
  putBE64(sector + LFD_TAIL_LSN, (uint64_t)tailLsn);
  putBE32(sector + LFD_LAST_LOG_GROUP, (uint32_t)lastLogGroupNum);
  putBE32(sector + LFD_LAST_LOG_USER, (uint32_t)lastLogUser);
  putBE32(sector + LFD_SYSFLAGS, sysFlags);
  // Must follow every other field store. The checksum word itself does not affect the sum.
  checksum = CalcChecksum(sector, sectorSize, LOGFILE_DESC_CHECKSUM_OFFSET);
  putBE32(sector + LOGFILE_DESC_CHECKSUM_OFFSET, checksum);
}

Errno LogFileDescriptor::decode(const unsigned char* sector, int sectorSize)
{
  // On failure the members keep their earlier values.
  if (sectorSize < LOGFILE_DESC_SIZE ||
      !ChecksumIsValid(sector, sectorSize, LOGFILE_DESC_CHECKSUM_OFFSET))
    return E_INVAL;
  magic = getBE32(sector + LFD_MAGIC);
  formatVersion = getBE32(sector + LFD_FORMAT_VERSION);
  lastUpdateSec = getBE32(sector + LFD_UPDATE_SEC);
  lastUpdateNsec = getBE32(sector + LFD_UPDATE_NSEC);
  checksum = getBE32(sector + LFD_CHECKSUM);
  status = (int32_t)getBE32(sector + LFD_STATUS);
  nLogDataSectorsInUse = (int32_t)getBE32(sector + LFD_DATA_SECTORS_IN_USE);
  tailSectorOffset = (int32_t)getBE32(sector + LFD_TAIL_SECTOR_OFFSET);
  tailLsn = (int64_t)getBE64(sector + LFD_TAIL_LSN);
  lastLogGroupNum = (int32_t)getBE32(sector + LFD_LAST_LOG_GROUP);
  lastLogUser = (int32_t)getBE32(sector + LFD_LAST_LOG_USER);
  sysFlags = getBE32(sector + LFD_SYSFLAGS);
  return E_OK;
}

bool LogFileDescriptor::fieldsNeedSwap() const
{
  // On a little-endian node, sysFlags 0x01000101 gives false and 0x01000100 gives true.
  bool writerLittle = (sysFlags & LOG_SYSFLAG_LITTLE_ENDIAN) != 0;
  return writerLittle != (std::endian::native == std::endian::little);
}

// --- LogSectorHeader ---

void LogSectorHeader::encode(unsigned char* p) const
{
  putBE64(p + LSH_SECTOR_LSN, sectorLsn);
  putBE16(p + LSH_FIRST_REC_OFFSET, firstRecOffset);
  putBE16(p + LSH_VALID_LEN, validLen);
  putBE32(p + LSH_RESERVED, 0);
}

void LogSectorHeader::decode(const unsigned char* p)
{
  sectorLsn = getBE64(p + LSH_SECTOR_LSN);
  firstRecOffset = getBE16(p + LSH_FIRST_REC_OFFSET);
  validLen = getBE16(p + LSH_VALID_LEN);
}

// --- Record header ---

void encodeLogRecordHeader(unsigned char* p, CompoundLogRecordKind kind, LogRecordType type)
{
  // The mask keeps an oversized type out of the kind bits. Kind 1 with type 0x011 is stored as
  // 0x1011.
  putBE16(p, (uint16_t)((unsigned)kind << KIND_SHIFT | ((unsigned)type & TYPE_MASK)));
}

void decodeLogRecordHeader(const unsigned char* p, CompoundLogRecordKind* kindP,
                           LogRecordType* typeP)
{
  uint16_t h = getBE16(p);
  *kindP = (CompoundLogRecordKind)(h >> KIND_SHIFT);
  *typeP = (LogRecordType)(h & TYPE_MASK);
}

// --- Replica layout ---

int calcLogHeaderSize(int inodeSize, int sectorSize)
{
  return inodeSize + (LOGFILE_DESC_COPIES + LOG_PARTIAL_BUFFERS) * sectorSize;
}

Errno LogReplicaLayout::init(int blockSize, int sectorSize, int inodeSize, int n)
{
  sectorsPerBlock = blockSize / sectorSize;
  inodeSectors = inodeSize / sectorSize;
  nBlocks = n;
  int afterDescs = sectorsPerBlock - inodeSectors - LOGFILE_DESC_COPIES;   // R
  int headerSectors = inodeSectors + LOGFILE_DESC_COPIES + LOG_PARTIAL_BUFFERS;
  // R may be 0, which puts both buffers in block 1. With 4 sectors per block and H = 2 the header
  // needs 6 sectors, so one block is refused. The fields are already overwritten when this fails.
  if (afterDescs < 0 || (long)nBlocks * sectorsPerBlock < headerSectors)
    return E_INVAL;
  return E_OK;
}

// The header runs on from block 0 into block 1 when block 0 is full:
// numbering the sectors of the replica consecutively, buffer i is sector
// H + 2 + i.
void LogReplicaLayout::partialBuffer(int i, int* blockP, int* sectorP) const
{
  // With 4 sectors per block and H = 1, buffer 0 is sector 3 of block 0 and buffer 1 is sector 0
  // of block 1.
  int s = inodeSectors + LOGFILE_DESC_COPIES + i;
  *blockP = s / sectorsPerBlock;
  *sectorP = s % sectorsPerBlock;
}

int LogReplicaLayout::dataSectorsOfBlock(int block) const
{
  int headerSectors = inodeSectors + LOGFILE_DESC_COPIES + LOG_PARTIAL_BUFFERS;
  // Zero or negative once the header ends before this block. A 5-sector header with 4 sectors per
  // block leaves 0, 3, then 4 data sectors.
  int firstData = headerSectors - block * sectorsPerBlock;   // within this block
  if (firstData <= 0)
    return sectorsPerBlock;
  return firstData >= sectorsPerBlock ? 0 : sectorsPerBlock - firstData;
}

int LogReplicaLayout::nDataSectors() const
{
  return nBlocks * sectorsPerBlock - inodeSectors - LOGFILE_DESC_COPIES - LOG_PARTIAL_BUFFERS;
}

void LogReplicaLayout::locate(int ringIndex, int* blockP, int* sectorP) const
{
  ASSERT(ringIndex >= 0 && ringIndex < nDataSectors());
  int b = 0;
  // Blocks filled by the header hold 0 and are passed over. In that same layout index 3 uses up
  // block 1's three sectors and lands on block 2, sector 0.
  while (ringIndex >= dataSectorsOfBlock(b)) {
    ringIndex -= dataSectorsOfBlock(b);
    b++;
  }
  *blockP = b;
  *sectorP = sectorsPerBlock - dataSectorsOfBlock(b) + ringIndex;
}

// --- LSNs ---

int logRingIndex(int64_t lsn, int tailSectorOffset, int64_t tailLsn, int sectorSize,
                 int nLogDataSectorsInUse)
{
  // Dividing each LSN separately ignores an offset inside a sector. With the tail at index 5 and
  // LSN sector 10, 20 in use, LSN sector 25 gives 0. The count in use must not be 0.
  int64_t i = (tailSectorOffset + lsn / sectorSize - tailLsn / sectorSize) % nLogDataSectorsInUse;
  // An LSN before the tail can make the remainder negative: sector 4 there gives -1, hence 19.
  return (int)(i < 0 ? i + nLogDataSectorsInUse : i);
}

int64_t logNewTailLsn(int64_t largestTail, int largestDataSectors, int sectorSize)
{
  // Rounding down loses less than one sector, so the result stays more than D + 1 sectors past T.
  // For T = 5200, D = 100 and 512-byte sectors, 57424 becomes 57344.
  return (largestTail + (int64_t)(largestDataSectors + 2) * sectorSize) / sectorSize * sectorSize;
}
