// The FUSE requests that list directories, read symbolic links, sync files
// and allocate or punch holes: each runs the module's operation for the requester and
// translates its answer.  The listing's offsets are the module's cookies,
// so that a listing resumes where the kernel's buffer filled.
#include <linux/falloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/cache/OpenInstance.h"
#include "classes/basic/ByteOrder.h"
#include "kernext/FattrRecords.h"
#include "kernext/Vinfo.h"
#include "platform/host/CxiUio.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace host {
namespace {

typedef int (*zeltFillFunc)(void* arg, const char* name, int len, int64_t cookie, uint32_t ino,
                            unsigned type);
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

// The kernel's buffer of one readdir request.
struct DirBuffer {
  fuse_req_t req;
  std::vector<char> data;
  size_t used = 0;
  static int fill(void* arg, const char* name, int len, int64_t cookie, uint32_t ino,
                  unsigned type)
  {
    auto* b = static_cast<DirBuffer*>(arg);
    char n[256];
    std::memcpy(n, name, size_t(len));
    n[len] = '\0';
    struct stat st {};
    st.st_ino = ino;
    // The entry's type spares a listing's reader (find, ls) a stat of each.
    st.st_mode = mode_t(type) << 12;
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
  Target t;
  // A directory gone, as a removed one, lists nothing.
  if (!target(req, ino, &t, 0)) {
    if (t.gone)
      fuse_reply_buf(req, nullptr, 0);
    return;
  }
  DirRequest scope(req);
  DirBuffer b{req, std::vector<char>(size)};
  int64_t cookie = off;
  int rc = zeltSlot<zeltReaddirFunc>(ZELT_READDIR)(t.vfs, t.node, &b, DirBuffer::fill, &cookie,
                                                   READDIR_CONTEXT);
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc, "readdir", t.node));
  else
    fuse_reply_buf(req, b.data.data(), b.used);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
  Target t;
  if (!target(req, ino, &t))
    return;
  DirRequest scope(req);
  std::vector<char> buf(LINK_TARGET_MAX + 1);
  cxiIovec_t iov{buf.data(), LINK_TARGET_MAX};
  cxiUio_t uio{&iov, 1, 0, LINK_TARGET_MAX, UIO_SYSSPACE};
  int rc = zeltSlot<zeltReadlinkFunc>(ZELT_READLINK)(t.vfs, t.node, &uio);
  if (rc != 0) {
    fuse_reply_err(req, toLinuxErr(rc, "readlink", t.node));
    return;
  }
  buf[size_t(LINK_TARGET_MAX - uio.uio_resid)] = '\0';
  fuse_reply_readlink(req, buf.data());
}

void syncNode(fuse_req_t req, fuse_ino_t ino)
{
  Target t;
  if (!target(req, ino, &t))
    return;
  DirRequest scope(req);
  int rc = zeltSlot<zeltFsyncFunc>(ZELT_FSYNC)(t.vfs, t.node, 0, scope.cred());
  fuse_reply_err(req, toLinuxErr(rc, "fsync", t.node));
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { syncNode(req, ino); }

// The module's open flags of a fallocate's open: FUSE gives none, but the
// open's instance keeps those it was opened with (an instance made by a
// create keeps none), and Linux sends a fallocate only for an open for
// writing (EBADF otherwise).  A record the daemon has taken back has none
// (the module then refuses it as stale).
int openFlagsOf(void* vinfo)
{
  auto* vi = static_cast<KARVVInfo*>(vinfo);
  vinfoLock(vi);
  OpenInstance* oi = vi->oiP;
  int flags = oi != nullptr && oi != VINFO_DISCONNECTED_OI ? oi->openFlags | kModWrite : 0;
  vinfoUnlock(vi);
  return flags;
}

// The module's preallocation of a range: blocks on disk for every hole in
// it, the file's size raised to its end.  With FALLOC_FL_KEEP_SIZE only a
// range within the size can be served (the module's preallocation always
// covers its range with the size); one reaching past it is refused as a
// file system without the mode refuses it, and nothing changes.
int preallocate(void* vfs, cxiNode_t* node, int mode, off_t offset, off_t length, void* vinfo,
                ext_cred_t* cred)
{
  if (offset < 0 || length <= 0)
    return EINVAL;
  if (length > cxiGetMaxFileSize() - offset)
    return EFBIG;
  if (mode & FALLOC_FL_KEEP_SIZE) {
    struct stat st;
    int rc = getattrOf(vfs, node, &st);
    if (rc != 0)
      return toLinuxErr(rc);
    if (offset + length > st.st_size)
      return EOPNOTSUPP;
  }
  // A write's change: the set-id bits go first.
  if (int rc = killPrivs(vfs, node, cred))
    return toLinuxErr(rc);
  unsigned char rec[PREALLOC_RANGE_BYTES] = {};
  putHost64(rec, uint64_t(offset));
  putHost64(rec + 8, uint64_t(length));
  int rc = zeltSlot<zeltFattrFunc>(ZELT_FATTR)(vfs, node, vinfo, openFlagsOf(vinfo),
                                               PREALLOCATE_FILE, rec, nullptr, cred);
  return rc < 0 ? EIO : toLinuxErr(rc);
}

// A hole punched: the module's clear zeroes its range and raises the size
// to the range's end, but a punch keeps the size, so only the part of the
// range within the size is cleared (a punch wholly past the end changes
// nothing, as on Linux).
int punchHole(void* vfs, cxiNode_t* node, off_t offset, off_t length, void* vinfo,
              ext_cred_t* cred)
{
  if (offset < 0 || length <= 0)
    return EINVAL;
  struct stat st;
  if (int rc = getattrOf(vfs, node, &st))
    return toLinuxErr(rc);
  if (offset >= st.st_size)
    return 0;
  length = std::min<off_t>(length, st.st_size - offset);
  int rc = zeltSlot<zeltFclearFunc>(ZELT_FCLEAR)(vfs, node, openFlagsOf(vinfo), offset, length,
                                                 vinfo, cred);
  return toLinuxErr(rc);
}

// Preallocation (mode 0 and FALLOC_FL_KEEP_SIZE) and hole punches (which
// keep the size); other modes are not served.  Linux lets only an open for
// writing ask, so the open's record travels in the handle.
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                 fuse_file_info* fi)
{
  bool punch = mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
  if (!punch && (mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  Target t;
  if (!target(req, ino, &t))
    return;
  void* vinfo = reinterpret_cast<void*>(fi->fh);
  if (vinfo == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  if (!punch) {
    RequestScope scope(req);
    fuse_reply_err(req, preallocate(t.vfs, t.node, mode, offset, length, vinfo, scope.cred()));
    return;
  }
  DirRequest scope(req);
  fuse_reply_err(req, punchHole(t.vfs, t.node, offset, length, vinfo, scope.cred()));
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
