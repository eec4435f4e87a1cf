// The FUSE lock requests (see FuseLocks.h).  A node's record locks live on
// the node itself: it is the object the host's tables key them by, here and
// in the module's calls for the daemon.  A request that may sleep runs on a
// waiter thread of its own, which answers it when the wait ends, so that no
// FUSE worker sleeps on a lock: the unlock, the close and the interrupt that
// end a wait always find a worker.
#include "platform/host/FuseLocks.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "classes/basic/ErrnoMap.h"
#include "platform/host/KernelThread.h"

namespace host {

// A session's sleeping lock requests, bounded in all and per user, and the
// owners that hold locks on its nodes.
struct SessionLocks {
  std::mutex lock;
  std::condition_variable idle;
  bool closed = false;                 // the session ended: no new waits
  int waits = 0;
  std::map<uid_t, int> waitsOf;        // by requester
  std::set<KernelThread*> waiting;     // the waiter threads in a wait
  std::set<std::pair<cxiNode_t*, uint64_t>> posixOwners, flockOwners;
  // The POSIX owners that took locks through each open (FUSE's file
  // handle), and how many opens each was seen on.  An open file
  // description's own locks (F_OFD_SETLK) have it as their owner, and the
  // kernel sends no unlock for them when it goes: they end at its release.
  std::map<uint64_t, std::set<std::pair<cxiNode_t*, uint64_t>>> ownersOfOpen;
  std::map<std::pair<cxiNode_t*, uint64_t>, int> opensOfOwner;
};

namespace {

HostSession* lockSession(fuse_req_t req) { return static_cast<HostSession*>(fuse_req_userdata(req)); }

void* servedMount(HostSession* s)
{
  std::lock_guard<std::mutex> g(s->lock);
  return s->finished ? nullptr : s->vfsP;
}

std::shared_ptr<SessionLocks> locksOf(HostSession* s)
{
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->locks) s->locks = std::make_shared<SessionLocks>();
  return s->locks;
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

// The owners with locks on the session's nodes, for its end.
void noteOwner(HostSession* s, bool posix, cxiNode_t* node, uint64_t owner, bool holds)
{
  std::shared_ptr<SessionLocks> l = locksOf(s);
  std::lock_guard<std::mutex> g(l->lock);
  auto& owners = posix ? l->posixOwners : l->flockOwners;
  if (holds)
    owners.insert({node, owner});
  else
    owners.erase({node, owner});
}

// An owner took a POSIX lock through an open.
void noteOpenOwner(HostSession* s, uint64_t fh, cxiNode_t* node, uint64_t owner)
{
  std::shared_ptr<SessionLocks> l = locksOf(s);
  std::lock_guard<std::mutex> g(l->lock);
  if (l->ownersOfOpen[fh].insert({node, owner}).second) l->opensOfOwner[{node, owner}]++;
}

// One lock request, POSIX (fl set) or BSD (op); answers nothing.
struct LockRequest {
  fuse_req_t req;
  HostSession* s;
  void* vfs;
  cxiNode_t* node;
  uint64_t owner;
  uint64_t fh;   // the open it came through
  struct flock fl;
  int sleep;   // POSIX: F_SETLKW
  int op;      // BSD: LOCK_SH, LOCK_EX or LOCK_UN, with LOCK_NB unless it may sleep
  bool posix;
};

int runLock(const LockRequest& r)
{
  uint32_t pid = fuse_req_ctx(r.req)->pid;
  int rc;
  if (r.posix)
    rc = lockCommand(r.vfs, r.node, r.owner, pid, r.sleep ? F_SETLKW : F_SETLK,
                     const_cast<struct flock*>(&r.fl));
  else
    rc = toLinuxErr(cxiFlockLock(r.node, r.owner, r.op));
  bool unlock = r.posix ? r.fl.l_type == F_UNLCK : (r.op & ~LOCK_NB) == LOCK_UN;
  if (rc == 0 && !(r.posix && unlock)) noteOwner(r.s, r.posix, r.node, r.owner, !unlock);
  if (rc == 0 && r.posix && !unlock) noteOpenOwner(r.s, r.fh, r.node, r.owner);
  return rc;
}

// A waiter's share of its session's bounds: all of a session's waits, and
// half of them for one ordinary user, so that one user's sleepers leave
// room for everyone else's.
bool takeWaitSlot(SessionLocks& l, uid_t uid)
{
  std::lock_guard<std::mutex> g(l.lock);
  if (l.closed || l.waits >= kMaxLockWaits) return false;
  if (uid != 0 && l.waitsOf[uid] >= kMaxLockWaits / 2) return false;
  l.waits++;
  l.waitsOf[uid]++;
  return true;
}

void giveWaitSlot(SessionLocks& l, uid_t uid)
{
  std::lock_guard<std::mutex> g(l.lock);
  if (--l.waitsOf[uid] == 0) l.waitsOf.erase(uid);
  if (--l.waits == 0) l.idle.notify_all();
}

struct Waiter {
  LockRequest r;
  std::shared_ptr<SessionLocks> locks;
  uid_t uid;
};

void* runWaiter(void* arg)
{
  Waiter* w = static_cast<Waiter*>(arg);
  SessionLocks& l = *w->locks;
  int rc;
  {
    LockScope scope(fuse_req_ctx(w->r.req));
    InterruptScope interruptible(w->r.req);
    KernelThread* kt = currentKernelThread();
    {
      // Listed before it sleeps: the session's end interrupts every listed wait.
      std::lock_guard<std::mutex> g(l.lock);
      l.waiting.insert(kt);
      if (l.closed) interruptKernelThread(kt);
    }
    rc = runLock(w->r);
    std::lock_guard<std::mutex> g(l.lock);
    l.waiting.erase(kt);
  }
  fuse_reply_err(w->r.req, rc);
  giveWaitSlot(l, w->uid);
  delete w;
  return nullptr;
}

// A request that may sleep goes to a waiter thread; past the bounds it is
// answered ENOLCK at once.
void handToWaiter(const LockRequest& r)
{
  std::shared_ptr<SessionLocks> l = locksOf(r.s);
  uid_t uid = fuse_req_ctx(r.req)->uid;
  if (!takeWaitSlot(*l, uid)) {
    fuse_reply_err(r.req, ENOLCK);
    return;
  }
  Waiter* w = new (std::nothrow) Waiter{r, l, uid};
  pthread_attr_t attr;
  pthread_t t;
  bool started = false;
  if (w != nullptr && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kWaiterStack);
    started = pthread_create(&t, &attr, runWaiter, w) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete w;
    fuse_reply_err(r.req, ENOLCK);
    giveWaitSlot(*l, uid);
  }
}

void answerLock(const LockRequest& r, bool mayWait)
{
  if (mayWait) {
    handToWaiter(r);
    return;
  }
  LockScope scope(fuse_req_ctx(r.req));
  fuse_reply_err(r.req, runLock(r));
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
  LockRequest r{req, lockSession(req), nullptr, nullptr, fi->lock_owner,
                fi->fh, *lock, sleep, 0, true};
  if (int rc = target(req, ino, &r.vfs, &r.node)) {
    fuse_reply_err(req, rc);
    return;
  }
  answerLock(r, sleep && lock->l_type != F_UNLCK);
}

void opFlock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op)
{
  LockRequest r{req, lockSession(req), nullptr, nullptr, fi->lock_owner, fi->fh, {}, 0, op, false};
  if (int rc = target(req, ino, &r.vfs, &r.node)) {
    fuse_reply_err(req, rc);
    return;
  }
  answerLock(r, !(op & LOCK_NB) && (op & ~LOCK_NB) != LOCK_UN);
}

// A descriptor closes: its owner's POSIX locks go, as a close drops them.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
  LockScope scope(fuse_req_ctx(req));
  void* vfs;
  cxiNode_t* node;
  int rc = target(req, ino, &vfs, &node);
  if (rc == 0) rc = releaseOwnerLocks(vfs, node, fi->lock_owner, fuse_req_ctx(req)->pid);
  if (rc == 0) noteOwner(lockSession(req), true, node, fi->lock_owner, false);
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

void releaseFlock(HostSession* s, cxiNode_t* node, uint64_t owner)
{
  // Waiters on the lock wake at once: the unlock broadcasts its change.
  if (cxiFlockLock(node, owner, LOCK_UN) == 0) noteOwner(s, false, node, owner, false);
}

void releaseOpenLocks(HostSession* s, fuse_req_t req, uint64_t fh)
{
  std::shared_ptr<SessionLocks> l = locksOf(s);
  std::vector<std::pair<cxiNode_t*, uint64_t>> gone;
  {
    std::lock_guard<std::mutex> g(l->lock);
    auto it = l->ownersOfOpen.find(fh);
    if (it == l->ownersOfOpen.end()) return;
    // An owner still seen on another open keeps its locks: a process's
    // POSIX locks went at its close's flush already, and one it took since
    // through a new open must outlast this release, which FUSE may send late.
    for (const auto& key : it->second)
      if (--l->opensOfOwner[key] == 0) {
        l->opensOfOwner.erase(key);
        gone.push_back(key);
      }
    l->ownersOfOpen.erase(it);
  }
  void* vfs = servedMount(s);
  if (vfs == nullptr) return;
  LockScope scope(fuse_req_ctx(req));
  for (const auto& [node, owner] : gone)
    if (releaseOwnerLocks(vfs, node, owner, fuse_req_ctx(req)->pid) == 0)
      noteOwner(s, true, node, owner, false);
}

void endLockWaits(HostSession* s)
{
  std::shared_ptr<SessionLocks> l;
  {
    std::lock_guard<std::mutex> g(s->lock);
    l = s->locks;
  }
  if (!l) return;
  std::set<std::pair<cxiNode_t*, uint64_t>> posix, bsd;
  {
    std::unique_lock<std::mutex> g(l->lock);
    l->closed = true;
    for (KernelThread* kt : l->waiting) interruptKernelThread(kt);
    l->idle.wait(g, [&] { return l->waits == 0; });
    posix.swap(l->posixOwners);
    bsd.swap(l->flockOwners);
  }
  CallerScope self(hostPid(), 0, 0);
  void* vfs = servedMount(s);
  std::set<cxiNode_t*> nodes;
  for (const auto& [node, owner] : posix) {
    if (vfs != nullptr) releaseOwnerLocks(vfs, node, owner, 0);
    nodes.insert(node);
  }
  for (const auto& [node, owner] : bsd) {
    cxiFlockLock(node, owner, LOCK_UN);
    nodes.insert(node);
  }
  // What the module could not let go stays in no table once its node goes.
  for (cxiNode_t* node : nodes) dropObjectLocks(node);
}

void addLockOperations(fuse_lowlevel_ops* ops)
{
  ops->getlk = opGetlk;
  ops->setlk = opSetlk;
  ops->flock = opFlock;
  ops->flush = opFlush;
}

}  // namespace host
