// The FUSE requests that list directories, read symbolic links, sync files
// and punch holes: each runs the module's operation for the requester and
// translates its answer.  The listing's offsets are the module's cookies,
// so that a listing resumes where the kernel's buffer filled.
#include <linux/falloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/cache/OpenInstance.h"
#include "kernext/Vinfo.h"
#include "platform/host/CxiUio.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace host {
namespace {

typedef int (*zeltFillFunc)(void* arg, const char* name, int len, int64_t cookie, uint32_t ino);
typedef int (*zeltReaddirFunc)(void* vfsP, cxiNode_t* node, void* arg, zeltFillFunc fill,
                               int64_t* cookieP, int ctx);
typedef int (*zeltReadlinkFunc)(void* vfsP, cxiNode_t* node, cxiUio_t* uio);
typedef int (*zeltFsyncFunc)(void* vfsP, cxiNode_t* node, int flags, ext_cred_t* cred);
typedef int (*zeltFclearFunc)(void* vfsP, cxiNode_t* node, int flags, int64_t offset,
                              int64_t length, void* vinfoP, ext_cred_t* cred);
constexpr int ZELT_FSYNC = 7, ZELT_FCLEAR = 26, ZELT_READDIR = 32, ZELT_READLINK = 33;
constexpr int READDIR_CONTEXT = 1;
constexpr int LINK_TARGET_MAX = 4096;

// The requester, and the credential these requests pass (the module reads
// only whether its user and group are root's).
class DirRequest : public CallerScope {
 public:
  explicit DirRequest(fuse_req_t req) : DirRequest(fuse_req_ctx(req)) {}
  ext_cred_t* cred() { return &cred_; }

 private:
  explicit DirRequest(const fuse_ctx* ctx)
      : CallerScope(ctx->pid, ctx->uid, ctx->gid), cred_{ctx->uid, ctx->gid, 0, 0, {0}}
  {
  }
  ext_cred_t cred_;
};

// The mount and the node of a request; false (answered) when either is gone.
bool target(fuse_req_t req, fuse_ino_t ino, void** vfsP, cxiNode_t** nodeP)
{
  HostSession* s = sessionOf(req);
  {
    std::lock_guard<std::mutex> g(s->lock);
    *vfsP = s->finished ? nullptr : s->vfsP;
  }
  *nodeP = *vfsP != nullptr ? nodeOf(s, ino) : nullptr;
  if (*nodeP != nullptr)
    return true;
  fuse_reply_err(req, *vfsP == nullptr ? ENOTCONN : ESTALE);
  return false;
}

// The kernel's buffer of one readdir request.
struct DirBuffer {
  fuse_req_t req;
  std::vector<char> data;
  size_t used = 0;
  static int fill(void* arg, const char* name, int len, int64_t cookie, uint32_t ino)
  {
    auto* b = static_cast<DirBuffer*>(arg);
    char n[256];
    std::memcpy(n, name, size_t(len));
    n[len] = '\0';
    struct stat st {};
    st.st_ino = ino;
    size_t room = b->data.size() - b->used;
    size_t need = fuse_add_direntry(b->req, b->data.data() + b->used, room, n, &st, cookie);
    if (need > room)
      return -1;
    b->used += need;
    return 0;
  }
};

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
  void* vfs;
  cxiNode_t* node;
  if (!target(req, ino, &vfs, &node))
    return;
  DirRequest scope(req);
  DirBuffer b{req, std::vector<char>(size)};
  int64_t cookie = off;
  int rc = zeltSlot<zeltReaddirFunc>(ZELT_READDIR)(vfs, node, &b, DirBuffer::fill, &cookie,
                                                   READDIR_CONTEXT);
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc));
  else
    fuse_reply_buf(req, b.data.data(), b.used);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
  void* vfs;
  cxiNode_t* node;
  if (!target(req, ino, &vfs, &node))
    return;
  DirRequest scope(req);
  std::vector<char> buf(LINK_TARGET_MAX + 1);
  cxiIovec_t iov{buf.data(), LINK_TARGET_MAX};
  cxiUio_t uio{&iov, 1, 0, LINK_TARGET_MAX, UIO_SYSSPACE};
  int rc = zeltSlot<zeltReadlinkFunc>(ZELT_READLINK)(vfs, node, &uio);
  if (rc != 0) {
    fuse_reply_err(req, toLinuxErr(rc));
    return;
  }
  buf[size_t(LINK_TARGET_MAX - uio.uio_resid)] = '\0';
  fuse_reply_readlink(req, buf.data());
}

void syncNode(fuse_req_t req, fuse_ino_t ino)
{
  void* vfs;
  cxiNode_t* node;
  if (!target(req, ino, &vfs, &node))
    return;
  DirRequest scope(req);
  fuse_reply_err(req, toLinuxErr(zeltSlot<zeltFsyncFunc>(ZELT_FSYNC)(vfs, node, 0, scope.cred())));
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { syncNode(req, ino); }

// The module's open flags of an open: FUSE gives no flags with a fallocate,
// but the open's instance keeps those it was opened with.  A record the
// daemon has taken back has none (the module then refuses it as stale).
int openFlagsOf(void* vinfo)
{
  auto* vi = static_cast<KARVVInfo*>(vinfo);
  vinfoLock(vi);
  OpenInstance* oi = vi->oiP;
  int flags = oi != nullptr && oi != VINFO_DISCONNECTED_OI ? oi->openFlags : 0;
  vinfoUnlock(vi);
  return flags;
}

// Only a hole punch (which keeps the size) is served: preallocation is
// not a change the module offers through this request.
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                 fuse_file_info* fi)
{
  if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  void* vfs;
  cxiNode_t* node;
  if (!target(req, ino, &vfs, &node))
    return;
  // The open's record travels in its handle.
  void* vinfo = reinterpret_cast<void*>(fi->fh);
  if (vinfo == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  DirRequest scope(req);
  int rc = zeltSlot<zeltFclearFunc>(ZELT_FCLEAR)(vfs, node, openFlagsOf(vinfo), offset, length,
                                                 vinfo, scope.cred());
  fuse_reply_err(req, toLinuxErr(rc));
}

}  // namespace

void addDirOperations(fuse_lowlevel_ops* ops)
{
  ops->readdir = opReaddir;
  ops->readlink = opReadlink;
  ops->fsync = opFsync;
  ops->fsyncdir = opFsync;
  ops->fallocate = opFallocate;
}

}  // namespace host
