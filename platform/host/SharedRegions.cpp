// Shared regions of the portability layer: each is a memory file that the
// host maps at one fixed address and passes to the calling process, which
// maps it at the same address, so every pointer stored in it is valid in the
// daemon, the host and the command programs alike.  The host counts which
// processes have each region mapped; a process that ended is not counted.
#include "platform/host/Cxi.h"
#include "platform/host/KernelThread.h"
#include "platform/host/QdServer.h"

#include "classes/basic/Errno.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The pidfd is -1 when it could not be opened; processEnded then goes by the pid alone.
struct Attacher {
  pid_t pid;
  int pidfd;
};

// The region owns memfd, kept open so that later attachers can be handed the same memory, and the
// pidfds of its attachers.
struct Region {
  uint64_t addr = 0;
  uint64_t len = 0;
  int memfd = -1;
  std::vector<Attacher> attached;
};

// Guards the table and the attacher lists. It is never held across askCallerToMap, which waits for
// the caller's answer and would stall every other user of the table.
std::mutex regionLock;
std::map<uint64_t, Region> regions;

bool processEnded(const Attacher& a)
{
  if (a.pidfd < 0)
    return ::kill(a.pid, 0) != 0 && errno == ESRCH;
  // A pidfd becomes readable when its process ends, so a poll that does not wait is enough, and a
  // reused pid cannot mislead it.
  pollfd p{a.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void dropEnded(Region& r)
{
  // The predicate closes the pidfd of each entry it drops, since erasing the entry alone would
  // leak it.
  auto end = std::remove_if(r.attached.begin(), r.attached.end(), [](const Attacher& a) {
    if (!processEnded(a))
      return false;
    if (a.pidfd >= 0)
      ::close(a.pidfd);
    return true;
  });
  r.attached.erase(end, r.attached.end());
}

bool isAttached(const Region& r, pid_t pid)
{
  for (const Attacher& a : r.attached)
    if (a.pid == pid)
      return true;
  return false;
}

void addAttacher(Region& r, pid_t pid)
{
  // A pid of 0 or less stands for no calling process. A process that attaches twice is listed
  // once, so one detach removes it.
  if (pid <= 0 || isAttached(r, pid))
    return;
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  r.attached.push_back({pid, pidfd});
}

void removeAttacher(Region& r, pid_t pid)
{
  for (size_t i = 0; i < r.attached.size(); i++)
    if (r.attached[i].pid == pid) {
      if (r.attached[i].pidfd >= 0)
        ::close(r.attached[i].pidfd);
      r.attached.erase(r.attached.begin() + long(i));
      return;
    }
}

// The errno of the caller's mmap in the internal numbering: a range that is
// taken is reported as EEXIST, anything else as no memory.
int mapError(int e)
{
  return e == EEXIST ? E_EXIST : E_NOMEM;
}

Region* findRegion(uint64_t addr)
{
  auto it = regions.find(addr);
  return it == regions.end() ? nullptr : &it->second;
}

}  // namespace

int cxiAllocSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment)
{
  if (m->size == 0)
    return E_INVAL;
  // The size is in units of 1024 bytes: a size of 4 gives a region of 4096 bytes.
  uint64_t len = uint64_t(m->size) * 1024;
  int memfd = ::memfd_create("karv-shared", MFD_CLOEXEC);
  if (memfd < 0)
    return E_NOMEM;
  if (::ftruncate(memfd, off_t(len)) != 0) {
    ::close(memfd);
    return E_NOMEM;
  }
  // A wanted address must not replace a mapping already there: MAP_FIXED_NOREPLACE fails with
  // EEXIST instead. With address 0 the kernel picks the place.
  int flags = MAP_SHARED | (m->address ? MAP_FIXED_NOREPLACE : 0);
  void* want = reinterpret_cast<void*>(m->address);
  void* got = ::mmap(want, len, PROT_READ | PROT_WRITE, flags, memfd, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
  // elsewhere, which counts here as a taken range.
  if (got == MAP_FAILED || (m->address && got != want)) {
    int e = got == MAP_FAILED ? errno : EEXIST;
    if (got != MAP_FAILED)
      ::munmap(got, len);
    ::close(memfd);
    return mapError(e);
  }
  uint64_t addr = reinterpret_cast<uint64_t>(got);
  pid_t pid = cxiGetPid();
  if (pid > 0) {
    // The caller maps the file before the region enters the table, so a failure only has to undo
    // the host's own mapping.
    int rc = host::askCallerToMap(addr, len, memfd);
    if (rc) {
      ::munmap(got, len);
      ::close(memfd);
      return rc == ESRCH ? E_SRCH : mapError(rc);
    }
  }
  std::lock_guard<std::mutex> g(regionLock);
  Region& r = regions[addr];
  r.addr = addr;
  r.len = len;
  r.memfd = memfd;
  addAttacher(r, pid);
  m->address = addr;
  return 0;
}

int cxiFreeSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment)
{
  Region r;
  {
    std::lock_guard<std::mutex> g(regionLock);
    Region* found = findRegion(m->address);
    if (!found)
      return E_INVAL;
    // The copy is taken and the entry erased under one lock, so of two concurrent frees one gets
    // the region and the other E_INVAL. The copy then owns the descriptors closed below.
    r = *found;
    regions.erase(m->address);
  }
  pid_t pid = cxiGetPid();
  if (pid > 0 && isAttached(r, pid))
    host::askCallerToMap(r.addr, r.len, -1);
  // Processes that still have it mapped keep their memory until they unmap.
  ::munmap(reinterpret_cast<void*>(r.addr), r.len);
  ::close(r.memfd);
  for (Attacher& a : r.attached)
    if (a.pidfd >= 0)
      ::close(a.pidfd);
  m->address = 0;
  m->size = 0;
  return 0;
}

void cxiFreeAllSharedMemory()
{
  std::vector<uint64_t> addrs;
  {
    // The addresses are collected first because cxiFreeSharedMemory takes regionLock itself and
    // erases from the map being walked.
    std::lock_guard<std::mutex> g(regionLock);
    for (auto& [addr, r] : regions)
      addrs.push_back(addr);
  }
  for (uint64_t a : addrs) {
    cxiMemoryMapping_t m;
    InitMemoryMapping(&m);
    m.address = a;
    cxiFreeSharedMemory(&m, false);
  }
}

int cxiAttachSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment)
{
  uint64_t addr, len;
  int memfd;
  {
    std::lock_guard<std::mutex> g(regionLock);
    Region* r = findRegion(m->address);
    if (!r)
      return E_INVAL;
    addr = r->addr;
    len = r->len;
    // The duplicate keeps the memory file open even if another thread frees the region while the
    // caller is being asked.
    memfd = ::dup(r->memfd);
  }
  pid_t pid = cxiGetPid();
  int rc = 0;
  if (pid > 0)
    rc = host::askCallerToMap(addr, len, memfd);
  ::close(memfd);
  if (rc)
    return rc == ESRCH ? E_SRCH : mapError(rc);
  std::lock_guard<std::mutex> g(regionLock);
  // Looked up again, since the region may have been freed while the lock was released.
  if (Region* r = findRegion(addr))
    addAttacher(*r, pid);
  return 0;
}

int cxiDetachSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment)
{
  uint64_t len;
  pid_t pid = cxiGetPid();
  {
    std::lock_guard<std::mutex> g(regionLock);
    Region* r = findRegion(m->address);
    if (!r)
      return E_INVAL;
    len = r->len;
    // The region stays in the table even when its last attacher leaves; cxiFreeSharedMemory
    // removes it.
    removeAttacher(*r, pid);
  }
  if (pid > 0)
    host::askCallerToMap(m->address, len, -1);
  return 0;
}

int cxiSharedMemoryMapCount(int exceptPid)
{
  std::lock_guard<std::mutex> g(regionLock);
  std::vector<pid_t> pids;
  // A process counts once however many regions it maps: with pid 10 in two regions, pid 20 in one
  // and exceptPid 20, the result is 1.
  for (auto& [addr, r] : regions) {
    dropEnded(r);
    for (const Attacher& a : r.attached)
      if (a.pid != exceptPid && std::find(pids.begin(), pids.end(), a.pid) == pids.end())
        pids.push_back(a.pid);
  }
  return int(pids.size());
}

bool cxiSharedMemoryContains(uint64_t addr, uint64_t len)
{
  std::lock_guard<std::mutex> g(regionLock);
  // upper_bound finds the first region that starts after addr, so only the one before it can hold
  // addr. With a region at 0x1000 of 0x1000 bytes, addr 0x1800 fits with len 0x800 but not 0x801.
  auto it = regions.upper_bound(addr);
  if (it == regions.begin())
    return false;
  --it;
  return addr >= it->second.addr && addr + len <= it->second.addr + it->second.len;
}
