// The waits of disk I/O for this node's disk lease: the go-ahead that the
// lease thread sets, and the checks of the disks' I/O paths against it.  It
// lies with the disks, the lowest of its readers.
#include "disk/DiskLeaseWait.h"

#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

HiResTime lastLease;
int goodToGo4IO;

CfgMutex diskLeaseMutex{"Start disk lease mutex"};
CfgCond diskLeaseCond{"Wait for disk lease condvar"};

static bool neverUp() { return false; }
DiskLeaseHooks diskLeaseHooks = {HiResTime::now, neverUp};

static bool mayDoIO(const Disk* disk)
{
  return goodToGo4IO == 1 && (disk == nullptr || disk->haveDiskLease());
}

void waitForDiskLease(const Disk* disk)
{
  ASSERT(useDiskLease == 1);
  diskLeaseMutex.acquire();
  while (useDiskLease == 1 && !mayDoIO(disk))
    diskLeaseCond.wait(diskLeaseMutex, "waiting for DISKLEASE");
  diskLeaseMutex.release();
}

void signalHaveLease()
{
  diskLeaseMutex.acquire();
  diskLeaseCond.broadcast();
  diskLeaseMutex.release();
}

bool leaseTimeLeft()
{
  return diskLeaseHooks.now() <= lastLease + HiResTime((unsigned)leaseDuration, 0);
}

Errno diskLeaseCheckIO(const Disk* disk)
{
  if (useDiskLease != 1 || mayDoIO(disk))
    return E_OK;
  // A node that is not up itself gets no lease to wait for.
  if (!diskLeaseHooks.thisNodeUp())
    return E_NO_DISK_LEASE;
  waitForDiskLease(disk);
  return E_OK;
}
