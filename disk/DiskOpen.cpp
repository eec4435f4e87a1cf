// Opening and closing a disk's device by driver type, with the waits for
// an unconnected or fenced device, the volume-group activation command and
// the unfence command; the size probe, the invalidation of an old label and
// the device geometry from the kernel module.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CCUtil.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/WaitReasons.h"
#include "disk/Disk.h"
#include "stripe/DiskDesc.h"
#include "disk/DiskFS.h"
#include "disk/DiskOutsideWait.h"
#include "disk/DiskNsd.h"
#include "disk/DiskSched.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "stripe/SGLockCalls.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/SigChildNotify.h"

// Set once this daemon has run the unfence command.
int unfenceNodeCalled = 0;

namespace {

constexpr int CLUSTER_TYPE_QW = 1;
constexpr int CLUSTER_TYPE_LC = 3;
constexpr int PATH_LEN = 1024;
constexpr int FILE_MAX_REQUEST = 0x3FFFFF;
constexpr long EMPTY_FILE_BYTES = 0x400000;   // a "file" disk of length 0 counts as 4 MiB

StaticThMutex BindpoolcmdMutex;
StaticThCond BindpoolcmdCond;
int BindpoolCmdActive = 0;
// Sets up the mutex and its condition during static initialization, so run_bindpool_cmd can use
// them without a check.
struct BindpoolInit {
  BindpoolInit()
  {
    BindpoolcmdMutex.init(mtxBindpoolCommandMutex);
    BindpoolcmdCond.init(&BindpoolcmdMutex, cvBindpoolCommandWait);
  }
} bindpoolInit;

// Meaningful only if errno was cleared before the failing call; otherwise an older error would be
// taken for this one.
Errno lastErrno(Errno dflt) { return errno != 0 ? LinuxToOruErrno(errno) : dflt; }

void printOpenFailure(const char* path, Errno err)
{
  consprintf(stderr, CatGets(7, 20, "Open of %s failed with error:\n"), path);
  consprintf(stderr, "%s\n", std::strerror(OruToLinuxErrno(err)));
}

// Runs the unfence command once in the daemon's life; its error.
Errno runUnfenceCommand()
{
  // Set before the command runs, so a failed command is not repeated either, and readLabel moves
  // on to its timed waits.
  unfenceNodeCalled = 1;
  std::printf("Disk lease enabled: verifying fenced disks.\n");
  char cmd[PATH_LEN];
  std::snprintf(cmd, sizeof cmd, "%s/bin/qxcommon unfenceNodeFromDisks 2>/dev/null",
                vrcSettings_installDir());
  Errno err = E_OK;
  DiskOutsideWait w("unfenceNodeFromDisks command", nullptr);
  int pid = -1;
  errno = 0;
  FILE* f = SCN.pipeOpen(cmd, "r", &pid);
  if (f == nullptr) {
    std::printf("Could not run command %s\n", cmd);
    err = errno != 0 ? LinuxToOruErrno(errno) : Errno(8);
  } else {
    char line[256];
    // The output is discarded but read to its end, so the command cannot block on a full pipe
    // before pipeClose collects its status.
    while (std::fgets(line, sizeof line, f) != nullptr) {
    }
    if (SCN.pipeClose(f, pid) > 0)
      err = E_FENCE_CMD_FAILED;
  }
  if (err != E_OK)
    std::printf("Warning: disk unfence failed, err %d.\n", err);
  std::printf("Disk fence verification done, err %d\n", err);
  std::fflush(stdout);
  return err;
}

}  // namespace

// Strips the raw-device prefix: "/dev/rhdisk4" gives "hdisk4". A bare "/dev/r" is returned whole,
// since nothing would be left of it.
const char* bindpoolArgument(const char* devicePath)
{
  if (std::strncmp(devicePath, "/dev/r", 6) == 0 && std::strlen(devicePath) > 6)
    return devicePath + 6;
  return devicePath;
}

void run_bindpool_cmd(const char* devicePath)
{
  BindpoolcmdMutex.acquire();
  while (BindpoolCmdActive)
    BindpoolcmdCond.wait(wrWaitForPendingBindpoolCmd, "wait for pending bindpool cmd");
  // The flag, not the mutex, keeps other callers out while the command runs, so the mutex is held
  // only for moments.
  BindpoolCmdActive = 1;
  BindpoolcmdMutex.release();

  char cmd[PATH_LEN];
  std::snprintf(cmd, sizeof cmd, "%s/bin/qxbindpool", vrcSettings_installDir());
  // A command that is not installed is passed over silently; the flag below is still cleared, or
  // later callers would wait for ever.
  if (access(cmd, X_OK) == 0) {
    int pid = SCN.fork(cmd);
    if (pid == 0) {
      sigset_t all;
      // A signal mask survives exec, so the child empties it; otherwise the command would start
      // with whatever the calling thread had blocked.
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
      execl(cmd, cmd, bindpoolArgument(devicePath), static_cast<char*>(nullptr));
      int e = errno;
      std::fprintf(stderr, CatGets(7, 27, "File %s could not be run:\n"), cmd);
      std::fprintf(stderr, "%s\n", std::strerror(e));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
      // child copied from the daemon.
      _exit(e);
    }
    if (pid > 0) {
      int status = 0;
      // The status goes no further: openDevice sees the effect by opening the device again.
      SCN.waitpid(pid, &status);
    }
  }
  BindpoolcmdMutex.acquire();
  BindpoolCmdActive = 0;
  BindpoolcmdCond.broadcast(0);
  BindpoolcmdMutex.release();
}

// Only the sector count and sector size come from the kernel module, and they stay untouched when
// it fails; the other results are fixed values.
Errno getDiskInfo(int, const char*, unsigned long long dev, int* totalSectors,
                  int* maxRequestSectors, unsigned int* hasTrackBoundaries,
                  int* startPhysicalSector, char* devType, char* devSubT, int* sectorSize,
                  int* trackSize)
{
  *maxRequestSectors = 0x7FFFFFFF;
  *hasTrackBoundaries = 0;
  *startPhysicalSector = 0;
  *devType = 'x';
  *devSubT = 'y';
  *trackSize = 0;
  int32_t info[3] = {0, 0, 0};
  Errno rc = kxGetDiskInfo(long(&dev), long(info));
  if (rc == E_OK) {
    *totalSectors = info[0];
    *sectorSize = info[2];
  }
  return rc;
}

// The local device of a network shared disk: a disk file with direct I/O
// (or synchronous writes where its file system has none), so that what a
// server node writes to it through its own fd is seen; a block device as
// the "disk" driver opens it.
static int openNsdLocal(const char* dev)
{
  struct stat st;
  // If stat fails, the plain open is still tried, so its errno tells the caller why the device
  // cannot be used.
  if (stat(dev, &st) != 0 || !S_ISREG(st.st_mode))
    return open(dev, O_RDWR);
  int fd = open(dev, O_RDWR | O_DIRECT);
  return fd >= 0 || errno != EINVAL ? fd : open(dev, O_RDWR | O_DSYNC);
}

// Opens the device by driver type, with the retries of an unconnected
// device; fd stays -1 on failure.
Errno Disk::openDevice(const char* path, int quiet)
{
  DiskOutsideWait w("open disk device", name);
  double delay = 0.25;
  bool bindpoolTried = false;
  for (;;) {
    // Cleared on each pass so that lastErrno below reports this attempt only.
    errno = 0;
    if (driverType == dtFile) {
      fd = open(path, O_RDWR | O_DIRECT);
    } else if (driverType == dtDisk) {
      fd = open(path, O_RDWR);
    } else if (driverType == dtNsd) {
      Errno rc = nsdOpen(name, &nsdClientP);
      if (rc != E_OK)
        return rc;
      if (!nsdLocalServer(nsdClientP)) {
        viaServer = 1;
        // A placeholder, not a descriptor: it tells an open disk from a closed one, and viaServer
        // keeps devClose from closing it.
        fd = 0;
        return E_OK;
      }
      char dev[PATH_LEN];
      nsdGetLocalDevName(nsdClientP, dev, sizeof dev);
      fd = openNsdLocal(dev);
      // A local device that will not open is no failure; the disk's I/O goes through the server
      // instead.
      if (fd < 0) {
        viaServer = 1;
        fd = 0;
      }
      return E_OK;
    } else {
      return E_BAD_DRIVER;
    }
    if (fd >= 0)
      return E_OK;
    Errno err = lastErrno(0);
    // Tried once per open; the loop then opens again at once, and a second E_NXIO is final.
    if (err == E_NXIO && clusterType != CLUSTER_TYPE_QW && !bindpoolTried) {
      bindpoolTried = true;
      run_bindpool_cmd(path);
      continue;
    }
    // The delay doubles before each wait: 0.5, 1, 2 and 4 seconds, then the next doubling would
    // pass 4 and the open fails after 7.5 seconds of waiting.
    if (err == E_NOCONNECT && delay * 2 <= 4) {
      delay *= 2;
      Thread::delayFor(HiResTime(delay), wrDevOpenWaitingWhileENOCONNECT,
                       "devOpen waiting while ENOCONNECT");
      continue;
    }
    if (!quiet)
      printOpenFailure(path, err ? err : E_NODEV);
    return err ? err : E_NODEV;
  }
}

// The geometry of the opened device.
Errno Disk::readDeviceInfo(const char*, int* trackSize)
{
  int devSectorSize = DEFAULT_SECTOR_SIZE;
  *trackSize = 0;
  // There is no local descriptor to ask here, so the geometry comes from the server.
  if (driverType == dtNsd && viaServer) {
    unsigned int tracks = 0;
    Errno rc = nsdGetNsdInfo(nsdClientP, &totalSectors, &maxRequestSectors, &tracks,
                             &startPhysicalSector, &devSectorSize);
    if (rc != E_OK)
      return rc;
    hasTrackBoundaries = int32_t(tracks);
    // 'Z' together with viaServer makes the scheduler choose nsdTransfer over the kernel path.
    devType = 'Z';
    devSubT = 'N';
    *trackSize = TRACK_SIZE;
  } else {
    // Keeps the device out of programs the daemon starts later, such as the unfence command.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat st;
    if (fstat(fd, &st) != 0)
      return lastErrno(E_IO);
    // The local device of a network shared disk may be a disk file, which
    // is read and written as one.
    if (driverType == dtFile || (driverType == dtNsd && S_ISREG(st.st_mode))) {
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return E_BAD_DRIVER;
      devId = uint32_t(st.st_ino);
      devIdHigh = 0;
      // With viaServer 0, 'Z' sends the disk's requests to fileTransfer.
      devType = devSubT = 'Z';
      long bytes = st.st_size == 0 ? EMPTY_FILE_BYTES : long(st.st_size);
      // Rounds up, so with 512-byte sectors a file of 1000 bytes has 2; fileReadWrite fills the
      // missing end of the last one with zeros on a read.
      totalSectors = int32_t((bytes + DEFAULT_SECTOR_SIZE - 1) / DEFAULT_SECTOR_SIZE);
      maxRequestSectors = FILE_MAX_REQUEST;
      hasTrackBoundaries = 0;
      startPhysicalSector = 0;
    } else {
      unsigned long long dev = st.st_rdev;
      devId = uint32_t(dev);
      devIdHigh = uint32_t(dev >> 32);
      unsigned int tracks = 0;
      Errno rc = getDiskInfo(fd, nullptr, dev, &totalSectors, &maxRequestSectors, &tracks,
                             &startPhysicalSector, &devType, &devSubT, &devSectorSize,
                             trackSize);
      if (rc != E_OK)
        return rc;
      hasTrackBoundaries = int32_t(tracks);
    }
  }
  if (hasTrackBoundaries && (devSectorSize != DEFAULT_SECTOR_SIZE || *trackSize != TRACK_SIZE))
    return E_BAD_DRIVER;
  // A sectorSize of -1 stands for the default. A mismatch is refused because the scheduler
  // computes byte offsets and lengths from the disk's own sectorSize.
  if (devSectorSize != (sectorSize == -1 ? DEFAULT_SECTOR_SIZE : sectorSize))
    return E_SECTOR_SIZE;
  return E_OK;
}

// Reads and checks the label of a disk that should carry one, with the
// waits for a device that refuses this node under disk leases.
Errno Disk::readLabel(StripeGroup* sg, int flags, Buffer* bufP)
{
  double delay = 1;
  for (;;) {
    DiskDesc desc;
    Errno rc = ReadDiskDesc(this, &desc, bufP);
    if (rc == E_OK) {
      uid = desc.uid();
      descAreaStart = int64_t(desc.descAreaStart());
      descAreaSectors = int32_t(desc.descAreaSectors());
      DiskUID expected;
      // The comparison is made only when the stripe group has an ID on record for this disk
      // number; otherwise any readable label is accepted.
      if (sg != nullptr && sgDiskUID(sg, diskNum, &expected) && !(expected == uid)) {
        notFormatted = 1;
        if (!(flags & DEVOPEN_QUIET)) {
          char found[32], want[32];
          uid.asString(found, sizeof found);
          expected.asString(want, sizeof want);
          consprintf(stderr, CatGets(7, 21, "Volume label of disk %s is %s, should be %s.\n"),
                     name, found, want);
        }
        return E_NO_LABEL;
      }
      return E_OK;
    }
    if (rc == E_NO_LABEL) {
      notFormatted = 1;
      if (!(flags & DEVOPEN_QUIET))
        consprintf(stderr, CatGets(7, 22, "Volume label of disk %s is corrupt.\n"), name);
      return rc;
    }
    // Only these two errors, and only under disk leases, are taken as a sign that the node may be
    // fenced; others end the open at once.
    if ((rc != E_NOCONNECT && rc != E_BUSY) || !useDiskLease)
      return rc;
    if (!unfenceNodeCalled) {
      Errno e = runUnfenceCommand();
      // For a "file" disk a failed unfence ends the open; other drivers still read the label again
      // and go through the waits.
      if (e != E_OK && driverType == dtFile)
        return e;
      continue;
    }
    // The waits are 2, 4, 8, 16 and 32 seconds, 62 in all, before the last error is returned.
    if (delay * 2 > 32)
      return rc;
    delay *= 2;
    Thread::delayFor(HiResTime(delay), wrDevOpenWaitingWhileENOCONNECTOrEBUSY,
                     "devOpen waiting while ENOCONNECT or EBUSY");
  }
}

Errno Disk::devOpen(StripeGroup* sg, int flags, Buffer* bufP)
{
  Errno rc = E_OK;
  char path[PATH_LEN];
  int trackSize = 0;
  if (sg != nullptr && sgIsPanicked(sg)) {
    rc = E_PANIC;
    goto done;
  }
  // The change lasts beyond this open, and devClose does not undo it.
  if (clusterType == CLUSTER_TYPE_LC && driverType == dtDisk && !(flags & DEVOPEN_KEEP_DISK))
    driverType = dtNsd;
  devicePath(path, sizeof path);
  if ((rc = openDevice(path, flags & DEVOPEN_QUIET)) != E_OK)
    goto done;
  if ((rc = readDeviceInfo(path, &trackSize)) != E_OK)
    goto done;
  // Has to precede the label read: startChecks refuses requests on a disk that is not open, and
  // setDiskInfo lifts the quiescing state that an earlier close left in the scheduler.
  isOpen = 1;
  notFormatted = 0;
  schedP->setDiskInfo();
  if (!(flags & DEVOPEN_HAS_LABEL)) {
    if ((rc = DiskUID::generate(&uid)) != E_OK)
      goto done;
    int ss = sectorSize == -1 ? DEFAULT_SECTOR_SIZE : sectorSize;
    descAreaStart = DESC_AREA_START;
    // Turns bytes into sectors, rounded up: 1000 bytes at 512 make 2.
    descAreaSectors = sg ? (sgDescAreaSize(sg) + ss - 1) / ss : 0;
  } else {
    rc = readLabel(sg, flags, bufP);
  }
done:
  // Stored before devClose, which replaces only a devOpenErr of E_OK.
  devOpenErr = rc;   // kept by the close of a failed open
  if (rc != E_OK)
    devClose(0, 0);
  // Set after a failure too, so that startChecks can judge a request on the closed disk by the
  // state of its stripe group.
  sgP = sg;
  return rc;
}

// The caller must not hold the scheduler's mutex, which is taken here and in quiesce;
// completeOnQuiescing releases it first.
Errno Disk::devClose(unsigned int noWait, Errno reason)
{
  // With noWait set and requests left, the device stays open but quiescing, and the completion of
  // a later request tries the close again.
  if (schedP && schedP->quiesce(noWait))
    return E_DISK_QUIESCING;
  Errno rc = E_OK;
  if (schedP)
    schedP->mutex.acquire();
  isOpen = 0;
  // The first error wins: a reason given here does not hide why an open failed.
  if (devOpenErr == E_OK)
    devOpenErr = reason ? reason : E_NODEV;
  // A failing close is reported, but the fields below are reset all the same.
  if (fd != -1 && !viaServer && close(fd) != 0)
    rc = lastErrno(E_IO);
  if (nsdClientP)
    nsdClose(nsdClientP);
  nsdClientP = nullptr;
  uid = DiskUID{};
  size = DISK_SIZE_UNSET;
  devId = DEV_ID_NONE;
  devIdHigh = 0;
  fd = -1;
  viaServer = 0;
  if (schedP)
    schedP->mutex.release();
  return rc;
}

Errno Disk::calcDiskSize(int* sizeP)
{
  int ss = sectorSize == -1 ? DEFAULT_SECTOR_SIZE : sectorSize;
  Buffer* bufP = newBuffer(ss, btDiskDesc, 0, nullptr, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  *sizeP = 0;
  auto readOne = [&](int sector) {
    return doIO(diskRead, sector, 1, bufP, nullptr, nullptr, 0, 1, 0);
  };
  Errno rc = E_OK;
  // The reported size is believed once its last sector can be read; otherwise the size is found by
  // bisection.
  if (totalSectors > 0 && (rc = readOne(totalSectors - 1)) == E_OK) {
    *sizeP = totalSectors;
  } else {
    // Any smaller size would make startChecks refuse probes past it before they reach the device.
    size = DISK_SIZE_UNSET;
    int lo = -1, hi = DISK_SIZE_UNSET;
    // Sector lo has been read, or is -1, and hi is taken as beyond the end. A disk of 5 sectors
    // ends with lo 4 and hi 5, so the size is 5; if no sector reads, lo stays -1 and the size is
    // 0.
    while (hi != lo + 1) {
      // Added in 64 bits, as lo + hi can exceed an int.
      int mid = int((int64_t(lo) + hi) / 2);
      ASSERT(mid >= 0);   // sector >= 0
      if ((rc = readOne(mid)) == E_OK)
        lo = mid;
      else
        hi = mid;
    }
    *sizeP = lo + 1;
  }
  delete bufP;
  // The bisection normally ends on a failed read, so rc counts only when nothing could be read.
  return *sizeP > 0 ? E_OK : rc;
}

Errno Disk::invalidate(Buffer* bufP)
{
  int ss = sectorSize == -1 ? DEFAULT_SECTOR_SIZE : sectorSize;
  // The third sector is the one at byte 4096: sector 8 with 512-byte sectors. With 4096-byte
  // sectors it would be sector 1 again, so it is left out.
  int sectors[3] = {int(DESC_AREA_START), 1, 4096 / ss};
  int n = sectors[2] > 1 ? 3 : 2;
  for (int i = 0; i < n; i++) {
    Errno e = doIO(diskWrite, sectors[i], 1, bufP, nullptr, nullptr, 0, 1, 0);
    // Stops at the first failure, so the sectors after it keep their old contents.
    if (e != E_OK)
      return e;
  }
  return E_OK;
}
