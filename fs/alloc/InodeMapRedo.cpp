// Redo of the inode allocation map's log records (6 ialloc, 7 idealloc,
// 23 mark to be deleted, 28 mark used) after a node failure: a record is
// applied only to a segment whose version is exactly one below the
// record's, and the segment is rewritten to all its replicas in any case.
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeAllocMap.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "stripe/StripeGroup.h"

namespace {

unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Applies the change of the record type to one entry; 16 when the entry's
// old state rules the change out.
Errno applyStateChange(FatBitmap& map, LogRecordType type, int bit)
{
  FatBit old;
  Errno e = map.getValue(bit, &old);
  if (e != E_OK)
    return e;
  FatBit to;
  switch (type) {
    case lrtIalloc:
      if (old != InodeFreeBit)
        return E_BUSY;
      to = BeingCreatedBit;
      break;
    case lrtIdealloc:
      if (old == InodeFreeBit)
        return E_BUSY;
      to = InodeFreeBit;
      break;
    case lrtImarkToBeDeleted:
      if (old == InodeFreeBit)
        return E_BUSY;
      to = ToBeDeletedBit;
      break;
    default:
      ASSERT_TEXT(type == lrtUnused2, "recType == MarkInodeToBeDeletedLogRec");
      to = InodeUsedBit;
      break;
  }
  return map.setToValue(bit, to, &old);
}

}  // namespace

Errno RecoverInodeAllocSegment(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                               LogRecordType type, long long lsn, int pass, unsigned* skipP)
{
  RepDiskAddr recda;
  int16_t nSectors = 0;
  int64_t version = 0;
  int32_t bit = 0;
  Errno e = logP->getNextRecord(type, skipP, LogConfig::specifiedFormat(type), &recda, &nSectors,
                                &version, &bit);
  if (e != E_OK || *skipP)
    return e;
  if (!recda.isOK())
    return E_VALIDATE;
  // A bit beyond a segment's active inodes is a damaged record, not a
  // reason to stop the daemon.
  const StripeGroupDesc& d = sgP->sgDesc;
  if (bit < 0 || bit >= d.activeInodesPerISegment || nSectors <= 0)
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  if (lsn <= recP->getDoneLsn(recda))
    return E_OK;
  int sector = d.sectorSize > 0 ? d.sectorSize : IALLOC_DEFAULT_SECTOR_SIZE;
  int bytes = SGInodeMap::calcBytesPerSegment(d.imapLayout.nBitsPerSegment);
  if (bytes > nSectors * sector)
    return E_VALIDATE;
  IAllocValidateInfo info{bytes};
  Buffer* bufP = nullptr;
  LogRecovery::Handle h = nullptr;
  e = recP->getData(recda, nSectors, &bufP, &h, InodeAllocSegment::validate, &info,
                    LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr());
  if (e != E_OK)
    return e;
  char* rec = bufP->getDataAddr();
  int64_t have = (int64_t)getBE64(u8(rec) + ia_off::objectVersion);
  if (have > version)
    return E_OK;
  if (have == version) {
    recP->makeBufDirty(h);
    return E_OK;
  }
  if (have + 1 < version) {
    if (AssertOnStructureError)
      ASSERT_FAIL("RecoverInodeAllocSegment bad objectVersion");
    return E_VERSION_GAP;
  }
  FatBitmap map(d.imapLayout.nBitsPerSegment, reinterpret_cast<BigEndUInt32*>(rec + ia_off::bitmap),
                bytes - ia_off::bitmap, &e);
  if (e == E_OK)
    e = applyStateChange(map, type, bit);
  if (e != E_OK) {
    ASSERT_TEXT(!AssertOnStructureError, "err == E_OK");
    return e;
  }
  putBE64(u8(rec) + ia_off::objectVersion, (uint64_t)version);
  putBE32(u8(rec) + ia_off::checksum, CalcChecksum(rec, bytes, ia_off::checksum));
  recP->makeBufDirty(h);
  return E_OK;
}
