// The host and the module together, driven over the control device from
// separate test processes: dispatch, registration, shared memory, caller
// checks and the daemon's death.
#include "classes/basic/KxRequestCodes.h"
#include "kernext/MemoryMapping.h"
#include "kernext/linux/TestHost.h"
#include "tasking/linux/QdWireTestSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

namespace {

// A fixed address for this test process's regions, away from libraries.
uint64_t regionAddress(int n)
{
  return 0x300000000000ull + (uint64_t(getpid() % 4096) << 32) + (uint64_t(n) << 24);
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start()); }
  void TearDown() override
  {
    // Leave no daemon or session behind, so the host unloads.
    QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, (unsigned long)-1);
    QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1);
    qdCall(KX_FREE_ALL_SHARED_MEMORY);
    EXPECT_EQ(host.stop(), 0);
  }
  TestHost host;
};

TEST(HostStart, AFailedLayerInitialisationEndsTheHost)
{
  std::string cmd = std::string(KARVHOST_PATH) + " --device /nonexistent-karv-dir/qd0 --module " +
                    KARV_MODULE_PATH + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  int st = pclose(p);
  EXPECT_GT(n, 0u);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(std::strstr(buf, "cannot load the module karv"), nullptr) << buf;
}

TEST_F(HostTest, CodesWithoutHandlerAndTheTwoResultConventions)
{
  for (unsigned code : {0u, 22u, 29u, 43u, 99u, 123u, 4294967295u})
    EXPECT_EQ(qdCall(code), -1) << code;
  EXPECT_EQ(qdCall(KX_NO_OP), 0);
  // "-1 with errno": an index outside the size table, a refused caller.
  errno = 0;
  EXPECT_EQ(QdDevice::ioctl(KX_GET_STRUCT_SIZE, 99), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(inChild([] {
              errno = 0;
              long rc = QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, 7);
              return rc == -1 && errno == 1 ? 0 : 1;
            }, true),
            0);
}

TEST_F(HostTest, BadArgumentAddressGivesTheCopyErrorAndCallsNothing)
{
  EXPECT_EQ(QdDevice::ioctl(KX_ALLOC_SHARED_MEMORY, 8), 14);  // nothing allocated
  EXPECT_EQ(QdDevice::ioctl(KX_GET_MAP_COUNT, 0), 0);
  // A slot code hands the address to its handler, which reads it itself.
  errno = 0;
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_NODE_ADDR, 8), -1);
  EXPECT_EQ(errno, 14);
  cxiMemoryMapping_t d{};
  d.address = regionAddress(9);
  d.size = 64;
  EXPECT_EQ(qdCall(KX_ALLOC_SHARED_MEMORY, long(&d), 1, 1), 0);  // the table is still free
}

TEST_F(HostTest, DaemonRegistration)
{
  pid_t self = getpid();
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, self), 0);
  // A second daemon is refused while one is registered.
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, self + 1), 16);
  EXPECT_EQ(inChild([] { return int(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1)); },
                    true),
            1);
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1), 0);
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, self), 0);

  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, 4242), 0);
  int addr = 3;
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_NODE_ADDR, (unsigned long)&addr), 0);
  EXPECT_EQ(qdCall(KX_SET_MULTI_NODE, 0, 0), 0);

  // Local file-system ids count 1, 2, ... for devices that are not mounted.
  EXPECT_EQ(QdDevice::ioctl(KX_GET_LOCAL_SG_ID_COUNTER, (unsigned long)"gpfs1"), 1);
  EXPECT_EQ(QdDevice::ioctl(KX_GET_LOCAL_SG_ID_COUNTER, (unsigned long)"/dev/gpfs1"), 2);
  EXPECT_EQ(QdDevice::ioctl(KX_GET_LOCAL_SG_ID_COUNTER, (unsigned long)"gpfs2"), 3);

  // Told to end, the host ends the daemon that uses the module (here a
  // child registered in this process's place), whose death frees the
  // module, and unloads it.
  pid_t daemon = fork();
  if (daemon == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1), 0);
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, daemon), 0);
  EXPECT_EQ(host.stop(false, 3000), 0);
  int status = 0;
  EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(HostTest, SharedMemoryAcrossProcesses)
{
  cxiMemoryMapping_t seg{};
  seg.address = regionAddress(0);
  seg.size = 1024;  // 1 MiB
  ASSERT_EQ(qdCall(KX_ALLOC_SHARED_MEMORY, long(&seg), 1, 1), 0);
  EXPECT_EQ(seg.address, regionAddress(0));
  EXPECT_EQ(seg.index, 0);
  uint32_t* words = reinterpret_cast<uint32_t*>(seg.address);
  words[0] = 0x62F30B4C;
  words[1] = 7;

  // A second process attaches with an all-zero descriptor, at the same
  // address, and sees the same memory; it counts as one other process.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const uint64_t expected = seg.address;
  pid_t child = fork();
  if (child == 0) {
    // Not the mapping fork handed down: the one the attach makes.
    munmap(reinterpret_cast<void*>(expected), 1024 * 1024);
    cxiMemoryMapping_t d{};
    int rc = int(qdCall(KX_ATTACH_SHARED_MEMORY, long(&d), 1));
    uint32_t* w = reinterpret_cast<uint32_t*>(d.address);
    int ok = rc == 0 && d.address == expected && w[0] == 0x62F30B4C;
    if (ok)
      w[2] = 0xFEED;
    char c = ok ? 'y' : 'n';
    (void)!write(pipefd[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(words[2], 0xFEEDu);
  EXPECT_EQ(QdDevice::ioctl(KX_GET_MAP_COUNT, 0), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(QdDevice::ioctl(KX_GET_MAP_COUNT, 0), 0);  // the process that died is dropped

  // The segment's header is checked when it is registered.
  uint64_t base = 0;
  EXPECT_EQ(qdCall(KX_DEFINE_SH_SEG, long(seg.address), long(&base)), 0);
  EXPECT_EQ(base, seg.address);
  errno = 0;
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_SEG, 1), 0);
  struct Case {
    uint32_t magic, version;
  } bad[] = {{0x62F30B4C, 6}, {0x12345678, 7}};
  for (const Case& b : bad) {
    words[0] = b.magic;
    words[1] = b.version;
    errno = 0;
    EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_SEG, 1), -1);
    EXPECT_EQ(errno, 22);
  }

  // A further recorded region takes entry 1; free it, then free all.
  cxiMemoryMapping_t more{};
  more.address = regionAddress(1);
  more.size = 64;
  ASSERT_EQ(qdCall(KX_ALLOC_SHARED_MEMORY, long(&more), 0, 1), 0);
  EXPECT_EQ(more.index, 1);
  EXPECT_EQ(qdCall(KX_FREE_SHARED_MEMORY, long(&more), 0), 0);
  EXPECT_EQ(more.size, 0u);
  more.size = 64;
  more.address = regionAddress(1);
  EXPECT_EQ(qdCall(KX_FREE_SHARED_MEMORY, long(&more), 0), 114);  // its entry is free already
  qdCall(KX_FREE_ALL_SHARED_MEMORY);
  cxiMemoryMapping_t none{};
  EXPECT_EQ(qdCall(KX_ATTACH_SHARED_MEMORY, long(&none), 1), 2);  // nothing left to attach
  // A range this process uses already is a clear error, not a crash, and
  // leaves nothing behind.
  void* taken = mmap(reinterpret_cast<void*>(regionAddress(3)), 65536, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(taken, reinterpret_cast<void*>(regionAddress(3)));
  cxiMemoryMapping_t clash{};
  clash.address = regionAddress(3);
  clash.size = 64;
  EXPECT_EQ(qdCall(KX_ALLOC_SHARED_MEMORY, long(&clash), 0, 1), 17);
  EXPECT_EQ(QdDevice::ioctl(KX_GET_MAP_COUNT, 0), 0);
  munmap(taken, 65536);

  // The freed ranges are ours to map again.
  void* p = mmap(reinterpret_cast<void*>(regionAddress(0)), 4096, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(p, reinterpret_cast<void*>(regionAddress(0)));
  munmap(p, 4096);
}

TEST_F(HostTest, CallerChecks)
{
  // Codes that change kernel state refuse a caller that is neither the
  // daemon nor the super-user; the per-file calls answer anyone, also a
  // process that opens the device for one call only.
  int rc = inChild([] {
    const unsigned refused[] = {19, 20, 39, 66, 83, 84, 106, 109, 21, 96, 44};
    for (unsigned code : refused) {
      QdDevice::closeThread();
      long r = code == 19 ? QdDevice::ioctl(code, 0) : qdCall(code, 0, 0, 0, 0);
      if (code == 21 ? !(r == -1 && errno == 1) : r != 1)
        return int(code);
    }
    for (unsigned code : {53u, 54u, 55u, 56u, 57u, 58u, 59u, 61u}) {
      long r = qdCall(code);
      QdDevice::closeThread();
      if (r == 1 || r == -1)
        return int(code);
    }
    return 0;
  }, true);
  EXPECT_EQ(rc, 0);
}

// A daemon whose shutdown stopped part way (it hung and its host killed it)
// still held its session's use of the module: its death gives it back, and
// the host told to end unloads the module and ends.
TEST_F(HostTest, ADaemonDeadInItsShutdownLeavesTheModuleFree)
{
  struct Case {
    const char* name;
    bool unregistered;     // the shutdown's first step
    bool sessionWithdrawn;  // a later one; the use goes back only at its last
  } cases[] = {{"before its shutdown", false, false},
               {"after it unregistered", true, false},
               {"after it withdrew its session", true, true}};
  for (const Case& c : cases) {
    if (&c != cases) {
      ASSERT_TRUE(host.start()) << c.name;
    }
    EXPECT_EQ(inChild([&c] {
                if (QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid()) != 0 ||
                    QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, 99) != 0)
                  return 1;
                if (c.unregistered && QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-2))
                  return 2;
                if (c.sessionWithdrawn &&
                    QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, (unsigned long)-2))
                  return 3;
                return 0;
              }),
              0)
        << c.name;
    EXPECT_EQ(host.stop(false, 3000), 0) << c.name;
  }
}

TEST_F(HostTest, DaemonDeathRunsTheDeathPath)
{
  cxiMemoryMapping_t seg{};
  seg.address = regionAddress(2);
  seg.size = 256;
  ASSERT_EQ(qdCall(KX_ALLOC_SHARED_MEMORY, long(&seg), 1, 1), 0);
  uint32_t* w = reinterpret_cast<uint32_t*>(seg.address);
  w[0] = 0x62F30B4C;
  w[1] = 7;
  ASSERT_EQ(qdCall(KX_DEFINE_SH_SEG, long(seg.address), long(&seg.size) /* any word */), 0);
  ASSERT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_SEG, 1), 0);
  int handle = 0;
  EXPECT_EQ(qdCall(KX_PIN_KERNEL_IO_BUFFER, long(seg.address), 4096, long(&handle)), 0);

  // A daemon registers with a session and dies.
  EXPECT_EQ(inChild([] {
              if (QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid()) != 0 ||
                  QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, 99) != 0)
                return 1;
              return 0;
            }),
            0);
  // Its death is seen: a new daemon may register, the segment is withdrawn
  // (later requests that hold it answer 307) and the session is released.
  // Bounded at 30 s: a loaded machine can be slow to reap the child.
  long r = -1;
  for (int i = 0; i < 3000 && r != 0; i++) {
    r = QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid());
    if (r != 0)
      usleep(10000);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(qdCall(KX_PIN_KERNEL_IO_BUFFER, long(seg.address), 4096, long(&handle)), 307);
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1), 0);
}

TEST_F(HostTest, MalformedConnectionsAndHostileCallAreasGetErrors)
{
  using qdwire::QdMsg;
  // Said wrong, out of turn or only in part: the connection ends, nothing
  // else does.
  {
    RawQdConnection badMagic;
    ASSERT_EQ(badMagic.dial(host.path()), 0);
    QdMsg hello{};
    hello.type = qdwire::Hello;
    ASSERT_TRUE(qdwire::sendMsg(badMagic.fd, hello));
    RawQdConnection half;
    ASSERT_EQ(half.dial(host.path()), 0);
    ASSERT_EQ(send(half.fd, &hello, sizeof hello / 2, 0), ssize_t(sizeof hello / 2));
    RawQdConnection outOfTurn;
    ASSERT_EQ(outOfTurn.open(host.path()), 0);
    QdMsg odd{};
    odd.type = qdwire::Map;
    int spare = dup(0);
    ASSERT_TRUE(qdwire::sendMsg(outOfTurn.fd, odd, spare));  // with a descriptor, too
    close(spare);
    for (int i = 0; i < 500 && !(badMagic.ended() && outOfTurn.ended()); i++)
      usleep(10000);
    EXPECT_TRUE(badMagic.ended());
    EXPECT_TRUE(outOfTurn.ended());
  }

  // The greeting carries nothing beyond its type and the area's size.
  RawQdConnection raw;
  ASSERT_EQ(raw.open(host.path()), 0);
  QdMsg expect{};
  expect.type = qdwire::Welcome;
  expect.len = qdwire::kCallAreaBytes;
  EXPECT_EQ(std::memcmp(&raw.welcome, &expect, sizeof expect), 0);

  // Codes out of range and arguments that name no memory of the caller.
  QdArgs wideStats{{1, long(&wideStats), -1, 0, 0}};  // a negative buffer size
  struct Case {
    unsigned code;
    unsigned long arg;
    long result;
  } cases[] = {
      {0xFFFFFFFFu, 0, -1},
      {123, 0, -1},
      {91, 8, 14},
      {91, ~0ul - 16, 14},
      {96, (unsigned long)&wideStats, 7},
  };
  for (const Case& c : cases) {
    int err = 0;
    EXPECT_EQ(raw.call(c.code, c.arg, &err), c.result) << c.code;
  }

  // An ordinary user's process scribbles over every word of its area while
  // the host serves it, then goes away mid-request.
  EXPECT_EQ(inChild([&] {
              RawQdConnection mine;
              if (mine.open(host.path()) != 0)
                return 1;
              std::mt19937_64 rnd(getpid());
              uint32_t* words = reinterpret_cast<uint32_t*>(mine.area);
              for (int i = 0; i < 200000; i++) {
                uint64_t r = rnd();
                words[r % (sizeof(qdwire::QdCallArea) / 4)] =
                    uint32_t(r >> 32) % (i % 2 ? 130u : 0xFFFFFFFFu);
                if (i % 64 == 0)
                  qdwire::futexWake(&mine.area->request);
              }
              return 0;
            }, true),
            0);

  // The host lives on and serves old and new connections alike.
  int err = 0;
  EXPECT_EQ(raw.call(91, (unsigned long)&wideStats, &err), 0);
  QdDevice::closeThread();
  EXPECT_EQ(qdCall(KX_NO_OP), 0);
  EXPECT_EQ(kill(host.pid(), 0), 0);
}

}  // namespace
