// The kernel's whole-file-system requests to the daemon: the mount that ends
// a mount helper's pending mount, the unmount of one mount id and the sync of
// all file systems.  Each returns the system's own Errno.
#pragma once

#include "classes/basic/Errno.h"
#include "tasking/FsMailbox.h"

class KernelOperation;

// Type must be MBMountBegin or MBMountEnd; no kernel operation (the mount
// is not known to the module yet).
Errno kKVLMount(MailboxMsgType type, const char* name, const char* options, int helperPid,
                unsigned mountId, unsigned mountFlags);
// Gives up the operation's hold on the file system first, so that the
// daemon can unmount it; the hold stays given up also when this fails.
Errno kKVLUnmount(KernelOperation* kop, unsigned mountId, unsigned force);
// Queued without a reply; 41 when every sync mailbox is busy.
Errno kKVLSyncFS(KernelOperation* kop, unsigned flags);
