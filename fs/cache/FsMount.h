// Mounting and unmounting a file system on this node: the kernel's mount
// request (through the pending mount of the helper that asked for it), the
// unmount, forced or not, and the forced unmount of everything at shutdown.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Mounts sg on this node for the kernel's mount mountId; messages go to
// cmdSock, and helperPid (-1: none) is the mount helper that must still be
// there when the mount completes.  traceValue is only traced.
Errno KVLMountFS(StripeGroup* sg, unsigned mountId, unsigned readOnly, int traceValue,
                 char* kernelOptions, int helperPid, int cmdSock);
// Unmounts sg here; an unforced unmount is refused when its sync fails.
Errno KVLUnmountFS(StripeGroup* sg, unsigned force);
// Forced unmount of every mounted file system; no sync starts afterwards.
void KVLShutdownFS();

// What the mount asks of other parts of the daemon.
// The quota client of sg (quota's); 114, already started, is success.
Errno sgStartQuotaClient(StripeGroup* sg);
// Stops the inode prefetches of sg (the inode prefetcher's).
void stopAllInodePrefetchesForSG(StripeGroup* sg);
// Waits, when the file system is under data management, for an application
// to set the mount disposition (data management's).
Errno dmWaitForMountDisposition(StripeGroup* sg, int cmdSock);
// Drops the data-management rights that sessions hold on sg and tells the
// nodes concerned (data management's).
Errno dmReleaseRightsOnUnmount(StripeGroup* sg);
