// File-system error records: the sense data packed field by field, cut at
// the first field that does not fit, and the error-log entry as the system
// log receives it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskaddr/DiskAddr.h"
#include "fs/ll/FSError.h"
#include "logger/ErrorLogSegment.h"
#include "platform/syslogd/SyslogListener.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes sense(FSError code, const char* format, ...)
{
  Bytes s(FSERROR_SENSE_SIZE);
  va_list ap;
  va_start(ap, format);
  packFSErrorSense(s.data(), code, format, ap);
  va_end(ap);
  return s;
}

Bytes slice(const Bytes& b, int from, int n) { return Bytes(b.begin() + from, b.begin() + from + n); }

bool zeroFrom(const Bytes& b, int from)
{
  for (size_t i = from; i < b.size(); i++)
    if (b[i])
      return false;
  return true;
}

}  // namespace

TEST(FSError, PacksFieldsInFormatOrder)
{
  DiskAddr48 da(3, 0x1000);
  RepDiskAddr r;
  r.append(da);
  char data[3] = {'a', 'b', 'c'};
  Bytes s = sense(FSErrValidate, "2 d2 r v", 1, &da, 0x1234, &r, data, 3);
  EXPECT_EQ(slice(s, 0, 2), (Bytes{108, 0}));
  EXPECT_EQ(slice(s, 2, 2), (Bytes{1, 0}));
  EXPECT_EQ(slice(s, 4, 6), (Bytes{0, 3, 0, 0, 0x10, 0}));
  EXPECT_EQ(slice(s, 10, 2), (Bytes{0x34, 0x12}));
  EXPECT_EQ(slice(s, 12, 8), (Bytes{1, 0, 0, 3, 0, 0, 0x10, 0}));
  EXPECT_EQ(slice(s, 20, 7), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_TRUE(zeroFrom(s, 27));

  fsDiskAddr f;
  f.append(da);
  f.setNSubblocks(4);
  s = sense(FSErrSnapDataAddr, "8f", 0x0102030405060708LL, &f);
  EXPECT_EQ(slice(s, 2, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(slice(s, 10, 10), (Bytes{1, 0, 0, 3, 0, 0, 0x10, 0, 4, 0}));
}

TEST(FSError, CutsAtTheFirstFieldThatDoesNotFit)
{
  // Variable data is cut to the space left.
  std::vector<char> data(200);
  for (int i = 0; i < 200; i++)
    data[i] = (char)(i + 1);
  Bytes s = sense(FSErrInodeValue, "v", data.data(), 200);
  EXPECT_EQ(slice(s, 2, 4), (Bytes{200, 0, 0, 0}));
  EXPECT_EQ(s[6], 1);
  EXPECT_EQ(s[155], 150);

  RepDiskAddr broken;
  broken.setBroken();
  s = sense(FSErrInodeValue, "4 r", 7, &broken);
  EXPECT_EQ(slice(s, 2, 6), (Bytes{7, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_TRUE(zeroFrom(s, 8));

  // Nineteen 64-bit fields leave 2 bytes: the 4 does not fit, and the 2
  // after it is dropped too.
  s = sense(FSErrAllocFree, "888888888888888888842", 1LL, 2LL, 3LL, 4LL, 5LL, 6LL, 7LL, 8LL, 9LL,
            10LL, 11LL, 12LL, 13LL, 14LL, 15LL, 16LL, 17LL, 18LL, 19LL, 0x7777, 0x5555);
  EXPECT_EQ(s[2 + 18 * 8], 19);
  EXPECT_TRUE(zeroFrom(s, 154));
  // An address that does not fit whole is dropped whole.
  DiskAddr48 da(1, 1);
  RepDiskAddr two;
  two.append(da);
  two.append(da);
  s = sense(FSErrAllocFree, "8888888888888888888r", 1LL, 2LL, 3LL, 4LL, 5LL, 6LL, 7LL, 8LL, 9LL,
            10LL, 11LL, 12LL, 13LL, 14LL, 15LL, 16LL, 17LL, 18LL, 1LL, &two);
  EXPECT_TRUE(zeroFrom(s, 154));
}

namespace {

// In a child with a private /dev/log: logs one entry and checks its text.
// Exits 0 when it is as expected.
[[noreturn]] void logOneEntry()
{
  bool ok = unshare(CLONE_NEWNS) == 0 &&
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
  SyslogListener l;
  if (!ok || !l.start("/dev/log"))
    _exit(2);
  volatile uint32_t enable = 1, written = 0, failed = 0;
  ELogSegmentWords words{&enable, &written, &failed, "karvd"};
  ELogSegP = &words;
  LogFSError(FSErrBadDiskNum, "fs1", "d 2", DiskAddr48::brokenDiskAddrP, 9);
  // The sense data follows the first line in lines of 8 bytes.
  auto m = l.waitFor(21);
  std::string t;
  for (const SyslogMessage& x : m)
    t += x.text + "\n";
  bool good = t.find("Error=KARV_FSSTRUCT, ID=0x94B1F045") != std::string::npos &&
              t.find("Error code 109") != std::string::npos &&
              t.find("Volume fs1") != std::string::npos &&
              t.find(" 6D 00 FF FF BA D1 BA D1 ") != std::string::npos;
  if (!good)
    std::fprintf(stderr, "entry: %s\n", t.c_str());
  _exit(good ? 0 : 1);
}

}  // namespace

TEST(FSError, ErrorLogEntry)
{
  EXPECT_EXIT(logOneEntry(), ::testing::ExitedWithCode(0), "");
}
