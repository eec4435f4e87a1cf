// Interim: the network-shared-disk configuration is not read yet, so no
// name is a configured network shared disk.
#include "nsd/NsdConfig.h"

void* nsdLookup(const char* name)
{
  return nullptr;
}
