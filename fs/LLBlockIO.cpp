// Whole blocks of a low-level metadata file: writing one to all replicas
// and reading one with validation (see LLOpenFile.h).
#include "bufmgr/Buffer.h"
#include "fs/BlockValidate.h"
#include "fs/LLDiskIO.h"
#include "fs/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

Errno LLOpenFile::writeBlock(long long b, Buffer* bufP)
{
  ASSERT_TEXT(bufP->getDataLen() >= sectorsPerFileBlock * sectorSize(),
              "bufP->getDataLen() >= sectorsPerFileBlock*sgDescP->sectorSize");
  // Equality is allowed so that a file can grow by one block: with three full blocks, block 3 may
  // be written here, whereas readBlock answers E_HOLE for it.
  ASSERT_TEXT(b <= inode().fileSize() / dataBytesPerFileBlock,
              "dataBlockNum <= inodeP->fileSize/dataBytesPerFileBlock");
  // The lock covers every record of the block: with 4 records per block, block 2 locks records 8
  // to 11.
  LLRecNum_t first = (LLRecNum_t)(b * recordsPerBlock);
  LLRecNum_t last = first + (LLRecNum_t)recordsPerBlock - 1;
  RepDiskAddr da;
  for (;;) {
    writeLockAcquire(first, last);
    Errno e = getBlockAddr(b, &da, gbaNoWait);
    if (e == E_WOULDBLOCK) {
      // Never wait for the address while holding the record lock. The waiting lookup runs
      // unlocked, so its address may be outdated by the time the lock is held again; it is dropped
      // and looked up anew under the lock.
      writeLockRelease();
      e = getBlockAddr(b, &da, gbaWait);
      if (e != E_OK)
        return e;
      continue;
    }
    if (e != E_OK) {
      writeLockRelease();
      return e;
    }
    break;
  }
  Errno e = llDiskIO.writeRep(sgP, da, sectorsPerFileBlock, *bufP, 0, 0, inodeNum, b);
  // An unavailable disk counts as success for the caller; other write errors are returned.
  if (e == E_DISK_UNAVAIL)
    e = E_OK;
  writeLockRelease();
  return e;
}

Errno LLOpenFile::readBlock(long long b, Buffer* bufP, int options, BlockValidator validate,
                            void* arg)
{
  if (b >= inode().fileSize() / dataBytesPerFileBlock)
    return E_HOLE;
  bool locked = (options & LLREAD_LOCK) != 0;
  RepDiskAddr da;
  for (;;) {
    if (locked) {
      Errno e = readLockAcquire();
      if (e != E_OK)
        return e;
    }
    Errno e = getBlockAddr(b, &da, locked ? gbaNoWait : gbaWait);
    if (e == E_WOULDBLOCK) {
      readLockRelease();
      e = getBlockAddr(b, &da, gbaWait);
      if (e != E_OK)
        return e;
      continue;
    }
    if (e != E_OK) {
      if (locked)
        readLockRelease();
      return e;
    }
    break;
  }
  // Declared at function level because arg may point to it until readRep returns.
  ValidateInodeBlockArg inodes{recordSize, recordsPerBlock};
  if ((options & LLREAD_INODE_VALIDATE) && inodeNum == INODENUM_INODE_FILE && validate == nullptr) {
    validate = ValidateInodeBlock;
    arg = &inodes;
  }
  ASSERT_TEXT(!da.isNULL(), "!blkDA.isNULL()");
  Errno e = llDiskIO.readRep(sgP, da, sectorsPerFileBlock, *bufP, 0, 0, inodeNum, b, validate, arg);
  // When the check of a whole inode block fails, the block is read again with each record
  // validated by itself, and that result replaces the first error. Blocks with a single record
  // keep E_VALIDATE. The read lock, if taken, is held across both reads.
  if (e == E_VALIDATE && recordsPerBlock >= 2 && validate == ValidateInodeBlock) {
    ASSERT_TEXT(recordSize > 0, "recordSize > 0");
    LLValidateDesc each{recordsPerBlock, recordSize, Inode::validateInode, inodeSizeArg(recordSize)};
    e = readAndValidateBlock(da, bufP, &each);
  }
  if (locked)
    readLockRelease();
  return e;
}
