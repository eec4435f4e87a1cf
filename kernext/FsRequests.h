// The kernel's whole-file-system requests to the daemon: the mount that ends
// a mount helper's pending mount, the unmount of one mount id, the sync of
// all file systems or of one, the inode scan's blocks, the incremental read
// between snapshots, the snapshot directory's smallest snapshot id and the
// readiness probe.  Each returns the system's own Errno; the file system is
// the operation's.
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
Errno kKVLSyncOneFS(KernelOperation* kop, StripeGroup* sg, const zelt_rcontrol* rc);
// On 0 *bufP is the daemon's buffer of the block, the caller's until it goes
// back through kKVLFreeInodeBlock, and *countP the count that came with it.
Errno kKVLGetInodeBlock(KernelOperation* kop, int snapId, long long scanId, long long blockNum,
                        Buffer** bufP, int* countP);
Errno kKVLFreeInodeBlock(KernelOperation* kop, Buffer* buf);
// *lenP is 0 unless the daemon filled buf; on 0 *posP is the next position.
Errno kKVLIReadX(KernelOperation* kop, FileUID fid, int arg, long long limit, long long* posP,
                 void* buf, int bufLen, int* lenP);
// A root directory (inode 3) gives 0 without a request.
Errno kKVLGetSnapDirMinSnapId(KernelOperation* kop, FileUID dir, int* minP);
Errno kKVLNoOp(KernelOperation* kop, FileUID fid);

// The test entry's whole-file-system requests (control-device code 122, op
// 13), on the file system at TEST_FS_SG: what 0 sync-all with flags arg, 1
// readiness probe of inode arg, 2 smallest snapshot id of directory arg
// (1000 plus the id), 3 the inode block arg of scan 7 of snapshot 1, given
// back at once (1000 plus the count), 4 incremental read of inode arg from
// position 10 (the new position times 1000 plus the bytes), 5 sync-one with
// the restore word arg.
Errno testFsRequest(KernelOperation* kop, long what, long arg);
constexpr unsigned long TEST_FS_SG = 0x1000;
