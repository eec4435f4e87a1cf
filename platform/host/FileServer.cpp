// The layer's side of file servers on this node (see
// tasking/linux/HostFileServer.h): the opens a server's connection makes by
// path with its caller's identity, the share reservations and oplocks it
// takes on them through the module, the breaks the module queues to it, and
// NFS reads and writes through the module's NFS open cache.  A connection's
// opens are closed when it ends, so a server that dies leaves nothing held.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/CxiNode.h"
#include "platform/host/CxiUio.h"
#include "platform/host/FileServer.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/KernelThread.h"
#include "platform/host/MountService.h"
#include "tasking/Mailbox.h"
#include "tasking/linux/HostFileServer.h"

namespace host {
namespace {

constexpr int kPathMax = 4096;
constexpr int ZELT_GET_NFS = 45, ZELT_RELEASE_NFS = 46, ZELT_SMB_LOCK_CONTROL = 49,
              ZELT_SMB_OPLOCK_STATE = 51, ZELT_SET_SMB_OPLOCK = 52, ZELT_RESERVE_SHARE = 54,
              ZELT_RESERVE_DELEGATION = 55;

struct Break {
  long handle;
  int newMode;
};

struct Client;

// One open of a server: the breaks of its oplock go to its client.
struct ServerOpen {
  long handle;
  Client* client;
  std::shared_ptr<HostSession> session;
  void* vfs;
  cxiNode_t* node;
  void* osNode;
  void* vinfo;
  int modFlags;
};

struct Client {
  std::vector<std::shared_ptr<ServerOpen>> opens;
  std::deque<Break> breaks;
  long nextHandle = 1;
};

std::mutex serverLock;                 // the clients and their breaks
std::condition_variable breakArrived;
std::map<const void*, std::unique_ptr<Client>> clients;   // by connection
std::mutex notifyLock;
std::condition_variable fileNotified;

// The caller's credential without its supplementary groups, which can only
// narrow what it allows.
struct Cred {
  alignas(8) char area[CRED_INLINE_BYTES];
  ext_cred_t* get() { return reinterpret_cast<ext_cred_t*>(area); }
};
void callerCred(Cred* c)
{
  KernelThread* kt = currentKernelThread();
  ext_cred_t* e = c->get();
  e->uid = kt->callerUid;
  e->gid = kt->callerGid;
  e->nGroups = 0;
  e->credFlags = 0;
}

const void* connKey() { return currentKernelThread()->conn; }

Client* clientOf(const void* key, bool make)
{
  auto it = clients.find(key);
  if (it != clients.end())
    return it->second.get();
  if (!make)
    return nullptr;
  return (clients[key] = std::make_unique<Client>()).get();
}

// The caller's own open of a handle, or null (another's handle is refused).
std::shared_ptr<ServerOpen> openOf(long handle)
{
  std::lock_guard<std::mutex> g(serverLock);
  Client* c = clientOf(connKey(), false);
  if (c == nullptr)
    return nullptr;
  for (auto& o : c->opens)
    if (o->handle == handle)
      return o;
  return nullptr;
}

// Takes an open off its client's list, with the breaks queued for it
// (serverLock held); false when it was no longer listed.
bool unlist(ServerOpen* o)
{
  Client* c = o->client;
  auto it = std::find_if(c->opens.begin(), c->opens.end(),
                         [&](const std::shared_ptr<ServerOpen>& p) { return p.get() == o; });
  if (it == c->opens.end())
    return false;
  c->opens.erase(it);
  c->breaks.erase(std::remove_if(c->breaks.begin(), c->breaks.end(),
                                 [&](const Break& b) { return b.handle == o->handle; }),
                  c->breaks.end());
  return true;
}

// A server's call on a mount, counted by its session so that the mount's
// end waits for it and closes the opens left (closeServerOpens); refused
// once the mount has ended.
class SessionCall {
 public:
  explicit SessionCall(std::shared_ptr<HostSession> s)
      : s_(std::move(s)), vfs_(s_ != nullptr ? enterSession(s_.get(), true) : nullptr)
  {
  }
  ~SessionCall()
  {
    if (vfs_ != nullptr)
      leaveSession(s_.get());
  }
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;
  void* vfs() const { return vfs_; }

 private:
  std::shared_ptr<HostSession> s_;
  void* vfs_;
};

int copyPath(long user, std::string* out)
{
  std::unique_ptr<char[]> buf(new char[kPathMax]);
  int rc = cxiCopyInstr(reinterpret_cast<void*>(user), buf.get(), kPathMax, nullptr);
  if (rc != 0)
    return rc;
  *out = buf.get();
  return 0;
}

// The node of a path inside the mount of device dev, walked with the
// caller's search permission under the call's count on the mount (*callP);
// referenced (cxiPutOSNode gives it back).
int walk(long dev, long userPath, ext_cred_t* cred, std::unique_ptr<SessionCall>* callP,
         std::shared_ptr<HostSession>* sP, void** vfsP, cxiNode_t** nodeP, void** osNodeP)
{
  std::string path;
  if (int rc = copyPath(userPath, &path))
    return rc;
  auto s = sessionOfDevice(dev_t(dev));
  *callP = std::make_unique<SessionCall>(s);
  void* vfs = (*callP)->vfs();
  if (vfs == nullptr || s->rootNode == nullptr)
    return ENODEV;
  cxiNode_t* node = s->rootNode;
  void* os = node->osNodeP;
  if (cxiRefOSNode(nullptr, node, os, 1) != 1)
    return ESTALE;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    std::string name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? path.size() : end + 1;
    if (name.empty() || name == ".")
      continue;
    int rc = zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_SEARCH, 0, cred);
    void* childOs = nullptr;
    cxiNode_t* child = nullptr;
    if (rc == 0) {
      int64_t ino = -1;
      unsigned flags = 0;
      rc = zeltSlot<zeltLookupFunc>(ZELT_LOOKUP)(vfs, os, node, nullptr, name.c_str(), &childOs,
                                                 &child, &ino, nullptr, &flags, cred);
    }
    cxiPutOSNode(os);
    if (rc != 0)
      return rc;
    node = child;
    os = childOs;
  }
  *sP = s;
  *vfsP = vfs;
  *nodeP = node;
  *osNodeP = os;
  return 0;
}

// A file named by a server's request, walked with its caller's identity.
struct Target {
  Cred cred;
  std::unique_ptr<SessionCall> call;
  std::shared_ptr<HostSession> s;
  void* vfs = nullptr;
  cxiNode_t* node = nullptr;
  void* os = nullptr;
};
int walkTo(long dev, long userPath, Target* t)
{
  callerCred(&t->cred);
  return walk(dev, userPath, t->cred.get(), &t->call, &t->s, &t->vfs, &t->node, &t->os);
}

int moduleFlags(int linuxFlags)
{
  int acc = linuxFlags & O_ACCMODE;
  return acc == O_RDONLY ? kModRead : acc == O_WRONLY ? kModWrite : kModRead | kModWrite;
}

unsigned wantedAccess(int linuxFlags)
{
  int acc = linuxFlags & O_ACCMODE;
  return (acc != O_WRONLY ? CXI_ACCESS_READ : 0) | (acc != O_RDONLY ? CXI_ACCESS_WRITE : 0);
}

int openFile(long* w)
{
  Target t;
  if (int rc = walkTo(w[0], w[1], &t))
    return rc;
  int flags = int(w[2]);
  auto access = zeltSlot<zeltAccessFunc>(ZELT_ACCESS);
  int rc = access(t.vfs, t.node, wantedAccess(flags), 0, t.cred.get());
  void* vinfo = nullptr;
  int modFlags = moduleFlags(flags);
  if (rc == 0)
    rc = zeltSlot<zeltOpenFunc>(ZELT_OPEN)(t.vfs, t.node, modFlags, 0, &vinfo, t.cred.get());
  if (rc != 0) {
    cxiPutOSNode(t.os);
    return rc;
  }
  std::lock_guard<std::mutex> g(serverLock);
  Client* c = clientOf(connKey(), true);
  auto o = std::make_shared<ServerOpen>(
      ServerOpen{c->nextHandle++, c, t.s, t.vfs, t.node, t.os, vinfo, modFlags});
  w[3] = o->handle;
  c->opens.push_back(std::move(o));
  return 0;
}

// What the open still holds goes first: its oplock, then its reservations.
void closeOpen(ServerOpen* o)
{
  int granted = 0;
  zeltSlot<int (*)(void*, cxiNode_t*, void*, int, int, void*, int*)>(ZELT_SET_SMB_OPLOCK)(
      o->vfs, o->node, o->vinfo, 0, 0, nullptr, &granted);
  zeltSlot<int (*)(void*, void*, void*, int, int)>(ZELT_RESERVE_SHARE)(o, o->vinfo, o->vfs, 2,
                                                                       0x3F);
  zeltSlot<zeltCloseFunc>(ZELT_CLOSE)(o->vfs, o->node, o->modFlags, o->vinfo, 1);
  cxiPutOSNode(o->osNode);
}

bool takeOpen(ServerOpen* o)
{
  std::lock_guard<std::mutex> g(serverLock);
  return unlist(o);
}

bool shareModeValid(long m) { return m >= 64 && m <= 127; }

int waitBreak(long* w)
{
  std::unique_lock<std::mutex> g(serverLock);
  Client* c = clientOf(connKey(), true);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(w[0] < 0 ? 0 : w[0]);
  while (c->breaks.empty())
    if (breakArrived.wait_until(g, until) == std::cv_status::timeout && c->breaks.empty())
      return ETIMEDOUT;
  w[3] = c->breaks.front().handle;
  w[4] = c->breaks.front().newMode;
  c->breaks.pop_front();
  return 0;
}

// A delegation's recall: the holder is told as for a break to none.
void recallDelegation(void* breakArg)
{
  cxiBreakOplock(breakArg, -1);
}

int nfsTransfer(unsigned code, long* w)
{
  Target t;
  if (int rc = walkTo(w[0], w[1], &t))
    return rc;
  bool write = code == HOST_NFS_WRITE;
  // The NFS server checks the caller's access of each request itself.
  unsigned wanted = write ? CXI_ACCESS_WRITE : CXI_ACCESS_READ;
  int rc = zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(t.vfs, t.node, wanted, 0, t.cred.get());
  if (rc == 0 && t.node->nType != cxiVREG)
    rc = EINVAL;
  void* vinfo = nullptr;
  int access = write ? 3 : 1;
  if (rc == 0)
    rc = zeltSlot<int (*)(void*, void**, int*)>(ZELT_GET_NFS)(t.os, &vinfo, &access);
  if (rc == 0) {
    size_t len = size_t(w[3] < 0 ? 0 : std::min<long>(w[3], INT32_MAX));
    cxiIovec_t iov{reinterpret_cast<char*>(w[2]), len};
    cxiUio_t uio{&iov, 1, int64_t(w[4]), int32_t(len), UIO_USERSPACE};
    auto transfer = zeltSlot<zeltRdWrFunc>(write ? ZELT_WRITE : ZELT_READ);
    rc = transfer(t.vfs, t.node, write ? kModWrite : kModRead, &uio, vinfo, nullptr, nullptr,
                  t.cred.get(), 0);
    w[3] = long(len) - uio.uio_resid;
    zeltSlot<int (*)(void*)>(ZELT_RELEASE_NFS)(t.os);
  }
  cxiPutOSNode(t.os);
  return rc;
}

int nfsCached(long* w)
{
  Target t;
  if (int rc = walkTo(w[0], w[1], &t))
    return rc;
  w[3] = reinterpret_cast<long>(cxiGetNfsP(t.os));
  cxiPutOSNode(t.os);
  return 0;
}

// Whether the request keeps others out of the file or makes their opens
// wait for a break: a reservation that denies (its low three bits), an
// oplock or a delegation.
bool holdsOthersOff(unsigned code, const long* w)
{
  // A share mode's deny bits, and the share commands that take a mode.
  constexpr long kDenyBits = 7, kShareAcquire = 1, kShareAcquireAsGiven = 3;
  switch (code) {
    case HOST_FS_SHARE:
      return (w[1] == kShareAcquire || w[1] == kShareAcquireAsGiven) && (w[2] & kDenyBits) != 0;
    case HOST_FS_RESERVE: return w[2] == 0 && (w[1] & kDenyBits) != 0;
    case HOST_FS_OPLOCK: return w[2] > 0;
    case HOST_FS_DELEGATE: return w[1] > 0;
    default: return false;
  }
}

// Only root or the file's owner holds others off a file, as Linux gives a
// lease (F_SETLEASE) to no one else: a user who may merely read a file
// cannot make it fail or wait for those who may write it.
int mayHoldOthersOff(const ServerOpen& o)
{
  uid_t uid = currentKernelThread()->callerUid;
  if (uid == 0)
    return 0;
  cxiVattr_t va{};
  int rc = zeltSlot<zeltGetattrFunc>(ZELT_GETATTR)(o.vfs, o.node, &va, 0);
  if (rc != 0)
    return toLinuxErr(rc);
  return va.va_uid == uid ? 0 : EACCES;
}

int serve(unsigned code, long* w)
{
  if (code == HOST_NFS_CACHED)
    return nfsCached(w);
  if (code == HOST_FS_OPEN)
    return openFile(w);
  if (code == HOST_FS_WAIT_BREAK)
    return waitBreak(w);
  if (code == HOST_NFS_READ || code == HOST_NFS_WRITE)
    return nfsTransfer(code, w);
  std::shared_ptr<ServerOpen> o = openOf(w[0]);
  if (o == nullptr)
    return EBADF;
  // An open of a mount that has ended was closed by that end.
  SessionCall call(o->session);
  if (call.vfs() == nullptr)
    return ENODEV;
  if (code == HOST_FS_CLOSE) {
    if (!takeOpen(o.get()))
      return EBADF;
    closeOpen(o.get());
    return 0;
  }
  if (holdsOthersOff(code, w))
    if (int rc = mayHoldOthersOff(*o))
      return rc;
  switch (code) {
    case HOST_FS_SHARE:
      if (w[1] < 1 || w[1] > 4 || !shareModeValid(w[2]))
        return EINVAL;
      return zeltSlot<int (*)(int, int, int, void*, void*)>(ZELT_SMB_LOCK_CONTROL)(
          int(w[1]), int(w[2] & 0x3F), 0, o->vinfo, o->vfs);
    case HOST_FS_RESERVE:
      if (!shareModeValid(w[1]))
        return EINVAL;
      return toLinuxErr(zeltSlot<int (*)(void*, void*, void*, int, int)>(ZELT_RESERVE_SHARE)(
          o.get(), o->vinfo, o->vfs, w[2] ? 2 : 0, int(w[1] & 0x3F)));
    case HOST_FS_OPLOCK: {
      int granted = 0;
      int rc = zeltSlot<int (*)(void*, cxiNode_t*, void*, int, int, void*, int*)>(
          ZELT_SET_SMB_OPLOCK)(o->vfs, o->node, o->vinfo, int(w[1]), int(w[2]), o.get(), &granted);
      w[3] = granted;
      return toLinuxErr(rc);
    }
    case HOST_FS_DELEGATE:
      if (w[1] < 0 || w[1] > 2)
        return EINVAL;
      return toLinuxErr(zeltSlot<int (*)(void*, void*, void*, int, int, void*, void*)>(
          ZELT_RESERVE_DELEGATION)(o.get(), o->vinfo, o->vfs, int(w[1]), w[1] == 0 ? 2 : 0, o.get(),
                                   reinterpret_cast<void*>(recallDelegation)));
    default:
      return EINVAL;
  }
}

}  // namespace

int serveFileServerCall(unsigned code, unsigned long arg)
{
  long w[5];
  if (cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w))
    return EFAULT;
  int rc = serve(code, w);
  if (rc == 0 && cxiCopyOut(w, reinterpret_cast<void*>(arg), sizeof w))
    return EFAULT;
  return rc;
}

// The connection's opens, one at a time, each within its mount's count: one
// whose mount has ended was closed and taken off the list by that end.
void fileServerCallerGone(const void* conn)
{
  for (;;) {
    std::shared_ptr<ServerOpen> o;
    {
      std::lock_guard<std::mutex> g(serverLock);
      auto it = clients.find(conn);
      if (it == clients.end())
        return;
      if (it->second->opens.empty()) {
        clients.erase(it);
        return;
      }
      o = it->second->opens.back();
    }
    SessionCall call(o->session);
    if (takeOpen(o.get()) && call.vfs() != nullptr)
      closeOpen(o.get());
  }
}

void closeServerOpens(HostSession* s)
{
  std::vector<std::shared_ptr<ServerOpen>> ending;
  {
    std::lock_guard<std::mutex> g(serverLock);
    for (auto& [conn, c] : clients)
      for (auto& o : c->opens)
        if (o->session.get() == s)
          ending.push_back(o);
    for (auto& o : ending)
      unlist(o.get());
  }
  for (auto& o : ending)
    closeOpen(o.get());
}

}  // namespace host

using host::ServerOpen;

int setSMBOpenLockControl(void* handle, void* vinfoP, int command, int bits)
{
  auto* o = static_cast<ServerOpen*>(handle);
  return host::zeltSlot<int (*)(int, int, int, void*, void*)>(host::ZELT_SMB_LOCK_CONTROL)(
      command, bits, 0, vinfoP, o->vfs);
}

int setSMBOplock(void* handle, void* vinfoP, int access, int oplock, void* breakArg,
                 int* grantedP)
{
  auto* o = static_cast<ServerOpen*>(handle);
  return host::zeltSlot<int (*)(void*, cxiNode_t*, void*, int, int, void*, int*)>(
      host::ZELT_SET_SMB_OPLOCK)(o->vfs, o->node, vinfoP, access, oplock, breakArg, grantedP);
}

// The open may have been closed since the module read its break argument:
// only a live one is told.
// Each server's queue of breaks is made when it first connects, so the
// daemon's start has none to create.
int cxiInitBreakQ() { return 0; }

// The breaks still queued at the daemon's end are of oplocks that end with
// it: no server is to act on them.
int cxiTermBreakQ()
{
  std::lock_guard<std::mutex> g(host::serverLock);
  for (auto& [conn, c] : host::clients)
    c->breaks.clear();
  return 0;
}

int cxiBreakOplock(void* breakArg, int newMode)
{
  {
    std::lock_guard<std::mutex> g(host::serverLock);
    for (auto& [conn, c] : host::clients)
      for (auto& o : c->opens)
        if (o.get() == breakArg)
          c->breaks.push_back(host::Break{o->handle, newMode});
  }
  host::breakArrived.notify_all();
  return 0;
}

void cxiWaitForBreak(void* file, int held, int waitLimit)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitLimit);
  auto state = host::zeltSlot<int (*)(void*)>(host::ZELT_SMB_OPLOCK_STATE);
  std::unique_lock<std::mutex> g(host::notifyLock);
  while (state(file) >= held)
    if (host::fileNotified.wait_until(g, until) == std::cv_status::timeout)
      return;
}

void cxiOplockNotify(void*)
{
  std::lock_guard<std::mutex> g(host::notifyLock);
  host::fileNotified.notify_all();
}

bool cxiIsNFS4Thread() { return false; }
