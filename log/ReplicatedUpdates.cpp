// Replay of the records around writes of replicated blocks: a begin record
// whose write may have reached only one copy makes replay rewrite the block
// to all copies, an update-done record says the write completed; and the
// inode recovery list through which replay flags and rewrites inodes.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"

namespace {

int inodeSize(StripeGroup* sgP, int* sectorSizeP)
{
  int blockSize, size, direct;
  sgLogGeometry(sgP, sectorSizeP, &blockSize, &size, &direct);
  return size;
}

bool validAddr(const RepDiskAddr& a) { return a.isOK(); }

// A block of a record: at least a sector, at most a full block.
bool countFits(StripeGroup* sgP, int nSectors)
{
  int sectorSize, blockSize, size, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &size, &direct);
  return nSectors > 0 && nSectors <= blockSize / sectorSize;
}

}  // namespace

Errno logRecordDamaged(const char* what, LogRecordType type, long long lsn)
{
  doSyslog(LOG_ERR, "Recovery log damaged: %s in record type %d at LSN 0x%llX", what,
           (int)type, lsn);
  return E_VALIDATE;
}

Errno RecoverUpdateDone(StripeGroup*, LogRecovery* recP, LogFile* logP, LogRecordType type,
                        long long lsn, int pass, unsigned int* eofP)
{
  RepDiskAddr block;
  Errno rc = logP->getNextRecord(type, eofP, "r", &block);
  if (rc != E_OK || *eofP)
    return rc;
  if (!validAddr(block))
    return E_VALIDATE;
  return pass == 1 ? recP->setDoneLsn(block, lsn) : E_OK;
}

Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                                         LogRecordType type, long long lsn, int pass,
                                         unsigned int* eofP)
{
  RepDiskAddr block;
  int16_t nSectors;
  int32_t inodeNum = -1;
  Errno rc;
  switch (type) {
    case lrtOldRepInodeWrite:
    case lrtBeginRepLLIndblockWrite:
      rc = logP->getNextRecord(type, eofP, "r2", &block, &nSectors);
      break;
    case lrtBeginWWInodeWrite:
    case lrtBeginRepInodeWrite:
      rc = logP->getNextRecord(type, eofP, "r24", &block, &nSectors, &inodeNum);
      break;
    default:
      ASSERT_FAIL("unexpected recType in RecoverReplicatedInodeOrLLIndBlock");
      return E_INVAL;
  }
  if (rc != E_OK || *eofP)
    return rc;
  if (!validAddr(block))
    return E_VALIDATE;
  if (block.nValidDiskAddrs < 2 && type != lrtBeginWWInodeWrite)
    return logRecordDamaged("a begin record of a single-replica block", type, lsn);
  int sectorSize;
  int size = inodeSize(sgP, &sectorSize);
  bool isInode = type != lrtBeginRepLLIndblockWrite;
  // Inode begin records of earlier writers carry no count: an inode's.
  if (isInode && nSectors == 0)
    nSectors = int16_t(size / sectorSize);
  if (!countFits(sgP, nSectors))
    return logRecordDamaged("a sector count outside a block", type, lsn);
  if (pass != 2 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  Buffer* bufP;
  LogRecovery::Handle h;
  rc = recP->getData(block, nSectors, &bufP, &h, isInode ? validateInode : nullptr,
                     isInode ? inodeSizeArg(size) : nullptr, LogRecovery::DefaultFlushCB, nullptr,
                     -1, *RepDiskAddr::nullRepDA);
  if (rc != E_OK)
    return E_OK;   // unreadable: the copies keep what they hold
  if (block.nValidDiskAddrs >= 2)
    recP->makeBufDirty(h);
  return E_OK;
}

// After the write-back of a block of a file: a replica that could not be
// written marks the file's inode as missing an update.
Errno UpdateLogger::RepBlockFlushCallback(StripeGroup*, LogRecovery* recP,
                                          LogRecovery::FlushCBReason reason, Buffer*,
                                          LogRecovery::Handle h, Errno err, void* argP)
{
  if (reason != LogRecovery::afterWrite || err != E_DISK_UNAVAIL)
    return err;
  int inodeNum;
  RepDiskAddr inodeDA;
  recP->getBufAuxData(h, &inodeNum, &inodeDA);
  // Records of the old format name no inode: the missed replica cannot be
  // flagged, and the write's failure stands.
  if (inodeNum < 0)
    return err;
  ASSERT_TEXT(inodeNum > 0, "inodeNum > 0");
  ASSERT_TEXT(inodeDA.isOK(), "inodeDAP->isOK()");
  auto* listP = static_cast<InodeRecoveryList*>(recP->getInodeRecoveryList());
  if (listP == nullptr)
    return E_OK;
  return listP->addInode(inodeNum, 0, inodeDA,
                         argP != nullptr ? InodeRecoveryList::metaReplicaMissed
                                         : InodeRecoveryList::dataReplicaMissed);
}

Errno RecoverReplicatedBlockAndInode(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                                     LogRecordType type, long long lsn, int pass,
                                     unsigned int* eofP)
{
  RepDiskAddr block, inodeDA;
  int16_t nSectors, nInodeSectors;
  int32_t inodeNum = -1;
  Errno rc = type == lrtOldRepDataWrite
                 ? logP->getNextRecord(type, eofP, "r2r2", &block, &nSectors, &inodeDA,
                                       &nInodeSectors)
                 : logP->getNextRecord(type, eofP, "r24r2", &block, &nSectors, &inodeNum,
                                       &inodeDA, &nInodeSectors);
  if (rc != E_OK || *eofP)
    return rc;
  if (!validAddr(block) || !validAddr(inodeDA))
    return E_VALIDATE;
  int sectorSize;
  int size = inodeSize(sgP, &sectorSize);
  if (nInodeSectors != size / sectorSize)
    return logRecordDamaged("an inode sector count other than the file system's", type, lsn);
  if (!countFits(sgP, nSectors))
    return logRecordDamaged("a sector count outside a block", type, lsn);
  // The flush callback flags this inode if a replica cannot be written.
  if (inodeNum == 0 || (inodeNum < 0 && type != lrtOldRepDataWrite))
    return logRecordDamaged("an invalid inode number", type, lsn);
  if (pass != 2 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  Buffer* bufP;
  LogRecovery::Handle h;
  // The argument only tells indirect blocks from others.
  static int indirectMark;
  rc = recP->getData(block, nSectors, &bufP, &h, nullptr, nullptr,
                     UpdateLogger::RepBlockFlushCallback,
                     type == lrtBeginRepIndblockWrite ? &indirectMark : nullptr, inodeNum,
                     inodeDA);
  if (rc != E_OK)
    return rc;
  recP->makeBufDirty(h);
  auto* listP = static_cast<InodeRecoveryList*>(recP->getInodeRecoveryList());
  if (inodeDA.nValidDiskAddrs >= 2 && listP != nullptr)
    return listP->addInode(inodeNum, 0, inodeDA, InodeRecoveryList::noFlags);
  return E_OK;
}

// --- The inode recovery list ---

Errno InodeRecoveryList::addInode(int inodeNum, int snapId, const RepDiskAddr& inodeDA,
                                  FlagsToSet flags)
{
  for (int i = 0; i < count; i++) {
    Entry& e = entries[i];
    if (e.inodeNum != inodeNum || e.snapId != snapId)
      continue;
    if (!e.inodeDA.compAddr(inodeDA))
      return E_VALIDATE;
    e.dataMissed |= flags == dataReplicaMissed;
    e.metaMissed |= flags == metaReplicaMissed;
    return E_OK;
  }
  if (count == capacity) {
    Entry* grown = new (std::nothrow) Entry[capacity + GROW_BY];
    if (grown == nullptr)
      return E_NOMEM;
    for (int i = 0; i < count; i++)
      grown[i] = entries[i];
    delete[] entries;
    entries = grown;
    capacity += GROW_BY;
  }
  entries[count++] = {inodeNum, snapId, inodeDA, flags == dataReplicaMissed,
                      flags == metaReplicaMissed};
  return E_OK;
}

Errno InodeRecoveryList::processInodes(StripeGroup* sgP)
{
  if (count == 0)
    return E_OK;
  int sectorSize;
  int size = inodeSize(sgP, &sectorSize);
  int* nums = new (std::nothrow) int[count];
  if (nums == nullptr)
    return E_NOMEM;
  Buffer* bufP = newBuffer(size, btLogRecovBuf, 0, nullptr, 0);
  char* inodeP = bufP->getDataAddr();
  int nLocked = 0;
  Errno rc = E_OK;
  if (llInodeFileOpen(sgP)) {
    for (int i = 0; i < count; i++)
      if (entries[i].snapId == 0)
        nums[nLocked++] = entries[i].inodeNum;
    // Without the records' locks another node may change them meanwhile:
    // nothing is rewritten, and nothing is unlocked that is not held.
    rc = llLockInodeRecords(sgP, nums, nLocked);
    if (rc != E_OK)
      nLocked = -1;
  }
  int nBitsSet = 0;
  for (int i = 0; i < count && rc == E_OK; i++) {
    Entry& e = entries[i];
    rc = sgReadRepDA(sgP, e.inodeDA, size / sectorSize, *bufP, validateInode, inodeSizeArg(size));
    if (rc != E_OK)
      break;
    unsigned char* flagsP = (unsigned char*)inodeP + INODE_FLAGS_OFFSET;
    if (e.dataMissed) {
      *flagsP |= INODE_DATA_UPDATE_MISS;
      nBitsSet++;
    }
    if (e.metaMissed) {
      *flagsP |= INODE_META_UPDATE_MISS;
      nBitsSet++;
    }
    putBE32((unsigned char*)inodeP + INODE_CHECKSUM_OFFSET,
            CalcChecksum(inodeP, size, INODE_CHECKSUM_OFFSET));
    rc = sgWriteRepDA(sgP, e.inodeDA, size / sectorSize, *bufP, 0);
    if (rc == E_DISK_UNAVAIL)
      rc = E_OK;
  }
  if (nLocked > 0) {
    Errno urc = llUnlockInodeRecords(sgP, nums, nLocked, nBitsSet > 0);
    if (urc != E_OK) {
      sgLogPanic(sgP, urc);
      rc = E_PANIC;
    }
  }
  delete bufP;
  delete[] nums;
  return rc;
}
