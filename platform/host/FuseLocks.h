// The FUSE requests on record locks: POSIX locks (getlk, setlk) through the
// module's fcntl operation, whole-file BSD locks (flock) in the host's own
// table, and the release of an owner's POSIX locks when a descriptor closes
// (flush) and of its BSD lock when it is released.  Requests that may sleep
// wait on threads of their own.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "platform/host/CxiNode.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"

namespace host {

// The module's fcntl operation (slot 38), with its records opaque here.
typedef int (*zeltFcntlFunc)(void* kop, void* vfsP, void* vP, void* advObjP, cxiFlock_t* flP,
                             cxiNode_t* node, int64_t offset, cxiFlock_t* lck, int cmd,
                             cxiFcntlRetry_t retry, unsigned long* retryIdP, void* cred);
constexpr int ZELT_FCNTL = 38;

// One POSIX lock command (F_GETLK, F_SETLK, F_SETLKW) of a lock owner on a
// node, fl in Linux terms (F_GETLK's answer comes back in it); 0 or a
// Linux errno.
int lockCommand(void* vfsP, cxiNode_t* node, uint64_t owner, uint32_t pid, int cmd,
                struct flock* fl);
// Drops every POSIX lock the owner holds on the node; 0 or a Linux errno.
int releaseOwnerLocks(void* vfsP, cxiNode_t* node, uint64_t owner, uint32_t pid);
// An open that is released gives up the BSD lock it holds on the node
// (FUSE's release with the flock flag): the kernel keeps no record of a
// lock that its file system holds, and sends no unlock of its own.
void releaseFlock(HostSession* s, cxiNode_t* node, uint64_t owner);
// An open that is released gives up the POSIX locks of the owners that
// locked through it and through no other open still known: its own
// open-file-description locks, which the kernel neither records nor
// unlocks for a file system that holds them.
void releaseOpenLocks(HostSession* s, fuse_req_t req, uint64_t fh);
// Forgets every lock and blocked request of an object in the host's tables
// (FcntlLocks.cpp), for an object that goes with its locks still held.
void dropObjectLocks(void* advObjP);

// The lock requests of one session that may sleep at once, each on a
// waiter thread of its own; an ordinary user has half of them.  A request
// past them is answered ENOLCK.
constexpr int kMaxLockWaits = 256;
constexpr size_t kWaiterStack = 1024 * 1024;

}  // namespace host
