// Disk lookups of a file system, and the interim entry points through which
// fencing reports disks down until the file-system manager is built.
#include <cstring>

#include "disk/Disk.h"
#include "stripe/StripeGroup.h"

int StripeGroup::getDiskIndex(const char* name) const
{
  for (int i = 0; name != nullptr && i < nDisks; i++)
    if (disks[i] != nullptr && disks[i]->name != nullptr && strcmp(disks[i]->name, name) == 0)
      return i;
  return -1;
}

__attribute__((weak)) Errno StripeGroup::SGDiskFailed(int, const int*, const int*) { return E_OK; }
