// Log files: the size arithmetic of a log and its creation at format time
// as a low-level file, with the inode copy and both copies of a new log's
// descriptor in the file's first record.
#include <cstring>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/meta/Inode.h"
#include "fs/ll/LLOpenFile.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

// Turns a requested log size into whole blocks, then builds the file in two passes over one
// caller-supplied buffer. The first pass appends zeroed blocks and syncs them; the second reopens
// the file with a record just large enough for the header and writes inode copy and descriptors as
// record 0. The inode can be copied only after the appends, because the first block's address is
// taken from it. All sizes come from the stripe group's geometry, so the layout and the written
// header agree.
int LogFile::calcLogHeaderSize(StripeGroup* sgP)
{
  int sectorSize, blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  return ::calcLogHeaderSize(inodeSize, sectorSize);
}

Errno LogFile::layoutLogFile(StripeGroup* sgP, long long size, int* nBlocksP, int* nDataBytesP)
{
  int s, b, inodeSize, direct;
  sgLogGeometry(sgP, &s, &b, &inodeSize, &direct);
  int header = ::calcLogHeaderSize(inodeSize, s);
  if (header > b)
    return E_LOG_HEADER_TOO_LARGE;
  long long spb = b / s;
  // With 512-byte sectors, 16384-byte blocks and a 4608-byte header, a request of 40000 bytes
  // needs 79 + 9 = 88 sectors, hence 3 blocks of 32. The data size reported is then 49152 - 4608 =
  // 44544, more than was asked for.
  long long sectors = (size + s - 1) / s + header / s;
  long long n = (sectors + spb - 1) / spb;
  // A request beyond the inode's direct addresses or MAX_LOG_BLOCKS is cut down without an error;
  // callers must use the returned sizes, not the requested one.
  if (direct > MAX_LOG_BLOCKS)
    direct = MAX_LOG_BLOCKS;
  if (n > direct)
    n = direct;
  *nBlocksP = (int)n;
  *nDataBytesP = (int)(n * spb * s - header);
  return E_OK;
}

void LogFile::putNewLogDescriptors(char* blockP, int inodeSize, int sectorSize)
{
  LogFileDescriptor desc;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  desc.lastUpdateSec = (uint32_t)now.tv_sec;
  desc.lastUpdateNsec = (uint32_t)now.tv_nsec;
  // Both copies are encoded from one descriptor with one timestamp, in the consecutive sectors
  // right after the inode copy.
  for (int c = 0; c < LOGFILE_DESC_COPIES; c++)
    desc.encode((unsigned char*)blockP + inodeSize + c * sectorSize, sectorSize);
}

// bufP must hold a full block. An error returns at once and leaves what was already created to the
// caller. The output values are set before the last write, so they mean nothing unless the result
// is E_OK.
Errno LogFile::llCreate(StripeGroup* sgP, LLOpenFile* llfP, Buffer* bufP, BaseAllocMap* allocP,
                        int inodeNum, short disk, long long size, GenNum* genP,
                        DiskAddr48* firstBlockP, int* nDataSectorsP, bool logOpen)
{
  int nBlocks, nDataBytes;
  Errno rc = layoutLogFile(sgP, size, &nBlocks, &nDataBytes);
  if (rc != E_OK)
    return rc;
  int s, b, inodeSize, direct;
  sgLogGeometry(sgP, &s, &b, &inodeSize, &direct);
  rc = llfP->create(inodeNum, SNAPID_ROOT, allocP, b / llfP->sgDescP->subblockSize, 1, 1,
                    INDIRECTION_DIRECT, disk);
  if (rc != E_OK)
    return rc;
  if (!logOpen)
    llfP->lastAllocLsn = UNLOGGED_ALLOC_LSN;

  char* blockP = bufP->getDataAddr();
  std::memset(blockP, 0, b);
  for (int i = 0; i < nBlocks && rc == E_OK; i++)
    rc = llfP->append(bufP, nullptr);
  if (rc == E_OK)
    rc = llfP->sync();
  if (rc != E_OK)
    return rc;

  int updateSize = LOGFILE_DESC_COPIES * s + inodeSize;
  ASSERT_TEXT(updateSize <= llfP->dataBytesPerFileBlock, "updateSize <= dataBytesPerFullBlock");
  rc = llfP->open(inodeNum, SNAPID_ROOT, updateSize, *RepDiskAddr::nullRepDA);
  if (rc != E_OK)
    return rc;

  // The inode goes to the start of the same buffer, and ino is read from there, so its values must
  // be fetched while the block still holds it.
  llfP->getInode((uint8_t*)blockP);
  Inode ino(blockP);
  *genP = ino.generation();
  std::memcpy(firstBlockP->bytes, ino.diskAddrs(), DISKADDR48_SIZE);
  *nDataSectorsP = (b / s) * nBlocks - inodeSize / s - LOGFILE_DESC_COPIES - LOG_PARTIAL_BUFFERS;

  putNewLogDescriptors(blockP, inodeSize, s);
  rc = llfP->writeRecord(0, bufP, updateSize, nullptr, nullptr, UnknownBlock, 0);
  if (rc == E_OK)
    rc = llfP->sync();
  return rc;
}
