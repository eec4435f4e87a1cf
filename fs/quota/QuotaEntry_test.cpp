// The quota entry: its record under both checksum rules, grace timers, the
// client's report bookkeeping, the table, and the text forms of times.
#include "fs/quota/QuotaEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "classes/basic/ByteOrder.h"
#include "fs/quota/QuotaMsgFormat.h"

static DiskQuotaInfo readBack(const DiskQuotaInfo& disk)
{
  // Swaps a copy, so the caller's record stays in disk form for the checks that follow.
  DiskQuotaInfo h = disk;
  swizzleToCPU(&h);
  return h;
}

TEST(QuotaEntry, RecordsOfEitherFormatValidateAndReadBackTheirFields)
{
  // 699 and 700 lie on either side of the version at which writeToBuf changes its checksum rule.
  for (int version : {699, 700}) {
    QuotaEntry e(1001, 5, 3200, 1600, 700, 64, -1, 10, 3, 2, 12345, 0, qetExplicit);
    e.flags = QuotaModified;
    DiskQuotaInfo d;
    ASSERT_EQ(e.writeToBuf(&d, version), E_OK);
    EXPECT_EQ(validateEntry(reinterpret_cast<const char*>(&d)), E_OK) << version;
    auto* raw = reinterpret_cast<unsigned char*>(&d);
    EXPECT_EQ(getBE64(raw + 40), 0xFFFFFFFFFFFFFFFFull);   // inode limit -1, sign-extended
    DiskQuotaInfo h = readBack(d);
    QuotaEntry back(h, 5);
    EXPECT_EQ(back.inodeHardLimit, -1);
    EXPECT_EQ(back.blockHardLimit, 3200);
    EXPECT_EQ(back.blockInDoubt, 64);
    EXPECT_EQ(back.blockGraceTime, 12345);
    EXPECT_EQ(back.entryType, (uint32_t)qetExplicit);
    EXPECT_EQ(back.flags, 0) << "the record's flags are the manager's to merge";
    EXPECT_EQ(h.flags, QuotaModified);
    // Byte 20 lies in the block soft limit, bytes 16 to 23, so a single changed bit in a field
    // must fail validation.
    raw[20] ^= 1;
    EXPECT_EQ(validateEntry(reinterpret_cast<const char*>(&d)), E_VALIDATE);
  }
  // The blank record carries the seed alone under both rules.
  QuotaEntry blank(0);
  DiskQuotaInfo d;
  blank.writeToBuf(&d, 700);
  EXPECT_EQ(getBE32(reinterpret_cast<unsigned char*>(&d) + 4), 0x5C2BE72Du);
}

TEST(QuotaEntry, RootFlagsCarryTheOffAndDefaultStates)
{
  // qetExplicit is passed on purpose, to show that the constructor ignores it for id 0; the root
  // type is set by hand below.
  QuotaEntry root(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 604800, 604800, qetExplicit);
  EXPECT_EQ(root.entryType, (uint32_t)qetInitial) << "the root keeps type 0 at construction";
  root.flags = QuotaOn | DefaultQuotaOn;
  root.entryType = qetRootDefaultOn;
  DiskQuotaInfo d;
  root.writeToBuf(&d, 700);
  DiskQuotaInfo h = readBack(d);
  EXPECT_EQ(h.flags, QuotaOn | DefaultQuotaOn);
  EXPECT_EQ(h.entryType, (uint32_t)qetRootDefaultOn);
}

TEST(QuotaEntry, GraceTimersStartOverTheSoftLimitAndClearUnderIt)
{
  QuotaEntry e(7);
  e.blockSoftLimit = 100, e.blockUsage = 101;
  // Exactly at the limit, so the inode timer must stay 0 while the block timer, one over, starts.
  e.inodeSoftLimit = 5, e.inodeUsage = 5;
  // The clock may tick during the call, so the timer is checked between a time read before it and
  // one read after it.
  long before = time(nullptr);
  e.CheckGraceTime(60, 90);
  EXPECT_GE(e.blockGraceTime, before + 60);
  EXPECT_LE(e.blockGraceTime, time(nullptr) + 60);
  EXPECT_EQ(e.inodeGraceTime, 0);
  int32_t started = e.blockGraceTime;
  // The longer periods would give a later end if the running timer were set anew.
  e.CheckGraceTime(1000, 1000);
  EXPECT_EQ(e.blockGraceTime, started) << "a running timer is not restarted";
  e.blockUsage = 100;
  e.CheckGraceTime(60, 90);
  EXPECT_EQ(e.blockGraceTime, 0);
  QuotaEntry root(0);
  root.blockGraceTime = 604800, root.blockSoftLimit = 1, root.blockUsage = 5;
  root.CheckGraceTime(60, 60);
  EXPECT_EQ(root.blockGraceTime, 604800) << "the root's grace word is the period";
}

TEST(QuotaEntry, ReportsMoveUsageAndReturnTheUnchargedShare)
{
  QuotaEntry c(42);
  // The report should carry 300 - 100 = 200 blocks used and return 640 - 40 = 600 of share. For
  // inodes it is 4 - 0 = 4 and 20 - 1 = 19.
  c.blockHardLimit = 640, c.blockNA = 40, c.blockUsage = 300, c.blockLastUsage = 100;
  c.inodeHardLimit = 20, c.inodeNA = 1, c.inodeUsage = 4;
  EXPECT_EQ(c.NeedsToBeSent(nullptr, 0, 0), 1);
  QuotaShare s{};
  c.FetchUpdate(&s, 1, 1);
  EXPECT_EQ(s.quoId, 42u);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.blockUsage, 200);
  EXPECT_EQ(s.inodeUsage, 4);
  EXPECT_EQ(s.blockShare, 600);
  EXPECT_EQ(s.inodeShare, 19);
  EXPECT_EQ(c.blockHardLimit, 40);
  EXPECT_EQ(c.inodeHardLimit, 1);
  EXPECT_EQ(c.NeedsToBeSent(nullptr, 0, 0), 0);
  QuotaEntry shadow(42);
  // The entry itself has nothing left to report, so the 1 below can only come from the shadow's
  // inode.
  shadow.inodeUsage = 1;
  EXPECT_EQ(c.NeedsToBeSent(&shadow, 0, 0), 1);
  EXPECT_EQ(c.NeedsToBeSent(nullptr, 0, 1), 1);

  // The manager's side: deltas move from in doubt to usage.
  QuotaEntry m(42);
  // One report of 200 blocks and 4 inodes leaves 640 - 200 = 440 and 20 - 4 = 16 in doubt.
  m.blockInDoubt = 640, m.inodeInDoubt = 20;
  m.Update(&s);
  EXPECT_EQ(m.blockUsage, 200);
  EXPECT_EQ(m.blockInDoubt, 440);
  EXPECT_EQ(m.inodeInDoubt, 16);
  EXPECT_TRUE(m.flags & QuotaModified);
  // Usage beyond what is in doubt leaves nothing in doubt, never less.
  m.Update(&s);
  // Four reports in all: usage reaches 4 * 200 = 800, while blocks in doubt go 440, 240, 40 and
  // then 0 instead of -160. Inodes are at 20 - 16 = 4.
  m.Update(&s);
  m.Update(&s);
  EXPECT_EQ(m.blockUsage, 800);
  EXPECT_EQ(m.blockInDoubt, 0);
  EXPECT_EQ(m.inodeInDoubt, 4);
  m.Update(&s);
  // The fifth report brings the inodes in doubt to 0, and the sixth would make them -4.
  m.Update(&s);
  EXPECT_EQ(m.inodeInDoubt, 0);
}

TEST(QuotaEntry, AnIdleShareIsDueAfterTwentySyncs)
{
  QuotaEntry c(9);
  c.blockHardLimit = 10;
  c.updateSyncdCounter(0);
  for (int i = 0; i < SYNCD_COUNTER_START - 1; i++)
    EXPECT_EQ(c.decrSyncdCounter(0), 0) << i;
  EXPECT_EQ(c.decrSyncdCounter(0), 1);
  EXPECT_EQ(c.decrSyncdCounter(0), 0);
  QuotaEntry noShare(10);
  // The counter is at its last step, but no share is held, so nothing is due.
  noShare.syncdCounter = 1;
  EXPECT_EQ(noShare.decrSyncdCounter(0), 0);
}

TEST(QuotaHashTab, InsertFindReplaceAndWalkWithRemoval)
{
  QuotaHashTab t(QUOTA_HASH_BUCKETS);
  EXPECT_EQ(t.insert(nullptr, 0, 0), E_INVAL);
  // With 32 buckets, 1, 33 and 65 share bucket 1, which exercises the chain; 2 goes to bucket 2
  // and 100 to bucket 4.
  for (uint32_t id : {1u, 33u, 65u, 2u, 100u}) {
    auto* e = new QuotaEntry(id);
    e->positionInFile = id;
    ASSERT_EQ(t.insert(e, 0, 0), E_OK);
  }
  // This entry lives on the stack, so the table must not take it over. Both inserts find 33
  // present, and thus refuse it or copy its values.
  QuotaEntry dup(33, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, qetDefault);
  EXPECT_EQ(t.insert(&dup, 0, 0), E_EXIST);
  EXPECT_EQ(t.find(33, 0)->blockHardLimit, 0);
  // Set to differ from dup's qetDefault, so the check after the replace shows that the type is not
  // copied.
  t.find(33, 0)->entryType = qetExplicit;
  EXPECT_EQ(t.insert(&dup, 0, 1), E_OK);
  EXPECT_EQ(t.find(33, 0)->blockHardLimit, 5);
  EXPECT_EQ(t.find(33, 0)->entryType, (uint32_t)qetExplicit);
  EXPECT_EQ(t.findPos(9), t.find(33, 0));

  Errno err = E_OK;
  unsigned created = 0;
  QuotaEntry* n = t.findInsertAndHold(7, &err, &created);
  EXPECT_TRUE(n != nullptr && created == 1 && n->positionInFile == -1);
  EXPECT_EQ(t.findInsertAndHold(7, &err, &created), n);
  EXPECT_EQ(created, 0u);

  // A walk that removes every entry after fetching its successor sees all.
  std::string seen;
  for (QuotaEntry* e = t.get_first_entry(); e != nullptr;) {
    // The successor has to be fetched while e is still in the table, because get_next_entry looks
    // up the id to find its place. After the removal the entry is the test's to delete.
    QuotaEntry* next = t.get_next_entry(e->quotaId);
    seen += std::to_string(e->quotaId) + " ";
    EXPECT_EQ(t.remove(e->quotaId), E_OK);
    delete e;
    e = next;
  }
  // Buckets come in rising order and the newest entry of a chain first, hence 65 33 1 from bucket
  // 1, then 2, 100 and 7.
  EXPECT_EQ(seen, "65 33 1 2 100 7 ");
  EXPECT_EQ(t.remove(1), E_NOENT);
  EXPECT_EQ(t.get_first_entry(), nullptr);
}

TEST(QuotaTimes, TextsOfGraceTimesAndPeriods)
{
  char buf[64];
  long now = time(nullptr);
  // The two hour values sit at the switch to days: 35 hours stay hours, 36 become 2 days. The
  // expected words are the defaults passed to CatGets.
  struct { long value; unsigned relative; const char* text; } cases[] = {
      {0, 0, "none"},           {now + 90, 1, " 2minutes"}, {now + 36 * 3600, 1, "2days"},
      {35 * 3600, 0, "35hours"}, {now - 10, 1, "expired"},  {60, 0, " 1minute"},
      {3600, 0, " 1hour"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(timeprt(c.value, c.relative, buf), c.text) << c.value;
  long s = 0;
  EXPECT_EQ(timeread(3, "hours", &s), 1);
  EXPECT_EQ(s, 10800);
  EXPECT_EQ(timeread(2, "days", &s), 1);
  EXPECT_EQ(s, 172800);
  // Too short to match the six letters compared for a second, so it is refused like an unknown
  // unit.
  EXPECT_EQ(timeread(5, "sec", &s), 0);
  EXPECT_EQ(timeread(1, "fortnight", &s), 0);
}
