// The module's own pieces that need no daemon: kernel operations on a mount
// and the page budget, credentials of requests, the error-log packing, the
// assertion-text formatter, the error-log tag and the panic text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "kernext/ModuleLocks.h"
#include "kernext/RequestTestSupport.h"
#include "logger/ELogMailbox.h"
#include "stripe/StripeGroup.h"

// The shared buffers of the module's tests come from the heap; their tags
// are kept, and shAllocFails makes the pool empty.
int credBuffersLive;
std::vector<std::string> shAllocTags;
bool shAllocFails;
// Records the tag before the failure check, so a refused request is kept too, while
// credBuffersLive counts only granted ones.
void* kShAlloc(int bytes, int, int, const char* tag, int* errP)
{
  shAllocTags.push_back(tag);
  if (shAllocFails) {
    *errP = E_NOMEM;
    return nullptr;
  }
  credBuffersLive++;
  return std::malloc(size_t(bytes));
}
void kShFree(void* p, int)
{
  credBuffersLive--;
  std::free(p);
}

namespace {

// Gives a test an installed segment and one mounted file system. The StripeGroup is zeroed storage
// whose constructor is not run, so its user counts and its quiesce and transition flags start at
// 0.
struct SegmentFixture : ::testing::Test, TestSegment {
  void SetUp() override
  {
    install();
    std::memset(static_cast<void*>(&sg), 0, sizeof sg);
    vfs = {};
    vfs.vfsFlags = VFS_MOUNTED;
    vfs.sgPtr = &sg;
  }
  void TearDown() override { remove(); }
  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)] = {};
  StripeGroup& sg = *reinterpret_cast<StripeGroup*>(sgMem);
  zeltVfsData_t vfs;
};

// A null mailbox state and a segment that cannot be mapped both give -1, which keeps them apart
// from a count of 0.
TEST_F(SegmentFixture, DiskIOCountForTheDeadManSwitch)
{
  state.nIOsInProgress = 3;
  EXPECT_EQ(kxGetNIOsInProgress(), 3);
  EXPECT_EQ(SegmentHoldCount, 0);   // the hold is given back
  *reinterpret_cast<MailboxState**>(segment + SHSEG_MAILBOX_STATE_OFFSET) = nullptr;
  EXPECT_EQ(kxGetNIOsInProgress(), -1);
  CanMapSharedSeg = 0;
  EXPECT_EQ(kxGetNIOsInProgress(), -1);
}

TEST_F(SegmentFixture, BeginChecksTheMountBeforeHoldingAnything)
{
  struct Case {
    int flags;
    int checks;
    Errno rc;
  } cases[] = {
      {VFS_MOUNTED | VFS_READONLY, KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS, E_ROFS},
      {VFS_MOUNTED | VFS_FORCED, KOP_MUST_BE_MOUNTED, E_NOT_MOUNTED},   // unmount in progress
      {VFS_MOUNTED | VFS_READONLY, KOP_MUST_BE_MOUNTED, E_OK},
  };
  for (const Case& c : cases) {
    vfs.vfsFlags = c.flags;
    {
      // Lives in its own block so that the destructor has run before the checks for 0 that follow.
      KernelOperation kop;
      EXPECT_EQ(kop.kBegin(&vfs, c.checks, -1, 1), c.rc) << c.flags;
      EXPECT_EQ(SegmentHoldCount, c.rc ? 0 : 1);
      EXPECT_EQ(sg.vfsUsers, c.rc ? 0 : 1);
    }
    EXPECT_EQ(SegmentHoldCount, 0);
    EXPECT_EQ(sg.vfsUsers, 0);
    EXPECT_EQ(mbUseThreads, 0);
  }
  KernelOperation none;
  EXPECT_EQ(none.kBegin(nullptr, KOP_MUST_BE_MOUNTED, -1, 1), E_NOT_MOUNTED);
  vfs.sgPtr = nullptr;
  // Here the hold is counted before the null sgPtr is found, so the 0 below shows that pinSG gives
  // it back.
  KernelOperation noSG;
  EXPECT_EQ(noSG.kBegin(&vfs, 0, -1, 1), E_NOT_MOUNTED);
  EXPECT_EQ(SegmentHoldCount, 0);
}

// The first begin leaves segStatus set and the second returns at that test; otherwise the counts
// would reach 2 and the one destructor would return only one of each.
TEST_F(SegmentFixture, ASecondBeginTakesNothingMore)
{
  KernelOperation kop;
  ASSERT_EQ(kop.kBegin(&vfs, KOP_MUST_BE_MOUNTED, 1, 1), 0);
  ASSERT_EQ(kop.kBegin(&vfs, KOP_MUST_BE_MOUNTED, 1, 1), 0);
  EXPECT_EQ(SegmentHoldCount, 1);
  EXPECT_EQ(sg.vfsUsers, 1);
  EXPECT_EQ(mbUseThreads, 1);
  EXPECT_EQ(kop.context, 1);
}

// The segment closes under a running operation. The later one fails before it is counted, so the
// remaining 1 is the hold of the running one.
TEST_F(SegmentFixture, AnUnregisteredSegmentRefusesNewHolds)
{
  KernelOperation running;
  ASSERT_EQ(running.kBegin(&vfs, KOP_MUST_BE_MOUNTED, -1, 1), 0);
  NeedToUnmapSharedSeg = 1;
  KernelOperation later;
  EXPECT_EQ(later.kBegin(&vfs, KOP_MUST_BE_MOUNTED, -1, 1), E_DAEMON_DEATH);
  EXPECT_EQ(SegmentHoldCount, 1);
}

TEST_F(SegmentFixture, PageBudgetServesInArrivalOrder)
{
  // 600 pages can never fit 544: granted at once.
  vfs.pagesPerOperation = 600;
  // On the heap so that reset() can end the operation, and return its 600 pages, in the middle of
  // the test.
  auto big = std::make_unique<KernelOperation>();
  ASSERT_EQ(big->kBegin(&vfs, KOP_MUST_BE_MOUNTED, 1, 1), 0);
  EXPECT_EQ(nPagesDeclared, 600);

  // A read of 100 pages waits until the first ends.
  zeltVfsData_t small = vfs;
  small.pagesPerOperation = 100;
  std::atomic<bool> began{false};
  std::thread t([&] {
    KernelOperation kop;
    EXPECT_EQ(kop.kBegin(&small, KOP_MUST_BE_MOUNTED, 1, 1), 0);
    began = true;
  });
  // Gives the thread time to reach the queue, where it waits because 600 + 100 is over the budget
  // of 544.
  usleep(50000);
  EXPECT_FALSE(began);
  big.reset();
  t.join();
  EXPECT_TRUE(began);
  EXPECT_EQ(nPagesDeclared, 0);
}

TEST_F(SegmentFixture, ABigWaiterAtTheHeadHoldsBackSmallerOnes)
{
  nPagesAvailable = 1000;
  nPagesDeclared = 990;
  std::atomic<int> granted{0};
  // Enters the queue directly, without the fit test of declarePages, and adds to granted only
  // after the wait has ended.
  auto waitFor = [&](int n) {
    cxiBlockingMutexAcquire(&SegmentLock);
    waitForSimplePageDecl(n);
    cxiBlockingMutexRelease(&SegmentLock);
    granted += n;
  };
  std::thread w300(waitFor, 300);
  usleep(30000);
  std::thread w10(waitFor, 10);
  usleep(30000);
  cxiBlockingMutexAcquire(&SegmentLock);
  // 990 - 20 leaves 970: 970 + 10 is within 1000, but 970 + 300 is not, and the wake loop stops at
  // the head.
  nPagesDeclared -= 20;
  wakeupSimplePageDeclWaiters();
  cxiBlockingMutexRelease(&SegmentLock);
  usleep(30000);
  EXPECT_EQ(granted, 0);   // 10 would fit, but 300 is first
  cxiBlockingMutexAcquire(&SegmentLock);
  // Now 0 pages are declared and one call wakes both: 300 first, then 300 + 10 = 310.
  nPagesDeclared -= 970;
  wakeupSimplePageDeclWaiters();
  cxiBlockingMutexRelease(&SegmentLock);
  w300.join();
  w10.join();
  EXPECT_EQ(granted, 310);
}

// A credential with n supplementary groups.
std::vector<uint32_t> credentialWords(int n)
{
  // Three header words come before the groups, the third holding their number; n = 33 gives 36
  // words.
  std::vector<uint32_t> w(3 + size_t(n));
  w[0] = 0;
  w[1] = 5;
  w[2] = uint32_t(n);
  for (int i = 0; i < n; i++)
    w[3 + size_t(i)] = 1000u + uint32_t(i);
  return w;
}

// 32 and 33 straddle the inline limit. 0 and 32 need no buffer, 33 and 200 take one each, which is
// why two tags are expected at the end.
TEST(Credentials, InlineUpTo32GroupsElseABufferThatIsFreed)
{
  for (int n : {0, 32, 33, 200}) {
    std::vector<uint32_t> w = credentialWords(n);
    const ext_cred_t* cred = reinterpret_cast<const ext_cred_t*>(w.data());
    MBCredArea area{};
    void* buf = nullptr;
    ASSERT_EQ(packCredentials(cred, &area, &buf), 0);
    // An inlined credential has credP pointing into the area itself, so the area has to stay in
    // place while credP is used.
    bool inlined = reinterpret_cast<char*>(area.credP) == area.inlineCred;
    EXPECT_EQ(inlined, n <= 32) << n;
    EXPECT_EQ(buf != nullptr, n > 32);
    EXPECT_EQ(std::memcmp(area.credP, cred, size_t(credBytes(n))), 0);
    EXPECT_EQ(superuserBits(area.credP), SU_UID0);
    freeCredentials(buf);
    EXPECT_EQ(credBuffersLive, 0);
  }
  EXPECT_EQ(shAllocTags, std::vector<std::string>(2, "credBufP"));
  shAllocTags.clear();
}

void fillSpec(MBELogSpecBody* b, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  FillMailboxLogSpec(b, format, ap);
  va_end(ap);
}

TEST(KernelErrorLog, SpecificArgumentsArePacked)
{
  MBELogSpecBody b{};
  const unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // %h without a width and the unknown %q add no bytes, so the length comes to 4 + 4 + 64 + 8 =
  // 80.
  fillSpec(&b, "%d %3s %s %6h %h %q", 0x11223344, "abcdef", "xy", raw, raw);
  // 4 bytes, "abcd" (width 3 rounded to 4), "xy" padded to 64, 8 bytes.
  ASSERT_EQ(b.argLength, 4 + 4 + 64 + 8);
  int32_t v;
  std::memcpy(&v, b.args, 4);
  EXPECT_EQ(v, 0x11223344);
  EXPECT_EQ(std::memcmp(b.args + 4, "abcd", 4), 0);
  EXPECT_EQ(std::memcmp(b.args + 8, "xy  ", 4), 0);
  // The padding of the 64-byte string runs up to offset 71, and the raw bytes start at 72.
  EXPECT_EQ(b.args[8 + 63], ' ');
  EXPECT_EQ(std::memcmp(b.args + 72, raw, 8), 0);
  // The field's 1024 bytes bound the packing.
  MBELogSpecBody full{};
  // 1000 + 40 would pass 1024, so the second string is left out as a whole rather than cut.
  fillSpec(&full, "%1000s %40s", "a", "b");
  EXPECT_EQ(full.argLength, 1000);
}

std::string format(const char* f, ...)
{
  char buf[64];
  va_list ap;
  va_start(ap, f);
  kvsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

TEST(KernelFormat, Conversions)
{
  // For %s the width also limits the length, and 3 counts as 4, as in the log packing.
  EXPECT_EQ(format("%3s", "abcdef"), "abcd");
  EXPECT_EQ(format("%d", -5), "-5");
  EXPECT_EQ(format("%x", -1), "FFFFFFFF");
  EXPECT_EQ(format("%05d|%4u|%o|%c", 42, 7u, 8u, 'z'), "00042|   7|10|z");
  EXPECT_EQ(format("%*d", 4, 3), "   3");
  // An unknown conversion is dropped together with its letter, and the text after it goes on.
  EXPECT_EQ(format("a%qb"), "ab");
  char small[4];
  EXPECT_EQ(std::string(logAssertData("%s", "fits")), "fits");
  std::string long_(600, 'x');
  // Long assertion data is cut rather than refused: of 600 characters 451 are kept.
  EXPECT_EQ(std::strlen(logAssertData("%s", long_.c_str())), 451u);
  (void)small;
}

TEST(KernelErrorLog, TagsCarryTheTopByte)
{
  uint32_t a = logGetTag();
  uint32_t b = logGetTag();
  EXPECT_EQ(a >> 24, 0xFFu);
  EXPECT_EQ(b, a + 1);
}

TEST(KernelErrorLogDeathTest, PanicTextNamesThePlace)
{
  // Runs in a child process, since DoPanic ends the process, here with status 134. Only the last
  // part of the path is expected in the text, and the pattern accepts a hexadecimal number of at
  // least eight digits.
  EXPECT_EXIT(DoPanic("x == y", "/some/dir/kernOp", 600, 0, 0, "data"),
              ::testing::ExitedWithCode(134), "panic: kernOp:600:0:0:[0-9A-F]{8,}:data:x == y");
}

}  // namespace
