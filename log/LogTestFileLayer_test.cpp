// The file layer of the log tests: log files of consecutive blocks on each
// disk, their inode a block count and the block addresses, and the format
// time creation of a log on them (LogFileTestSupport.h).
#include <cstdlib>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/BigEndian.h"
#include "log/LogFileTestSupport.h"

namespace logtest {
namespace {
constexpr uint32_t FIXTURE_INODE_MAGIC = 0x4C4F4749;
uint32_t nextSector[8];   // per disk, past the last log made
}  // namespace

void resetTestFileLayer()
{
  for (uint32_t& n : nextSector)
    n = 0;
}

RepDiskAddr makeLog(int nBlocks, const std::vector<int>& disks, StripeGroup* sg)
{
  RepDiskAddr rda;
  for (int d : disks) {
    uint32_t gen;
    DiskAddr48 first;
    int nData;
    if (LogFile::llCreate(sg, 10, (short)d, (long long)nBlocks * BLOCK - (INODE + 4 * S),
                          &gen, &first, &nData) != E_OK)
      std::abort();
    rda.append(first);
  }
  return rda;
}

}  // namespace logtest

using namespace logtest;

// What the log calls on the file layer.

// The blocks are zeroed on disk, as the file layer's are.
Errno llCreateLogBlocks(StripeGroup* sgP, int, short disk, int nBlocks, char* inodeP,
                        uint32_t* genP, DiskAddr48* firstBlockP)
{
  uint32_t base = nextSector[disk] + 64;   // a gap, so that logs never touch
  nextSector[disk] = base + nBlocks * (BLOCK / S);
  std::memset(inodeP, 0, INODE);
  putBE32((unsigned char*)inodeP, FIXTURE_INODE_MAGIC);
  putBE32((unsigned char*)inodeP + 4, nBlocks);
  Buffer* zeros = newBuffer(BLOCK, btLLData, 0, nullptr, 0);
  std::memset(zeros->getDataAddr(), 0, BLOCK);
  Errno rc = E_OK;
  for (int b = 0; b < nBlocks && rc == E_OK; b++) {
    DiskAddr48 da(disk, base + b * (BLOCK / S));
    std::memcpy(inodeP + 8 + b * DISKADDR48_SIZE, da.bytes, DISKADDR48_SIZE);
    rc = sgWriteDA(sgP, da, BLOCK / S, *zeros);
  }
  delete zeros;
  *genP = 1;
  *firstBlockP = DiskAddr48(disk, base);
  return rc;
}

Errno logInodeBlocks(StripeGroup*, const char* inodeP, const DiskAddr48& firstBlock,
                     int* nBlocksP, DiskAddr48* blocks, int maxBlocks)
{
  const unsigned char* p = (const unsigned char*)inodeP;
  int n = (int)getBE32(p + 4);
  if (getBE32(p) != FIXTURE_INODE_MAGIC || n < 1 || n > maxBlocks)
    return E_INVAL;
  for (int b = 0; b < n; b++)
    std::memcpy(blocks[b].bytes, inodeP + 8 + b * DISKADDR48_SIZE, DISKADDR48_SIZE);
  if (blocks[0] != firstBlock)
    return E_INVAL;
  *nBlocksP = n;
  return E_OK;
}

