// The FUSE requests of a mounted file system (see FuseRequests.h).  The
// module checks permissions on every request it gets, and the kernel checks
// modes and POSIX ACLs too (default_permissions, with the ACLs passed to
// it), since the open of a FIFO or a socket reaches no server; nothing is
// cached by the kernel longer than the module says.
#include "platform/host/FuseRequests.h"

#include <sys/statvfs.h>

#include <cstdio>

#include "platform/host/Cxi.h"
#include "platform/host/FuseXattr.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace host {

static_assert(RequestScope::kCredBytes == CRED_INLINE_BYTES);

RequestScope::RequestScope(fuse_req_t req, Groups which)
    : CallerScope(fuse_req_ctx(req)->pid, fuse_req_ctx(req)->uid, fuse_req_ctx(req)->gid)
{
  const fuse_ctx* ctx = fuse_req_ctx(req);
  ext_cred_t* c = cred();
  c->uid = ctx->uid;
  c->gid = ctx->gid;
  c->credFlags = 0;
  constexpr int kMaxGroups = (kCredBytes - CRED_FIXED_BYTES) / 4;
  int n = 0;
  if (which == withGroups) {
    // The requester's own thread, as the kernel names it in the request.
    // More groups than fit: the first ones count, as the module's area holds.
    n = readThreadGroups(ctx->uid, ctx->pid, reinterpret_cast<uint32_t*>(credArea_ + CRED_FIXED_BYTES),
                         kMaxGroups);
  }
  c->nGroups = uint16_t(n < 0 ? 0 : n);
}

HostSession* sessionOf(fuse_req_t req)
{
  return static_cast<HostSession*>(fuse_req_userdata(req));
}

void* mountOf(HostSession* s)
{
  std::lock_guard<std::mutex> g(s->lock);
  return s->finished ? nullptr : s->vfsP;
}

namespace {

void opInit(void*, fuse_conn_info* conn)
{
  // Reads, writes and attributes go to the module every time; O_TRUNC comes
  // with the open, and the umask with creates.  The kernel reads a node's
  // ACL (and keeps it until the node's attributes are invalidated) for
  // its own checks of the mount's default_permissions.
  unsigned off = FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_EXPORT_SUPPORT |
                 FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ASYNC_DIO;
  conn->want &= ~off;
  unsigned on = FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_DONT_MASK | FUSE_CAP_IOCTL_DIR |
                FUSE_CAP_HANDLE_KILLPRIV | FUSE_CAP_POSIX_ACL;
  conn->want |= on & conn->capable;
  if (!(conn->capable & FUSE_CAP_POSIX_ACL)) {
    std::printf("karvhost: the kernel takes no POSIX ACLs from FUSE: it checks modes only,"
                " and refuses what an ACL entry alone allows\n");
    std::fflush(stdout);
  }
  // At most what the session's receive buffer holds; reads as the mount's
  // option says (fsnameOption).
  if (conn->max_write > kFuseMaxWrite)
    conn->max_write = kFuseMaxWrite;
  conn->max_read = kFuseMaxRead;
}

void opDestroy(void* userdata)
{
  endLockWaits(static_cast<HostSession*>(userdata));
  finishSession(static_cast<HostSession*>(userdata));
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
  HostSession* s = sessionOf(req);
  RequestScope scope(req);
  cxiStatfs_t st{};
  void* vfsP = mountOf(s);
  // The module answers the system's own codes here.
  int rc = vfsP ? zeltSlot<zeltStatfsFunc>(ZELT_STATFS)(vfsP, &st) : E_NOT_MOUNTED;
  if (rc) {
    fuse_reply_err(req, toLinuxErr(rc));
    return;
  }
  struct statvfs sv {};
  // statvfs counts blocks in fragment units: both are the block size, so
  // that df shows the real totals.
  sv.f_bsize = sv.f_frsize = st.blockSize;
  sv.f_blocks = st.totalBlocks;
  sv.f_bfree = st.freeBlocks;
  sv.f_bavail = st.availBlocks;
  sv.f_files = st.totalInodes;
  sv.f_ffree = sv.f_favail = st.freeInodes;
  sv.f_fsid = (uint64_t(st.fsId[1]) << 32) | st.fsId[0];
  sv.f_namemax = st.nameMax;
  fuse_reply_statfs(req, &sv);
}

fuse_lowlevel_ops makeOperations()
{
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.statfs = opStatfs;
  addNodeOperations(&ops);
  addOpenOperations(&ops);
  addLockOperations(&ops);
  ops.read = opRead;
  ops.write = opWrite;
  addDirOperations(&ops);
  addXattrOperations(&ops);
  addFileCallOperations(&ops);
  return ops;
}

}  // namespace

const fuse_lowlevel_ops fileOperations = makeOperations();

}  // namespace host
