// The FUSE lock requests (see FuseLocks.h).  A node's record locks live on
// the node itself: it is the object the host's tables key them by, here and
// in the module's calls for the daemon.
#include "platform/host/FuseLocks.h"

#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include "classes/basic/ErrnoMap.h"
#include "platform/host/KernelThread.h"

namespace host {
namespace {

HostSession* lockSession(fuse_req_t req) { return static_cast<HostSession*>(fuse_req_userdata(req)); }

void* servedMount(HostSession* s)
{
  std::lock_guard<std::mutex> g(s->lock);
  return s->finished ? nullptr : s->vfsP;
}

// The worker thread acts for the requester.
struct LockScope : CallerScope {
  explicit LockScope(const fuse_ctx* c) : CallerScope(c->pid, c->uid, c->gid) {}
};

// While a lock request may wait, a signal to the requester (FUSE's interrupt
// of the request) interrupts the module's wait as a kernel's would.  Ends
// before the reply, which frees the request.
class InterruptScope {
 public:
  explicit InterruptScope(fuse_req_t req) : req_(req), kt_(currentKernelThread())
  {
    clearInterrupt(kt_);   // one of an earlier request of this thread
    fuse_req_interrupt_func(req_, interrupt, kt_);
  }
  ~InterruptScope()
  {
    fuse_req_interrupt_func(req_, nullptr, nullptr);
    clearInterrupt(kt_);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  static void interrupt(fuse_req_t, void* kt) { interruptKernelThread(static_cast<KernelThread*>(kt)); }
  fuse_req_t req_;
  KernelThread* kt_;
};

// The request's mount and node, or the error to answer.
int target(fuse_req_t req, fuse_ino_t ino, void** vfsPP, cxiNode_t** nodePP)
{
  HostSession* s = lockSession(req);
  *vfsPP = servedMount(s);
  *nodePP = *vfsPP != nullptr ? nodeOf(s, ino) : nullptr;
  if (*vfsPP == nullptr) return ENODEV;
  return *nodePP != nullptr ? 0 : ENOENT;
}

void opGetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock)
{
  LockScope scope(fuse_req_ctx(req));
  void* vfs;
  cxiNode_t* node;
  int rc = target(req, ino, &vfs, &node);
  if (rc == 0) rc = lockCommand(vfs, node, fi->lock_owner, fuse_req_ctx(req)->pid, F_GETLK, lock);
  if (rc != 0)
    fuse_reply_err(req, rc);
  else
    fuse_reply_lock(req, lock);
}

void opSetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock, int sleep)
{
  LockScope scope(fuse_req_ctx(req));
  void* vfs;
  cxiNode_t* node;
  int rc = target(req, ino, &vfs, &node);
  if (rc == 0) {
    InterruptScope interruptible(req);
    rc = lockCommand(vfs, node, fi->lock_owner, fuse_req_ctx(req)->pid, sleep ? F_SETLKW : F_SETLK,
                     lock);
  }
  fuse_reply_err(req, rc);
}

void opFlock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op)
{
  LockScope scope(fuse_req_ctx(req));
  void* vfs;
  cxiNode_t* node;
  int rc = target(req, ino, &vfs, &node);
  if (rc == 0) {
    InterruptScope interruptible(req);
    rc = toLinuxErr(cxiFlockLock(node, fi->lock_owner, op));
  }
  fuse_reply_err(req, rc);
}

// A descriptor closes: its owner's POSIX locks go, as a close drops them.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
  LockScope scope(fuse_req_ctx(req));
  void* vfs;
  cxiNode_t* node;
  int rc = target(req, ino, &vfs, &node);
  if (rc == 0) rc = releaseOwnerLocks(vfs, node, fi->lock_owner, fuse_req_ctx(req)->pid);
  fuse_reply_err(req, rc == ENOENT ? 0 : rc);
}

}  // namespace

int lockCommand(void* vfsP, cxiNode_t* node, uint64_t owner, uint32_t pid, int cmd,
                struct flock* fl)
{
  if (fl->l_type != F_RDLCK && fl->l_type != F_WRLCK && fl->l_type != F_UNLCK) return EINVAL;
  static_assert(F_RDLCK == CXI_F_RDLCK && F_WRLCK == CXI_F_WRLCK && F_UNLCK == CXI_F_UNLCK);
  cxiFlock_t lck{};
  lck.l_type = int16_t(fl->l_type);
  lck.l_whence = int16_t(fl->l_whence);
  lck.l_pid = pid;
  lck.l_start = fl->l_start;
  lck.l_len = fl->l_len;
  cxiFlock_t osLock{};
  cxiSetRequestLockOwner(owner);
  int moduleCmd = cmd == F_GETLK ? CXI_F_GETLK : cmd == F_SETLK ? CXI_F_SETLK : CXI_F_SETLKW;
  int rc = zeltSlot<zeltFcntlFunc>(ZELT_FCNTL)(nullptr, vfsP, nullptr, node, &osLock, node, 0, &lck,
                                                moduleCmd, nullptr, nullptr, nullptr);
  cxiSetRequestLockOwner(0);
  if (rc != 0) return toLinuxErr(rc);
  if (cmd == F_GETLK) {
    fl->l_type = lck.l_type;
    fl->l_whence = SEEK_SET;
    fl->l_start = lck.l_start;
    fl->l_len = lck.l_len;
    fl->l_pid = pid_t(lck.l_pid);
  }
  return 0;
}

int releaseOwnerLocks(void* vfsP, cxiNode_t* node, uint64_t owner, uint32_t pid)
{
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  return lockCommand(vfsP, node, owner, pid, F_SETLK, &all);
}

void addLockOperations(fuse_lowlevel_ops* ops)
{
  ops->getlk = opGetlk;
  ops->setlk = opSetlk;
  ops->flock = opFlock;
  ops->flush = opFlush;
}

}  // namespace host
