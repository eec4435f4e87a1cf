// The call-back records without a connection: the format walk and its
// bounds on both sides, the command-line messages, the error texts and the
// option validators.  Output goes to a pipe and is read back as the program
// would show it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/OptionValidate.h"

namespace {

// A non-blocking pipe stands in for the program's connection: the code under test writes records
// to fd(), and the same thread then reads them back through raw() or text(). What a test writes
// must fit in the pipe, since nobody drains it meanwhile.
struct Program {
  int fds[2];
  Program() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
  ~Program()
  {
    close(fds[0]);
    close(fds[1]);
  }
  int fd() const { return fds[1]; }
  std::string raw()
  {
    std::string s;
    char buf[8192];
    ssize_t n;
    // The write end is still open here, so an empty pipe gives no end of file. O_NONBLOCK makes
    // the read fail once everything is drained, which ends the loop; a blocking pipe would hang
    // the test.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      s.append(buf, n);
    return s;
  }
  // Drains the pipe and renders record after record, printRecordText reporting in `used` how far
  // to advance. The first record it refuses ends the walk, so a damaged record shows up as missing
  // text in the comparison. A second call sees only what was written since.
  std::string text()
  {
    std::string s = raw(), out;
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    int left = (int)s.size(), used = 0;
    char line[8192];
    while (left > 0 && printRecordText(p, left, &used, line, sizeof line) == 0) {
      out += line;
      p += used;
      left -= used;
    }
    return out;
  }
};

// *len is room on entry and record length on return, so callers set it again before each build.
// The function carries no printf format attribute, which lets tests pass malformed formats without
// the compiler checking them.
Errno build(char* buf, int* len, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  Errno rc = remotePrintFormat(buf, len, cmdPrintStdout, 0, 0, 0, format, ap);
  va_end(ap);
  return rc;
}

// The sizes add up as follows: the arguments take 8 bytes for the double, 8 for the long and 4 for
// the string's length word, 20 in all; "hello" and the format each count their NUL, giving 6 and
// 16. After the 40 bytes of heads the record is 82 bytes long. "%%" adds no argument.
TEST(PrintRecord, ArgumentBytesFollowTheConversions)
{
  char buf[CMD_PRINT_BUF_SIZE];
  int len = sizeof buf;
  ASSERT_EQ(build(buf, &len, "%5.2f %ld %s %%", 1.5, 7L, "hello"), 0);
  CmdPrintHead h = decodeCmdPrintHead(reinterpret_cast<unsigned char*>(buf) + 16);
  EXPECT_EQ(h.argBytes, 20);
  EXPECT_EQ(h.stringBytes, 6);
  EXPECT_EQ(h.formatLength, 16);
  EXPECT_EQ(len, 40 + 16 + 20 + 6);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[1], cmdPrintStdout);

  // A lone percent sign at the end, a "%%" with a width inside it, and a modifier with no
  // conversion after it.
  for (const char* bad : {"100%", "%5%d", "%l"}) {
    len = sizeof buf;
    EXPECT_EQ(build(buf, &len, bad, 1), CMD_E_COMM) << bad;
  }
}

// A 32-bit value with its top bit set must not be sign-extended on its way through the record:
// 0x9675D69E would otherwise print as FFFFFFFF9675D69E under "%08X". The last argument shows that
// a true 64-bit value does keep its upper half.
TEST(PrintRecord, UnsignedConversionsOfAnIntKeepItsThirtyTwoBits)
{
  char buf[CMD_PRINT_BUF_SIZE], line[256];
  int len = sizeof buf, used = 0;
  ASSERT_EQ(build(buf, &len, "%08X %x %u %d %llX", 0x9675D69Eu, 0xFFFFFFFFu, 0x80000000u, -2,
                  0xFFFFFFFF9675D69EULL),
            0);
  ASSERT_EQ(printRecordText(reinterpret_cast<unsigned char*>(buf), len, &used, line, sizeof line), 0);
  EXPECT_STREQ(line, "9675D69E ffffffff 2147483648 -2 FFFFFFFF9675D69E");
}

TEST(PrintRecord, ARecordBeyondThePrintBufferIsRefusedAndNothingSent)
{
  // The string alone is as long as the whole print buffer, so no room is left for the head and the
  // format.
  std::string big(CMD_PRINT_BUF_SIZE, 'x');
  Program p;
  EXPECT_EQ(cprintf(p.fd(), 0, 0, "%s", big.c_str()), CMD_E_MSGSIZE);
  EXPECT_EQ(p.raw(), "");
  EXPECT_EQ(cprintf(-1, 0, 0, "%s", "nothing"), 0);
  EXPECT_EQ(cgetyesno(nullptr, 1, 0, 0, "q"), CMD_E_INVAL);
}

// The check must peek, not consume: the byte written below is still there for the read after the
// second check. That read also empties the socket, so that the close is the next thing the last
// check meets.
TEST(Connection, AProgramThatHasGoneIsSeenWithoutBlocking)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(chk_for_client_term(sv[0]), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(chk_for_client_term(sv[0]), 0);   // a byte pending: still there
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  close(sv[1]);
  EXPECT_EQ(chk_for_client_term(sv[0]), CMD_E_NODAEMON);
  close(sv[0]);
}

TEST(Connection, AnEmptyLineAnswerGivesAnEmptyLine)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  unsigned char a[CMD_ANSWER_SIZE];
  // The answer is queued before the question is asked, because one thread plays both ends and
  // cgets would otherwise wait for ever. No text bytes follow it; the "stale" content proves that
  // cgets still terminates the line.
  encodeCmdAnswer(CmdAnswer{cmdReadLine, 0, 0}, a);
  ASSERT_EQ(write(sv[1], a, sizeof a), (ssize_t)sizeof a);
  char line[16] = "stale";
  EXPECT_EQ(cgets(line, sizeof line, sv[0], 0, 0, "Name: "), 0);
  EXPECT_STREQ(line, "");
  close(sv[0]);
  close(sv[1]);
}

TEST(PrintRecord, ProgramRefusesArgumentsThatDoNotFitTheirCounts)
{
  char buf[CMD_PRINT_BUF_SIZE];
  int len = sizeof buf;
  ASSERT_EQ(build(buf, &len, "%d %s", 5, "abc"), 0);
  auto* rec = reinterpret_cast<unsigned char*>(buf);
  char out[256];
  int used = 0;
  ASSERT_EQ(printRecordText(rec, len, &used, out, sizeof out), 0);
  EXPECT_STREQ(out, "5 abc");
  // Argument bytes that claim less than the format reads, and a string
  // longer than the string bytes.
  for (int field : {12, 16}) {
    unsigned char copy[CMD_PRINT_BUF_SIZE];
    memcpy(copy, rec, len);
    // Offset 12 after the 16-byte header is the argument byte count and 16 the string byte count.
    // Each is lowered by one in a fresh copy, for example 8 argument bytes become 7 while "%d %s"
    // still needs two words of 4.
    putBE32(copy + 16 + field, getBE32(copy + 16 + field) - 1);
    EXPECT_EQ(printRecordText(copy, len, &used, out, sizeof out), CMD_E_COMM) << field;
  }
}

TEST(PrintRecord, AStringLengthBeyondEveryBoundIsRefused)
{
  // "%s%s": a first string of one byte, then a length word of 2^31 - 1.
  unsigned char rec[40 + 5 + 13] = {};
  rec[0] = 3;
  rec[1] = cmdPrintStdout;
  putBE32(rec + 24, 5);    // format length
  putBE32(rec + 28, 8);    // argument bytes: two length words
  putBE32(rec + 32, 5);    // string bytes
  std::memcpy(rec + 40, "%s%s", 5);
  putBE32(rec + 45, 1);
  putBE32(rec + 50, 0x7FFFFFFF);
  std::memcpy(rec + 54, "xxxx", 4);
  int used = 0;
  char out[64];
  EXPECT_EQ(printRecordText(rec, sizeof rec, &used, out, sizeof out), CMD_E_COMM);
}

// Only the listed flags, modifiers and conversions reach the formatting:
// "%n" would write where the sender's argument points, "%1$d" and "%p" read
// what it chooses.  The daemon builds no such record, the program renders
// none from a sender, and a catalogue text holding one is not used.
TEST(PrintRecord, ConversionsOutsideTheListAreRefusedOnBothSides)
{
  const char* bad[] = {"%nd", "%5n", "%1$d", "%-5p", "%zud", "%'9d"};
  for (const char* f : bad) {
    char buf[CMD_PRINT_BUF_SIZE];
    int len = sizeof buf;
    EXPECT_EQ(build(buf, &len, f, 1), CMD_E_COMM) << f;
    // The same record from a sender: a valid one of that length, patched.
    std::string good = "%" + std::string(strlen(f) - 2, '1') + "d";
    len = sizeof buf;
    ASSERT_EQ(build(buf, &len, good.c_str(), 1), 0) << good;
    memcpy(buf + CMD_PRINT_HEAD_SIZE, f, strlen(f));
    char out[64];
    int used = 0;
    EXPECT_EQ(printRecordText(reinterpret_cast<unsigned char*>(buf), len, &used, out, sizeof out),
              CMD_E_COMM) << f;
    CmdArgValue v = {fmtInt, 1, 0, nullptr};
    EXPECT_FALSE(formatCmdText(out, sizeof out, f, &v, 1)) << f;
  }
}

// A text is used only if its conversions match the kinds of the values in order and take all of
// them. "%d %s" meets the string first and fails; "%c" accepts the int value.
TEST(PrintRecord, ATextWhoseConversionsDifferFallsBackToTheDaemonsFormat)
{
  CmdArgValue v[2] = {{fmtString, 0, 0, "disk1"}, {fmtInt, 3, 0, nullptr}};
  char out[64];
  EXPECT_TRUE(formatCmdText(out, sizeof out, "%-6s|%3d|", v, 2));
  EXPECT_STREQ(out, "disk1 |  3|");
  EXPECT_FALSE(formatCmdText(out, sizeof out, "%d %s", v, 2));
  EXPECT_FALSE(formatCmdText(out, sizeof out, "%s", v, 2));   // too few conversions
  EXPECT_TRUE(formatCmdText(out, sizeof out, "%*s %c", v, 2));  // '*' takes nothing
}

// Each case prints into its own pipe, so texts cannot run together. A leading dash selects the
// "Option" wording for a bad parameter, and error 0 prints nothing.
TEST(CmdLineMessages, TextsAndChoiceLists)
{
  struct Case {
    void (*print)(int fd);
    const char* text;
  } cases[] = {
      {[](int fd) { printCLEM(fd, CLEM_BAD_PARAMETER, "-x"); }, "Option '-x' is incorrect.\n"},
      {[](int fd) { printCLEM(fd, CLEM_BAD_PARAMETER, "x"); },
       "Misplaced or incorrect parameter 'x'.\n"},
      {[](int fd) { printCLEM(fd, CLEM_VALUE_RANGE, "9", "-n", 1, 8); },
       "Value '9' for option '-n' is out of range.  Valid values are 1 through 8.\n"},
      {[](int fd) { printCLEM(fd, CLEM_EXCEEDS, "a", 5, "b", 4); }, "a(5) exceeds b(4).\n"},
      {[](int fd) {
         int i;
         validate_and_cvt_str_choice(fd, "-D", "maybe", &i, "yes", "no", nullptr);
       },
       "Value for option '-D' is invalid.  Valid values are yes, no.\n"},
      {[](int fd) {
         // A flag already set stands for an earlier occurrence of the option.
         unsigned seen = 1;
         dup_opt_chk(fd, &seen, "-v", nullptr, nullptr, 3);
       },
       "Option '-v' specified more than once.\n"},
      {[](int fd) { printErrnoMsg(fd, 0, nullptr); }, ""},
      {[](int fd) { printErrnoMsg(fd, 2, nullptr); },
       "Specified entity, such as a disk or file system, does not exist.\n"},
      {[](int fd) { printErrnoMsg(fd, 666, nullptr); },
       "Some file system data are inaccessible at this time.\nCheck error log for additional "
       "information.\n"},
  };
  for (const Case& c : cases) {
    Program p;
    c.print(p.fd());
    EXPECT_EQ(p.text(), c.text);
  }
}

// With `suffix` set, "4k" is 4 * 1024; without it the letter is an error. `range` selects the code
// for a value that is too large: 2147483648 gives 34 with it and 22 without.
TEST(Validators, IntegersWithSuffixesSignsAndRanges)
{
  struct Case {
    const char* value;
    unsigned suffix, range;
    Errno rc;
    long long result;
  } cases[] = {
      {"4k", 1, 0, 0, 4096},          {"4k", 0, 0, 22, 0},
      {"1g", 1, 0, 0, 1073741824},    {"2147483647", 0, 1, 0, 2147483647},
      {"2147483648", 0, 1, 34, 0},    {"2147483648", 0, 0, 22, 0},
      {"2g", 1, 1, 34, 0},            {"-0", 0, 0, 22, 0},
      {"-12", 0, 0, 0, -12},          {"+7", 0, 0, 0, 7},
      {"", 0, 0, 22, 0},              {"1x", 0, 0, 22, 0},
  };
  for (const Case& c : cases) {
    int out = -99;
    Errno rc = validate_and_cvt_int(-1, "-o", c.value, &out, c.suffix, c.range, INT32_MIN,
                                    INT32_MAX, 1);
    EXPECT_EQ(rc, c.rc) << c.value;
    // A refused value must leave the caller's variable untouched, here at -99.
    EXPECT_EQ(out, rc == 0 ? c.result : -99) << c.value;
  }
  long long v = 0;
  EXPECT_EQ(validate_and_cvt_int64(-1, "-o", "9223372036854775807", &v, 0, 1, 0, INT64_MAX, 0), 0);
  EXPECT_EQ(validate_and_cvt_int64(-1, "-o", "9223372036854775808", &v, 0, 1, 0, INT64_MAX, 0),
            34);
  // The bound has to hold after scaling: (2^53 - 1) * 1024 is 2^63 - 1024 and fits, while 2^53 *
  // 1024 is 2^63, one more than INT64_MAX.
  EXPECT_EQ(validate_and_cvt_int64(-1, "-o", "9007199254740991k", &v, 1, 1, 0, INT64_MAX, 0), 0);
  EXPECT_EQ(validate_and_cvt_int64(-1, "-o", "9007199254740992k", &v, 1, 1, 0, INT64_MAX, 0),
            34);
  Program p;
  int out;
  EXPECT_EQ(validate_and_cvt_int(p.fd(), "-b", "4k", &out, 0, 0, 0, 0, 1), 22);
  EXPECT_EQ(p.text(), "Value '4k' for option '-b' is incorrect.\n");
  int index = 7;
  // Choices match regardless of case, and the index counts from 0 in the null-terminated list.
  EXPECT_EQ(validate_and_cvt_str_choice(-1, "-D", "YES", &index, "yes", "no", nullptr), 0);
  EXPECT_EQ(index, 0);
}

}  // namespace

// The recorded log-recovery error: 229 must not send the text round for
// ever.
Errno sgLogRecoveryError(StripeGroup*) { return 229; }

namespace {
TEST(ErrorTexts, LogRecoveryPrintsTheRecordedErrorOnceWithoutRecursing)
{
  Program p;
  // Only a non-null address is wanted. There is no StripeGroup behind it, so nothing on this path
  // may read through it; the sgLogRecoveryError defined above ignores its argument.
  auto* fs = reinterpret_cast<StripeGroup*>(&p);
  EXPECT_EQ(printErrnoMsg(p.fd(), 225, fs), 0);
  EXPECT_EQ(p.text(), "Log recovery failed.\n");
}
}  // namespace
