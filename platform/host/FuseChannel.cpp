// The pages a FUSE request may carry.  A write from a buffer that does not
// start on a page boundary spans one page more than its bytes fill, so with
// the kernel's usual 256 pages a 1 MiB write arrives as two requests and the
// module sees a partial last block and a tail of a few bytes.  The session's
// device is read and answered through the host, whose INIT answer asks for
// the pages an unaligned write of the largest size needs, lets files whose
// opens bypass the page cache be mapped where the kernel offers it, and
// lets their faults read ahead as far as one read request carries.
#include <fcntl.h>
#include <linux/fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host/FuseRequests.h"

namespace host {
namespace {

const char kPagesLimitPath[] = "/proc/sys/fs/fuse/max_pages_limit";

// The kernel's limit, or 0 where it has none to read.
unsigned readPagesLimit()
{
  FILE* f = std::fopen(kPagesLimitPath, "r");
  if (f == nullptr)
    return 0;
  unsigned limit = 0;
  if (std::fscanf(f, "%u", &limit) != 1)
    limit = 0;
  std::fclose(f);
  return limit;
}

bool writePagesLimit(unsigned pages)
{
  int fd = ::open(kPagesLimitPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u\n", pages);
  bool ok = ::write(fd, text, size_t(n)) == n;
  ::close(fd);
  return ok;
}

size_t pageSize()
{
  return size_t(::sysconf(_SC_PAGESIZE));
}

// The kernel's offer, in the second word of the INIT flags, to map files
// whose opens bypass the page cache (FUSE 7.39): shared mappings then keep
// their pages in the inode's page cache, which the kernel writes back
// before a direct transfer and drops after a direct write.
constexpr uint32_t kDirectIoAllowMmap2 = 1u << (36 - 32);

ssize_t channelRead(int fd, void* buf, size_t len, void* userdata)
{
  ssize_t n = ::read(fd, buf, len);
  if (n >= ssize_t(sizeof(fuse_in_header))) {
    const auto* in = static_cast<const fuse_in_header*>(buf);
    auto* s = static_cast<HostSession*>(userdata);
    if (in->opcode == FUSE_INIT) {
      s->initUnique = in->unique;
      const auto* init = reinterpret_cast<const fuse_init_in*>(in + 1);
      bool ext = size_t(n) >= sizeof *in + offsetof(fuse_init_in, flags2) + sizeof(uint32_t) &&
                 (init->flags & FUSE_INIT_EXT);
      s->initFlags2 = ext ? init->flags2 : 0;
    }
  }
  return n;
}

// The INIT answer asks for the pages of an unaligned write of its own
// max_write; every other answer goes out as it is.
ssize_t channelWritev(int fd, iovec* iov, int count, void* userdata)
{
  auto* s = static_cast<HostSession*>(userdata);
  constexpr size_t kPagesEnd = offsetof(fuse_init_out, max_pages) + sizeof(uint16_t);
  const auto* out = static_cast<const fuse_out_header*>(iov[0].iov_base);
  uint64_t init = s->initUnique;
  if (init != 0 && count >= 2 && iov[0].iov_len >= sizeof *out && out->unique == init &&
      out->error == 0 && iov[1].iov_len >= kPagesEnd) {
    auto* answer = static_cast<fuse_init_out*>(iov[1].iov_base);
    unsigned pages = pagesForWrite(answer->max_write, pageSize());
    if ((answer->flags & FUSE_MAX_PAGES) && answer->max_pages < pages)
      answer->max_pages = uint16_t(pages);
    // The kernel keeps the lower of this and the read-ahead that the
    // mount's device has (raiseReadAhead sets it, before or after).
    if (answer->max_readahead < kFuseMaxRead)
      answer->max_readahead = kFuseMaxRead;
    constexpr size_t kFlags2End = offsetof(fuse_init_out, flags2) + sizeof(uint32_t);
    if ((s->initFlags2 & kDirectIoAllowMmap2) && iov[1].iov_len >= kFlags2End) {
      answer->flags |= FUSE_INIT_EXT;
      answer->flags2 |= kDirectIoAllowMmap2;
    }
    s->initUnique = 0;
  }
  return ::writev(fd, iov, count);
}

// Linux's notices that make every name the kernel holds of the mount be
// looked up again at its next use (FUSE 7.44; no lock taken) and that prune
// the unused names of inodes (FUSE 7.45).
constexpr int32_t kNotifyNewEpoch = 8;
constexpr int32_t kNotifyPrune = 9;
struct PruneNotice {
  fuse_out_header h;
  uint32_t count;
  uint32_t padding;
  uint64_t spare;
  uint64_t nodeid;
};

// A notice the kernel refuses, with what its lack means, is told once.
void tellLackOnce(std::once_flag& told, const char* notice, const char* meaning)
{
  int err = errno;
  std::call_once(told, [&] {
    std::printf("karvhost: the kernel does not %s on request (%s): %s\n", notice,
                std::strerror(err), meaning);
    std::fflush(stdout);
  });
}

}  // namespace

void pruneKernelNames(fuse_session* se, fuse_ino_t ino)
{
  PruneNotice n{};
  n.h.len = sizeof n;
  n.h.error = kNotifyPrune;
  n.count = 1;
  n.nodeid = ino;
  // A missing inode is not an error; a kernel without the notice keeps
  // its names until it looks them up again.
  static std::once_flag told;
  if (::write(fuse_session_fd(se), &n, sizeof n) < 0 && errno != ENOENT)
    tellLackOnce(told, "prune FUSE names",
                 "names removed on other nodes are let go only when looked up");
}

void expireAllKernelNames(fuse_session* se)
{
  fuse_out_header h{};
  h.len = sizeof h;
  h.error = kNotifyNewEpoch;
  static std::once_flag told;
  if (::write(fuse_session_fd(se), &h, sizeof h) < 0)
    tellLackOnce(told, "expire all FUSE names",
                 "names under a directory whose search right is taken go a moment later");
}

// Its last byte lies at most pageSize - 1 + bytes - 1 past the first page's
// start.
unsigned pagesForWrite(size_t bytes, size_t pageSize)
{
  return bytes < 2 ? unsigned(bytes) : unsigned((bytes - 2) / pageSize + 2);
}

void raiseRequestPageLimit()
{
  static std::mutex raising;
  std::lock_guard<std::mutex> g(raising);
  unsigned want = pagesForWrite(kFuseMaxWrite, pageSize());
  unsigned limit = readPagesLimit();
  if (limit == 0 || limit >= want || ::geteuid() != 0)
    return;
  if (writePagesLimit(want))
    std::printf("karvhost: raised the kernel's FUSE pages per request from %u to %u, so that"
                " a write of %u bytes arrives whole from any buffer\n",
                limit, want, kFuseMaxWrite);
  else
    std::printf("karvhost: the kernel's FUSE pages per request stay at %u (%s): a write of"
                " %u bytes from a buffer off a page boundary arrives in two requests\n",
                limit, std::strerror(errno), kFuseMaxWrite);
  std::fflush(stdout);
}

// Only mapped files are read through the kernel's page cache.  With its
// default read-ahead of 128 KiB a mapping read from start to end with the
// sequential hint (MADV_SEQUENTIAL) is faulted in mostly a page per
// request; with one read request's worth each fault reads that much.
void raiseReadAhead(const std::string& devNumbers)
{
  std::string path = "/sys/class/bdi/" + devNumbers + "/read_ahead_kb";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u\n", kFuseMaxRead / 1024);
  bool ok = fd >= 0 && ::write(fd, text, size_t(n)) == n;
  if (fd >= 0)
    ::close(fd);
  static std::once_flag told;
  if (!ok)
    tellLackOnce(told, "let mapped files read ahead further",
                 "a mapping read with the sequential hint faults in a page at a time");
}

int useHostChannel(HostSession* s)
{
  fuse_custom_io io{};
  io.read = channelRead;
  io.writev = channelWritev;
  return fuse_session_custom_io(s->se, &io, fuse_session_fd(s->se));
}

}  // namespace host
