// Opening a disk's device.  Until the network-shared-disk layer maps disk
// names to local devices, a disk name is its device: a name beginning with
// "/" is the device's path, any other is "/dev/<name>".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "classes/basic/ErrnoMap.h"
#include "disk/Disk.h"

Errno Disk::devOpen(StripeGroup*, int flags, char*)
{
  if (fd >= 0)
    return E_OK;
  if (name == nullptr || name[0] == '\0')
    return E_INVAL;
  char path[256];
  if (name[0] == '/')
    snprintf(path, sizeof path, "%s", name);
  else
    snprintf(path, sizeof path, "/dev/%s", name);
  fd = open(path, O_RDWR | O_CLOEXEC | flags);
  if (fd < 0)
    return errno ? LinuxToOruErrno(errno) : E_IO;
  return E_OK;
}

void Disk::devClose()
{
  if (fd >= 0)
    close(fd);
  fd = -1;
}
