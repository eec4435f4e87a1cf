// The disk-lease state of a file system's disks, which follows this node's
// lease: the lease thread marks them invalid when the lease ends and valid
// again when it is granted.
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "stripe/StripeGroup.h"

void StripeGroup::setValidLease(unsigned valid)
{
  for (int i = 0; i < MaxSGDisks; i++)
    if (Disk* d = diskP[i])
      d->validLease = valid == 1 ? leaseValid : leaseInvalid;
}

// Disks whose lease was invalid become valid again, and each open disk's
// scheduler starts the requests that waited in its queues for the lease.
void StripeGroup::redriveOnLease()
{
  for (int i = 0; i < MaxSGDisks; i++)
    if (Disk* d = diskP[i]) {
      if (!d->isValidLease() && goodToGo4IO == 1)
        d->validLease = leaseValid;
      if (d->isOpen)
        d->redriveOnLease();
    }
}
