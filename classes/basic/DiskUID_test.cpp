// Disk ids: generation, text round trips, bad text refused, buffer limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "classes/basic/DiskUID.h"

// Starts each test with lastSeqNum at 0, so that its first id takes the clock's time and not one
// run ahead by an earlier test.
class DiskUIDTest : public ::testing::Test {
 protected:
  void SetUp() override { DiskUID::DiskUIDInit(); }
};

TEST_F(DiskUIDTest, GenerateGivesIncreasingCreationTimes)
{
  time_t before = time(nullptr);
  DiskUID a, b, c;
  ASSERT_EQ(DiskUID::generate(&a), 0);
  ASSERT_EQ(DiskUID::generate(&b), 0);
  ASSERT_EQ(DiskUID::generate(&c), 0);
  unsigned int ta = ntohl(a.word[1]), tb = ntohl(b.word[1]), tc = ntohl(c.word[1]);
  EXPECT_GE(ta, static_cast<unsigned int>(before));
  EXPECT_EQ(tb, ta + 1);  // same second: one ahead per id
  // A tick of the clock during the calls changes nothing: if the first id got T and the clock now
  // reads T + 1, the second is still T + 1. Only a jump of two seconds or more would show.
  EXPECT_EQ(tc, ta + 2);
  EXPECT_EQ(DiskUID::lastSeqNum, tc);

  unsigned int host = static_cast<unsigned int>(gethostid());
  EXPECT_EQ(a.word[0], (host << 16) | (host >> 16));
  EXPECT_EQ(b.word[0], a.word[0]);
}

TEST_F(DiskUIDTest, TextRoundTrip)
{
  DiskUID id;
  ASSERT_EQ(DiskUID::generate(&id), 0);
  // 27 is the smallest size asString accepts, although the text itself takes 18 bytes with its
  // null.
  char buf[27];
  ASSERT_EQ(id.asString(buf, sizeof(buf)), 0);
  EXPECT_EQ(std::strlen(buf), 17u);
  int err = -1;
  DiskUID back = DiskUID::parse(buf, &err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(back == id);

  // Set directly rather than by generate, so word 1 is not put in big-endian order and the text is
  // the same on any host.
  DiskUID fixed = {{0x0A0B0C0D, 0x00000001}};
  ASSERT_EQ(fixed.asString(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "0A0B0C0D:00000001");
}

TEST(DiskUIDParse, GoodAndBadTexts)
{
  // w0 and w1 are compared only when err is 0; in the failing rows they are fillers. Blanks are
  // allowed before either number but not before the colon.
  struct {
    const char* text;
    int err;
    unsigned int w0, w1;
  } cases[] = {
      {"1A2B:3C4D", 0, 0x1A2B, 0x3C4D},
      {"  0x1a2b:0X3C4D", 0, 0x1A2B, 0x3C4D},
      {"FFFFFFFF: ffffffff", 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"1A2B:3C4Dx", 1, 0, 0},
      {"1A2B3C4D", 1, 0, 0},
      {"1A2B :3C4D", 1, 0, 0},
      {":3C4D", 1, 0, 0},
      {"1A2B:", 1, 0, 0},
      {"", 1, 0, 0},
      {"1A2B:3C4D:5", 1, 0, 0},
      {"-1:2", 1, 0, 0},
      {"100000000:1", 1, 0, 0},  // does not fit in 32 bits
      {"0x:1", 1, 0, 0},
  };
  for (auto& c : cases) {
    int err = -1;
    DiskUID id = DiskUID::parse(c.text, &err);
    EXPECT_EQ(err, c.err) << '"' << c.text << '"';
    if (c.err == 0) {
      EXPECT_EQ(id.word[0], c.w0) << c.text;
      EXPECT_EQ(id.word[1], c.w1) << c.text;
    }
  }
}

TEST(DiskUIDText, BufferLimitsAndInfo)
{
  DiskUID id;
  // Placed byte by byte as the address lies in memory, so the expected text does not depend on the
  // host's byte order.
  const unsigned char addr[4] = {10, 1, 2, 3};
  std::memcpy(&id.word[0], addr, 4);
  id.word[1] = htonl(86400 * 365);
  char small[49];
  // The fill shows that a refused call leaves the buffer untouched; 26 and 49 are each one byte
  // below the limit.
  std::memset(small, 'z', sizeof(small));
  EXPECT_EQ(id.asString(small, 26), 1);
  EXPECT_EQ(small[0], 'z');
  EXPECT_EQ(id.info(small, sizeof(small)), 1);
  EXPECT_EQ(small[0], 'z');

  char buf[50];
  ASSERT_EQ(id.info(buf, sizeof(buf)), 0);
  // The expected date comes from ctime_r too, because the text depends on the zone the test runs
  // in.
  time_t t = 86400 * 365;
  char when[32];
  ctime_r(&t, when);
  when[std::strcspn(when, "\n")] = '\0';
  EXPECT_EQ(std::string(buf), std::string("node 10.1.2.3, ") + when);
}

// An earlier test may have initialized the mutex, so the destructor is run first to undo that. The
// statement runs in a child process, so the parent's mutex is not harmed.
TEST(DiskUIDDeathTest, GenerateNeedsInit)
{
  EXPECT_DEATH(
      {
        DiskUID::UIDLock.~StaticThMutex();
        DiskUID id;
        DiskUID::generate(&id);
      },
      "mutexMagic");
}
