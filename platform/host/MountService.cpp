// The host's mount service (see MountService.h).  A mount makes the FUSE
// session first, so that the module's record can name it, then asks the
// module to mount and only on success puts the session on the mount point.
// An unmount runs the module's first phase, then takes the mount point away;
// the kernel's end of the connection brings the second phase (the session's
// destroy), after which the session's loop ends and its thread frees it.
// Where a copy of the mount in another mount namespace keeps the connection,
// the unmount ends it.
#include "platform/host/MountService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <atomic>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <unistd.h>

#include "classes/basic/Errno.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"
#include "platform/host/DeviceReaders.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseNotify.h"
#include "platform/host/FileServer.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/Host.h"
#include "platform/host/KernelThread.h"
#include "tasking/linux/HostMount.h"

namespace host {
namespace {

constexpr size_t kMaxPath = PATH_MAX;
constexpr size_t kMaxOptions = 4096;
constexpr int kFuseThreads = 16;
constexpr int kFuseReaders = 2;
// How long the device's readers must have sufficed before a worker that
// answered may wait aside instead of reading it again.
constexpr int64_t kReadersAsideAfter = 1000000000;
// How long the host's end waits for a session to end before it finishes
// the unmount itself.
constexpr auto kEndDeadline = std::chrono::seconds(5);
// How long a mount waits for the end of an unmounted session that still
// holds its mount point or device.
constexpr auto kEndingDeadline = std::chrono::seconds(30);
// How long an unmount that took the last mount of this namespace away waits
// for the kernel to end the connection before it ends it itself.
constexpr auto kCopyWait = std::chrono::seconds(1);

std::mutex mountsLock;
std::condition_variable mountEnded;
std::map<std::string, std::shared_ptr<HostSession>> mounts;   // by mount point
// The module's record of each served mount by its OS mount (the session),
// under a leaf lock of its own: the module asks while it holds its mounts
// lock, which the mount path takes under mountsLock.
std::mutex privLock;
std::map<void*, void*> privVfs;

void setPrivVfs(void* osVfs, void* vfsP)
{
  std::lock_guard<std::mutex> g(privLock);
  if (vfsP != nullptr)
    privVfs[osVfs] = vfsP;
  else
    privVfs.erase(osVfs);
}

// The layer's prune of an OS inode's names, on a mount still served.
void pruneServedNames(void* osVfs, void* osNodeP)
{
  std::lock_guard<std::mutex> g(privLock);
  if (privVfs.count(osVfs) != 0)
    pruneServedNode(osVfs, osNodeP);
}

// The layer's periodic flush (a kernel's update thread): Linux's sync(2)
// does not reach the module through FUSE, so the host syncs every served
// mount at this interval.  The state outlives the process's exit handlers,
// which a detached thread may still be waiting in.
constexpr auto kSyncInterval = std::chrono::seconds(30);
struct PeriodicSync {
  std::mutex lock;
  std::condition_variable wake;
  std::chrono::milliseconds interval = kSyncInterval;
  bool running = false;
};
PeriodicSync& periodic()
{
  static PeriodicSync* p = new PeriodicSync;
  return *p;
}

// The sessions served now, taken under the lock.
std::vector<std::shared_ptr<HostSession>> servedSessions()
{
  std::vector<std::shared_ptr<HostSession>> served;
  std::lock_guard<std::mutex> g(mountsLock);
  for (auto& m : mounts)
    if (m.second->served)
      served.push_back(m.second);
  return served;
}

// The module's sync of each served mount, on the update thread.
void syncServedMounts()
{
  std::vector<std::shared_ptr<HostSession>> served = servedSessions();
  for (auto& s : served) {
    // Counted, so that the record stays until the sync returns; the
    // session's requests go on meanwhile.
    void* vfsP = enterSession(s.get(), false);
    if (vfsP == nullptr)
      continue;
    zeltSlot<zeltVfsFunc>(ZELT_SYNCFS)(vfsP);
    leaveSession(s.get());
  }
}

void periodicSyncLoop()
{
  kupdateThread = true;
  PeriodicSync& p = periodic();
  std::unique_lock<std::mutex> g(p.lock);
  for (;;) {
    p.wake.wait_for(g, p.interval);
    g.unlock();
    syncServedMounts();
    g.lock();
  }
}

void startPeriodicSync()
{
  PeriodicSync& p = periodic();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.running)
    return;
  p.running = true;
  std::thread(periodicSyncLoop).detach();
}

}  // namespace

namespace {

// A reference of the host's own to the mount keeps it busy for the OS.
void setPin(HostSession* s, bool pin)
{
  std::lock_guard<std::mutex> g(s->pinLock);
  if (pin && s->pinFd < 0) {
    s->pinFd = ::open(s->mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (!pin && s->pinFd >= 0) {
    ::close(s->pinFd);
    s->pinFd = -1;
  }
}

}  // namespace

void* enterSession(HostSession* s, bool whileUnmounting)
{
  std::lock_guard<std::mutex> g(s->lock);
  if (s->finished || s->vfsP == nullptr || (s->unmountStarted && !whileUnmounting))
    return nullptr;
  s->hostCalls++;
  return s->vfsP;
}

void leaveSession(HostSession* s)
{
  std::lock_guard<std::mutex> g(s->lock);
  if (--s->hostCalls == 0)
    s->hostCallsDone.notify_all();
}

constexpr uint32_t DM_PREUNMOUNT = 3, DM_UNMOUNT = 4;

// A mount's data-management unmount event: 0, or the error of an answer
// that aborts it.
int unmountEvent(HostSession* s, uint32_t event, int force, int result)
{
  uint32_t appErr = 0;
  void *n1 = nullptr, *n2 = nullptr, *n3 = nullptr;
  int rc = zeltSlot<zeltDmUnmountFunc>(ZELT_DM_UNMOUNT_EVENT)(event, force ? 1 : 0, s->vfsP,
                                                             &appErr, &n1, &n2, &n3, result);
  if (rc == 0)
    return 0;
  return appErr != 0 ? (int)appErr : toLinuxErr(rc);
}

void finishSession(HostSession* s)
{
  setPin(s, false);
  std::unique_lock<std::mutex> g(s->lock);
  if (s->finished)
    return;
  s->finished = true;
  s->hostCallsDone.wait(g, [s] { return s->hostCalls == 0; });
  CallerScope self(hostPid(), 0, 0);
  // What file servers still hold open on the mount is closed while the
  // file system is served: the module's record goes with the mount.
  closeServerOpens(s);
  // The releases the kernel dropped with the connection: each such open
  // still holds its mappings' references and the module's open, which
  // would keep a removed file's node past the daemon's close.
  closeDroppedOpens(s);
  // As a kernel ends a super block: the inodes the kernel still knew go
  // (a file whose last link went is deleted while the file system is still
  // served), the idle inodes are evicted, then the file system's own end
  // runs, and the root goes last.  The kernel ended the mount by itself when
  // the module's first phase has not run yet.
  if (!s->unmountStarted) {
    // The kernel has taken the mount away already: an answer that aborts
    // the pre-unmount event cannot keep it.
    (void)unmountEvent(s, DM_PREUNMOUNT, 1, 0);
    dropSessionNodes(s);
    // Evicted before the daemon's unmount, each idle node clears its file's
    // kernel reference while the mount is bound: a removed file still
    // marked so at the file system's close panics it.
    zeltSlot<zeltVfsVoidFunc>(ZELT_UNCACHE)(s->vfsP);
    int rc = zeltSlot<zeltUnmountFunc>(ZELT_UNMOUNT)(s->vfsP, 1);
    (void)unmountEvent(s, DM_UNMOUNT, 1, rc);
  }
  dropSessionNodes(s);
  cxiReleaseMountRoot(s->se);
  zeltSlot<zeltVfsVoidFunc>(ZELT_UNCACHE)(s->vfsP);
  setPrivVfs(s->se, nullptr);
  zeltSlot<zeltVfsVoidFunc>(ZELT_FINISH_UNMOUNT)(s->vfsP);
  s->vfsP = nullptr;
}

// The id of a FUSE connection, given by its mount's device numbers, as the
// kernel's control file system names it; 0 if unreadable.
unsigned connectionId(const std::string& numbers)
{
  unsigned major = 0, minor = 0;
  if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
    return 0;
  return major << 20 | minor;
}

// The mount points of this namespace's mount table, unescaped, each with
// the device numbers ("major:minor") of its last mount.
std::map<std::string, std::string> listedMountPoints()
{
  std::map<std::string, std::string> points;
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f)
    return points;
  char line[2 * PATH_MAX], field[2 * PATH_MAX], numbers[64];
  while (std::fgets(line, sizeof line, f)) {
    // "id parent major:minor root point ...": octal escapes for blanks.
    if (std::sscanf(line, "%*s %*s %63s %*s %s", numbers, field) != 2)
      continue;
    std::string point;
    for (const char* c = field; *c; c++) {
      auto octal = [](char d) { return d >= '0' && d <= '7'; };
      if (c[0] == '\\' && octal(c[1]) && octal(c[2]) && octal(c[3])) {
        point += char((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
        c += 3;
      } else {
        point += *c;
      }
    }
    points[point] = numbers;
  }
  std::fclose(f);
  return points;
}

namespace {

// The session's workers.  They start as requests need them, as many as run
// at once, up to kFuseThreads.  The kernel hands each request to the reader
// of the device that has waited longest, so every idle worker left reading
// would take its turn and each request would go to a cold thread: only as
// many wait on the device as the load has lately needed, at least
// kFuseReaders, the others wait aside, the last one set aside first to be
// called back.
struct ParkedWorker {
  std::condition_variable called;
  bool go = false;   // under the workers' lock
};

struct Workers {
  std::mutex lock;
  std::vector<std::thread> threads;     // under lock
  DeviceReaders readers{kFuseReaders, kReadersAsideAfter};
  std::vector<ParkedWorker*> parked;    // under lock; the latest last
  bool ending = false;                  // under lock: a worker saw the session end
  HostSession* session = nullptr;       // whose node ids the requests name
};

void serveRequests(fuse_session* se, Workers* w);

// The OS inode a request read into buf works on, or null: the kernel's
// header names it by the node id it was given (the root's own id aside),
// whose lookup count holds the OS inode while the request is under way.
// Forgets may end the node, and a lock request may wait for long while
// changing nothing of it, so neither counts.  answersAttrs: the answer
// carries the node's attributes (an attribute request, a link), or the
// kernel drops them itself once answered (a change of the directory).  A
// request naming a node id shows that the kernel has its inode: a notice of
// its attributes that the kernel refused before goes first.
void* requestNode(HostSession* s, const fuse_buf& buf, bool* answersAttrs)
{
  *answersAttrs = false;
  if ((buf.flags & FUSE_BUF_IS_FD) || buf.size < sizeof(fuse_in_header))
    return nullptr;
  fuse_in_header h;
  std::memcpy(&h, buf.mem, sizeof h);
  switch (h.opcode) {
    case FUSE_FORGET: case FUSE_BATCH_FORGET: case FUSE_INIT: case FUSE_INTERRUPT:
    case FUSE_DESTROY: case FUSE_NOTIFY_REPLY:
      return nullptr;
    case FUSE_GETLK: case FUSE_SETLK: case FUSE_SETLKW:
      sendOwedNotice(s, h.nodeid);
      return nullptr;
    case FUSE_GETATTR: case FUSE_SETATTR: case FUSE_SYMLINK: case FUSE_MKNOD: case FUSE_MKDIR:
    case FUSE_UNLINK: case FUSE_RMDIR: case FUSE_RENAME: case FUSE_LINK: case FUSE_CREATE:
    case FUSE_RENAME2: case FUSE_TMPFILE:
      *answersAttrs = true;
      break;
    default:
      break;
  }
  sendOwedNotice(s, h.nodeid);
  return h.nodeid > FUSE_ROOT_ID ? osNodeOf(s, h.nodeid) : nullptr;
}

// Another worker, unless every one is already started (lock held).
void addWorker(fuse_session* se, Workers* w)
{
  if (w->threads.size() >= size_t(kFuseThreads))
    return;
  w->readers.addReader();
  w->threads.emplace_back(serveRequests, se, w);
}

// The last reader took a request: a worker set aside goes back to the
// device, else a new one starts, unless one came back meanwhile.
void callReader(fuse_session* se, Workers* w)
{
  std::lock_guard<std::mutex> g(w->lock);
  if (w->readers.readers() > 0)
    return;
  w->readers.ranOut(steadyNanos());
  if (w->parked.empty()) {
    addWorker(se, w);
    return;
  }
  ParkedWorker* p = w->parked.back();
  w->parked.pop_back();
  w->readers.addReader();   // on its behalf, as addWorker counts a new one
  p->go = true;
  p->called.notify_one();
}

// After a request: back to the device, or aside while readers are to
// spare (DeviceReaders).  false once the session ends.
bool returnToDevice(Workers* w, ParkedWorker* me)
{
  int othersBusy = 0;
  if (w->readers.answered(steadyNanos(), &othersBusy))
    return true;
  std::unique_lock<std::mutex> g(w->lock);
  if (w->ending)
    return false;
  if (!w->readers.goAside(othersBusy, steadyNanos()))
    return true;
  me->go = false;
  w->parked.push_back(me);
  me->called.wait(g, [&] { return me->go || w->ending; });
  if (me->go)
    return true;
  for (auto it = w->parked.begin(); it != w->parked.end(); ++it)
    if (*it == me) {
      w->parked.erase(it);
      break;
    }
  return false;
}

// A worker leaves: those set aside leave too, since the device will only
// ever answer the readers with the session's end.
void endWorkers(Workers* w)
{
  std::lock_guard<std::mutex> g(w->lock);
  w->ending = true;
  for (ParkedWorker* p : w->parked)
    p->called.notify_one();
}

// A worker of the session: reads the device and serves each request until
// the connection ends, which every read then reports.  Workers are never
// cancelled: one may be inside the C library (stdio's lock, while the
// library reports the aborted read) and a cancelled holder would keep that
// lock for ever, hanging the next worker and so the session's end.  A
// worker that takes the last reader's place calls another to the device
// first, so that a request that waits (a lock, a flush that needs a page
// written back) never leaves the device unread while workers remain.
void serveRequests(fuse_session* se, Workers* w)
{
  fuse_buf buf{};
  ParkedWorker me;
  KernelThread* kt = currentKernelThread();
  kt->owesAnswers = true;
  while (!fuse_session_exited(se)) {
    int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN)
      continue;
    if (res <= 0) {
      fuse_session_exit(se);
      break;
    }
    if (w->readers.took())
      callReader(se, w);
    bool answersAttrs = false;
    void* node = requestNode(w->session, buf, &answersAttrs);
    if (node != nullptr)
      beginNodeRequest(node);
    fuse_session_process_buf(se, &buf);
    if (node != nullptr)
      endNodeRequest(node, answersAttrs);
    giveOwedAnswers(kt);
    if (!returnToDevice(w, &me))
      break;
  }
  endWorkers(w);
  std::free(buf.mem);
}

void runSession(std::shared_ptr<HostSession> s)
{
  Workers workers;
  workers.session = s.get();
  {
    std::lock_guard<std::mutex> g(workers.lock);
    addWorker(s->se, &workers);
  }
  // Threads are only added while a worker still runs: once the first one
  // joined, the list can only have ended growing after the last one ends.
  for (size_t i = 0;; i++) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(workers.lock);
      if (i == workers.threads.size())
        break;
      t = std::move(workers.threads[i]);
    }
    t.join();
  }
  // The kernel ended the connection: the lock requests still asleep end,
  // and with no destroy request (an aborted connection) the second phase
  // runs here.
  endLockWaits(s.get());
  finishSession(s.get());
  stopKernelNames(s.get());
  // An aborted connection (umount -f while files are open, whose unmount
  // then fails busy) leaves a dead mount that answers ENOTCONN: it goes
  // from the mount point now, as the file system has.
  if (listedMountPoints().count(s->mountPoint) != 0)
    ::umount2(s->mountPoint.c_str(), MNT_DETACH);
  // Once the device is closed the id may name another mount's connection.
  forgetConnection(s->connection);
  // The library's own end of the mount frees its copy of the mount point;
  // with the connection ended it only closes the device.
  fuse_session_unmount(s->se);
  fuse_session_destroy(s->se);
  std::lock_guard<std::mutex> g(mountsLock);
  mounts.erase(s->mountPoint);
  mountEnded.notify_all();
}

// Commas separate FUSE options: the device name keeps its own escaped.
std::string fsnameOption(const std::string& device)
{
  std::string o = "fsname=";
  for (char c : device) {
    if (c == ',' || c == '\\')
      o += '\\';
    o += c;
  }
  // Reads come in pieces of two blocks of the default size, which a long
  // read from page-aligned memory cuts on block boundaries.  The kernel
  // checks modes too: it sends no request for the open of a FIFO or a
  // socket, so the module's checks never see one.
  return o + ",subtype=karv,allow_other,default_permissions,max_read=" +
         std::to_string(kFuseMaxRead);
}

// "ro", or "rs": the daemon opens a restricted mount read-only, without a
// log or allocation maps, so nothing may try to change it.
bool readOnlyOption(const std::string& options)
{
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find(',', pos);
    size_t len = end == std::string::npos ? std::string::npos : end - pos;
    if (options.compare(pos, len, "ro") == 0 || options.compare(pos, len, "rs") == 0)
      return true;
    if (end == std::string::npos)
      break;
    pos = end + 1;
  }
  return false;
}

fuse_session* newSession(const std::string& device, bool readOnly, HostSession* s)
{
  std::string opt = fsnameOption(device) + (readOnly ? ",ro" : "");
  const char* argv[] = {"karvhost", "-o", opt.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_session* se = fuse_session_new(&args, &fileOperations, sizeof fileOperations, s);
  fuse_opt_free_args(&args);
  return se;
}

// The module mounts the device, then the session goes on the mount point.
int mountSession(const std::shared_ptr<HostSession>& s, const std::string& options)
{
  bool readOnly = readOnlyOption(options);
  s->se = newSession(s->device, readOnly, s.get());
  if (!s->se)
    return EINVAL;
  void* root = nullptr;
  int64_t rootIno = -1;
  const char* dev = s->device.c_str();
  int rc = zeltSlot<zeltMountFunc>(ZELT_MOUNT)(s->se, int(::sysconf(_SC_PAGESIZE)), dev, dev,
                                               options.c_str(), &s->vfsP, &root, &rootIno,
                                               nullptr, cxiGetPid(), -1, readOnly, 0);
  if (rc) {
    fuse_session_destroy(s->se);
    return toLinuxErr(rc);
  }
  s->rootNode = static_cast<cxiNode_t*>(root);
  setPrivVfs(s->se, s->vfsP);
  cxiSetPruneFn(pruneServedNames);
  startKernelNames(s.get());
  raiseRequestPageLimit();
  if (fuse_session_mount(s->se, s->mountPoint.c_str()) != 0) {
    finishSession(s.get());
    stopKernelNames(s.get());
    fuse_session_destroy(s->se);
    return EIO;
  }
  // Without the host's channel (no memory for it) the session keeps the
  // pages the kernel grants by default.
  useHostChannel(s.get());
  auto listed = listedMountPoints();
  auto it = listed.find(s->mountPoint);
  if (it != listed.end()) {
    raiseReadAhead(it->second);
    s->connection = connectionId(it->second);
    noteConnection(s->connection, fuse_session_fd(s->se), s->mountPoint);
  }
  return 0;
}

// The canonical name of a mount point, found from its parent, so that a
// point on which a file system is mounted is not looked into: 0 or an errno.
int mountPointOf(const char* given, std::string* out)
{
  std::string path = given;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char real[PATH_MAX];
  if (name.empty() || name == "." || name == "..") {
    if (!::realpath(path.c_str(), real))
      return errno;
    *out = real;
    return 0;
  }
  if (!::realpath(parent.c_str(), real))
    return errno;
  *out = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + name;
  return 0;
}

int checkDirectory(const std::string& path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// An unmount returns once the kernel has taken the mount away, while the
// file system's end runs after it in the session's thread (the module's
// unmount, the daemon's); until then the file system is still mounted.  A
// served session on the point or of the device that the mount table no
// longer lists is such an ending one.
std::shared_ptr<HostSession> endingSession(const HostSession& s)
{
  std::map<std::string, std::string> listed;
  bool read = false;
  for (auto& m : mounts) {
    if (!m.second->served || (m.first != s.mountPoint && m.second->device != s.device))
      continue;
    if (!read) {
      listed = listedMountPoints();
      read = true;
    }
    if (!listed.count(m.first))
      return m.second;
  }
  return nullptr;
}

// Whether the kernel still serves the FUSE connection of a device
// descriptor: an ended one reports an error.
bool connectionLives(int fd)
{
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// A lazy unmount (umount -l) of a mount with open files leaves its
// connection, and so the file system, served until the last of them is
// closed; no unmount has begun.  An unmount's connection ends at once.
bool detachedInUse(HostSession& s)
{
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.unmountStarted)
      return false;
  }
  return connectionLives(fuse_session_fd(s.se));
}

// Waits under mountsLock until no ending session holds the mount's point
// or device, so that a mount right after an unmount finds the file system
// unmounted, as a kernel's unmount leaves it; false past the deadline, and
// at once for a mount detached while in use, which ends only when its
// files are closed.
bool awaitEndingSessions(std::unique_lock<std::mutex>& g, const HostSession& s)
{
  auto until = std::chrono::steady_clock::now() + kEndingDeadline;
  while (std::shared_ptr<HostSession> ending = endingSession(s)) {
    if (detachedInUse(*ending))
      return false;
    const std::string& point = ending->mountPoint;
    auto gone = [&] {
      auto it = mounts.find(point);
      return it == mounts.end() || it->second != ending;
    };
    if (!mountEnded.wait_until(g, until, gone))
      return false;
  }
  return true;
}

int doMount(const char* device, const char* mountPointGiven, const char* options)
{
  if (!*device)
    return EINVAL;
  auto s = std::make_shared<HostSession>();
  s->device = device;
  if (int rc = mountPointOf(mountPointGiven, &s->mountPoint))
    return rc;
  std::unique_lock<std::mutex> g(mountsLock);
  if (!awaitEndingSessions(g, *s) || mounts.count(s->mountPoint))
    return EBUSY;
  if (int rc = checkDirectory(s->mountPoint))
    return rc;
  mounts[s->mountPoint] = s;   // keeps a concurrent mount on this point out
  g.unlock();
  int rc = mountSession(s, options);
  g.lock();
  if (rc) {
    mounts.erase(s->mountPoint);
    return rc;
  }
  s->served = true;
  std::thread(runSession, s).detach();
  g.unlock();
  startPeriodicSync();
  return 0;
}

std::shared_ptr<HostSession> sessionAt(const std::string& mountPoint)
{
  std::lock_guard<std::mutex> g(mountsLock);
  auto it = mounts.find(mountPoint);
  return it == mounts.end() || !it->second->served ? nullptr : it->second;
}

// Waits until the session is gone from the table, at most until the deadline.
bool awaitEnd(const std::string& mountPoint, std::chrono::steady_clock::time_point until)
{
  std::unique_lock<std::mutex> g(mountsLock);
  return mountEnded.wait_until(g, until, [&] { return !mounts.count(mountPoint); });
}

void awaitEnd(const std::string& mountPoint)
{
  std::unique_lock<std::mutex> g(mountsLock);
  mountEnded.wait(g, [&] { return !mounts.count(mountPoint); });
}

int doUnmount(const std::string& mountPoint, int force)
{
  std::shared_ptr<HostSession> s = sessionAt(mountPoint);
  if (!s)
    return EINVAL;
  // A mount in use stays, and the module is not asked: the kernel tells
  // (a mount that is not busy is only marked expired by this call).
  if (!force && ::umount2(mountPoint.c_str(), MNT_EXPIRE) != 0 && errno == EBUSY)
    return EBUSY;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->unmountStarted)
      return EINVAL;
    if (int abort = unmountEvent(s.get(), DM_PREUNMOUNT, force, 0))
      return abort;
    int rc = zeltSlot<zeltUnmountFunc>(ZELT_UNMOUNT)(s->vfsP, force ? 1 : 0);
    (void)unmountEvent(s.get(), DM_UNMOUNT, force, rc ? toLinuxErr(rc) : 0);
    if (rc)
      return toLinuxErr(rc);
    s->unmountStarted = true;
  }
  // The file system is gone for the daemon; a user that came in the
  // meantime only delays the end of the mount point.
  if (force) {
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    return 0;
  }
  int device = ::fcntl(fuse_session_fd(s->se), F_DUPFD_CLOEXEC, 0);
  bool lastHere = ::umount2(mountPoint.c_str(), 0) == 0;
  if (!lastHere)
    ::umount2(mountPoint.c_str(), MNT_DETACH);
  auto now = std::chrono::steady_clock::now();
  // A copy of the mount in a mount namespace made while it was mounted
  // keeps the connection for that namespace's life, served by a file system
  // the module has unmounted: the connection ends, the copy answers
  // ENOTCONN.  While the connection lives no other mount has its numbers.
  if (lastHere && !awaitEnd(mountPoint, now + kCopyWait) && connectionLives(device))
    abortConnections(&s->connection, 1);
  // With the connection ended the session's end is our own work alone: the
  // unmount returns once it is over, however long a busy machine makes it.
  // A mount that a user still holds lingers only as long as the deadline.
  bool ended = lastHere && !connectionLives(device);
  if (device >= 0)
    ::close(device);
  if (ended)
    awaitEnd(mountPoint);
  else
    awaitEnd(mountPoint, now + kEndDeadline);
  return 0;
}

// Copies a string of the call in from the caller: 0 or an errno.
int copyString(long userAddr, char* buf, size_t max)
{
  size_t len;
  int rc = cxiCopyInstr(reinterpret_cast<void*>(userAddr), buf, max, &len);
  return rc == 0 ? 0 : rc == E_FAULT ? EFAULT : ENAMETOOLONG;
}

}  // namespace

}  // namespace host

void host::dropRightPins()
{
  for (auto& s : servedSessions())
    setPin(s.get(), false);
}

void cxiPinMount(void* osVfs, int pin)
{
  std::shared_ptr<host::HostSession> s;
  for (auto& m : host::servedSessions())
    if (m->se == osVfs)
      s = m;
  if (s)
    host::setPin(s.get(), pin != 0);
}

namespace host {

std::shared_ptr<HostSession> sessionOfDevice(dev_t dev)
{
  // Each mount point's device, asked of its own session (outside the lock).
  for (auto& s : servedSessions()) {
    struct stat st;
    if (::stat(s->mountPoint.c_str(), &st) == 0 && st.st_dev == dev)
      return s;
  }
  return nullptr;
}

int serveMountCall(unsigned code, unsigned long arg)
{
  if (!cxiIsSuperUser())
    return EPERM;
  long w[5];
  if (cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w))
    return EFAULT;
  std::unique_ptr<char[]> path(new char[kMaxPath]);
  if (int rc = copyString(w[code == HOST_MOUNT_CODE ? 1 : 0], path.get(), kMaxPath))
    return rc;
  if (code == HOST_UNMOUNT_CODE) {
    std::string mountPoint;
    if (int rc = mountPointOf(path.get(), &mountPoint))
      return rc;
    return doUnmount(mountPoint, w[1] ? 1 : 0);
  }
  std::unique_ptr<char[]> device(new char[kMaxPath]), options(new char[kMaxOptions]);
  if (int rc = copyString(w[0], device.get(), kMaxPath))
    return rc;
  if (int rc = copyString(w[2], options.get(), kMaxOptions))
    return rc;
  return doMount(device.get(), path.get(), options.get());
}

namespace {

// The session of a mount point still in the table, if any.
std::shared_ptr<HostSession> sessionStillAt(const std::string& mountPoint)
{
  std::lock_guard<std::mutex> g(mountsLock);
  auto it = mounts.find(mountPoint);
  return it == mounts.end() ? nullptr : it->second;
}

}  // namespace

void unmountAll()
{
  // The module's unmount asks the daemon while it runs, as the process that
  // ends the mounts: here the host itself.
  CallerScope self(hostPid(), 0, 0);
  std::vector<std::string> points;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    for (auto& m : mounts)
      points.push_back(m.first);
  }
  auto until = std::chrono::steady_clock::now() + kEndDeadline;
  for (const std::string& p : points)
    doUnmount(p, 1);
  // A mount that outlives the deadline has files held open, or requests
  // its workers cannot finish: its connection ends, so that every process
  // waiting on it (and every notice of ours that waits on such a process)
  // gets its error, and its workers return.
  std::vector<unsigned> lingering;
  for (const std::string& p : points)
    if (!awaitEnd(p, until))
      if (std::shared_ptr<HostSession> s = sessionStillAt(p))
        lingering.push_back(s->connection);
  if (lingering.empty())
    return;
  abortConnections(lingering.data(), int(lingering.size()));
  until = std::chrono::steady_clock::now() + kEndDeadline;
  for (const std::string& p : points)
    if (!awaitEnd(p, until))
      if (std::shared_ptr<HostSession> s = sessionStillAt(p))
        finishSession(s.get());
}

void setSyncInterval(std::chrono::milliseconds interval)
{
  PeriodicSync& p = periodic();
  std::lock_guard<std::mutex> g(p.lock);
  p.interval = interval;
  p.wake.notify_all();
}

int mountCount()
{
  std::lock_guard<std::mutex> g(mountsLock);
  return int(mounts.size());
}

}  // namespace host

void* cxiGetPrivVfsP(void* osVfs)
{
  std::lock_guard<std::mutex> g(host::privLock);
  auto it = host::privVfs.find(osVfs);
  return it == host::privVfs.end() ? nullptr : it->second;
}
