// Tests of the daemon heap, run with the replaced global new and delete.
#include <cstdint>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "pagemgr/NewDebug.h"
#include "pagemgr/PoolTestFixture.h"

namespace {

// Keeps the compiler from pairing and eliding our own new/delete calls.
template <typename T>
T* opaque(T* p)
{
  // The "+r" operand declares that the empty instruction may read and change p, so the optimiser
  // can no longer tell which new the pointer came from.
  asm volatile("" : "+r"(p));
  return p;
}

// Counts the transient blocks of the whole process, so tests compare differences rather than
// absolute numbers. The walk also validates them, and a damaged block ends the process here.
int transientCount()
{
  int count, bytes;
  ValidateAllocatedList(&NewDebug.transHdr, &count, &bytes);
  return count;
}

}  // namespace

TEST(DaemonHeap, BlocksCarryMagicsFillsAndListMembership)
{
  char* zero = opaque(new char[0]);
  // With no payload bytes the trailer starts right at the returned pointer.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(zero), MemTrailerMagic);
  EXPECT_EQ((uintptr_t)zero % 16, 0u);
  int before = transientCount();
  char* p = opaque(new char[13]);
  for (int i = 0; i < 13; i++)
    ASSERT_EQ((unsigned char)p[i], MemAllocFill);
  EXPECT_EQ(MemBlockHeader::ofPayload(p)->headerMagic, MemHeaderMagic);
  EXPECT_EQ(NewDebug.transHdr.hdr.nextBlockP, MemBlockHeader::ofPayload(p));
  EXPECT_EQ(transientCount(), before + 1);
  // A byte inside the rounding is not the trailer.
  p[13] = 0;
  // roundUp8(13) is 16, so the trailer begins at p[16]; bytes 13 to 15 are padding that the free
  // does not check.
  delete[] opaque(p);
  delete[] opaque(zero);
  // The count in before already included zero, and both blocks are gone now, hence one less.
  EXPECT_EQ(transientCount(), before - 1);
  delete opaque(static_cast<int*>(nullptr));
}

TEST(DaemonHeap, ConsoleTestCommand)
{
  // Everything between "setperm" and the checks runs inside the capture, so
  // that no allocation of the test itself shows as transient.
  char* p = nullptr;
  std::string out = capturedDump([&p] {
    TestNewDebug("  setperm");
    TestNewDebug("validate");
    TestNewDebug("showtrans");
    p = opaque(new char[21]);
    TestNewDebug("validate");
    TestNewDebug("showtrans");
    TestNewDebug("quiet");
  });
  const char* header = "\nTransient blocks allocated by new and not yet deleted:\n";
  char line[60];
  std::snprintf(line, sizeof(line), "    21 bytes at 0x%08lX\n", (unsigned long)p);
  size_t first = out.find("No new/delete errors found in malloc\n");
  size_t second = out.find("No new/delete errors found in malloc\n", first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string before = out.substr(first, second - first);
  std::string after = out.substr(second);
  EXPECT_NE(before.find(" permanent blocks\nTotal 0 bytes in 0 transient blocks\n"
                        "\nTransient blocks allocated by new and not yet deleted:\n"),
            std::string::npos)
      << before;
  EXPECT_NE(after.find("Total 21 bytes in 1 transient blocks\n"), std::string::npos) << after;
  // The output has to end with the block's own line, which also shows that the closing "quiet"
  // printed nothing.
  EXPECT_TRUE(after.size() >= strlen(line) &&
              after.compare(after.size() - strlen(line), strlen(line), line) == 0)
      << after;
  EXPECT_NE(after.find(std::string(header) + line), std::string::npos) << after;
  // Trailing blanks are not trimmed, so "validate " matches no command and gets the syntax text,
  // as the empty string does.
  for (const char* other : {"validate ", "?", ""})
    EXPECT_EQ(capturedDump([other] { TestNewDebug(other); }).rfind("Syntax: test newdebug cmd", 0),
              0u)
        << other;
  delete[] opaque(p);
}

// A dump stream whose writes need the heap from another thread: listing the
// blocks must not hold the heap's mutex while it prints.
TEST(DaemonHeap, ListingDoesNotHoldTheHeapWhilePrinting)
{
  char* keep = opaque(new char[5]);
  bool stalled = false;
  cookie_io_functions_t io = {};
  io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
    if (*static_cast<bool*>(cookie))
      return (ssize_t)n;   // one stall is enough to know
    // Shared ownership keeps the flag alive for the detached thread, which may still be running
    // after this callback has given up waiting.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
      delete opaque(new int(1));
      *done = true;
    }).detach();
    // Waits at most about 20 seconds (2000 times 10 ms). If the lister held the heap's mutex, the
    // other thread could not finish its new and delete in that time.
    for (int i = 0; i < 2000 && !*done; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!*done)
      *static_cast<bool*>(cookie) = true;
    return (ssize_t)n;
  };
  FILE* slow = fopencookie(&stalled, "w", io);
  // Unbuffered, so that writes reach the callback while the listing is still printing and not at
  // some later flush.
  setvbuf(slow, nullptr, _IONBF, 0);
  FILE* old = setDumpStream(slow);
  ShowUndeletedBlocks();
  setDumpStream(old);
  EXPECT_FALSE(stalled);
  delete[] keep;
  if (!stalled)
    fclose(slow);
}

TEST(DaemonHeapDeathTest, CorruptedBlocksEndTheDaemon)
{
  // The threadsafe style runs the death test in a freshly started copy of the test program, not
  // just in a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* p = opaque(new char[8]);
        p[8] = 0;
        delete[] opaque(p);
      },
      "NEW_DELETE_DEBUG: attempt to delete an object at 0x[0-9A-F]+ whose trailer has "
      "been corrupted(.|\n)*NEW_DELETE_DEBUG");
  // headerMagic is the last field of the header, so p[-1] is its last byte, and clearing it breaks
  // the magic.
  EXPECT_DEATH(
      {
        char* p = opaque(new char[8]);
        p[-1] = 0;
        delete[] opaque(p);
      },
      "whose header has been corrupted");
  // 2^33 does not fit the 32-bit count, so the request is refused without calling malloc.
  EXPECT_DEATH(opaque(operator new(size_t(1) << 33)),
               "cannot satisfy 8589934592 byte allocation request");
}

TEST(DaemonHeapDeathTest, ValidationFindsOverwrittenTrailer)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 16 is already a multiple of 8, so p[16] is the first trailer byte. The block is never freed:
  // the walk alone has to find the damage, even in quiet mode.
  EXPECT_DEATH(
      {
        char* p = opaque(new char[16]);
        p[16] = 0;
        TestNewDebug("quiet");
      },
      "Dump of memory block in error at 0x[0-9A-F]+: Bad trailer(.|\n)*newDebug "
      "validation error");
}
