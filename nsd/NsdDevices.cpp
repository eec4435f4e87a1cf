// The device routines of network shared disks (see NsdDevices.h): the NSD
// descriptor and the volume-manager marker of a device, and the device
// type table.  Finding and listing devices is in NsdDiscovery.cpp.
#include "nsd/NsdDevices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "classes/basic/ErrnoMap.h"

const char* nsdDevDir = "/dev";

namespace {

const char* const devTypeNames[] = {"mirl", "mpod", "rdrum", "lv", "generic"};

Errno lastError()
{
  return LinuxToOruErrno(errno != 0 ? errno : EIO);
}

// An open device and its size in bytes.  Each failure names its step: the
// caller adds its own reason base.
enum OpenStep { OPEN_OK, OPEN_REFUSED_OR_FAILED, OPEN_NOT_A_DISK };

struct OpenDevice {
  int fd = -1;
  long long bytes = 0;
  ~OpenDevice()
  {
    if (fd >= 0)
      close(fd);
  }
  // Closes and reports a failing close (a write error that the close
  // found).
  bool closeChecked()
  {
    int rc = close(fd);
    fd = -1;
    return rc == 0;
  }
};

OpenStep openDevice(const char* device, int flags, OpenDevice* dev, Errno* err)
{
  char path[PATH_MAX];
  if (!nsdResolveDevice(device, path) || (dev->fd = open(path, flags | O_CLOEXEC)) < 0) {
    *err = lastError();
    return OPEN_REFUSED_OR_FAILED;
  }
  struct stat st;
  if (fstat(dev->fd, &st) != 0) {
    *err = lastError();
    return OPEN_NOT_A_DISK;
  }
  if (S_ISREG(st.st_mode)) {
    dev->bytes = st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    unsigned long long b = 0;
    if (ioctl(dev->fd, BLKGETSIZE64, &b) != 0) {
      *err = lastError();
      return OPEN_NOT_A_DISK;
    }
    dev->bytes = (long long)b;
  } else {
    *err = E_NODEV;
    return OPEN_NOT_A_DISK;
  }
  return OPEN_OK;
}

// Opens the device read-write, failing with base+0 when the name is
// refused or the open fails, base+1 when it is no disk, base+2 when it is
// too small: a disk file must not grow, and a device without room for the
// marker sector is no disk to prepare.
Errno openForWriting(const char* device, OpenDevice* dev, int base, int* reason)
{
  Errno err = E_OK;
  OpenStep step = openDevice(device, O_RDWR, dev, &err);
  if (step != OPEN_OK) {
    *reason = step == OPEN_REFUSED_OR_FAILED ? base : base + 1;
    return err;
  }
  if (dev->bytes < NSD_MIN_DEVICE_BYTES) {
    *reason = base + 2;
    return E_NOSPC;
  }
  return E_OK;
}

long kilobytes(const OpenDevice& dev)
{
  return (long)(dev.bytes / 1024);
}

// Exactly n bytes at the offset, or false with errno set (EIO for a short
// transfer).
bool readAt(int fd, void* buf, int n, long off)
{
  ssize_t got = pread(fd, buf, n, off);
  if (got == n)
    return true;
  if (got >= 0)
    errno = EIO;
  return false;
}

// Writes, syncs and reads back n bytes at the offset, failing with the
// reason of the step that failed: base+0 write, +1 short write, +2 sync,
// +3 read back, +4 differs.
Errno writeVerified(int fd, const unsigned char* data, int n, long off, int base, int* reason)
{
  ssize_t put = pwrite(fd, data, n, off);
  if (put != n) {
    *reason = put < 0 ? base : base + 1;
    return put < 0 ? lastError() : E_IO;
  }
  if (fsync(fd) != 0) {
    *reason = base + 2;
    return lastError();
  }
  unsigned char back[NSD_DESC_LEN > NSD_VMID_LEN ? NSD_DESC_LEN : NSD_VMID_LEN];
  if (!readAt(fd, back, n, off)) {
    *reason = base + 3;
    return lastError();
  }
  if (memcmp(back, data, n) != 0) {
    *reason = base + 4;
    return E_IO;
  }
  return E_OK;
}

}  // namespace

// The device's path, resolved, when it lies inside nsdDevDir: a name that
// leads out of it (through "..", an absolute name or a symbolic link) is
// refused as if the device did not exist.
bool nsdResolveDevice(const char* device, char path[PATH_MAX])
{
  char dir[PATH_MAX], joined[PATH_MAX];
  errno = ENOENT;
  if (!nsdDevNameAcceptable(device) || realpath(nsdDevDir, dir) == nullptr)
    return false;
  if (snprintf(joined, sizeof joined, "%s/%s", dir, device) >= (int)sizeof joined)
    return false;
  if (realpath(joined, path) == nullptr)
    return false;
  size_t n = strlen(dir);
  if (strncmp(path, dir, n) != 0 || (path[n] != '/' && strcmp(dir, "/") != 0)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool nsdDevNameAcceptable(const char* name)
{
  if (name == nullptr || name[0] == '\0' || name[0] == '/' || strlen(name) > NSD_DEVNAME_LEN - 2)
    return false;
  for (const char* p = name; *p != '\0';) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.')
      return false;
    p += len;
    if (*p == '/')
      p++;
  }
  return true;
}

UDT ldevType2val(const char* name)
{
  if (name == nullptr)
    return UDT_UNKNOWN;
  for (int i = 0; i < (int)(sizeof devTypeNames / sizeof devTypeNames[0]); i++)
    if (strcmp(name, devTypeNames[i]) == 0)
      return (UDT)i;
  return UDT_UNKNOWN;
}

Errno getPvidOnDev(const char* device, NsdId* id, long* size, int* reason)
{
  *id = NsdId{{0, 0}};
  OpenDevice dev;
  Errno err = E_OK;
  OpenStep step = openDevice(device, O_RDONLY, &dev, &err);
  if (step != OPEN_OK) {
    *reason = step == OPEN_REFUSED_OR_FAILED ? 2201 : 2202;
    return err;
  }
  *size = kilobytes(dev);
  unsigned char raw[NSD_DESC_LEN];
  if (dev.bytes < NSD_DESC_OFFSET + NSD_DESC_LEN) {
    *reason = 2204;
    return E_OK;
  }
  if (!readAt(dev.fd, raw, NSD_DESC_LEN, NSD_DESC_OFFSET)) {
    *reason = 2203;
    return lastError();
  }
  switch (checkNsdDesc(raw)) {
    case NsdDescState::None:
      *reason = 2204;
      return E_OK;
    case NsdDescState::Damaged:
      *reason = 2205;
      return E_VALIDATE;
    case NsdDescState::Valid:
      break;
  }
  *id = decodeNsdDesc(raw).id;
  *reason = 0;
  return E_OK;
}

Errno setDescOnDev(const char* device, const nsd_disk_desc_t* descriptor, long* size,
                   int* reason)
{
  OpenDevice dev;
  Errno err = openForWriting(device, &dev, 2101, reason);
  *size = kilobytes(dev);
  if (err != E_OK)
    return err;
  unsigned char raw[NSD_DESC_LEN];
  encodeNsdDesc(*descriptor, raw);
  err = writeVerified(dev.fd, raw, NSD_DESC_LEN, NSD_DESC_OFFSET, 2104, reason);
  if (err != E_OK)
    return err;
  if (!dev.closeChecked()) {
    *reason = 2109;
    return lastError();
  }
  *reason = 0;
  return E_OK;
}

Errno setVMIDOnDev(const char* device, unsigned clear, int* reason)
{
  OpenDevice dev;
  Errno err = openForWriting(device, &dev, 2401, reason);
  if (err != E_OK)
    return err;
  unsigned char marker[NSD_VMID_LEN] = {};
  if (clear == 0) {
    unsigned char raw[NSD_DESC_LEN];
    if (!readAt(dev.fd, raw, NSD_DESC_LEN, NSD_DESC_OFFSET)) {
      *reason = 2404;
      return lastError();
    }
    if (checkNsdDesc(raw) != NsdDescState::Valid) {
      *reason = 2404;
      return E_INVAL;
    }
    memcpy(marker, raw + NSD_DESC_ID_OFF, sizeof(NsdId));
  }
  int rsn = 0;
  err = writeVerified(dev.fd, marker, NSD_VMID_LEN, NSD_VMID_OFFSET, 2405, &rsn);
  if (err != E_OK) {
    // The marker's steps are write (also short), sync, read back (also
    // differs).
    static const int markerReason[] = {2405, 2405, 2406, 2407, 2407};
    *reason = markerReason[rsn - 2405];
    return err;
  }
  if (!dev.closeChecked()) {
    *reason = 2408;
    return lastError();
  }
  *reason = 0;
  return E_OK;
}
