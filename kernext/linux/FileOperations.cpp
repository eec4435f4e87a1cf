// The operations of the table that are not built yet: see FileOperations.h.
#include "kernext/linux/FileOperations.h"

#include "classes/basic/Errno.h"

int zeltOpNotYet()
{
  return E_NOSYS;
}

int zeltGetNFS(...) { return zeltOpNotYet(); }
int zeltReleaseNFS(...) { return zeltOpNotYet(); }
int SMBOpenLockControl(...) { return zeltOpNotYet(); }
int SMBOpenLockMove(...) { return zeltOpNotYet(); }
int SMBGetOplockState(...) { return zeltOpNotYet(); }
int zeltSetSMBOplock(...) { return zeltOpNotYet(); }
int zeltClampLocks(...) { return zeltOpNotYet(); }
int zeltReserveShare(...) { return zeltOpNotYet(); }
int zeltReserveDelegation(...) { return zeltOpNotYet(); }
int callDaemonToDie(...) { return zeltOpNotYet(); }
int zeltDmUnmountEvent(...) { return zeltOpNotYet(); }
