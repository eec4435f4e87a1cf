// The FUSE requests of a mounted file system and the host's record of its
// session: each request runs the module's matching operation on the FUSE
// worker thread, which acts for the requester meanwhile.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"
#include "platform/host/KernelThread.h"

namespace host {

struct KernelNames;

// A node id the kernel holds: the OS inode and generation of its file, the
// kernel's lookup count, and the attributes last given, which a file gone
// (its OS inode holds a later file) still shows, as a removed one.
struct KernelNode {
  void* os;
  uint64_t gen;
  uint64_t lookups;
  bool gone;
  struct stat attr;
};
struct SessionLocks;   // the session's lock waits and lock owners (FuseLocks.cpp)
// An open the kernel has not released yet: its node id, the module's open
// flags its close passes, and whether it opened a directory.
struct LiveOpen {
  fuse_ino_t ino;
  int modFlags;
  bool dir;
};

struct HostSession {
  std::string device;
  std::string mountPoint;
  fuse_session* se = nullptr;
  bool served = false;           // mounted on its point (under the mounts lock)
  unsigned connection = 0;       // the kernel's id of its FUSE connection, once mounted
  std::mutex lock;               // the fields below
  void* vfsP = nullptr;          // the module's mount record
  bool unmountStarted = false;   // the module's first phase ran
  bool finished = false;         // the module's second phase ran
  int hostCalls = 0;             // the host's own calls on the mount under way
  std::condition_variable hostCallsDone;   // (periodic syncs, file servers)
  cxiNode_t* rootNode = nullptr; // the module's root (the layer holds its OS inode)
  std::mutex nodesLock;          // nodes, current, lastId (a leaf)
  // The kernel's node ids, each naming one file: the layer gives a new file
  // the OS inode of an earlier one of its inode number, so an OS inode may
  // hold another file than the id was given for.  Each lookup counted is a
  // reference of the OS inode, given back by forgets or the unmount; ids
  // are never used again.
  std::unordered_map<fuse_ino_t, KernelNode> nodes;
  std::unordered_map<void*, fuse_ino_t> current;   // each OS inode's id of its file now
  fuse_ino_t lastId = FUSE_ROOT_ID;
  std::shared_ptr<KernelNames> names;   // the names the kernel keeps (FuseNotify.cpp)
  std::atomic<uint64_t> initUnique{0};  // the kernel's INIT request, until answered
  std::atomic<uint32_t> initFlags2{0};  // the kernel's second word of INIT flags
  std::shared_ptr<SessionLocks> locks;  // made on the first lock request (under lock)
  std::mutex opensLock;          // opens (a leaf)
  // The kernel's opens by handle (the module's record) until released.  The
  // kernel drops the releases it has not sent yet when an unmount ends the
  // connection; the session's end closes those opens itself.
  std::unordered_multimap<uint64_t, LiveOpen> opens;
  std::mutex pinLock;            // pinFd
  int pinFd = -1;                // the mount kept busy while the module asks (cxiPinMount)
};

// The worker thread acts for the requester while the module runs; the
// requester's credential as the module takes it.
class RequestScope : public CallerScope {
 public:
  // Linux gives a request's supplementary groups only through /proc, which
  // costs more than a cached read: requests that check no permission (the
  // reads and writes of an open, attributes) go without them, which can
  // only ever narrow what the credential allows.
  enum Groups { withGroups, withoutGroups };
  explicit RequestScope(fuse_req_t req, Groups groups = withGroups);
  ext_cred_t* cred() { return reinterpret_cast<ext_cred_t*>(credArea_); }

  static constexpr int kCredBytes = 140;   // the credential with 32 groups

 private:
  alignas(8) char credArea_[kCredBytes];
};

// The OS inode whose page transfer the current thread serves: the kernel
// holds that page locked (or under write-back) meanwhile, so a flush of the
// inode's pages asked for on this thread must not wait for the kernel.
extern thread_local void* pagingNode;

// The session's mount record, or null once the module's second phase ran.
void* mountOf(HostSession* s);

// The module's operation in slot n of zelt_ops, as type F.
template <typename F>
F zeltSlot(int n)
{
  return reinterpret_cast<F>(zelt_ops[n]);
}

HostSession* sessionOf(fuse_req_t req);

// The module's result as the errno a program sees (FuseNodes.cpp).
int toLinuxErr(int rc);
// The same, for operation op on node (may be null): an internal code
// answered as EIO is logged on stderr, the first time for each operation
// and code.
int toLinuxErr(int rc, const char* op, const cxiNode_t* node);

// The operations of every session.
extern const fuse_lowlevel_ops fileOperations;

// The session's answer to the host's identify ioctl of an open
// (FileCalls.cpp), entered into fileOperations.
void addFileCallOperations(fuse_lowlevel_ops* ops);

// The handlers of names, attributes and opens (FuseNodes.cpp, FuseOpen.cpp),
// entered into fileOperations.
void addNodeOperations(fuse_lowlevel_ops* ops);
void addOpenOperations(fuse_lowlevel_ops* ops);
// The references of the OS inodes the kernel still knew go back, before the
// module's second phase.
void dropSessionNodes(HostSession* s);
// The opens whose release never came are closed as their releases would
// have closed them (the session's end, while its nodes are still held).
void closeDroppedOpens(HostSession* s);

// The module's second phase of the session's unmount, once; the first phase
// runs forced before it when no unmount started it (the mount point was
// taken away from outside).
void finishSession(HostSession* s);
// A call of the host's own threads on the session's mount (not one of its
// FUSE requests): the module's record while the session is not finished
// (nor unmounting, unless whileUnmounting), counted until leaveSession, so
// that the session's end waits for it; null when refused.
void* enterSession(HostSession* s, bool whileUnmounting);
void leaveSession(HostSession* s);

// The handlers of record locks (FuseLocks.cpp), entered into fileOperations.
void addLockOperations(fuse_lowlevel_ops* ops);
// Once the session's loop has ended: its lock waits are interrupted and
// waited for, and every lock its owners still hold is let go (a connection
// that was aborted sends no flush or release).
void endLockWaits(HostSession* s);

// The data requests of regular files (FuseData.cpp).
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* fi);

// The handlers of listings, links, syncs and hole punches (FuseDir.cpp),
// entered into fileOperations.
void addDirOperations(fuse_lowlevel_ops* ops);

// The largest write a request carries; the pages a request may hold are
// enough for it from a buffer at any offset in its first page
// (FuseChannel.cpp).
constexpr unsigned kFuseMaxWrite = 1u << 20;
// The largest read a request carries: two blocks of the default size.  The
// module's fast path serves a read of at most two cached blocks from the
// buffer pool without the prefetch bookkeeping, whose mutex all the node's
// readers share; a longer read always takes the general path, so that
// parallel readers of cached files would wait on each other there.
constexpr unsigned kFuseMaxRead = 1u << 19;
// The module's access bits of an open.
constexpr int kModRead = 0x1, kModWrite = 0x2;
unsigned pagesForWrite(size_t bytes, size_t pageSize);
// Before a mount: where the kernel allows fewer pages per request and the
// host runs as root, the kernel's limit is raised to pagesForWrite of
// kFuseMaxWrite.
void raiseRequestPageLimit();
// After a mount, given its device numbers ("major:minor"): the kernel reads
// a mapped file ahead in pieces of kFuseMaxRead.
void raiseReadAhead(const std::string& devNumbers);
// After the mount: the session reads and answers its device through the
// host, so that its INIT answer asks for those pages.
int useHostChannel(HostSession* s);
// The kernel lets go of the unused names of node id ino.
void pruneKernelNames(fuse_session* se, fuse_ino_t ino);
// Every name the kernel holds of the mount, in use or not, is looked up
// again at its next use (where the kernel has the notice).
void expireAllKernelNames(fuse_session* se);

}  // namespace host
