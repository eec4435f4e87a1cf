// The quota-file record: its two checksum forms, the all-zero record, a
// damaged one, and the conversion to host order.
#include "fs/quota/QuotaRecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"

// Builds records byte by byte in disk form and runs them through validateEntry and swizzleToCPU.
// Each change to a record is followed by a check of the result, so the order of the steps matters:
// the damaged bit is flipped back before the next checksum is tried.
TEST(QuotaRecord, EitherChecksumFormValidatesAndADamagedRecordDoesNot)
{
  unsigned char r[QUOTA_RECORD_SIZE] = {};
  const char* rec = reinterpret_cast<const char*>(r);
  EXPECT_EQ(validateEntry(rec), E_OK);   // never written
  putBE32(r, 7);
  putBE64(r + 24, 300);
  putBE32(r + 4, CalcChecksum(r, QUOTA_RECORD_SIZE, 4));
  EXPECT_EQ(validateEntry(rec), E_OK);
  putBE32(r + 4, CalcChecksumNf(r, QUOTA_RECORD_SIZE, 4));
  EXPECT_EQ(validateEntry(rec), E_OK);
  r[50] ^= 0x10;
  EXPECT_EQ(validateEntry(rec), E_VALIDATE);
  // A stored 66 has no meaning of its own here.
  r[50] ^= 0x10;
  putBE32(r + 4, NoChecksum);
  EXPECT_EQ(validateEntry(rec), E_VALIDATE);
}

TEST(QuotaRecord, SwizzleGivesTheFieldsInHostOrder)
{
  unsigned char r[QUOTA_RECORD_SIZE] = {};
  putBE32(r, 1001);
  putBE32(r + 4, 0xDEADBEEF);
  // The 64-bit field number i, counted from 0, sits at byte 8 + 8i and gets (i + 1) * 1000, so a
  // swapped pair would show.
  for (int i = 0; i < 8; i++)
    putBE64(r + 8 + 8 * i, (uint64_t)(i + 1) * 1000);
  // Byte 56 is inodeUsage; this replaces its 7000 to test the sign.
  putBE64(r + 56, (uint64_t)-5);
  putBE32(r + 72, 11);
  putBE32(r + 76, (uint32_t)-12);
  putBE32(r + 80, QuotaOn | QuotaModified);
  putBE32(r + 84, 8);
  DiskQuotaInfo q;
  std::memcpy(&q, r, sizeof q);
  swizzleToCPU(&q);
  EXPECT_EQ(q.quotaId, 1001u);
  EXPECT_EQ(q.checksum, 0xDEADBEEFu);
  EXPECT_EQ(q.blockHardLimit, 1000);
  EXPECT_EQ(q.blockInDoubt, 4000);
  EXPECT_EQ(q.inodeHardLimit, 5000);
  EXPECT_EQ(q.inodeUsage, -5);
  EXPECT_EQ(q.blockGraceTime, 11);
  EXPECT_EQ(q.inodeGraceTime, -12);
  EXPECT_EQ(q.flags, QuotaOn | QuotaModified);
  EXPECT_EQ(q.entryType, 8u);
}
