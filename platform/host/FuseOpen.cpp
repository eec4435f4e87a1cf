// The FUSE requests that open and close files and directories, and create,
// which makes a file and opens it in one.  The open's handle is the
// module's per-open record; the VFS's permission check of an open is asked
// of the module first.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/host/CxiMmap.h"
#include "platform/host/FuseLocks.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseNotify.h"
#include "platform/host/FuseRequests.h"

namespace host {
namespace {

// The module's open flags: the access mode as two bits, and the Linux bits
// it knows.
constexpr int kPassedFlags = O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC |
                             O_DIRECT;

int moduleFlags(int linuxFlags)
{
  int acc = linuxFlags & O_ACCMODE;
  int bits = acc == O_RDONLY ? kModRead : acc == O_WRONLY ? kModWrite : kModRead | kModWrite;
  return bits | (linuxFlags & kPassedFlags);
}

// The kernel's mark of the open of a program it runs (its __FMODE_EXEC).
constexpr int kOpenToExec = 0x20;

// What the VFS checks before an open: read, write (also for a truncation);
// for a program it runs, execute alone.
unsigned wantedAccess(int linuxFlags)
{
  if (linuxFlags & kOpenToExec)
    return CXI_ACCESS_SEARCH;
  int acc = linuxFlags & O_ACCMODE;
  unsigned w = 0;
  if (acc != O_WRONLY)
    w |= CXI_ACCESS_READ;
  if (acc != O_RDONLY || (linuxFlags & O_TRUNC))
    w |= CXI_ACCESS_WRITE;
  return w;
}

// The open's handle is the module's per-open record (null for the
// snapshot-link directory), which the reads and writes take from it too.
void setHandle(fuse_file_info* fi, cxiNode_t* node, void* vinfo)
{
  fi->fh = reinterpret_cast<uint64_t>(vinfo);
  // Regular files bypass the kernel's page cache: the module's page pool is
  // the cache.
  fi->direct_io = node->nType == cxiVREG;
  fi->keep_cache = 0;
}

void* recordOf(const fuse_file_info* fi) { return reinterpret_cast<void*>(fi->fh); }

// The handle of a directory opened when its file was gone: a process still
// in a removed directory opens it, and finds nothing, as on a local disk.
// It has no record of the module's to close.
constexpr uint64_t kGoneDirHandle = ~uint64_t(0);

// The open's reply.  A regular file's writes through one open may also run
// at the same time (the kernel otherwise serialises direct writes to one
// file), as the module's synchronous writers of one open expect, to share
// their flushes; the module orders what must be ordered itself.
int replyOpen(fuse_req_t req, const fuse_file_info* fi)
{
  if (!fi->direct_io)
    return fuse_reply_open(req, fi);
  fuse_open_out arg{};
  arg.fh = fi->fh;
  arg.open_flags = FOPEN_DIRECT_IO | FOPEN_PARALLEL_DIRECT_WRITES;
  iovec iov{&arg, sizeof arg};
  return fuse_reply_iov(req, &iov, 1);
}

// The open counted as live before the kernel hears of it: its release can
// only come after the answer.
void trackOpen(HostSession* s, fuse_ino_t ino, const fuse_file_info* fi, bool dir)
{
  std::lock_guard<std::mutex> g(s->opensLock);
  s->opens.emplace(fi->fh, LiveOpen{ino, moduleFlags(dir ? O_RDONLY : fi->flags), dir});
}

// True when the open was still live: whoever takes it off the list closes
// it, the release or the session's end, never both.
bool untrackOpen(HostSession* s, fuse_ino_t ino, const fuse_file_info* fi)
{
  std::lock_guard<std::mutex> g(s->opensLock);
  auto range = s->opens.equal_range(fi->fh);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.ino == ino) {
      s->opens.erase(it);
      return true;
    }
  return false;
}

void openNode(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool dir)
{
  HostSession* s = sessionOf(req);
  void* vfs = mountOf(s);
  bool gone = false;
  cxiNode_t* node = vfs != nullptr ? nodeOf(s, ino, &gone) : nullptr;
  if (node == nullptr && gone && dir) {
    fi->fh = kGoneDirHandle;
    fuse_reply_open(req, fi);
    return;
  }
  if (node == nullptr) {
    fuse_reply_err(req, vfs == nullptr ? ENOTCONN : ESTALE);
    return;
  }
  RequestScope scope(req);
  int flags = dir ? O_RDONLY : fi->flags;
  int rc = zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, wantedAccess(flags), 0, scope.cred());
  void* vinfo = nullptr;
  int modFlags = moduleFlags(flags);
  // A truncating open takes the set-id bits away, as a truncation does.
  if (rc == 0 && (flags & O_TRUNC))
    rc = killPrivs(vfs, node, scope.cred());
  if (rc == 0)
    rc = zeltSlot<zeltOpenFunc>(ZELT_OPEN)(vfs, node, modFlags, 0, &vinfo, scope.cred());
  // A node whose file another node removed since this kernel looked its
  // name up answers ENOENT; ESTALE has the kernel look the name up again
  // and open (or create) what it names now, as a local file system would.
  if (rc != 0) {
    rc = toLinuxErr(rc, "open", node);
    fuse_reply_err(req, rc == ENOENT ? ESTALE : rc);
    return;
  }
  setHandle(fi, node, vinfo);
  cxiCountOpen(node->osNodeP, 1);
  trackOpen(s, ino, fi, dir);
  // An opener that is gone has its open closed again.
  if (replyOpen(req, fi) != 0) {
    (void)untrackOpen(s, ino, fi);
    zeltSlot<zeltCloseFunc>(ZELT_CLOSE)(vfs, node, modFlags, vinfo, 0);
    cxiCountOpen(node->osNodeP, -1);
  }
}

// The inode's last open ends its mappings too: Linux sends the release of
// an open only after the mappings made through it are gone.  Releases come
// after close(2) has returned, so they may cross one another and the
// page-ins of a newer open: the bits are taken once, by the last close.
void unmapIfLast(void* vfs, cxiNode_t* node)
{
  void* os = node->osNodeP;
  int mapped = os != nullptr ? cxiMappingsAtClose(os) : 0;
  // Each mapping counted holds a reference of the node, as a mapping holds
  // its file; left held, the node would outlive the mount and meet the
  // next mount of the file system at its first lookup.
  for (int how : {MAPPED_READ, MAPPED_WRITE})
    if (mapped & how) {
      zeltSlot<zeltUnmapFunc>(ZELT_UNMAP)(vfs, node, how == MAPPED_READ ? UNMAP_READ : 0);
      cxiPutOSNode(os);
    }
}

// The module's close of an open record, and for a file the end of the
// mappings that its last close ends.
int closeRecord(void* vfs, cxiNode_t* node, int modFlags, void* record, bool dir)
{
  int rc = zeltSlot<zeltCloseFunc>(ZELT_CLOSE)(vfs, node, modFlags, record, 1);
  if (!dir)
    unmapIfLast(vfs, node);
  return rc;
}

void closeNode(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool dir)
{
  HostSession* s = sessionOf(req);
  void* vfs = mountOf(s);
  // An open made before the id's file went closes the record it made, on
  // the node that held the file.
  bool closes = vfs != nullptr && !(dir && fi->fh == kGoneDirHandle) && untrackOpen(s, ino, fi);
  cxiNode_t* node = closes ? heldNodeOf(s, ino) : nullptr;
  int rc = 0;
  if (node != nullptr) {
    // A close checks no permission: no supplementary groups.
    RequestScope scope(req, RequestScope::withoutGroups);
    rc = closeRecord(vfs, node, moduleFlags(dir ? O_RDONLY : fi->flags), recordOf(fi), dir);
  }
  // The close is counted after the answer, under a reference of its own:
  // the answer lets the kernel forget the inode.
  void* os = node != nullptr ? node->osNodeP : nullptr;
  bool held = os != nullptr && cxiRefOSNode(nullptr, node, os, 1) == 1;
  if (os != nullptr && !held)
    cxiCountClose(os);
  fuse_reply_err(req, toLinuxErr(rc, "close", node));
  if (held) {
    cxiCountClose(os);
    cxiPutOSNode(os);
  }
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { openNode(req, ino, fi, false); }
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { openNode(req, ino, fi, true); }
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
  HostSession* s = sessionOf(req);
  cxiNode_t* node = fi->flock_release && mountOf(s) != nullptr ? heldNodeOf(s, ino) : nullptr;
  if (node != nullptr)
    releaseFlock(s, node, fi->lock_owner);
  if (mountOf(s) != nullptr) releaseOpenLocks(s, req, fi->fh);
  closeNode(req, ino, fi, false);
}
void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
  closeNode(req, ino, fi, true);
}

// The kernel takes only a new regular file from a create, and fails the
// open with EIO otherwise.  The module answers with what the name holds
// when another node made it after this kernel looked: a directory is
// refused as the VFS refuses it, anything else is looked up again by the
// kernel (its retry of an open that met a stale name) and opened as what
// it is.
int notAFile(const cxiNode_t* node) { return node->nType == cxiVDIR ? EISDIR : ESTALE; }

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi)
{
  HostSession* s = sessionOf(req);
  void* vfs = mountOf(s);
  bool gone = false;
  cxiNode_t* dir = vfs != nullptr ? nodeOf(s, parent, &gone) : nullptr;
  if (dir == nullptr) {
    fuse_reply_err(req, vfs == nullptr ? ENOTCONN : gone ? ENOENT : ESTALE);
    return;
  }
  RequestScope scope(req);
  void* os = nullptr;
  cxiNode_t* node = nullptr;
  int64_t ino = -1;   // any inode number
  void* vinfo = nullptr;
  int modFlags = moduleFlags(fi->flags | O_CREAT);
  uint64_t since = invalidations(s), attrsSince = attrInvalidations();
  int rc = mayChangeIn(vfs, dir, scope.cred());
  if (rc == 0)
    rc = zeltSlot<zeltCreateFunc>(ZELT_CREATE)(vfs, dir, &os, &node, &ino, ~0u, modFlags,
                                               dir->osNodeP, name, mode,
                                               fuse_req_ctx(req)->umask, &vinfo, scope.cred());
  fuse_entry_param e{};
  if (rc == 0) {
    rc = node->nType == cxiVREG ? entryAttrs(vfs, node, &e) : notAFile(node);
    if (rc != 0) {
      zeltSlot<zeltCloseFunc>(ZELT_CLOSE)(vfs, node, modFlags, vinfo, 0);
      cxiPutOSNode(os);
    }
  }
  if (rc != 0) {
    fuse_reply_err(req, toLinuxErr(rc, "create", dir));
    return;
  }
  setEntryTimeouts(&e, vfs, dir);
  e.ino = countLookup(s, os, e);
  expireIfInvalidated(&e, os, attrsSince);
  rememberName(s, parent, name, e.ino, false);
  setHandle(fi, node, vinfo);
  cxiCountOpen(os, 1);
  trackOpen(s, e.ino, fi, false);
  if (fuse_reply_create(req, &e, fi) != 0) {
    (void)untrackOpen(s, e.ino, fi);
    zeltSlot<zeltCloseFunc>(ZELT_CLOSE)(vfs, node, modFlags, vinfo, 0);
    cxiCountOpen(os, -1);
    forgetNode(s, e.ino, 1);
  }
  recheckName(s, parent, name, since, false);
}

}  // namespace

void closeDroppedOpens(HostSession* s)
{
  std::unordered_multimap<uint64_t, LiveOpen> left;
  {
    std::lock_guard<std::mutex> g(s->opensLock);
    left.swap(s->opens);
  }
  for (const auto& [handle, o] : left) {
    cxiNode_t* node = heldNodeOf(s, o.ino);
    if (node == nullptr)
      continue;
    (void)closeRecord(s->vfsP, node, o.modFlags, reinterpret_cast<void*>(handle), o.dir);
    if (node->osNodeP != nullptr)
      cxiCountClose(node->osNodeP);
  }
}

void addOpenOperations(fuse_lowlevel_ops* ops)
{
  ops->open = opOpen;
  ops->release = opRelease;
  ops->opendir = opOpendir;
  ops->releasedir = opReleasedir;
  ops->create = opCreate;
}

}  // namespace host
