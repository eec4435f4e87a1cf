// The FUSE reads and writes of regular files: each request becomes the
// layer's I/O request over host memory and runs the module's read or write
// for the requester; the open's record travels in the file handle that the
// open gave FUSE.  Nothing is cached by Linux: the page pool is the cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

#include "platform/host/Cxi.h"
#include "platform/host/CxiUio.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace host {
namespace {

// Linux open flags with the access mode as the module's two bits (read 1,
// write 2).
int moduleOpenFlags(int linuxFlags)
{
  return (linuxFlags & ~O_ACCMODE) | ((linuxFlags & O_ACCMODE) + 1);
}

// One transfer through slot; the bytes moved, or a negative Linux errno.
long transfer(fuse_req_t req, int slot, char* buf, size_t size, off_t off, fuse_file_info* fi)
{
  void* vfsP = mountOf(sessionOf(req));
  if (vfsP == nullptr)
    return -toLinuxErr(E_NOT_MOUNTED);
  if (size > (size_t)INT32_MAX)
    size = INT32_MAX;
  RequestScope scope(req);
  cxiIovec_t iov{buf, size};
  cxiUio_t uio{&iov, 1, (int64_t)off, (int32_t)size, UIO_SYSSPACE};
  void* vinfoP = reinterpret_cast<void*>(fi->fh);
  int rc = zeltSlot<zeltRdWrFunc>(slot)(vfsP, nullptr, moduleOpenFlags(fi->flags), &uio, vinfoP,
                                        nullptr, nullptr, scope.cred(), 0);
  if (rc != 0)
    return -toLinuxErr(rc);
  return (long)(size - (size_t)uio.uio_resid);
}

// The read's bytes on their way to FUSE: one buffer per FUSE thread, kept
// from request to request, so that a read neither maps nor clears fresh
// memory.  Only the bytes the module moved are ever replied; null when no
// memory is left.
char* readBuffer(size_t size)
{
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t capacity = 0;
  if (size > capacity) {
    buf.reset(new (std::nothrow) char[size]);
    capacity = buf != nullptr ? size : 0;
  }
  return buf.get();
}

// A write takes the file's set-id bits away first, as Linux's does: 0 or a
// negative errno.
long takePrivs(fuse_req_t req, fuse_ino_t ino)
{
  HostSession* s = sessionOf(req);
  void* vfsP = mountOf(s);
  cxiNode_t* node = vfsP != nullptr ? nodeOf(s, ino) : nullptr;
  if (node == nullptr)
    return 0;   // the transfer answers for a mount that is gone
  uint32_t mode, uid, gid;
  cxiOSNodeOwnerMode(node, &mode, &uid, &gid);
  if (!(mode & (S_ISUID | S_ISGID)))
    return 0;   // the common write: nothing to take
  RequestScope scope(req);
  return -toLinuxErr(killPrivs(vfsP, node, scope.cred()));
}

}  // namespace

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
  char* buf = readBuffer(size);
  long n = buf != nullptr ? transfer(req, ZELT_READ, buf, size, off, fi) : -ENOMEM;
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_buf(req, buf, (size_t)n);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* fi)
{
  long n = takePrivs(req, ino);
  // The module only reads from a write's buffers.
  if (n == 0)
    n = transfer(req, ZELT_WRITE, const_cast<char*>(buf), size, off, fi);
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_write(req, (size_t)n);
}

}  // namespace host
