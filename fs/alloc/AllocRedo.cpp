// The block allocation map's log records (3 alloc, 4 dealloc, 38 dealloc
// multiple) and their redo after a node failure: a record is applied only
// to a map record whose version is exactly one below the record's.
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FsStartCalls.h"
#include "bufmgr/Buffer.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "stripe/StripeGroup.h"

namespace {

// Replays logged changes to the block map, once AllocLogClassInit has registered the two recovery
// functions for their record types. Each function parses a log record, does no more than that in
// pass 1, and otherwise asks getRecordToRedo whether the map record still needs the change. If so,
// applyAllocRun edits the bitmap and totals in the record's bytes, and finishRedo then stamps the
// version and checksum. That order matters: the version may move only once the whole change is in,
// as it alone tells a repeated replay that nothing is left to do.
constexpr int RECOVERY_SECTOR_SIZE = 512;   // when the file system's is unknown

unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

int sectorSizeOf(StripeGroup* sgP)
{
  return sgP->sgDesc.sectorSize > 0 ? sgP->sgDesc.sectorSize : RECOVERY_SECTOR_SIZE;
}

// Reads the map record and decides whether the log record applies: 0 with
// *applyP set, 0 when nothing is to be done, or an error.
Errno getRecordToRedo(StripeGroup* sgP, LogRecovery* recP, const RepDiskAddr& recda,
                      int nSectors, int segNo, long long lsn, int64_t version, char** recPP,
                      LogRecovery::Handle* hP, bool* applyP)
{
  *applyP = false;
  // Decided from the log position alone, before any buffer is read for the record.
  if (lsn <= recP->getDoneLsn(recda))
    return E_OK;
  // The expected length in bytes and the segment number are what the validation callback checks
  // against; 8 sectors of 512 bytes make 4096.
  AllocValidateInfo info{sgP, nSectors * sectorSizeOf(sgP), segNo};
  Buffer* bufP = nullptr;
  Errno e = recP->getData(recda, nSectors, &bufP, hP, AllocSegment::validateAlloc, &info,
                          LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr());
  if (e != E_OK)
    return e;
  *recPP = bufP->getDataAddr();
  // For a log record of version 7, a map record at 8 is left alone, one at 7 already has the
  // change, one at 6 gets it, and one at 5 is an error.
  int64_t have = (int64_t)getBE64(u8(*recPP) + as_off::objectVersion);
  if (have > version)
    return E_OK;
  if (have == version) {
    // Nothing is changed in the record, but its buffer is still marked dirty.
    recP->makeBufDirty(*hP);
    return E_OK;
  }
  // At least one change between the two versions was never applied, and applying this one on top
  // would hide that.
  if (have + 1 < version) {
    if (AssertOnStructureError)
      ASSERT_FAIL("RecoverAllocSegment bad objectVersion");
    return E_VERSION_GAP;
  }
  *applyP = true;
  return E_OK;
}

// The checksum is computed last, after the new version is in place. Any later edit of the record
// would leave the stored checksum wrong.
void finishRedo(LogRecovery* recP, LogRecovery::Handle h, char* rec, int64_t version)
{
  putBE64(u8(rec) + as_off::objectVersion, (uint64_t)version);
  int dataLen = (int)getBE32(u8(rec) + as_off::dataLen);
  putBE32(u8(rec) + as_off::checksum, CalcChecksum(rec, dataLen, as_off::checksum));
  recP->makeBufDirty(h);
}

bool diskIndexOK(StripeGroup* sgP, int i) { return i >= 0 && i < sgP->sgDesc.nDiskDataItems; }

}  // namespace

// Deallocations of many runs have their own parser; the other two types share one. Registration
// stops at the first error, leaving the types before it registered.
Errno AllocLogClassInit()
{
  const LogRecordType types[] = {lrtAlloc, lrtDealloc, lrtDeallocMultiple};
  for (LogRecordType t : types) {
    LogRecoverFn fn = t == lrtDeallocMultiple ? RecoverDeallocMultiple : RecoverAllocSegment;
    Errno e = LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t), fn,
                                                 LogConfig::specifiedFlags(t));
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

// The file-system layer's start-up registers the map's record types and,
// once the RPC layer is up, the allocation manager's service.
void sgAllocMapClassInit()
{
  Errno e = AllocLogClassInit();
  ASSERT_TEXT(e == E_OK, "SGAllocMap::classInit");
  if (vrcServicesReady())
    init_alm_comm();
}

// Marks n subblocks from position p on one disk as used or free, working directly on the bytes of
// rec. It touches neither version nor checksum, which finishRedo does once for the whole log
// record.
Errno applyAllocRun(StripeGroup* sgP, char* rec, LogRecordType type, int diskIndex, int p, int n)
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  // The disk's area must lie beyond the segment header and begin with that disk's tag; otherwise
  // the offset does not fit this record, and it is refused before a bit changes.
  const SGDiskData* di = descP->diskDataPP[diskIndex];
  if (di == nullptr || di->allocSegOffset < ALLOC_SEG_HEADER_SIZE ||
      getBE32(u8(rec + di->allocSegOffset)) != areaTag(diskIndex))
    return E_VALIDATE;
  unsigned saType = descP->blockMapType == 0 ? 1 : 0;
  Suballocator* sa = newSuballocator(
      di->allocBitsPerRegion, saType,
      reinterpret_cast<SuballocData*>(rec + di->allocSegOffset + AREA_TAG_SIZE));
  if (sa == nullptr)
    return E_NOMEM;
  // Taken before the change, because the unfragmented total is corrected by the difference and not
  // by n: freeing a few subblocks may or may not complete a whole block.
  int u0 = sa->getTotalUnfragmentedSpace();
  Errno e;
  int delta;
  if (type == lrtAlloc) {
    e = sa->markInUse(p, n);
    delta = -n;
  } else {
    ASSERT_TEXT(type == lrtDealloc || type == lrtDeallocMultiple,
                "recType == DeallocBlockLogRec");
    int dU, dF;
    e = sa->dealloc(p, n, &dU, &dF);
    delta = n;
  }
  // A run that could not be applied leaves the totals as they were.
  if (e == E_OK) {
    unsigned char* h = u8(rec);
    // A negative delta works through unsigned wraparound: 100 plus the 32-bit form of -8 gives 92.
    putBE32(h + as_off::totalSpace, getBE32(h + as_off::totalSpace) + (uint32_t)delta);
    putBE32(h + as_off::totalUnfragSpace,
            getBE32(h + as_off::totalUnfragSpace) +
                (uint32_t)(sa->getTotalUnfragmentedSpace() - u0));
  }
  delete sa;
  return e;
}

// Redoes one run on one disk, for an allocation or a deallocation.
Errno RecoverAllocSegment(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                          long long lsn, int pass, unsigned* skipP)
{
  RepDiskAddr recda;
  int16_t nSectors = 0, diskIndex = 0, n = 0;
  int64_t version = 0;
  int32_t p = 0;
  Errno e = logP->getNextRecord(type, skipP, LogConfig::specifiedFormat(type), &recda, &nSectors,
                                &version, &diskIndex, &p, &n);
  if (e != E_OK || *skipP)
    return e;
  if (!recda.isOK())
    return E_VALIDATE;
  // Pass 1 reads the record and checks its address but changes nothing.
  if (pass == 1)
    return E_OK;
  if (!diskIndexOK(sgP, diskIndex))
    return E_VALIDATE;
  const SGDiskData* di = sgP->sgDesc.diskDataPP[diskIndex];
  char* rec = nullptr;
  LogRecovery::Handle h = nullptr;
  bool apply = false;
  e = getRecordToRedo(sgP, recP, recda, nSectors, di->allocSegNum, lsn, version, &rec, &h,
                      &apply);
  if (e != E_OK || !apply)
    return e;
  e = applyAllocRun(sgP, rec, type, diskIndex, p, n);
  // A failed run returns before finishRedo, so the version does not claim a change that was not
  // made.
  if (e != E_OK)
    return e;
  finishRedo(recP, h, rec, version);
  return E_OK;
}

// Redoes a list of freed runs, which may lie on different disks but belong to one map record and
// count as one version step.
Errno RecoverDeallocMultiple(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                             LogRecordType type, long long lsn, int pass, unsigned* skipP)
{
  RepDiskAddr recda;
  int16_t nSectors = 0, n = 0;
  int32_t segNo = 0;
  int64_t version = 0;
  int varLen = 0;
  // Sized for the largest log record, so the variable part fits whatever its length.
  std::vector<unsigned char> var(MAX_LOG_RECORD_BYTES);
  Errno e = logP->getNextRecord(type, skipP, LogConfig::specifiedFormat(type), &recda, &nSectors,
                                &segNo, &version, &n, &varLen, var.data());
  if (e != E_OK || *skipP)
    return e;
  if (!recda.isOK())
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  bool shortAddrs = sgP->sgDesc.diskAddrSize == 6;
  // With 6-byte disk addresses an element packs a 16-bit disk, a 16-bit count and a 32-bit
  // position into 8 bytes; otherwise it is three 32-bit words.
  int elemSize = shortAddrs ? 8 : 12;
  // The length must match the count exactly, or the loop would read past the data. Three short
  // elements need 24 bytes.
  if (n < 0 || varLen != n * elemSize)
    return E_VALIDATE;
  char* rec = nullptr;
  LogRecovery::Handle h = nullptr;
  bool apply = false;
  e = getRecordToRedo(sgP, recP, recda, nSectors, segNo, lsn, version, &rec, &h, &apply);
  if (e != E_OK || !apply)
    return e;
  // The variable part arrives as raw bytes in the byte order of the log, so its fields are swapped
  // here one by one.
  bool swap = logP->desc.fieldsNeedSwap();
  // The elements are applied to a copy, so that a failure part-way leaves
  // the record as it was.
  std::vector<char> work(rec, rec + nSectors * sectorSizeOf(sgP));
  for (int k = 0; k < n; k++) {
    const unsigned char* q = var.data() + k * elemSize;
    int16_t d, c;
    int32_t p;
    if (shortAddrs) {
      uint16_t d16, c16;
      uint32_t p32;
      std::memcpy(&d16, q, 2);
      std::memcpy(&c16, q + 2, 2);
      std::memcpy(&p32, q + 4, 4);
      d = (int16_t)swapIf(d16, swap);
      c = (int16_t)swapIf(c16, swap);
      p = (int32_t)swapIf(p32, swap);
    } else {
      uint32_t w[3];
      std::memcpy(w, q, 12);
      for (uint32_t& x : w)
        x = swapIf(x, swap);
      d = (int16_t)w[0];
      c = (int16_t)w[1];
      p = (int32_t)w[2];
    }
    // An element with disk -1 carries no run and is passed over; other indexes out of range fail
    // the record.
    if (d == -1)
      continue;
    if (!diskIndexOK(sgP, d))
      return E_VALIDATE;
    if ((e = applyAllocRun(sgP, work.data(), type, d, p, c)) != E_OK)
      return e;
  }
  // Reached only when every run went in, so the record receives all of them or none.
  std::memcpy(rec, work.data(), work.size());
  // One version step covers the whole list, however many elements it had.
  finishRedo(recP, h, rec, version);
  return E_OK;
}
