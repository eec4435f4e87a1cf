// vrpreparedisk -m: moves the file-system descriptor area of an old-format
// disk to another sector, after saving the disk descriptor and the
// file-system descriptor through the administration script.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/ErrnoMap.h"
#include "nsd/NsdDevices.h"
#include "nsd/PrepareDisk.h"
#include "stripe/DiskDesc.h"
#include "stripe/SGDescFormat.h"

// Relocates the descriptor area in a fixed order: migrateDescArea opens the device and checks the
// disk descriptor, then moveArea checks the file-system descriptor, has both saved to a file, and
// only then changes them in memory and writes them back. Until the script has accepted the saved
// file, nothing on the disk is altered. Each failing step stores its own number in reason and
// returns an error; on success reason is left untouched.
const char* nsdAdminScript = "/usr/ovk/karv/bin/qxcommon";
const char* nsdMigrateDir = "/var/karv/tmp";

namespace {

constexpr int SECTOR = 512;
constexpr int E_BAD_DESC = 126;
// Offsets in sector 1 of the area's start and length, in sectors.
constexpr int DD_AREA_START = 28;
// The start and length change together: the area's end stays where it is, so moving the start up
// shortens the area.
constexpr int DD_AREA_SECTORS = 32;
// A file-system descriptor larger than this is no descriptor.
constexpr uint32_t MAX_SGDESC_LEN = 16u << 20;

// EIO stands in when errno is 0, so a failure is not reported as success.
Errno lastError()
{
  return LinuxToOruErrno(errno != 0 ? errno : EIO);
}

// A short read counts as a failure, so callers can rely on all n bytes being filled.
bool readSectors(int fd, unsigned char* buf, int n, long off)
{
  if (lseek(fd, off, SEEK_SET) != off) {
    fprintf(stderr, "lseek to offset %ld failed\n", off);
    return false;
  }
  ssize_t rc = read(fd, buf, n);
  if (rc != n) {
    fprintf(stderr, "req bytes %d read failed rc %d err %d\n", n, (int)rc, errno);
    return false;
  }
  return true;
}

bool writeSectors(int fd, const unsigned char* buf, int n, long off)
{
  if (lseek(fd, off, SEEK_SET) != off) {
    fprintf(stderr, "lseek to offset %ld failed\n", off);
    return false;
  }
  ssize_t rc = write(fd, buf, n);
  if (rc != n) {
    fprintf(stderr, "req bytes %d, write failed rc %d err %d\n", n, (int)rc, errno);
    return false;
  }
  // The sync makes the order of writes hold on the disk too: moveArea must have the new descriptor
  // stored before it writes the pointer to it.
  return fsync(fd) == 0;
}

bool diskDescOk(const unsigned char* dd)
{
  // A descriptor stored with the NoChecksum value is accepted on its magic and version alone.
  uint32_t sum = getBE32(dd + DISK_DESC_CHECKSUM_OFFSET);
  if (getBE32(dd) == DISK_DESC_MAGIC && getBE32(dd + 4) == DISK_DESC_VERSION &&
      (sum == NoChecksum || sum == CalcChecksum(dd, DISK_DESC_LEN, DISK_DESC_CHECKSUM_OFFSET)))
    return true;
  fprintf(stderr, "magic %x format version = %d, nsgdescSectors %d\n", getBE32(dd),
          (int)getBE32(dd + 4), (int)getBE32(dd + DD_AREA_SECTORS));
  fprintf(stderr, "descSize %d, checksum = %x, %x\n", (int)getBE32(dd + 8), sum,
          CalcChecksum(dd, DISK_DESC_LEN, DISK_DESC_CHECKSUM_OFFSET));
  return false;
}

// Runs the administration script on the saved file, without a shell.
Errno runSaveScript(const char* file)
{
  char cmd[PATH_MAX + 64];
  // This text serves the messages only; the script receives the file name as one separate
  // argument.
  snprintf(cmd, sizeof cmd, "%s saveSGDescFile %s", nsdAdminScript, file);
  pid_t pid = fork();
  if (pid == 0) {
    execl(nsdAdminScript, "qxcommon", "saveSGDescFile", file, (char*)nullptr);
    // 127 tells the parent that the exec failed. _exit leaves the stdio buffers inherited from the
    // parent unflushed, which would otherwise be written twice.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid ||
      (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
    fprintf(stderr, "Could not run command %s\n", cmd);
    return E_NOENT;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "cmd %s failed\n", cmd);
    // The script's own exit status becomes the error code; death by a signal becomes E_IO.
    return WIFEXITED(status) ? WEXITSTATUS(status) : E_IO;
  }
  return E_OK;
}

// Both descriptors into a file of the migration directory, then handed to
// the administration script.
Errno saveDescFile(const char* device, const unsigned char* dd,
                   const std::vector<unsigned char>& sg, int* reason)
{
  char tmp[PATH_MAX], final[PATH_MAX];
  // The temporary file is in the same directory as the final one, so the rename stays within one
  // file system and replaces an earlier save in one step. The process id keeps concurrent runs
  // apart.
  snprintf(tmp, sizeof tmp, "%s/disk.mig%d", nsdMigrateDir, (int)getpid());
  snprintf(final, sizeof final, "%s/vrpreparedisk.diskDesc.%s", nsdMigrateDir, device);
  // Device names may hold '/': the saved file stays in the directory.
  for (char* p = final + strlen(nsdMigrateDir) + 1; *p != '\0'; p++)
    if (*p == '/')
      *p = '_';
  // The file holds the disk descriptor's sector first, then the file-system descriptor in whole
  // sectors, both as they were before the move.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  bool ok = fd >= 0;
  if (!ok)
    fprintf(stderr, "can't open temp file %s, errno %d, fd %d\n", tmp, errno, fd);
  else if (write(fd, dd, SECTOR) != SECTOR)
    ok = false, fprintf(stderr, "write DiskDesc to file %s failed with errno %d\n", tmp, errno);
  else if (write(fd, sg.data(), sg.size()) != (ssize_t)sg.size())
    ok = false, fprintf(stderr, "write sgDesc to file %s failed with errno %d\n", tmp, errno);
  if (fd >= 0 && (fsync(fd) != 0 || close(fd) != 0))
    ok = false;
  if (ok && rename(tmp, final) != 0) {
    ok = false;
    fprintf(stderr, "rename failed from %s to %s\n", tmp, final);
  }
  if (!ok) {
    unlink(tmp);
    fprintf(stderr, "saving diskdesc to file %s failed\n", final);
    *reason = 1208;
    return E_IO;
  }
  Errno err = runSaveScript(final);
  if (err != E_OK)
    *reason = 1208;
  return err;
}

// Reads and checks the file-system descriptor at the area's start; its
// bytes rounded up to whole sectors in sg.
Errno readSGDesc(int fd, long start, int delta, std::vector<unsigned char>* sg, int* reason)
{
  // The length is known only from the first sector, so that sector is read alone and the whole
  // descriptor is read again below.
  unsigned char head[SECTOR];
  if (!readSectors(fd, head, SECTOR, start * SECTOR)) {
    *reason = 1204;
    return E_IO;
  }
  if (getBE32(head) != sgdesc::Magic) {
    fprintf(stderr, "magic = %x %x\n", getBE32(head), sgdesc::Magic);
    *reason = 1206;
    return E_BAD_DESC;
  }
  uint32_t len = getBE32(head + sgdesc::offLength);
  // Widened to 64 bits so that the arithmetic below cannot overflow. For example, length 5000 and
  // area 8192 leave 6144 bytes for a delta of 4 sectors, which fits; a delta of 8 leaves 4096 and
  // is refused with 1205.
  int64_t area = (int32_t)getBE32(head + sgdesc::offDescAreaSize);
  // The descriptor must still fit once the area loses delta sectors.
  if (len < (uint32_t)SECTOR || len > MAX_SGDESC_LEN || area < (int64_t)len + 6 ||
      area - (int64_t)delta * SECTOR < (int64_t)len) {
    *reason = 1205;
    return E_NOSPC;
  }
  // Rounds up to whole sectors: 5000 bytes become 10 sectors, or 5120. The length was bounded
  // above, which also limits this allocation.
  sg->assign((len + SECTOR - 1) / SECTOR * SECTOR, 0);
  if (!readSectors(fd, sg->data(), (int)sg->size(), start * SECTOR)) {
    *reason = 1207;
    return E_IO;
  }
  uint32_t stored = getBE32(sg->data() + sgdesc::offChecksum);
  // The sum covers the rounded size, so the bytes between the descriptor's end and the sector's
  // end count as well. moveArea must use the same size.
  uint32_t calc = CalcChecksum(sg->data(), (int)sg->size(), sgdesc::offChecksum);
  if (calc != stored) {
    fprintf(stderr, "calc Checksum %d didn't match with sgdesc checksum %d\n", (int)calc,
            (int)stored);
    *reason = 1209;
    return E_BAD_DESC;
  }
  return E_OK;
}

Errno moveArea(int fd, const char* device, unsigned char* dd, int target, int* reason)
{
  int32_t start = (int32_t)getBE32(dd + DD_AREA_START);
  if (start == target)
    return E_OK;
  // Positive when the area moves up the disk and shrinks, negative when it moves down and grows.
  int delta = target - start;
  std::vector<unsigned char> sg;
  Errno err = readSGDesc(fd, start, delta, &sg, reason);
  if (err != E_OK || (err = saveDescFile(device, dd, sg, reason)) != E_OK)
    return err;

  uint32_t oldSum = getBE32(sg.data() + sgdesc::offChecksum);
  putBE32(dd + DD_AREA_START, (uint32_t)target);
  // With start 100, length 50 and target 110, delta is 10 and the length becomes 40, so the end
  // stays at sector 150. For target 90 the unsigned subtraction wraps and gives 60, with the same
  // end.
  putBE32(dd + DD_AREA_SECTORS, getBE32(dd + DD_AREA_SECTORS) - (uint32_t)delta);
  // Must come after both fields above are set, since the checksum covers them.
  putBE32(dd + DISK_DESC_CHECKSUM_OFFSET, CalcChecksum(dd, DISK_DESC_LEN, DISK_DESC_CHECKSUM_OFFSET));
  unsigned char* area = sg.data() + sgdesc::offDescAreaSize;
  // This size is in bytes, whereas the disk descriptor counts sectors.
  putBE32(area, getBE32(area) - (uint32_t)delta * SECTOR);
  uint32_t newSum = CalcChecksum(sg.data(), (int)sg.size(), sgdesc::offChecksum);
  putBE32(sg.data() + sgdesc::offChecksum, newSum);
  // The area size is the only summed field that changed, so the checksum must fall by the same
  // amount: a delta of 8 lowers both by 4096. Any other result stops the move before the first
  // write to the disk.
  if (newSum != oldSum - (uint32_t)delta * SECTOR) {
    fprintf(stderr, "moved %d sectors, oldchecksum %d, new checksum %d didn't match expected\n",
            delta, (int)oldSum, (int)newSum);
    *reason = 1209;
    return E_BAD_DESC;
  }
  // The descriptor at its new place first, then the pointer to it: a crash
  // between the two leaves the disk descriptor naming the old copy.
  if (!writeSectors(fd, sg.data(), (int)sg.size(), (long)target * SECTOR)) {
    fprintf(stderr, "writing sgDesc failed with rc %d, errno %d\n", -1, errno);
    *reason = 1211;
    return lastError();
  }
  if (!writeSectors(fd, dd, SECTOR, (long)DISK_DESC_SECTOR * SECTOR)) {
    fprintf(stderr, "writing diskDesc failed with rc %d, errno %d\n", -1, errno);
    *reason = 1210;
    return lastError();
  }
  return E_OK;
}

}  // namespace

Errno migrateDescArea(const char* device, int target, int* reason)
{
  char path[PATH_MAX];
  int fd = -1;
  // In either failure no descriptor is open, so returning without a close is right.
  if (!nsdResolveDevice(device, path) || (fd = open(path, O_RDWR | O_CLOEXEC)) < 0) {
    *reason = 1201;
    return lastError();
  }
  unsigned char dd[SECTOR];
  Errno err = E_OK;
  // dd must be read and checked before moveArea, which takes the area's start from it and later
  // writes this same sector back.
  if (!readSectors(fd, dd, SECTOR, (long)DISK_DESC_SECTOR * SECTOR)) {
    *reason = 1202;
    err = E_IO;
  } else if (!diskDescOk(dd)) {
    *reason = 1203;
    err = E_BAD_DESC;
  } else {
    err = moveArea(fd, device, dd, target, reason);
  }
  close(fd);
  return err;
}
