// The disk-lease state of a file system's disks, which follows this node's
// lease: the lease thread marks them invalid when the lease ends and valid
// again when it is granted.  The table of file systems lives here too.
#include "disk/Disk.h"
#include "karvd/Startup.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

int StripeGroupCfg_nStripeGroups = 0;
StripeGroup** StripeGroupCfg_stripeGroupP = nullptr;

void StripeGroup::setValidLease(unsigned valid)
{
  for (int i = 0; i < nDisks; i++)
    if (Disk* d = disks[i])
      d->validLease = valid == 1 ? leaseValid : leaseInvalid;
}

// Disks whose lease was invalid become valid again, and each disk's
// scheduler starts the requests that waited in its queues for the lease.
void StripeGroup::redriveOnLease()
{
  if (goodToGo4IO != 1)
    return;
  for (int i = 0; i < nDisks; i++)
    if (Disk* d = disks[i]) {
      if (d->validLease == leaseInvalid)
        d->validLease = leaseValid;
      d->redriveOnLease();
    }
}
