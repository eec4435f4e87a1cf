// The quota-file record's conversion to host order and its validation.
#include "fs/quota/QuotaRecord.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"

// Turns a quota record from its disk bytes into host order and checks such bytes against their
// checksum. The sum is taken over the disk form, so validateEntry has to see a record before
// swizzleToCPU overwrites it.
void swizzleToCPU(DiskQuotaInfo* rec)
{
  auto* p = reinterpret_cast<unsigned char*>(rec);
  DiskQuotaInfo h;
  h.quotaId = getBE32(p);
  h.checksum = getBE32(p + 4);
  int64_t* wide[] = {&h.blockHardLimit, &h.blockSoftLimit, &h.blockUsage, &h.blockInDoubt,
                     &h.inodeHardLimit, &h.inodeSoftLimit, &h.inodeUsage, &h.inodeInDoubt};
  for (int i = 0; i < 8; i++)
    *wide[i] = (int64_t)getBE64(p + 8 + 8 * i);
  h.blockGraceTime = (int32_t)getBE32(p + 72);
  h.inodeGraceTime = (int32_t)getBE32(p + 76);
  h.flags = getBE32(p + 80);
  h.entryType = getBE32(p + 84);
  std::memcpy(h.reserved, p + 88, sizeof h.reserved);
  *rec = h;
}

Errno validateEntry(const char* record)
{
  static const char zero[QUOTA_RECORD_SIZE] = {};
  // A slot of zeros passes before its checksum word is looked at.
  if (std::memcmp(record, zero, QUOTA_RECORD_SIZE) == 0)
    return E_OK;
  uint32_t stored = getBE32(reinterpret_cast<const unsigned char*>(record) + QUOTA_CHECKSUM_OFFSET);
  // The checksum word's own offset is passed along because the sum must not depend on what is
  // stored there.
  if (stored == CalcChecksum(record, QUOTA_RECORD_SIZE, QUOTA_CHECKSUM_OFFSET) ||
      stored == CalcChecksumNf(record, QUOTA_RECORD_SIZE, QUOTA_CHECKSUM_OFFSET))
    return E_OK;
  return E_VALIDATE;
}
