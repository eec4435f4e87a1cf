// Tests of the pool's memory through a host of its own: memory files
// mapped at the pool's fixed address in this process and the host, locked
// here, buffer memory pinned with the module, and the page budget told.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "classes/basic/KxRequestCodes.h"
#include "kernext/linux/TestHost.h"
#include "tasking/SharedSeg.h"

namespace {

// The mapping line of addr in this process, or "".
std::string mappingAt(uintptr_t addr)
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "%lx-", (unsigned long)addr);
  while (std::getline(maps, line))
    if (line.rfind(want, 0) == 0)
      return line;
  return "";
}

long lockedKB()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmLck:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(PoolMemoryThroughHost, MappedLockedAndPinned)
{
  TestHost host;
  ASSERT_TRUE(host.start());
  int rc = inChild([] {
    CleanOldSharedMemory();
    int available = 0;
    CreateSharedMemory(&available);
    SharedSeg* seg = SharedSegmentBase;
    seg->daemonPid = getpid();
    QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, getpid());
    uintptr_t low, high;
    int start, length;
    char* contig;
    long contigLen;
    if (LayoutStoragePools(seg, &low, &high, 4 << 20, &start, &length, 0, &contig,
                           &contigLen) != E_OK)
      return 10;
    seg->unpinnedAllocator.kind = DiscontigAllocatorKind;
    seg->unpinnedAllocator.absoluteMaxBytes = 4 << 20;
    seg->unpinnedMallocPool.initPool(2, &seg->unpinnedAllocator, 131072);
    [[maybe_unused]] long lockedBefore = lockedKB();
    auto* pa = static_cast<PageAllocator*>(
        seg->unpinnedMallocPool.shAlloc(sizeof(PageAllocator), 3, muGeneral, nullptr, "PageAllocator"));
    if (pa == nullptr)
      return 1;
    new (pa) PageAllocator(reinterpret_cast<char*>(low), reinterpret_cast<char*>(high), 4096, 1024, 20, 10, 4096,
                           &seg->unpinnedMallocPool, seg->memMapping);
    PagePoolP = seg->PagePoolP = pa;
    if (pa->totalPages != 1024 || seg->memMapping[1].address != PagePoolLowerBound ||
        seg->memMapping[1].size != 4096)
      return 2;
    // A memory file from the host, not private memory of this process.
    if (mappingAt(PagePoolLowerBound).find("karv-shared") == std::string::npos)
      return 3;
#ifndef __SANITIZE_ADDRESS__
    // (The address sanitizer makes mlock a no-op.)
    if (lockedKB() - lockedBefore < 4096)
      return 4;
#endif
    Buffer* b = newBuffer(8192, btData, 3, nullptr, 0);
    if (b->getDataAddr() != reinterpret_cast<char*>(PagePoolLowerBound) ||
        b->iob.kernelIOBufferDescP == nullptr || b->iob.pinCount != 1)
      return 5;
    std::memset(b->getDataAddr(), 0x5A, 8192);
    pa->startIO(b);
    pa->endIO(b);
    delete b;
    QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-2);
    qdCall(KX_FREE_ALL_SHARED_MEMORY);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(host.stop(), 0);
}

TEST(PoolMemoryDeath, LockFailureEndsTheDaemonWithItsMessage)
{
  EXPECT_EXIT(LinuxPoolPlatform.pinFailed(), ::testing::ExitedWithCode(116),
              "shutting down abnormally");
}
