// Disk lookups of a file system.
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
