// The user library's per-file and per-file-system calls on the control
// device (codes 53 and 54): the caller names its open file by descriptor;
// the layer takes a duplicate of it, finds the mount by the file's device,
// asks its own FUSE session which node and open record the file is (an
// ioctl only the host may make), and runs the module's zeltFattr with the
// caller's identity.  zeltFsAttr needs no file.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/Cxi.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/KernelThread.h"
#include "platform/host/MountService.h"
#include "tasking/Mailbox.h"

namespace host {

// The open's node id and record, as the session answers the host.
struct OpenIdentity {
  uint64_t ino;
  uint64_t fh;
};
constexpr unsigned kIdentifyOpen = _IOR('k', 24, OpenIdentity);

// The identify ioctl: answered to the host's own threads only, so that no
// program learns the layer's addresses.
void opIoctl(fuse_req_t req, fuse_ino_t ino, unsigned cmd, void*, fuse_file_info* fi, unsigned,
             const void*, size_t, size_t outSize)
{
  // The requester is a thread: one of the host's own has its entry here.
  char task[64];
  std::snprintf(task, sizeof task, "/proc/self/task/%d", (int)fuse_req_ctx(req)->pid);
  if (cmd != kIdentifyOpen || ::access(task, F_OK) != 0 ||
      outSize < sizeof(OpenIdentity)) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  OpenIdentity id{ino, fi != nullptr ? fi->fh : 0};
  fuse_reply_ioctl(req, 0, &id, sizeof id);
}

void addFileCallOperations(fuse_lowlevel_ops* ops) { ops->ioctl = opIoctl; }

namespace {

constexpr long FUSE_MAGIC = 0x65735546;
constexpr int MOD_READ = 0x1, MOD_WRITE = 0x2;

// The caller's credential: its ids and its supplementary groups.
void callerCred(ext_cred_t* c, int maxGroups)
{
  KernelThread* kt = currentKernelThread();
  c->uid = kt->callerUid;
  c->gid = kt->callerGid;
  c->credFlags = 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", (int)kt->callerPid);
  int n = readCallerGroups(kt->callerUid, path, c->groups, maxGroups);
  c->nGroups = uint16_t(n < 0 ? 0 : n);
}

// The caller's descriptor as one of the host's own; -1 when the caller has
// no such descriptor.
int takeCallerFd(int fd)
{
  int pidfd = (int)::syscall(SYS_pidfd_open, currentKernelThread()->callerPid, 0);
  if (pidfd < 0)
    return -1;
  int local = (int)::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
  ::close(pidfd);
  return local;
}

// The session, node and open record of a file of one of the host's
// mounts; ENOTTY (not a file of this system) otherwise.
int identify(int local, std::shared_ptr<HostSession>* sP, cxiNode_t** nodeP, void** vinfoP)
{
  struct statfs sf;
  struct stat st;
  if (::fstatfs(local, &sf) != 0 || sf.f_type != FUSE_MAGIC || ::fstat(local, &st) != 0)
    return ENOTTY;
  *sP = sessionOfDevice(st.st_dev);
  if (*sP == nullptr)
    return ENOTTY;
  OpenIdentity id{};
  if (::ioctl(local, kIdentifyOpen, &id) != 0)
    return ENOTTY;
  *nodeP = nodeOf(sP->get(), id.ino);
  *vinfoP = reinterpret_cast<void*>(id.fh);
  return *nodeP != nullptr ? 0 : ESTALE;
}

typedef int (*zeltFsAttrFunc)(int code, void* handle);
constexpr int ZELT_FSATTR = 25;

}  // namespace
}  // namespace host

int vrfattr(long fd, long code, long a1, long a2)
{
  using namespace host;
  int local = takeCallerFd((int)fd);
  if (local < 0)
    return EBADF;
  std::shared_ptr<HostSession> s;
  cxiNode_t* node = nullptr;
  void* vinfo = nullptr;
  int rc = identify(local, &s, &node, &vinfo);
  void* vfs = rc == 0 ? mountOf(s.get()) : nullptr;
  if (rc == 0 && vfs == nullptr)
    rc = ENOTCONN;
  if (rc == 0) {
    int acc = ::fcntl(local, F_GETFL) & O_ACCMODE;
    int openFlags = acc == O_RDONLY ? MOD_READ : acc == O_WRONLY ? MOD_WRITE : MOD_READ | MOD_WRITE;
    alignas(8) char credArea[CRED_INLINE_BYTES];
    auto* cred = reinterpret_cast<ext_cred_t*>(credArea);
    callerCred(cred, (CRED_INLINE_BYTES - CRED_FIXED_BYTES) / 4);
    rc = zeltSlot<zeltFattrFunc>(ZELT_FATTR)(vfs, node, vinfo, openFlags, (int)code,
                                             reinterpret_cast<void*>(a1),
                                             reinterpret_cast<void*>(a2), cred);
    // The program sees Linux's error numbers; -1 stays.
    if (rc > 0)
      rc = toLinuxErr(rc);
  }
  ::close(local);
  return rc;
}

int vrfsattr(long code, long handle)
{
  using namespace host;
  int rc = zeltSlot<zeltFsAttrFunc>(ZELT_FSATTR)((int)code, reinterpret_cast<void*>(handle));
  return rc > 0 ? toLinuxErr(rc) : rc;
}
