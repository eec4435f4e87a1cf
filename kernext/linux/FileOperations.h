// The module's file operations of the operations table that come with the
// file operations; until then each refuses cleanly with E_NOSYS.  The mount
// operations are in MountOps.h.
#pragma once

int zeltOpNotYet();

int zeltQueueBufs(...);
int zeltMmapFlushLock(...);
int zeltMmapFlushUnlock(...);
int zeltFsync(...);
int zeltSyncNFS(...);
int zeltMkdir(...);
int zeltLink(...);
int zeltOpen(...);
int zeltInodeRead(...);
int zeltInodeDelete(...);
int zeltInodeFindActor(...);
int zeltGetSnapIdPair(...);
int zeltRemove(...);
int zeltRename(...);
int zeltRmdir(...);
int zeltSetattr(...);
int zeltSymlink(...);
int zeltFsyncRange(...);
int zeltClose(...);
int zeltUnmap(...);
int zeltFattr(...);
int zeltFsAttr(...);
int zeltFclear(...);
int zeltFtrunc(...);
int zeltGetattr(...);
int zeltAccess(...);
int zeltReaddir(...);
int zeltReadlink(...);
int zeltCreate(...);
int zeltMknod(...);
int zeltRele(...);
int zeltLookup(...);
int zeltGetAcl(...);
int zeltPutAcl(...);
int zeltGetNFS(...);
int zeltReleaseNFS(...);
int zeltMmap(...);
int SMBOpenLockControl(...);
int SMBOpenLockMove(...);
int SMBGetOplockState(...);
int zeltSetSMBOplock(...);
int zeltClampLocks(...);
int zeltReserveShare(...);
int zeltReserveDelegation(...);
int callDaemonToDie(...);
int zeltDmUnmountEvent(...);
