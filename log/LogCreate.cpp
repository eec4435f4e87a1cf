// Log files: the size arithmetic of a log and its creation at format time,
// with the inode copy and both copies of a new log's descriptor in the
// file's first block.
#include <cstring>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "log/LogFile.h"
#include "logger/Assert.h"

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
  long long sectors = (size + s - 1) / s + header / s;
  long long n = (sectors + spb - 1) / spb;
  if (direct > MAX_LOG_BLOCKS)
    direct = MAX_LOG_BLOCKS;
  if (n > direct)
    n = direct;
  *nBlocksP = (int)n;
  *nDataBytesP = (int)(n * spb * s - header);
  return E_OK;
}

Errno LogFile::llCreate(StripeGroup* sgP, int inodeNum, short disk, long long size,
                        uint32_t* genP, DiskAddr48* firstBlockP, int* nDataSectorsP)
{
  int nBlocks, nDataBytes;
  Errno rc = layoutLogFile(sgP, size, &nBlocks, &nDataBytes);
  if (rc != E_OK)
    return rc;
  int s, b, inodeSize, direct;
  sgLogGeometry(sgP, &s, &b, &inodeSize, &direct);
  int updateSize = inodeSize + LOGFILE_DESC_COPIES * s;
  ASSERT_TEXT(updateSize <= b, "updateSize <= dataBytesPerFullBlock");
  Buffer* workP = newBuffer(b, btLogData, 0, nullptr, 0);
  char* bufP = workP->getDataAddr();
  std::memset(bufP, 0, b);
  rc = llCreateLogBlocks(sgP, inodeNum, disk, nBlocks, bufP, genP, firstBlockP);
  if (rc == E_OK) {
    *nDataSectorsP = (b / s) * nBlocks - inodeSize / s - LOGFILE_DESC_COPIES - LOG_PARTIAL_BUFFERS;
    LogFileDescriptor desc;   // a new log's: available, never opened
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    desc.lastUpdateSec = (uint32_t)now.tv_sec;
    desc.lastUpdateNsec = (uint32_t)now.tv_nsec;
    for (int c = 0; c < LOGFILE_DESC_COPIES; c++)
      desc.encode((unsigned char*)bufP + inodeSize + c * s, s);
    rc = sgWriteDA(sgP, *firstBlockP, updateSize / s, *workP);
  }
  delete workP;
  return rc;
}
