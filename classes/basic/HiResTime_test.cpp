// HiResTime normalisation, arithmetic, comparison, text and byte swap, and
// the shared 64-bit values under the atomic-variable lock.
#include <gtest/gtest.h>

#include "classes/basic/AtomValues.h"
#include "classes/basic/Atomvar.h"
#include "classes/basic/HiResTime.h"

// Checks HiResTime through its two public words, so that a value left unnormalised shows up even
// where its total would be right. The cases sit on the edges: exact carries, borrows, wrapping
// seconds and the smallest text buffer. The last tests go through the global AVP, which each of
// them expects or sets for itself.
static void expectTime(const HiResTime& t, unsigned int s, unsigned int ns)
{
  EXPECT_EQ(t.seconds, s);
  EXPECT_EQ(t.nanoseconds, ns);
}

TEST(HiResTime, TwoWordConstructorNormalises)
{
  struct {
    unsigned int s, ns, wantS, wantNs;
  } cases[] = {
      {5, 2500000000u, 7, 500000000},
      {0, 999999999, 0, 999999999},
      {0, 1000000000, 1, 0},
      {0, 4294967295u, 4, 294967295},
      {4294967295u, 1000000000, 0, 0},  // seconds wrap modulo 2^32
  };
  for (auto& c : cases)
    expectTime(HiResTime(c.s, c.ns), c.wantS, c.wantNs);
}

TEST(HiResTime, Arithmetic)
{
  expectTime(HiResTime(1u, 600000000u) + HiResTime(2u, 700000000u), 4, 300000000);
  expectTime(HiResTime(1u, 999999999u) + 1u, 2, 0);
  expectTime(HiResTime(1u, 0u) - HiResTime(2u, 0u), 0, 0);
  expectTime(HiResTime(3u, 100u) - HiResTime(1u, 200u), 1, 999999900);
  expectTime(HiResTime(3u, 100u) - 200u, 2, 999999900);
  expectTime(HiResTime(0u, 5u) - 5u, 0, 0);

  HiResTime t(1u, 500000000u);
  t += HiResTime(0u, 600000000u);
  expectTime(t, 2, 100000000);
  // The nanoseconds reach exactly 100000000 + 900000000 = one billion, the smallest sum that must
  // carry.
  t += 900000000u;
  expectTime(t, 3, 0);
  t -= 1u;
  expectTime(t, 2, 999999999);
  t -= HiResTime(5u, 0u);
  expectTime(t, 0, 0);
}

TEST(HiResTime, Comparisons)
{
  EXPECT_TRUE(HiResTime(1u, 0u) > 999999999u);
  EXPECT_TRUE(HiResTime(0u, 5u) == 5u);
  EXPECT_FALSE(HiResTime(1u, 5u) == 5u);
  EXPECT_TRUE(HiResTime(1u, 5u) != 5u);
  EXPECT_TRUE(HiResTime(0u, 4u) < 5u);
  EXPECT_FALSE(HiResTime(1u, 4u) < 5u);
  EXPECT_TRUE(HiResTime(0u, 5u) <= 5u);
  EXPECT_TRUE(HiResTime(1u, 0u) >= 5u);
  EXPECT_TRUE(HiResTime(1u, 999999999u) < HiResTime(2u, 0u));
  EXPECT_TRUE(HiResTime(2u, 1u) > HiResTime(2u, 0u));
  EXPECT_TRUE(HiResTime(2u, 0u) == HiResTime(1u, 1000000000u));
}

TEST(HiResTime, DoubleConversions)
{
  expectTime(HiResTime(1.9999999996), 2, 0);
  expectTime(HiResTime(2.25), 2, 250000000);
  // Rounds down: 1.4 ns plus the added half is 1.9, which truncates to 1.
  expectTime(HiResTime(0.0000000014), 0, 1);
  EXPECT_DOUBLE_EQ(double(HiResTime(3u, 500000000u)), 3.5);
}

TEST(HiResTime, Text)
{
  char buf[22];
  EXPECT_STREQ(HiResTime(1u, 5u).asString(buf, sizeof(buf)), "1.000000005");
  EXPECT_STREQ(HiResTime::neverP->asString(buf, sizeof(buf)), "**NEVER**");
  EXPECT_STREQ(HiResTime(4294967295u, 1u).asString(buf, sizeof(buf)), "4294967295.000000001");
  expectTime(realNever, 4294967295u, 0);
}

TEST(HiResTime, ByteSwapFromPeer)
{
  HiResTime t;
  t.seconds = 0x01000000;
  // Swapped, this is 0x3B9ACA00, exactly one billion, so it carries into the swapped seconds, 1,
  // and gives {2, 0}.
  t.nanoseconds = 0x00CA9A3B;
  cnvHiResTime(&t);
  expectTime(t, 2, 0);
}

TEST(HiResTime, NowHasMicrosecondResolution)
{
  HiResTime a = HiResTime::now();
  EXPECT_EQ(a.nanoseconds % 1000, 0u);
  EXPECT_LT(a.nanoseconds, 1000000000u);
  // Equality has to pass, since two readings can fall within the same microsecond.
  EXPECT_GE(HiResTime::now(), a);
}

TEST(HiResTimeDeathTest, RefusesOutOfRangeOperands)
{
  EXPECT_DEATH(HiResTime(0u, 5u) - 6u, "\\(\\*this\\) >= rhs");
  HiResTime t(0u, 5u);
  EXPECT_DEATH(t -= 6u, "\\(\\*this\\) >= rhs");
  EXPECT_DEATH(HiResTime(1u, 0u) + 1000000000u, "rhs < 1000000000");
  EXPECT_DEATH((void)(HiResTime(1u, 0u) == 1000000000u), "rhs < 1000000000");
  EXPECT_DEATH(HiResTime(-1), "nanosec < 1000000000 && nanosec >= 0");
  EXPECT_DEATH(HiResTime(1000000000), "nanosec < 1000000000 && nanosec >= 0");
  // One byte less than the minimum that asString() asserts.
  char buf[21];
  EXPECT_DEATH(HiResTime(1u, 0u).asString(buf, sizeof(buf)), "bufSize >= 22");
}

TEST(AtomValues, WithoutLockNoCheck)
{
  ASSERT_EQ(AVP, nullptr);
  AtomInt64 v{0};
  v.setval(-7);
  EXPECT_EQ(v.val, -7);
  AtomInodeTimeValue tv{5, 2500000000u};
  expectTime(tv, 7, 500000000);
}

TEST(AtomValues, UnderLockCountsAccesses)
{
  Atomvar lock;
  AVP = &lock;
  AtomInodeTimeValue tv{1, 2};
  expectTime(tv, 1, 2);
  // Handing tv to expectTime is the single read counted here.
  EXPECT_EQ(lock.accessCount, 1);

  AtomInt64 v{0};
  lock.acquire();
  v.setval(1LL << 40);
  lock.release();
  EXPECT_EQ(v.val, 1LL << 40);
  // The lock is local to this test, so the global pointer must not outlive it; WithoutLockNoCheck
  // also needs AVP to be null if it runs later.
  AVP = nullptr;
}

TEST(AtomValuesDeathTest, SetvalWithoutHoldingLock)
{
  // The statement runs in a child process, so its assignment to AVP does not reach the other
  // tests. Either of the two assertion texts satisfies the pattern.
  EXPECT_DEATH(
      {
        Atomvar lock;
        AVP = &lock;
        AtomInt64 v{0};
        v.setval(1);
      },
      "AVP == __null \\|\\| AVP->verifyLocked\\(\\)|mutex.isLockedBySelf");
}
