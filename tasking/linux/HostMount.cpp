// The mount calls of our nodes (see HostMount.h): each is one request on the
// control device, which the host serves on the caller's connection.
#include "tasking/linux/HostMount.h"

#include <cerrno>

#include "tasking/linux/QdDevice.h"

namespace {

// The host answers 0 or an errno; a device that cannot be reached gives its
// transport error.
int hostCall(unsigned code, long w0, long w1, long w2)
{
  long rc = qdCall(code, w0, w1, w2);
  if (rc == -1 && QdDevice::transportError())
    return QdDevice::transportError();
  return int(rc);
}

}  // namespace

int hostMount(const char* device, const char* mountPoint, const char* options)
{
  if (!device || !mountPoint)
    return EINVAL;
  return hostCall(HOST_MOUNT_CODE, long(device), long(mountPoint), long(options ? options : ""));
}

int hostUnmount(const char* mountPoint, int force)
{
  if (!mountPoint)
    return EINVAL;
  return hostCall(HOST_UNMOUNT_CODE, long(mountPoint), force, 0);
}
