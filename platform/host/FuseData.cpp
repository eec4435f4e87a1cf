// The FUSE reads and writes of regular files: each request becomes the
// layer's I/O request over host memory and runs the module's read or write
// for the requester; the open's record travels in the file handle that the
// open gave FUSE.  Linux caches only the pages of mapped files: their
// page-ins (reads without a lock owner) and page-outs (writes from the page
// cache) go to the module as page transfers, the first one of a node after
// the module has counted its mapping.  Direct transfers must be aligned to
// 512 bytes, as Linux asks of its own file systems.  A page-in that a
// thread of this host brought about is refused (see hostFault).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/host/Cxi.h"
#include "platform/host/CxiMmap.h"
#include "platform/host/CxiUio.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/FuseXattr.h"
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
long transfer(fuse_req_t req, fuse_ino_t ino, int slot, char* buf, size_t size, off_t off,
              fuse_file_info* fi)
{
  void* vfsP = mountOf(sessionOf(req));
  if (vfsP == nullptr)
    return -toLinuxErr(E_NOT_MOUNTED);
  if (size > (size_t)INT32_MAX)
    size = INT32_MAX;
  RequestScope scope(req, RequestScope::withoutGroups);
  cxiIovec_t iov{buf, size};
  cxiUio_t uio{&iov, 1, (int64_t)off, (int32_t)size, UIO_SYSSPACE};
  void* vinfoP = reinterpret_cast<void*>(fi->fh);
  int rc = zeltSlot<zeltRdWrFunc>(slot)(vfsP, nullptr, moduleOpenFlags(fi->flags), &uio, vinfoP,
                                        nullptr, nullptr, scope.cred(), 0);
  // A transfer that fails part way answers the bytes it moved, as read(2)
  // and write(2) do: the module keeps what it wrote (the file has grown by
  // it), and the caller meets the error at its next call.
  int64_t moved = int64_t(size) - uio.uio_resid;
  if (rc != 0 && (moved <= 0 || moved > int64_t(size)))
    return -toLinuxErr(rc, slot == ZELT_READ ? "read" : "write",
                       heldNodeOf(sessionOf(req), ino));
  return long(moved);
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

// A write takes away first what Linux's takes: the file's set-id bits
// (from a writer other than root) and its security.capability (whoever
// writes).  0 or a negative errno.
long takePrivs(fuse_req_t req, fuse_ino_t ino)
{
  HostSession* s = sessionOf(req);
  void* vfsP = mountOf(s);
  cxiNode_t* node = vfsP != nullptr ? nodeOf(s, ino) : nullptr;
  if (node == nullptr)
    return 0;   // the transfer answers for a mount that is gone
  if (!knownWithoutCapability(node->osNodeP)) {
    RequestScope scope(req, RequestScope::withoutGroups);
    if (int rc = dropCapability(vfsP, node))
      return -rc;
  }
  uint32_t mode, uid, gid;
  cxiOSNodeOwnerMode(node, &mode, &uid, &gid);
  if (!(mode & (S_ISUID | S_ISGID)))
    return 0;   // the common write: nothing to take
  RequestScope scope(req);
  return -toLinuxErr(killPrivs(vfsP, node, scope.cred()));
}

constexpr size_t kDirectAlign = 512;

bool misaligned(const fuse_file_info* fi, size_t size, off_t off)
{
  return (fi->flags & O_DIRECT) && (size % kDirectAlign != 0 || off % off_t(kDirectAlign) != 0);
}

// The module counts the node's mapping before its first page transfer: a
// mapping through an open that may write is a write mapping (Linux does not
// say which mappings are shared and writable).
struct MappingCount {
  fuse_req_t req;
  void* vfsP;
  cxiNode_t* node;
  bool isWrite;
};

int countWithModule(void* arg)
{
  auto* c = static_cast<MappingCount*>(arg);
  RequestScope scope(c->req);
  return zeltSlot<zeltMmapFunc>(ZELT_MMAP)(c->vfsP, c->node, c->node->osNodeP, scope.cred(),
                                           nullptr, c->isWrite, 1);
}

void countMapping(fuse_req_t req, void* vfsP, cxiNode_t* node, const fuse_file_info* fi)
{
  bool isWrite = (fi->flags & O_ACCMODE) != O_RDONLY;
  MappingCount c{req, vfsP, node, isWrite};
  cxiCountMapping(node->osNodeP, isWrite ? MAPPED_WRITE : MAPPED_READ, countWithModule, &c);
}

// One page transfer; the bytes moved, or a negative Linux errno.
long pageTransfer(fuse_req_t req, fuse_ino_t ino, bool isRead, char* buf, size_t size, off_t off,
                  fuse_file_info* fi)
{
  HostSession* s = sessionOf(req);
  void* vfsP = mountOf(s);
  cxiNode_t* node = vfsP != nullptr ? nodeOf(s, ino) : nullptr;
  if (node == nullptr)
    return -(vfsP == nullptr ? ENOTCONN : ESTALE);
  // A page is written back only after it was read in.  The count with the
  // module may wait for a token as the transfer itself may, so it is part of
  // the transfer for a drop of the node's pages that waits for the kernel.
  pagingNode = node->osNodeP;
  cxiBeginPageTransfer(node->osNodeP);
  if (isRead)
    countMapping(req, vfsP, node, fi);
  cxibuf_t b{};
  b.b_page = buf;
  b.b_vp = node;
  b.b_vfsP = vfsP;
  b.b_vinfoP = reinterpret_cast<void*>(fi->fh);
  b.b_flags = isRead ? B_READ : B_STORE;
  b.b_bcount = uint32_t(size);
  b.b_offset = off;
  RequestScope scope(req, RequestScope::withoutGroups);
  zeltSlot<zeltQueueBufsFunc>(ZELT_QUEUE_BUFS)(&b);
  cxiEndPageTransfer(node->osNodeP);
  pagingNode = nullptr;
  if (b.b_flags & B_ERROR)
    return -b.b_error;
  return long(b.b_bcount - b.b_resid);
}

// Whether the requester is a thread of this host: one that copies a
// caller's memory (process_vm_readv/writev) and met a page of a mapped file
// of ours not yet read in.  It serves a request of the module, which may
// hold the very file's lock while it copies, and the page-in would wait for
// that lock while the copy waits for the page: the page-in fails, and the
// copy with it, as at a bad address.  The host's other page transfers
// (write-backs of the pages its notices drop) are page-outs.
bool hostFault(fuse_req_t req)
{
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%d", int(fuse_req_ctx(req)->pid));
  return ::access(path, F_OK) == 0;
}

}  // namespace

thread_local void* pagingNode = nullptr;

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
  char* buf = readBuffer(size);
  // Only the kernel's reads into the page cache come without a lock owner.
  bool pageIn = fi->lock_owner == 0;
  long n = buf == nullptr                 ? -ENOMEM
           : pageIn && hostFault(req)     ? -EFAULT
           : pageIn                       ? pageTransfer(req, ino, true, buf, size, off, fi)
           : misaligned(fi, size, off)    ? -EINVAL
                                          : transfer(req, ino, ZELT_READ, buf, size, off, fi);
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_buf(req, buf, (size_t)n);
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* fi)
{
  long n = fi->writepage ? 0 : misaligned(fi, size, off) ? -EINVAL : takePrivs(req, ino);
  // The module only reads from a write's buffers.
  if (n == 0 && fi->writepage)
    n = pageTransfer(req, ino, false, const_cast<char*>(buf), size, off, fi);
  else if (n == 0)
    n = transfer(req, ino, ZELT_WRITE, const_cast<char*>(buf), size, off, fi);
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_write(req, (size_t)n);
}

}  // namespace host
