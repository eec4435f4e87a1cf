// What the recovery log reads from a log file's inode: the copy at the
// start of each replica's first block names the replica's blocks, which the
// log then addresses directly.
#include <cstring>

#include "fs/ll/BlockValidate.h"
#include "fs/meta/Inode.h"
#include "log/LogFile.h"

Errno logInodeBlocks(StripeGroup* sgP, const char* inodeP, const DiskAddr48& firstBlock,
                     int* nBlocksP, DiskAddr48* blocks, int maxBlocks)
{
  int sectorSize, blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  if (Inode::validateInode(inodeP, inodeSizeArg(inodeSize)) != E_OK)
    return E_INVAL;
  Inode ino(const_cast<char*>(inodeP));
  int64_t size = ino.fileSize();
  int64_t n = size / blockSize;
  if (ino.status() != LOGFILE || ino.indirectionLevel() != INDIRECTION_DIRECT ||
      ino.currentDataReplicas() != 1 || size % blockSize != 0 || n < 1 || n > maxBlocks ||
      n > direct)
    return E_INVAL;
  for (int b = 0; b < n; b++)
    std::memcpy(blocks[b].bytes, ino.diskAddrs() + b * DISKADDR48_SIZE, DISKADDR48_SIZE);
  if (blocks[0] != firstBlock)
    return E_INVAL;
  *nBlocksP = (int)n;
  return E_OK;
}
