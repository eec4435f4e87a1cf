// The disks that a file system's mount options name (see EFOptions.h); a
// file of its own, so that programs with their own option source link it.
#include "cfgmgr/EFOptions.h"

#include "classes/basic/ParseStr.h"

Errno getEFDiskList(const char* device, char* disks, int sock)
{
  disks[0] = '\0';
  char options[EF_OPTIONS_MAX];
  Errno e = getEFOptions(device, options, sock, nullptr);
  if (e == E_OK)
    parseOptions(options, "disks=", disks, EF_DISKS_MAX);
  return e;
}
