// Block devices of the layer: the module names a device by its 64-bit
// device number, which the host opens once (by its name under /dev, or a
// private device node) with direct I/O, transfers into or from shared memory
// in place and bounces other memory of the caller, and measures with the
// block-device size calls.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "classes/basic/DirectIOAlign.h"
#include "platform/host/Cxi.h"

namespace {

constexpr int MAX_DEVICES = 64;

struct OpenDevice {
  uint64_t dev;
  int fd;
};
OpenDevice devices[MAX_DEVICES];
int nDevices = 0;
std::mutex devicesMutex;

bool isBlockDevice(const char* path, uint64_t dev)
{
  struct stat st;
  return stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
}

// Opens the device: its node under /dev when that is the device, else a
// private node made for the open and removed again.
int openDevice(uint64_t dev)
{
  char path[128], line[256], name[64] = "";
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(dev), minor(dev));
  if (FILE* f = std::fopen(path, "r")) {
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "DEVNAME=%63s", name) == 1)
        break;
    std::fclose(f);
  }
  std::snprintf(path, sizeof path, "/dev/%s", name);
  if (name[0] && isBlockDevice(path, dev))
    return open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
  std::snprintf(path, sizeof path, "/tmp/.karvhost-dev-%d-%u-%u", getpid(), major(dev), minor(dev));
  unlink(path);
  if (mknod(path, S_IFBLK | 0600, dev) != 0)
    return -1;
  int fd = open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
  int e = errno;
  unlink(path);
  errno = e;
  return fd;
}

// The device's descriptor, opened on first use; negative errno on failure.
int deviceFd(uint64_t dev)
{
  std::lock_guard<std::mutex> g(devicesMutex);
  for (int i = 0; i < nDevices; i++)
    if (devices[i].dev == dev)
      return devices[i].fd;
  if (nDevices == MAX_DEVICES)
    return -EMFILE;
  int fd = openDevice(dev);
  if (fd < 0)
    return -(errno ? errno : ENODEV);
  devices[nDevices++] = {dev, fd};
  return fd;
}

int transfer(int fd, bool isWrite, char* p, size_t n, off_t at)
{
  ssize_t done = isWrite ? pwrite(fd, p, n, at) : pread(fd, p, n, at);
  if (done < 0)
    return -errno;
  return size_t(done) == n ? 0 : -EIO;
}

}  // namespace

int cxiKDoIO(char* data, bool isWrite, const uint32_t dev[2], long sector, int nSectors,
             int sectorSize, int offset)
{
  int fd = deviceFd(uint64_t(dev[1]) << 32 | dev[0]);
  if (fd < 0)
    return fd;
  char* p = data + offset;
  size_t n = size_t(nSectors) * size_t(sectorSize);
  off_t at = off_t(sector) * sectorSize;
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a % DIRECT_IO_ALIGN == 0 && cxiSharedMemoryContains(a, n))
    return transfer(fd, isWrite, p, n, at);
  // Memory of the caller alone, or not aligned for direct I/O: a bounce.
  bool own = false;
  char* b = directIOBounce(n, &own);
  if (b == nullptr)
    return -ENOMEM;
  int rc = 0;
  if (isWrite && cxiCopyIn(p, b, n) != 0)
    rc = -EFAULT;
  if (rc == 0)
    rc = transfer(fd, isWrite, b, n, at);
  if (rc == 0 && !isWrite && cxiCopyOut(b, p, n) != 0)
    rc = -EFAULT;
  if (own)
    std::free(b);
  return rc;
}

int GetDiskInfoX(uint32_t devLow, uint32_t devHigh, char* info)
{
  int fd = deviceFd(uint64_t(devHigh) << 32 | devLow);
  if (fd < 0)
    return fd;
  uint64_t bytes = 0;
  int sectorSize = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &sectorSize) != 0)
    return -errno;
  int32_t words[3] = {int32_t(bytes / uint64_t(sectorSize)), 0, sectorSize};
  std::memcpy(info, words, sizeof words);
  return 0;
}
