// The synchronous disk I/O entry point: one contiguous transfer on one
// disk, after the disk-lease check that keeps a node without a lease off the
// shared disks.  The transfer itself is made with the disk's descriptor by
// the calling daemon thread and counted with the daemon's I/O in progress,
// which the host's dead-man switch reports.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/DiskLease.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tasking/Mailbox.h"

namespace {
constexpr int N_DISK_QUEUES_PSEUDO = 3;
constexpr Errno E_DISK_NOT_OPEN = 208;
constexpr Errno E_WRITE_SECTOR0 = 210;

void countIO(int delta)
{
  if (MailboxState* st = Mailbox::stateP)
    __atomic_fetch_add(&st->nIOsInProgress, delta, __ATOMIC_SEQ_CST);
}

Errno transfer(int fd, Disk::DiskOperation op, off_t at, char* p, size_t n)
{
  countIO(1);
  ssize_t done = op == Disk::diskWrite ? pwrite(fd, p, n, at) : pread(fd, p, n, at);
  Errno rc = E_OK;
  if (done < 0)
    rc = errno ? errno : E_IO;
  else if ((size_t)done < n && op == Disk::diskWrite)
    rc = E_NOSPC;
  else if ((size_t)done < n)
    memset(p + done, 0, n - (size_t)done);   // reads past the end give zeros
  countIO(-1);
  return rc;
}
}  // namespace

int Disk::haveDiskLease() const
{
  if (useDiskLease == 0)
    return 1;
  if (leaseState == leaseInvalid)
    return 0;
  return leaseState == leaseInitial || leaseTimeLeft() ? 1 : 0;
}

Errno Disk::doIO(DiskOperation op, int sector, int nSectors, Buffer* bufP, char* dataP,
                 cxiXmem_t*, int ioBufOffset, int queueNum, unsigned int)
{
  ASSERT(queueNum >= 0 && queueNum < N_DISK_QUEUES_PSEUDO);
  if (fd < 0)
    return E_DISK_NOT_OPEN;
  int secSize = sectorSize > 0 ? sectorSize : 512;
  size_t nBytes = (size_t)nSectors * (size_t)secSize;
  if (bufP != nullptr) {
    ASSERT((size_t)bufP->getDataLen() >= nBytes);
    dataP = bufP->getDataAddr();
  }
  if (useDiskLease == 1 && !haveDiskLease()) {
    Errno rc = diskLeaseCheckIO(this);
    if (rc != E_OK)
      return rc;
  }
  if (op == diskWrite && sector == 0)
    return E_WRITE_SECTOR0;   // sector 0 of a device is never written
  return transfer(fd, op, (off_t)sector * secSize, dataP + ioBufOffset, nBytes);
}
