// The environment of the disk tests and benchmark (see DiskTestEnv.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/KxRequestCodes.h"
#include "disk/DiskTestEnv.h"
#include "kernext/linux/TestHost.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/DebugOutput.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/QdDevice.h"

namespace {

// Shared by fail, startSweeper, diskTestKillHost and diskTestEnd; diskTestMain starts it before
// anything else here asks for its folder or pid.
TestHost host;
std::string testDir;

// Stops the host by hand because _exit runs no destructors; status 2 marks a failed set-up.
[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "disk tests: %s\n", what);
  host.stop(true);
  _exit(2);
}

// Runs inside the thread system, before the test body. The order matters: the segment must exist
// before the pools are laid out in it, the pools before the page allocator built from them, and
// DiskSched is initialised between the two mailbox phases.
void layOutDaemon()
{
  CleanOldSharedMemory();
  int available = 0;
  CreateSharedMemory(&available);
  SharedSeg* seg = SharedSegmentBase;
  seg->daemonPid = getpid();
  if (QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid()) != 0)
    fail("registration as daemon refused");
  uintptr_t low, high;
  int start, length;
  char* contig;
  long contigLen;
  if (LayoutStoragePools(seg, &low, &high, 8 << 20, &start, &length, 0, &contig, &contigLen) != E_OK)
    fail("storage pools");
  // The malloc pool draws on this allocator, so its kind and its 8 MiB ceiling are set before
  // initPool receives it.
  seg->unpinnedAllocator.kind = DiscontigAllocatorKind;
  seg->unpinnedAllocator.absoluteMaxBytes = 8 << 20;
  seg->unpinnedMallocPool.initPool(2, &seg->unpinnedAllocator, 131072);
  void* p = seg->unpinnedMallocPool.shAlloc(sizeof(PageAllocator), 3, muGeneral, nullptr,
                                            "PageAllocator");
  if (p == nullptr)
    fail("page pool");
  PagePoolP = seg->PagePoolP =
      new (p) PageAllocator(reinterpret_cast<char*>(low), reinterpret_cast<char*>(high), 16384,
                            4096, 20, 10, 4096, &seg->unpinnedMallocPool, seg->memMapping);
  DiskUID::DiskUIDInit();
  if (Mailbox::initializePhase1() != E_OK)
    fail("mailbox phase 1");
  DiskSched::classInit();
  if (Mailbox::initializePhase2() != E_OK)
    fail("mailbox phase 2");
  kxEnableIO(1);
  if (StripeGroupDesc::init() != E_OK)
    fail("descriptor buffers");
}

}  // namespace

std::string diskTestFile(const char* name, long bytes, const char* dir)
{
  // Without dir the path depends on testDir, which diskTestMain sets.
  std::string path = std::string(dir ? dir : testDir.c_str()) + "/" + name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  char sector[512];
  // For 1000 bytes this writes 512 bytes of 0, then 488 bytes of 1; sector 256 starts again at 0.
  // With 0 bytes the loop never runs and the file stays empty.
  for (long s = 0; s * 512 < bytes; s++) {
    std::memset(sector, int(s & 0xFF), sizeof sector);
    long n = std::min<long>(512, bytes - s * 512);
    if (pwrite(fd, sector, size_t(n), s * 512) != n)
      ADD_FAILURE() << "backing file " << path;
  }
  close(fd);
  return path;
}

std::string diskTestLoop(const std::string& file)
{
  std::string cmd = "losetup --find --show " + file + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  char line[128] = "";
  if (f == nullptr)
    return "";
  // A failed losetup prints nothing on stdout, so the result is the empty string on which callers
  // skip their test.
  if (std::fgets(line, sizeof line, f) == nullptr)
    line[0] = '\0';
  pclose(f);
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

void diskTestLoopRelease(const std::string& dev)
{
  std::string cmd = "losetup -d " + dev;
  // An empty name runs no command, so a caller may release whatever diskTestLoop returned.
  if (!dev.empty() && std::system(cmd.c_str()) != 0)
    ADD_FAILURE() << "losetup -d " << dev;
}

Disk* diskTestNew(const std::string& name, const char* driver, int sectorSize, int ioParallelism)
{
  void* p = SharedSegmentBase->unpinnedMallocPool.shAlloc(sizeof(Disk), 1, muGeneral, nullptr, "Disk");
  if (p == nullptr)
    return nullptr;
  Errno err = E_OK;
  Disk* d = new (p) Disk(name.c_str(), driver, sectorSize, nullptr, 0, ioParallelism, &err, -1);
  return err == E_OK ? d : nullptr;
}

void diskTestDelete(Disk* d)
{
  // The object was constructed in place in pool memory, so the destructor is called explicitly and
  // the memory then goes back to the same pool.
  d->~Disk();
  SharedSegmentBase->unpinnedMallocPool.shFree(d, muGeneral);
}

// Returns zeroed segment memory and never null, as a full pool ends the process; the size must fit
// an int.
char* testSegmentArea(size_t bytes)
{
  void* p = SharedSegmentBase->unpinnedMallocPool.shAlloc(int(bytes), 1, muGeneral, nullptr, "test");
  if (p == nullptr)
    fail("test segment full");
  std::memset(p, 0, bytes);
  return static_cast<char*>(p);
}

Buffer* diskTestBuffer(int bytes) { return newBuffer(bytes, btData, 0, nullptr, 0); }

std::string diskTestDump(void (*fn)(void*), void* arg)
{
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  fn(arg);
  // Flushed while f is still the dump stream, so that buffered output lands in the capture.
  dprintfFlush();
  setDumpStream(old);
  // text and len are only valid after the stream is flushed or closed, hence the close before the
  // copy; the buffer is then ours to free.
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

namespace {

// A sweeper process removes this process's folder and its host's once this
// process has gone, however it ended (a kill, an abort, a death test).
void startSweeper()
{
  std::string folders[] = {testDir, host.folder()};
  pid_t self = getpid();
  pid_t pid = fork();
  if (pid != 0)
    return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // Blocked before the death signal is requested: it then stays pending for sigwait instead of
  // killing the sweeper by default.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  // Keeps no pipe of the tests' readers open.
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  close_range(3, ~0u, 0);
  int sig = 0;
  // Checking the parent before waiting covers one that died before prctl took effect and so sends
  // no signal. A wake-up while the parent still lives just waits again.
  while (getppid() == self)
    sigwait(&set, &sig);
  execl("/bin/rm", "rm", "-rf", folders[0].c_str(), folders[1].c_str(), (char*)nullptr);
  _exit(127);
}

}  // namespace

void diskTestMain(void (*body)(void*))
{
  // Static because the lambda below is passed as a plain function pointer and can capture nothing.
  static void (*bodyFn)(void*);
  bodyFn = body;
  testDir = "/tmp/karv-disk-test-" + std::to_string(getpid());
  mkdir(testDir.c_str(), 0700);
  ThreadRegisterMain();
  if (!host.start())
    fail("the host did not come up");
  startSweeper();
  if (kxOpenZELT() < 0 || saveStackStorage() != 0)
    fail("control device or stack area");
  Thread::classInit([](void*) {
    layOutDaemon();
    bodyFn(nullptr);
    // Reached only when the body returns without ending the process itself.
    diskTestEnd(0);
  }, nullptr);
}

void diskTestKillHost()
{
  kill(host.pid(), SIGKILL);
  // Waits until the host is really gone and reaps it before it is forgotten.
  waitpid(host.pid(), nullptr, 0);
  host.forget();
}

void diskTestEnd(int rc)
{
  kxEnableIO(0);
  std::string cmd = "rm -rf " + testDir;
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "disk tests: %s left behind\n", testDir.c_str());
  host.stop(true);
  // _exit flushes no stdio buffers, so pending test output would be lost without this.
  std::fflush(nullptr);
  _exit(rc);
}
