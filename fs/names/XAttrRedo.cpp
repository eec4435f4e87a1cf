// Log record 29, a change of one extended-attribute block: its
// registration, the check of a block read during recovery, and its redo,
// which writes the recorded bytes and fills the rest of the range.
#include <algorithm>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/names/XAttrFile.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

namespace {

// Registers the redo handler for the attribute block's log record and replays such records. The
// handler reads and checks a record, fetches the block through the recovery object unless the
// change is already there, and patches the buffer. ValidateAttrBlock is handed to that fetch as
// the check of what was read.
constexpr uint32_t HOOK_XATTR_REDO = 0x0D141110;
constexpr int DEFAULT_SECTOR = 512;

}  // namespace

void InitXAttr()
{
  LogConfig::registerLogRecordFormat(lrtExtendedAttrUpdate,
                                     LogConfig::specifiedFormat(lrtExtendedAttrUpdate),
                                     RecoverAttrBlock,
                                     LogConfig::specifiedFlags(lrtExtendedAttrUpdate));
}

// Looks at the header alone, not at the entries, and turns E_FORMAT into E_VALIDATE as well.
Errno ValidateAttrBlock(const char* block, void*)
{
  return xattrCheckHeader(block) == E_OK ? E_OK : E_VALIDATE;
}

Errno RecoverAttrBlock(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                       long long lsn, int pass, unsigned int* eofP)
{
  ASSERT(type == lrtExtendedAttrUpdate);
  static thread_local char bytes[XATTR_MAX_BLOCK];
  RepDiskAddr block, inodeDA;
  int16_t nSectors = 0, fill = 0;
  int32_t xattrInode = 0, off = 0, rangeLen = 0;
  int newLen = 0;
  Errno rc = logP->getNextRecord(type, eofP, "r24r44v2", &block, &nSectors, &xattrInode, &inodeDA,
                                 &off, &rangeLen, &newLen, bytes, &fill);
  if (rc != E_OK || *eofP)
    return rc;
  int sector = 0, blockSize = 0, inodeSize = 0, direct = 0;
  sgLogGeometry(sgP, &sector, &blockSize, &inodeSize, &direct);
  // Without a usable sector size 512 is assumed: 8 sectors then give 4096 bytes. The cap keeps the
  // range within the size of bytes.
  int blockLen = std::min(int(nSectors) * (sector > 0 ? sector : DEFAULT_SECTOR), XATTR_MAX_BLOCK);
  if (!block.isOK() || off < 0 || rangeLen < 0 || off + rangeLen > blockLen || newLen > rangeLen ||
      newLen < 0) {
    TRACE_X(TRACE_LOG, 1, HOOK_XATTR_REDO,
            "RecoverAttrBlock: lsn 0x%llX invalid: off %d range %d new %d block %d\n", lsn, off,
            rangeLen, newLen, blockLen);
    return E_VALIDATE;
  }
  // The record has been read and checked in pass 1 too; only the writing is held back. An equal
  // lsn counts as done, so a change is not laid over newer content.
  if (pass == 1 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  Buffer* bufP = nullptr;
  LogRecovery::Handle h;
  rc = recP->getData(block, nSectors, &bufP, &h, ValidateAttrBlock, nullptr,
                     UpdateLogger::RepBlockFlushCallback, nullptr, xattrInode, inodeDA);
  if (rc != E_OK)
    return rc;
  char* b = bufP->getDataAddr();
  std::memcpy(b + off, bytes, size_t(newLen));
  // With newLen 12 and rangeLen 16 the last 4 bytes take the fill byte. The check above keeps
  // newLen within rangeLen, without which this length would wrap to a huge size.
  std::memset(b + off + newLen, fill & 0xFF, size_t(rangeLen - newLen));
  recP->makeBufDirty(h);
  auto* listP = static_cast<InodeRecoveryList*>(recP->getInodeRecoveryList());
  // The inode is listed only when both the block and the inode have at least two valid addresses.
  if (listP != nullptr && block.nValidDiskAddrs >= 2 && inodeDA.nValidDiskAddrs >= 2)
    return listP->addInode(xattrInode, 0, inodeDA, InodeRecoveryList::noFlags);
  return E_OK;
}
