// The operations of the table that are not built yet: see FileOperations.h.
#include "kernext/linux/FileOperations.h"

#include "classes/basic/Errno.h"

int zeltOpNotYet()
{
  return E_NOSYS;
}

int zeltQueueBufs(...) { return zeltOpNotYet(); }
int zeltMmapFlushLock(...) { return zeltOpNotYet(); }
int zeltMmapFlushUnlock(...) { return zeltOpNotYet(); }
int zeltFsync(...) { return zeltOpNotYet(); }
int zeltSyncNFS(...) { return zeltOpNotYet(); }
int zeltMkdir(...) { return zeltOpNotYet(); }
int zeltLink(...) { return zeltOpNotYet(); }
int zeltOpen(...) { return zeltOpNotYet(); }
int zeltInodeRead(...) { return zeltOpNotYet(); }
int zeltInodeDelete(...) { return zeltOpNotYet(); }
int zeltInodeFindActor(...) { return zeltOpNotYet(); }
int zeltGetSnapIdPair(...) { return zeltOpNotYet(); }
int zeltRemove(...) { return zeltOpNotYet(); }
int zeltRename(...) { return zeltOpNotYet(); }
int zeltRmdir(...) { return zeltOpNotYet(); }
int zeltSetattr(...) { return zeltOpNotYet(); }
int zeltSymlink(...) { return zeltOpNotYet(); }
int zeltFsyncRange(...) { return zeltOpNotYet(); }
int zeltClose(...) { return zeltOpNotYet(); }
int zeltUnmap(...) { return zeltOpNotYet(); }
int zeltFattr(...) { return zeltOpNotYet(); }
int zeltFsAttr(...) { return zeltOpNotYet(); }
int zeltFclear(...) { return zeltOpNotYet(); }
int zeltFtrunc(...) { return zeltOpNotYet(); }
int zeltGetattr(...) { return zeltOpNotYet(); }
int zeltAccess(...) { return zeltOpNotYet(); }
int zeltReaddir(...) { return zeltOpNotYet(); }
int zeltReadlink(...) { return zeltOpNotYet(); }
int zeltCreate(...) { return zeltOpNotYet(); }
int zeltMknod(...) { return zeltOpNotYet(); }
int zeltRele(...) { return zeltOpNotYet(); }
int zeltLookup(...) { return zeltOpNotYet(); }
int zeltGetAcl(...) { return zeltOpNotYet(); }
int zeltPutAcl(...) { return zeltOpNotYet(); }
int zeltGetNFS(...) { return zeltOpNotYet(); }
int zeltReleaseNFS(...) { return zeltOpNotYet(); }
int zeltMmap(...) { return zeltOpNotYet(); }
int SMBOpenLockControl(...) { return zeltOpNotYet(); }
int SMBOpenLockMove(...) { return zeltOpNotYet(); }
int SMBGetOplockState(...) { return zeltOpNotYet(); }
int zeltSetSMBOplock(...) { return zeltOpNotYet(); }
int zeltClampLocks(...) { return zeltOpNotYet(); }
int zeltReserveShare(...) { return zeltOpNotYet(); }
int zeltReserveDelegation(...) { return zeltOpNotYet(); }
int callDaemonToDie(...) { return zeltOpNotYet(); }
int zeltDmUnmountEvent(...) { return zeltOpNotYet(); }
