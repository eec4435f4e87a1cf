// Who the caller of the current request is (also its supplementary groups),
// the kernel errno, and copies from and to the caller's memory with
// process_vm_readv/process_vm_writev (a bad address gives 14, as a kernel's
// copy would).
#include "platform/host/Cxi.h"
#include "platform/host/KernelThread.h"

#include "classes/basic/Errno.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

using host::currentKernelThread;

bool cxiIsSuperUser()
{
  host::KernelThread* kt = currentKernelThread();
  // The layer's own threads act for the host, which runs as root.
  return host::actsForCaller(kt) ? kt->callerUid == 0 : ::geteuid() == 0;
}

int cxiGetPid()
{
  host::KernelThread* kt = currentKernelThread();
  return host::actsForCaller(kt) ? int(kt->callerPid) : -1;
}

int cxiGetThreadId()
{
  return currentKernelThread()->id;
}

int cxiGetCallerTid()
{
  host::KernelThread* kt = currentKernelThread();
  return host::actsForCaller(kt) ? kt->callerTid : 0;
}

bool cxiIsZeltThread()
{
  return currentKernelThread()->conn != nullptr;
}

void cxiSetErrno(int e)
{
  currentKernelThread()->kernelErrno = e;
}

int cxiGetErrno()
{
  return currentKernelThread()->kernelErrno;
}

namespace {

// The numbers of the status text's "Groups:" line, at most max.
int parseGroups(const char* text, uint32_t* groups, int max)
{
  const char* p = std::strstr(text, "\nGroups:");
  if (p == nullptr)
    return -1;
  int n = 0;
  bool inNumber = false;
  for (p += 8; *p != 0 && *p != '\n'; p++) {
    if (*p >= '0' && *p <= '9') {
      if (!inNumber && n == max)
        break;
      if (!inNumber)
        groups[n++] = 0;
      groups[n - 1] = groups[n - 1] * 10 + uint32_t(*p - '0');
      inNumber = true;
    } else {
      inNumber = false;
    }
  }
  return n;
}

}  // namespace

namespace {

// Whether the status text's task acts as uid on files: the last of the
// "Uid:" line's real, effective, saved and file-system ids.  A number in
// the request's file may be another task's by now (its caller ended and
// the number was given again), whose groups are not the caller's.
bool actsAs(const char* text, uid_t uid)
{
  const char* p = std::strstr(text, "\nUid:");
  unsigned long ids[4];
  return p != nullptr &&
         std::sscanf(p + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4 &&
         ids[3] == uid;
}

// One read of a buffer that holds the whole status text where the groups
// fit: the text is made anew at each read from offset 0, so a read in two
// smaller pieces costs twice.  The groups line comes after a few short lines,
// and max groups take a few hundred bytes of it.  -1 when the file gives no
// text (its task has gone) or is another user's.
int groupsFrom(int fd, uid_t uid, uint32_t* groups, int max)
{
  char text[8192];
  size_t len = 0;
  for (;;) {
    ssize_t n = ::pread(fd, text + len, sizeof text - 1 - len, off_t(len));
    if (n <= 0)
      break;
    len += size_t(n);
    text[len] = 0;
    const char* line = std::strstr(text, "\nGroups:");
    if ((line != nullptr && std::strchr(line + 1, '\n') != nullptr) || len == sizeof text - 1)
      break;
  }
  text[len] = 0;
  return actsAs(text, uid) ? parseGroups(text, groups, max) : -1;
}

// The status file of the thread this worker served last.  It names that
// task and no other: once the task has gone, reads give nothing, even when
// a new thread takes its number, and the file is opened again.
struct KeptStatus {
  pid_t tid = 0;
  int fd = -1;
  void drop()
  {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  ~KeptStatus() { drop(); }
};
thread_local KeptStatus keptStatus;

}  // namespace

int host::readCallerGroups(uid_t uid, const char* statusPath, uint32_t* groups, int max)
{
  if (uid == 0)
    return 0;
  int fd = ::open(statusPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  int n = groupsFrom(fd, uid, groups, max);
  ::close(fd);
  return n;
}

int host::readThreadGroups(uid_t uid, pid_t tid, uint32_t* groups, int max)
{
  if (uid == 0)
    return 0;
  KeptStatus& k = keptStatus;
  if (k.fd >= 0 && k.tid == tid) {
    int n = groupsFrom(k.fd, uid, groups, max);
    if (n >= 0)
      return n;
  }
  k.drop();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", int(tid), int(tid));
  k.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (k.fd < 0)
    return -1;
  k.tid = tid;
  return groupsFrom(k.fd, uid, groups, max);
}

namespace {

// The process whose memory "user" addresses name: the caller, or the host
// itself on the layer's own threads.
pid_t userProcess()
{
  host::KernelThread* kt = currentKernelThread();
  return kt->conn ? kt->callerPid : host::hostPid();
}

// The running request's argument block came with it: a read of it needs
// no trip into the caller, and a write to it ends what the copy is worth.
bool inlineArgs(void* user, void* local, size_t len, bool toUser)
{
  host::KernelThread* kt = currentKernelThread();
  if (!kt->conn || !kt->argsInline)
    return false;
  uint64_t a = reinterpret_cast<uint64_t>(user);
  uint64_t end = kt->argAddr + sizeof kt->argWords;
  if (toUser) {
    if (a < end && kt->argAddr < a + len)
      kt->argsInline = false;
    return false;
  }
  if (a != kt->argAddr || len > sizeof kt->argWords)
    return false;
  std::memcpy(local, kt->argWords, len);
  return true;
}

int copyUser(void* user, void* local, size_t len, bool toUser)
{
  if (len == 0)
    return 0;
  if (!user)
    return E_FAULT;
  if (inlineArgs(user, local, len, toUser))
    return 0;
  iovec l{local, len};
  iovec r{user, len};
  ssize_t n = toUser ? ::process_vm_writev(userProcess(), &l, 1, &r, 1, 0)
                     : ::process_vm_readv(userProcess(), &l, 1, &r, 1, 0);
  return n == ssize_t(len) ? 0 : E_FAULT;
}

}  // namespace

int cxiCopyIn(const void* userAddr, void* kernelBuf, size_t len)
{
  return copyUser(const_cast<void*>(userAddr), kernelBuf, len, false);
}

int cxiCopyOut(const void* kernelBuf, void* userAddr, size_t len)
{
  return copyUser(userAddr, const_cast<void*>(kernelBuf), len, true);
}

int cxiCopyInstr(const void* userAddr, char* buf, size_t max, size_t* lenP)
{
  // Read page by page, so that a string that ends just before an unmapped
  // page is still read.
  const size_t page = 4096;
  uintptr_t a = reinterpret_cast<uintptr_t>(userAddr);
  size_t done = 0;
  while (done < max) {
    size_t chunk = page - ((a + done) % page);
    if (chunk > max - done)
      chunk = max - done;
    int rc = cxiCopyIn(reinterpret_cast<void*>(a + done), buf + done, chunk);
    if (rc)
      return rc;
    void* nul = std::memchr(buf + done, 0, chunk);
    if (nul) {
      if (lenP)
        *lenP = size_t(static_cast<char*>(nul) - buf);
      return 0;
    }
    done += chunk;
  }
  return 36;  // ENAMETOOLONG: no terminator within max bytes
}
