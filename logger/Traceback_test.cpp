// Tracebacks: the symbol table, the frame walk over this very stack, and
// the assertion report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/Assert.h"
#include "logger/SymbolTable.h"
#include "logger/Traceback.h"
#include "tasking/DebugOutput.h"

namespace {

// Returns an empty string when the link cannot be read. readlink writes no terminator, so the
// string is built from the returned length.
std::string selfPath()
{
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? n : 0);
}

// A null thread is fine because the context supplies the registers. With toDebugOutput 0 and a
// buffer given, the text lands in buf, and its terminator can go no further than index 32768, the
// string's own terminator. Copying from c_str() drops the unused x's behind it.
std::string tracebackOf(const ucontext_t& uc)
{
  std::string buf(32768, 'x');   // the capacity is the text held on entry
  PrintTraceback(&uc, buf.data(), nullptr, 0, 1, 0);
  return std::string(buf.c_str());
}

// Leaves depth + 1 frames of itself on the stack before the context is taken, so walkHere(2) gives
// three. Inlining would merge them and spoil the frame numbers the tests look for.
__attribute__((noinline)) std::string walkHere(int depth)
{
  if (depth > 0) {
    std::string s = walkHere(depth - 1);
    asm volatile("" ::: "memory");   // keep the recursion a real call
    return s;
  }
  ucontext_t uc;
  getcontext(&uc);
  return tracebackOf(uc);
}

}  // namespace

// The first use keeps the plain name. The second, at another address, gets that address in hex as
// a suffix, and a repeat of both name and address gets a further ".1".
TEST(SymbolTable, DuplicateNamesGetTheAddress)
{
  InitSym();
  ASSERT_TRUE(symbolTableReady());
  AddSymbol(0x1000, "twiceNamed(int)");
  AddSymbol(0x2000, "twiceNamed(int)");
  AddSymbol(0x2000, "twiceNamed(int)");
  EXPECT_EQ(LookupSymbolByName("twiceNamed(int)")->address, 0x1000u);
  EXPECT_EQ(LookupSymbolByName("twiceNamed(int).2000")->address, 0x2000u);
  EXPECT_NE(LookupSymbolByName("twiceNamed(int).2000.1"), nullptr);
  // An address inside a function resolves to the nearest symbol at or below it: 0x1004 gives the
  // one at 0x1000.
  EXPECT_STREQ(LookupSymbolByAddr(0x1004)->name, "twiceNamed(int)");
  EXPECT_EQ(LookupSymbolByAddr(0)->address, 0u);   // "NULL"
  // Worked through: 97 * 16 = 1552 (0x610), xor 98 (0x62) gives 0x672 = 1650, already below 4093.
  EXPECT_EQ(SymbolHash("ab"), ((unsigned)'a' * 16 ^ 'b') % 4093);
}

TEST(SymbolTable, ProgramSymbolsResolve)
{
  InitSym();
  // validAddr is tested further down against the ranges read here, once with a stack address and
  // once with null.
  ReadProcMap();
  Symbol* s = LookupSymbolByAddr((uintptr_t)&tracebackOf);
  ASSERT_NE(s, nullptr);
  // Only a part is matched, since the demangled name also carries the namespace and the parameter
  // list.
  EXPECT_NE(std::string(s->name).find("tracebackOf"), std::string::npos) << s->name;
  EXPECT_TRUE(validAddr((uintptr_t)&s));
  EXPECT_FALSE(validAddr(0));
}

TEST(SymbolTable, PathIsNeverShellInterpreted)
{
  std::string dir = "/tmp/karv_i6_nm_" + std::to_string(getpid());
  // A shell would run the touches in our working directory.
  std::string marker = "karv_i6_pwned_" + std::to_string(getpid());
  // The marker is a bare name because a slash in it would split this file name into directories.
  // It appears after a semicolon, in $(...) and in backticks, so each of these forms would create
  // it if expanded.
  std::string odd = dir + "/prog;touch " + marker + ";$(touch " + marker + ")`touch " + marker + "`";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::copy_file(selfPath(), odd));
  InitSym();
  // The load base lies far above the program's own mappings, so a lookup up there can only reach
  // symbols that came from the copy.
  ReadMap(odd.c_str(), 0x7000000000000000ull, 0);
  struct stat st;
  // A non-zero result means that the marker does not exist, so no touch ran.
  EXPECT_NE(stat(marker.c_str(), &st), 0);
  // The copy's symbols arrived, renamed since the program's own are listed.
  Symbol* s = LookupSymbolByAddr(0x7000000000000000ull + 0x1000);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->address, 0x7000000000000000ull);
  std::filesystem::remove_all(dir);
}

// Several threads that fail at once each print a traceback: the table they
// all build on first use stays whole (a shared read buffer used to mix the
// lines of their nm runs, or left them waiting on each other, which the
// alarm ends).  The child starts afresh, with no table yet.
TEST(SymbolTable, SafeWhenSeveralThreadsBuildItAtOnce)
{
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // is what gives it an empty table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points descriptor 2 at a temporary file so that it can search its own error output.
  // Each thread writes only its own element of out, so no lock is needed. Exit code 2 means the
  // set-up failed, 1 a damaged table or an unresolved name, and 0 success; an alarm kills the
  // child by signal, which also fails the test.
  EXPECT_EXIT(
      {
        alarm(30);
        char path[] = "/tmp/symtab-test.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || dup2(fd, 2) < 0)
          std::exit(2);
        std::vector<std::thread> threads;
        std::vector<std::string> out(4);
        for (int i = 0; i < 4; i++)
          threads.emplace_back([&out, i] { out[i] = walkHere(2); });
        for (std::thread& t : threads)
          t.join();
        std::ifstream f(path);
        std::stringstream text;
        text << f.rdbuf();
        unlink(path);
        bool torn = text.str().find("Line overflow") != std::string::npos ||
                    text.str().find("already in table") != std::string::npos;
        bool resolved = true;
        for (const std::string& o : out)
          resolved = resolved && o.find("walkHere") != std::string::npos;
        std::exit(!torn && resolved ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Traceback, ArgumentWordCount)
{
  // Two commas make three words, raised to the minimum of 8.
  EXPECT_EQ(traceArgWords("f(int, char, long)", true), 8);
  // Ten commas make eleven words, above the minimum. The same name with an invalid pc falls back
  // to 8, as does a name without parentheses.
  EXPECT_EQ(traceArgWords("g(a, b, c, d, e, f, g, h, i, j, k)", true), 11);
  EXPECT_EQ(traceArgWords("g(a, b, c, d, e, f, g, h, i, j, k)", false), 8);
  EXPECT_EQ(traceArgWords("plain_c_name", true), 8);
}

TEST(Traceback, WalksTheFramePointerChain)
{
  std::string t = walkHere(2);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(t.rfind("Register dump:\nREG_RIP:", 0), 0u) << t;
  size_t tb = t.find("Traceback:\n");
  ASSERT_NE(tb, std::string::npos);
  // Frame 0 is where the context was taken, then its two recursive callers.
  EXPECT_NE(t.find("\n0:"), std::string::npos);
  size_t first = t.find("walkHere");
  ASSERT_NE(first, std::string::npos) << t;
  // The search starts at the line of frame 2, so an earlier walkHere cannot satisfy it.
  EXPECT_NE(t.find("walkHere", t.find("\n2:")), std::string::npos) << t;
  // Nine blanks: the indent of 8 plus the one that " arg:" itself begins with.
  EXPECT_NE(t.find("         arg:"), std::string::npos);
  EXPECT_NE(t.find("        *rip:"), std::string::npos);
}

TEST(Traceback, RegisterDumpLines)
{
  ucontext_t uc;
  getcontext(&uc);
  // A known value makes the rax column predictable; it is zero-padded to eight digits.
  uc.uc_mcontext.gregs[REG_RAX] = 0x1234;
  testing::internal::CaptureStderr();
  PrintRegisters(&uc);
  std::string t = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t p = 0, n; (n = t.find('\n', p)) != std::string::npos; p = n + 1)
    lines.push_back(t.substr(p, n - p));
  // One line for rip, four rows of general registers, one for the segments and one for the trap
  // state.
  ASSERT_EQ(lines.size(), 7u) << t;
  for (const std::string& l : lines)
    EXPECT_EQ(l.substr(24, 2), ": ") << l;   // the time prefix
  // Column 26 is the first after the prefix, whose closing ": " fills columns 24 and 25.
  EXPECT_EQ(lines[0].substr(26, 12), "REG_RIP:    ");
  EXPECT_EQ(lines[1].substr(26, 13), "rax: 00001234");
  EXPECT_EQ(lines[6].substr(26, 8), "trapno: ");
  uintptr_t ia, link;
  GetIARegisters(&uc, &ia, &link);
  EXPECT_EQ(ia, (uintptr_t)uc.uc_mcontext.gregs[REG_RIP]);
  EXPECT_EQ(link, (uintptr_t)-1);
}

TEST(Traceback, BadFramePointers)
{
  ucontext_t uc;
  getcontext(&uc);
  // A zero frame pointer is the normal end of a chain: no frame is printed and no complaint
  // follows.
  uc.uc_mcontext.gregs[REG_RBP] = 0;
  std::string t = tracebackOf(uc);
  EXPECT_EQ(t.find("bad frame pointer"), std::string::npos) << t;
  EXPECT_EQ(t.find("\n0:"), std::string::npos);
  // A readable address far above the stack pointer is no frame of this stack.
  static long farAway[4];
  // Non-zero but outside the stack, so the walk stops before its first frame and reports the
  // pointer under number 0.
  uc.uc_mcontext.gregs[REG_RBP] = (greg_t)&farAway;
  t = tracebackOf(uc);
  EXPECT_NE(t.find("0: ??? bad frame pointer 0x"), std::string::npos) << t;
}

TEST(Traceback, ToTheDebugOutputIndented)
{
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  // The previous stream is put back before f is closed, so debug output never points at a closed
  // stream. data and size are final only after fclose.
  FILE* old = setDumpStream(f);
  ucontext_t uc;
  getcontext(&uc);
  PrintTraceback(&uc, nullptr, nullptr, 1, 1, 0);
  setDumpStream(old);
  std::fclose(f);
  std::string t(data, size);
  free(data);
  EXPECT_NE(t.find("        Traceback:\n        0:"), std::string::npos) << t;
  // 34 blanks: the argument indent of 33 plus the leading blank of " arg:".
  EXPECT_NE(t.find("\n                                  arg:"), std::string::npos);
}

namespace {
// Kept out of line so that the function has a frame and a symbol of its own for the death test to
// find.
__attribute__((noinline)) void assertInNamedFunction(int x)
{
  ASSERT(x == 2);
  asm volatile("");
}
}  // namespace

TEST(AssertDeathTest, PrintsSymbolisedTracebackAndAborts)
{
  // The report leaves out return addresses 0 and 1, which belong to the reporting code, so the
  // first line shown is number 2 and must name the function that asserted.
  EXPECT_EXIT(assertInNamedFunction(1), ::testing::KilledBySignal(SIGABRT),
              "\\*\\*\\* Assert exp\\(x == 2\\) in line [0-9]+ of file .*Traceback_test.cpp\n"
              "\\*\\*\\* Traceback:\n"
              "        2:0x[0-9A-F]+ .*assertInNamedFunction.* \\+ 0x[0-9A-F]+\n");
}

TEST(AssertDeathTest, ExtraTextJoinsTheExpression)
{
  // The extra text follows the expression on a line of its own, and another newline comes before
  // the closing parenthesis.
  EXPECT_EXIT(ASSERTRC(1 == 0, 5, 6, "extra words"), ::testing::KilledBySignal(SIGABRT),
              "Assert exp\\(1 == 0\nextra words\n\\)");
}
