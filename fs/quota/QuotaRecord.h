// The record of the quota files "user.quota" and "group.quota": 128 bytes,
// every field big-endian on disk, one per user or group id.  A read record
// is converted to host order in place and validated by its checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

constexpr int QUOTA_RECORD_SIZE = 128;
constexpr int QUOTA_CHECKSUM_OFFSET = 4;

// Flag bits of a record.
constexpr uint32_t QuotaOn = 0x1;         // root entry: enforcement is off while set
constexpr uint32_t QuotaModified = 0x4;
constexpr uint32_t QuotaUnused = 0x8;
constexpr uint32_t DefaultQuotaOn = 0x10;

struct DiskQuotaInfo {
  uint32_t quotaId;
  uint32_t checksum;
  int64_t blockHardLimit;
  int64_t blockSoftLimit;
  int64_t blockUsage;
  int64_t blockInDoubt;
  int64_t inodeHardLimit;      // inode figures sign-extended to 64 bits
  int64_t inodeSoftLimit;
  int64_t inodeUsage;
  int64_t inodeInDoubt;
  int32_t blockGraceTime;
  int32_t inodeGraceTime;
  uint32_t flags;
  uint32_t entryType;
  uint32_t reserved[10];
};
static_assert(sizeof(DiskQuotaInfo) == QUOTA_RECORD_SIZE);
static_assert(offsetof(DiskQuotaInfo, inodeHardLimit) == 40 &&
              offsetof(DiskQuotaInfo, blockGraceTime) == 72 &&
              offsetof(DiskQuotaInfo, entryType) == 84);

// The record as read from disk, converted to host order in place; the
// reserved words stay as read.
void swizzleToCPU(DiskQuotaInfo* rec);
// A record in its disk form: 0 when its checksum is the sum of either
// format (big-endian words for format 700 on, byte-reversed words before)
// or all its bytes are zero; else 214.
Errno validateEntry(const char* record);
