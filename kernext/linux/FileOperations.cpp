// The operations of the table that are not built yet: see FileOperations.h.
#include "kernext/linux/FileOperations.h"

#include "classes/basic/Errno.h"

int zeltOpNotYet()
{
  return E_NOSYS;
}

int zeltDmUnmountEvent(...) { return zeltOpNotYet(); }
