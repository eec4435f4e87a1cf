// The record-type registry and the record fields: largest lengths, the
// registrations of start-up, the rules on registering twice, and records
// written in either byte order read back field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogFormat.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The tests only compare the address of this function and never call it. Its return value differs
// from that of recoverB, so the two bodies stay distinct.
Errno recoverA(StripeGroup*, LogRecovery*, LogFile*, LogRecordType, long long, int, unsigned*)
{
  return 0;
}
Errno recoverB(StripeGroup*, LogRecovery*, LogFile*, LogRecordType, long long, int, unsigned*)
{
  return 1;
}

// Has the LogFieldPutFn shape and appends to the Bytes that sink points to. One field may arrive
// in several calls: a v field comes as its length, its data and, when the length is odd, a pad
// byte.
void putBytes(void* sink, const void* data, int n)
{
  auto* b = static_cast<Bytes*>(sink);
  b->insert(b->end(), (const unsigned char*)data, (const unsigned char*)data + n);
}

// The variable arguments must match fmt in type and order, since nothing converts them: an int for
// 2, 4 and g, a long long for 8, a pointer for d, i and r, and an int followed by a pointer for v.
// The check makes the returned length agree with the bytes that really reached the sink.
Bytes put(const char* fmt, ...)
{
  Bytes out;
  va_list ap;
  va_start(ap, fmt);
  int n = putLogFields(&out, putBytes, fmt, ap);
  va_end(ap);
  EXPECT_EQ(n, (int)out.size());
  return out;
}

// A byte reader over flat record bytes, with the log reader's contract: an
// odd count also consumes the pad byte after it.
struct FlatReader {
  Bytes data;
  size_t pos = 0;
  unsigned eof = 0;
};

// Running short is not an error code: *eofP is set, E_OK is returned, and both dest and pos stay
// as they were. Only the n bytes asked for must be present; the pad byte is skipped without being
// looked at. Five bytes read at position 32 leave pos at 38.
Errno readFlat(void* readerP, unsigned* eofP, int n, void* dest)
{
  auto* r = static_cast<FlatReader*>(readerP);
  if (r->pos + n > r->data.size()) {
    *eofP = 1;
    return E_OK;
  }
  std::memcpy(dest, r->data.data() + r->pos, n);
  r->pos += n + (n & 1);
  return E_OK;
}

// Position and end mark live in r, so a second call on the same reader continues where the first
// stopped. Once r.eof is set, further calls read nothing.
Errno get(FlatReader& r, int swap, const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  Errno rc = getLogFields(&r, &r.eof, readFlat, swap, fmt, ap);
  va_end(ap);
  return rc;
}

const DiskAddr48 A(3, 0x1000);
const DiskAddr48 B(7, 0x2000);
// The stored form of A: disk 3 in the first two bytes and sector 0x1000 in the other four, most
// significant byte first. Addresses have this form in records of either byte order, so both tests
// use the same constants.
const Bytes A_BYTES{0, 3, 0, 0, 0x10, 0};
const Bytes B_BYTES{0, 7, 0, 0, 0x20, 0};

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes all;
  for (const Bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST(LogConfig, MaxLenOfFormats)
{
  int var;
  // The field maxima add up to 50: two r of 14, four 2s of 2, one 4 of 4, two g of 4 and the 2
  // length bytes of v. The expected 52 is that sum plus 2, the same extra that turns a lone r into
  // 16. The data of v is not in the figure; var reports that it exists.
  EXPECT_EQ(LogConfig::calcMaxLen("r24r222ggv", &var), 52);
  EXPECT_EQ(var, 1);
  EXPECT_EQ(LogConfig::calcMaxLen("r", &var), 16);
  EXPECT_EQ(var, 0);
  EXPECT_EQ(LogConfig::calcMaxLen("24", &var), 8);
  EXPECT_EQ(LogConfig::calcMaxLen("r2iv", &var), 2 + 14 + 2 + 104 + 2);
  EXPECT_EQ(LogConfig::calcMaxLen("r28g", &var), 2 + 14 + 2 + 8 + 4);
  EXPECT_DEATH(LogConfig::calcMaxLen("2x", &var), "Unrecognized LogRecordFormat");
}

TEST(LogConfig, StartUpRegistersTheReplicatedUpdateTypes)
{
  LogConfig::classInit();
  struct Case {
    LogRecordType type;
    const char* fmt;
    LogRecoverFn fn;
    int nonBlocking;
  } registered[] = {
      {lrtBeginRepInodeWrite, "r24", RecoverReplicatedInodeOrLLIndBlock, 1},
      {lrtBeginWWInodeWrite, "r24", RecoverReplicatedInodeOrLLIndBlock, 1},
      {lrtBeginRepLLIndblockWrite, "r2", RecoverReplicatedInodeOrLLIndBlock, 1},
      {lrtBeginRepDataWrite, "r24r2", RecoverReplicatedBlockAndInode, 1},
      {lrtBeginRepIndblockWrite, "r24r2", RecoverReplicatedBlockAndInode, 1},
      {lrtUpdateDone, "r", RecoverUpdateDone, 0},
      {lrtAllocSegDone, "r", RecoverUpdateDone, 0},
      {lrtIallocRegionDone, "r", RecoverUpdateDone, 0},
      {lrtOldRepInodeWrite, "r2", RecoverReplicatedInodeOrLLIndBlock, 1},
      {lrtOldRepDataWrite, "r2r2", RecoverReplicatedBlockAndInode, 1},
  };
  // The count closes the gap the table leaves: a type that start-up registered but the table lacks
  // would pass the loop below and fail here.
  int n = 0;
  for (const LogTypeDesc& d : LogConfig::typeDesc)
    n += d.fmtP != nullptr;
  EXPECT_EQ(n, 10);
  for (const Case& c : registered) {
    const LogTypeDesc& d = LogConfig::typeDesc[c.type];
    ASSERT_NE(d.fmtP, nullptr) << c.type;
    EXPECT_STREQ(d.fmtP, c.fmt);
    EXPECT_EQ(d.recoverFn, c.fn);
    EXPECT_EQ(d.nonBlocking, c.nonBlocking);
    EXPECT_EQ(d.resRequired, 0);
    EXPECT_EQ(d.isCompound, 0);
  }
  // Every format of the log fits the registry's rules.
  for (int t = 1; t <= MAX_LOG_RECORD_TYPE; t++)
    LogConfig::registerLogRecordFormat((LogRecordType)t, LogConfig::specifiedFormat((LogRecordType)t),
                                       recoverA, LogConfig::specifiedFlags((LogRecordType)t));
  // This type was not registered at start-up, so the loop above gave it its entry, flags included.
  // The loop also offered recoverA for the ten start-up types, but there the earlier entry wins,
  // as the check on lrtUpdateDone shows.
  const LogTypeDesc& dir = LogConfig::typeDesc[lrtDirEntryInsert];
  EXPECT_EQ(dir.maxLen, 52);
  EXPECT_EQ(dir.hasVarField, 1);
  EXPECT_EQ(dir.isCompound, 1);
  EXPECT_EQ(dir.resRequired, 1);
  EXPECT_EQ(LogConfig::typeDesc[lrtUpdateDone].recoverFn, RecoverUpdateDone);   // kept
  // Running the start-up again drops whatever was added since. The other registry tests rely on
  // this: each calls classInit first, so their order does not matter.
  LogConfig::classInit();
  EXPECT_EQ(LogConfig::typeDesc[lrtDirEntryInsert].fmtP, nullptr);
}

TEST(LogConfig, RegisteringTwice)
{
  LogConfig::classInit();
  EXPECT_EQ(LogConfig::registerLogRecordFormat(lrtTestVar, "24v", recoverA, LRF_RES_REQUIRED), 0);
  // The same format again is accepted with result 0, yet the new function and flags are ignored:
  // recoverA and resRequired 1 remain from the first call.
  EXPECT_EQ(LogConfig::registerLogRecordFormat(lrtTestVar, "24v", recoverB, 0), 0);
  EXPECT_EQ(LogConfig::typeDesc[lrtTestVar].recoverFn, recoverA);
  EXPECT_EQ(LogConfig::typeDesc[lrtTestVar].resRequired, 1);
  // A different format for a registered type is fatal, even with the same function and flags.
  // EXPECT_DEATH runs the statement in a child process, so the registry of this process is not
  // changed by it.
  EXPECT_DEATH(LogConfig::registerLogRecordFormat(lrtTestVar, "248", recoverA, LRF_RES_REQUIRED),
               "strcmp\\(typeDesc\\[index\\].fmtP, fmtP\\) == 0");
}

TEST(LogConfig, RegistrationRules)
{
  LogConfig::classInit();
  // Each row breaks one rule, and text is a regular expression for the failed assertion, hence the
  // escaped parentheses and bars. The first two rows lie on either side of the valid type range;
  // the others use an unknown flag bit, a compound type without LRF_RES_REQUIRED, and two flags
  // that exclude each other.
  struct Case {
    int type, flags;
    const char* text;
  } bad[] = {
      {0, 0, "index >= 1 && index <= MAX_LOG_RECORD_TYPE"},
      {44, 0, "index >= 1 && index <= MAX_LOG_RECORD_TYPE"},
      {1, 8, "LRF_RES_REQUIRED \\| LRF_NON_BLOCKING \\| LRF_COMPOUND"},
      {1, LRF_COMPOUND, "\\(flags & LRF_RES_REQUIRED\\) \\|\\| !\\(flags & LRF_COMPOUND\\)"},
      {1, LRF_RES_REQUIRED | LRF_NON_BLOCKING,
       "!\\(flags & LRF_RES_REQUIRED\\) \\|\\| !\\(flags & LRF_NON_BLOCKING\\)"},
  };
  for (const Case& c : bad)
    EXPECT_DEATH(LogConfig::registerLogRecordFormat((LogRecordType)c.type, "24", recoverA, c.flags),
                 c.text);
}

TEST(LogFields, LittleEndianWriterRecord)
{
  RepDiskAddr two;
  two.append(A);
  two.append(B);
  Bytes want = cat({{0x34, 0x12}, {4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1}, A_BYTES, {2, 0},
                    A_BYTES, B_BYTES});
  // The 8 argument needs its LL suffix because it is fetched as a long long. The record is 2 + 4 +
  // 8 + 6 + 14 = 34 bytes, the r field being a count of 2 and two addresses of 6.
  EXPECT_EQ(put("248dr", 0x1234, 0x01020304, 0x0102030405060708LL, &A, &two), want);

  FlatReader r{want};
  int16_t v2;
  int32_t v4;
  int64_t v8;
  DiskAddr48 d;
  RepDiskAddr rd;
  ASSERT_EQ(get(r, 0, "248dr", &v2, &v4, &v8, &d, &rd), E_OK);
  EXPECT_EQ(v2, 0x1234);
  EXPECT_EQ(v4, 0x01020304);
  EXPECT_EQ(v8, 0x0102030405060708LL);
  EXPECT_EQ(d, A);
  EXPECT_TRUE(rd == two);
  // All the fields have even lengths, so no pad byte is involved and the reader must end exactly
  // at the end.
  EXPECT_EQ(r.pos, want.size());
}

TEST(LogFields, BigEndianWriterRecord)
{
  // A record of type 17 as a big-endian node writes it: integers, the r
  // counts and the v length most significant first; g, d and addresses as
  // stored.
  Bytes fixture = cat({{0, 1}, A_BYTES,                   // r: one copy
                       {0x00, 0x05}, {0, 0, 0x01, 0x00},  // 2, 4
                       {0xFF, 0xFF},                      // r: broken
                       {0x00, 0x07}, {0xFF, 0xFE}, {0x12, 0x34},   // 2 2 2
                       {0xAA, 0xBB, 0xCC, 0xDD}, {1, 2, 3, 4},     // g g
                       {0x00, 0x05}, {'h', 'e', 'l', 'l', 'o'}, {0x99}});   // v, pad
  // With swap set, 00 05 gives 5 and FF FE gives -2, while the g bytes and the addresses come back
  // unchanged. The count FF FF marks a broken address, and no address bytes follow it.
  FlatReader r{fixture};
  RepDiskAddr r1, r2;
  int16_t a, b, c, e;
  int32_t f;
  unsigned char g1[4], g2[4];
  int len;
  // The record carries no terminator for v data; the zeroed array supplies the one that the string
  // comparison needs.
  char data[16] = {};
  ASSERT_EQ(get(r, 1, "r24r222ggv", &r1, &a, &f, &r2, &b, &c, &e, g1, g2, &len, data), E_OK);
  EXPECT_EQ(r1.nValidDiskAddrs, 1);
  EXPECT_EQ(r1.extract(0), A);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(f, 256);
  EXPECT_TRUE(r2.isBroken());
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, -2);
  EXPECT_EQ(e, 0x1234);
  EXPECT_EQ(Bytes(g1, g1 + 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(Bytes(g2, g2 + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(data, "hello");
  // The fields end at byte 37 and the pad byte makes 38, so this also proves that the pad was
  // consumed, although its value is 0x99 and not zero.
  EXPECT_EQ(r.pos, fixture.size());

  // The same values written here give the little-endian form, of the same
  // length.
  RepDiskAddr one, broken;
  one.append(A);
  broken.setBroken();
  Bytes ours = put("r24r222ggv", &one, 5, 256, &broken, 7, -2, 0x1234, 0xDDCCBBAA, 0x04030201,
                   5, "hello");
  EXPECT_EQ(ours.size(), fixture.size());
  // Bytes 8 and 9 follow the 8 bytes of the first r field (count and one address) and hold the
  // value 5, here with its low byte first.
  EXPECT_EQ(Bytes(ours.begin() + 8, ours.begin() + 10), (Bytes{5, 0}));
}

TEST(LogFields, VariableDataAndBrokenAddresses)
{
  // A v field takes its length, the data and a pad byte when odd.
  EXPECT_EQ(put("v", 5, "abcde"), (Bytes{5, 0, 'a', 'b', 'c', 'd', 'e', 0}));
  EXPECT_EQ(put("v", 0, ""), (Bytes{0, 0}));
  RepDiskAddr broken;
  broken.setBroken();
  EXPECT_EQ(put("r", &broken), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(put("r", RepDiskAddr::nullRepDA), (Bytes{0, 0}));
  unsigned char inode[104];
  for (int i = 0; i < 104; i++)
    inode[i] = (unsigned char)i;
  // An i field is a plain copy of 104 bytes, with no length in front and no swapping.
  Bytes i = put("i", inode);
  EXPECT_EQ(i, Bytes(inode, inode + 104));
}

TEST(LogFields, DamagedRecordsAreRefused)
{
  int len;
  char data[64];
  RepDiskAddr r;
  // The bytes are little-endian and read without swapping: FE FF is the length -2, and 01 48 is
  // 0x4801, or 18433. Both must be refused before any data is copied, as data holds only 64 bytes.
  struct Case {
    Bytes bytes;
    const char* fmt;
  } cases[] = {
      {{3, 0, 0, 0, 0, 0, 0, 0}, "r"},        // three copies
      {{0xFE, 0xFF, 1, 2}, "v"},              // a negative length
      {{0x01, 0x48}, "v"},                    // 18433 bytes: longer than a record
  };
  for (const Case& c : cases) {
    FlatReader rd{c.bytes};
    Errno rc = c.fmt[0] == 'r' ? get(rd, 0, c.fmt, &r) : get(rd, 0, c.fmt, &len, data);
    EXPECT_EQ(rc, E_VALIDATE) << c.fmt;
  }
  // A record that runs into the end of the log stops there, without error.
  FlatReader cut{{1, 0, 2}};
  int16_t a = 0, b = 0;
  EXPECT_EQ(get(cut, 0, "22", &a, &b), E_OK);
  EXPECT_EQ(cut.eof, 1u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}
