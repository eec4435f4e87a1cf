// The layer's OS inodes: one table of all inodes of all file systems keyed
// by file system and external inode number, reference counts, and the
// directory-cache entries the module adds and invalidates.  The module's
// nodes are allocated here with the size it gives.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "platform/host/Cxi.h"
#include "platform/host/CxiMmap.h"
#include "platform/host/CxiNode.h"
#include "platform/host/KernelThread.h"
#include "tasking/Mailbox.h"

namespace {

// What a look at one property of a file (capability, bareness) knows.
enum LookState : int { lookUnknown = 0, lookLooking = 1, lookKnownNone = 2 };

// The reference count and the release state change together under the
// inode's own lock (a leaf), as a kernel's inode lock keeps them: a last
// release and a new reference never cross.
struct OSInode {
  void* vfs;
  uint32_t extIno;
  std::mutex m;
  int refs = 0;
  int releasing = 0;          // the last reference went; the module is told
  std::atomic<int> destroyed{0};
  std::atomic<int> unlinked{0};   // its last link is gone: its end deletes it
  std::atomic<int> tornDown{0};
  int permCached = 1;
  std::atomic<int> dcacheEntries{0};
  std::atomic<int> opens{0};
  // The mappings the module counted (MAPPED_* bits), and the closes begun
  // and not yet counted out of opens: both change under mapLock, so that a
  // close's release and a page-in of a newer open never cross between the
  // host's bits and the module's counts.
  std::mutex mapLock;
  std::atomic<int> mapped{0};
  int closing = 0;
  std::atomic<int> pageTransfers{0};   // page-ins and write-backs being served
  std::atomic<int> negEntries{0};
  // The kernel's requests on it being served, plus kFreedMark once the
  // module has freed it: its memory goes with the later of the two, as the
  // answer of a request (a release) may let the kernel forget the inode and
  // so its end, on another worker, free it before the request is counted out.
  // kChangedMark: the daemon changed what the kernel shows of it while a
  // request was served, and no answer has told the kernel yet.
  std::atomic<int> requests{0};
  // Whether the file has a security.capability (Linux's S_NOSEC), and
  // whether it is bare (no named attribute and no access ACL, as the
  // module's attributes of the file said): 0 not known, 1 being looked at,
  // 2 known to have none, so that a write or an attribute read need not
  // look.  A change, or any notice that the node is stale, makes it 0, and a
  // look that saw such a change in between leaves it so (LookState).
  std::atomic<int> capability{0};
  std::atomic<int> bare{0};
  std::atomic<uint64_t> attrsStaleAt{0};   // see host::noteAttrsStale
  uint32_t type = 0;
  uint64_t rdev = 0;
  cxiVattr_t attr{};
  cxiNode_t* node = nullptr;
  void* nfsP = nullptr;         // the module's cached NFS open of the inode
};

constexpr int kFreedMark = 1 << 30;
constexpr int kChangedMark = 1 << 29;
constexpr int kRequestCount = kChangedMark - 1;

std::mutex tableLock;   // taken before any lock of the module
std::multimap<std::pair<void*, uint32_t>, OSInode*> table;
cxiInodeReadFn readCallback;
cxiInodeFindFn findCallback;
std::atomic<cxiReleaseFn> releaseCallback{nullptr};
std::atomic<cxiPruneFn> pruneCallback{nullptr};
std::atomic<cxiStaleFn> staleCallback{nullptr};
std::atomic<cxiAttrsStaleFn> attrsStaleCallback{nullptr};
std::atomic<cxiMmapFlushFn> mmapFlushCallback{nullptr};
std::map<void*, void*> mountRoots;   // OS mount -> its root's OS inode, under tableLock

OSInode* inodeOf(void* osNodeP) { return static_cast<OSInode*>(osNodeP); }

void tellStale(void* osNodeP, int namesBelow)
{
  cxiStaleFn fn = staleCallback;
  if (osNodeP != nullptr) {
    inodeOf(osNodeP)->capability = lookUnknown;
    inodeOf(osNodeP)->bare = lookUnknown;
  }
  if (fn != nullptr && osNodeP != nullptr)
    fn(inodeOf(osNodeP)->vfs, osNodeP, namesBelow);
}

// Who may search a directory decides whether the kernel may keep the names
// under it: a change of its modes or its ACL has them looked up again, and
// before the change is answered where it may take the search right away.
void noteSearchChange(void* osNodeP, const cxiVattr_t& was)
{
  const cxiVattr_t& now = inodeOf(osNodeP)->attr;
  bool dir = (now.va_mode & 0xF000) == 0x4000;
  if (!dir || was.va_mode == 0 || (was.va_mode == now.va_mode && was.va_aclInd == now.va_aclInd))
    return;
  bool searchTaken = (was.va_mode & ~now.va_mode & 0111) != 0 || was.va_aclInd != now.va_aclInd;
  tellStale(osNodeP, searchTaken ? 2 : 1);
}

// Whether an update changed what the kernel shows of the inode.
bool shownChanged(const cxiVattr_t& was, const cxiVattr_t& now)
{
  return was.va_mode != now.va_mode || was.va_uid != now.va_uid || was.va_gid != now.va_gid ||
         was.va_size != now.va_size || was.va_blocks != now.va_blocks ||
         was.va_nlink != now.va_nlink || was.va_aclInd != now.va_aclInd ||
         std::memcmp(was.va_mtime, now.va_mtime, sizeof was.va_mtime) != 0 ||
         std::memcmp(was.va_ctime, now.va_ctime, sizeof was.va_ctime) != 0;
}

// The daemon's update of an inode that none of the kernel's requests is
// working on was asked for by nothing the kernel waits on (its own work, a
// data-management call), so the kernel is told.  One made while a request
// is served may be that request's and reach the kernel in its answer, whose
// attributes a notice would only make it drop: it is noted, and the end of
// a request whose answer does not tell the kernel tells it then.
void noteUnaskedChange(void* osNodeP, const cxiVattr_t& was)
{
  OSInode* ip = inodeOf(osNodeP);
  host::KernelThread* kt = host::currentKernelThread();
  cxiAttrsStaleFn fn = attrsStaleCallback;
  if (fn == nullptr || kt->conn == nullptr || kt->fileRequest || !shownChanged(was, ip->attr))
    return;
  int old = ip->requests.load();
  while ((old & kRequestCount) != 0 && !(old & kChangedMark))
    if (ip->requests.compare_exchange_weak(old, old | kChangedMark))
      return;
  if (old == 0)
    fn(ip->vfs, osNodeP);
}

}  // namespace

void cxiRegisterNodeOps(cxiInodeReadFn readFn, cxiInodeFindFn findFn)
{
  readCallback = readFn;
  findCallback = findFn;
}

void cxiSetReleaseFn(cxiReleaseFn fn) { releaseCallback = fn; }

// Takes a reference on an inode found in the table: 1, 0 when it is torn
// down, -1 while its last release is being handled (the caller waits).
static int refFound(OSInode* ip)
{
  std::lock_guard<std::mutex> g(ip->m);
  if (ip->tornDown)
    return 0;
  if (ip->releasing)
    return -1;
  ip->refs++;
  return 1;
}

// Takes a reference on the inode of the table that the module recognises:
// 1 found, 0 none, -1 one is being released (look again once it is over).
static int refListed(void* osVfs, uint32_t extIno, void* args, cxiNode_t** nodePP, void** osNodePP)
{
  auto range = table.equal_range({osVfs, extIno});
  for (auto it = range.first; it != range.second; ++it) {
    OSInode* ip = it->second;
    if (!findCallback(ip->node, extIno, args))
      continue;
    int r = refFound(ip);
    if (r < 0)
      return -1;
    if (r == 0)
      continue;
    *nodePP = ip->node;
    *osNodePP = ip;
    return 1;
  }
  return 0;
}

int cxiNewOSNode(void* osVfs, cxiNode_t** nodePP, void** osNodePP, uint32_t extIno, int nodeSize,
                 void* args)
{
  *nodePP = nullptr;
  *osNodePP = nullptr;
  std::unique_lock<std::mutex> g(tableLock);
  // A release may last as long as the daemon takes to answer it: the look
  // is repeated, never nested, until it is over.
  int found;
  while ((found = refListed(osVfs, extIno, args, nodePP, osNodePP)) < 0) {
    g.unlock();
    sched_yield();
    g.lock();
  }
  if (found > 0)
    return 0;
  auto* node = static_cast<cxiNode_t*>(std::calloc(1, (size_t)nodeSize));
  if (node == nullptr)
    return 12;
  auto* ip = new OSInode;
  ip->vfs = osVfs;
  ip->extIno = extIno;
  ip->node = node;
  ip->refs = 1;
  node->osNodeP = ip;
  int rc = readCallback(osVfs, node, extIno, args);
  if (rc != 0) {
    delete ip;
    std::free(node);
    return rc;
  }
  table.insert({{osVfs, extIno}, ip});
  *nodePP = node;
  *osNodePP = ip;
  return 0;
}

int cxiRefOSNode(void*, cxiNode_t*, void* osNodeP, int count)
{
  OSInode* ip = inodeOf(osNodeP);
  std::lock_guard<std::mutex> g(ip->m);
  if (ip->tornDown || ip->releasing)
    return 0;
  ip->refs += count;
  return 1;
}

// Whether the inode is still in the table (the module has not freed it).
static bool stillListed(void* vfs, uint32_t extIno, OSInode* ip)
{
  std::lock_guard<std::mutex> g(tableLock);
  auto range = table.equal_range({vfs, extIno});
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == ip)
      return true;
  return false;
}

// The end of an inode whose last link is gone (here or, for a destroyed
// one, on another node), as a kernel's eviction of an unlinked inode: the
// module releases its node and has the daemon finish the file.  The
// deletion is the system's own work, done with the host's credential.
// Nothing here needs its end, so it is not waited for (the daemon's
// unmount waits for the deletes sent before it).  False when the node is
// still to be released (the mount is gone or refused the operation before
// releasing it).
static bool deleteUnlinked(OSInode* ip)
{
  void* osVfs = ip->vfs;
  uint32_t extIno = ip->extIno;
  void* vfs = cxiGetPrivVfsP(osVfs);
  auto del = reinterpret_cast<zeltInodeDeleteFunc>(zelt_ops[ZELT_INODE_DELETE]);
  if (vfs == nullptr || del == nullptr)
    return false;
  ext_cred_t hostCred{0, 0, 0, 0, {0}};
  int rc;
  if (host::actsForCaller(host::currentKernelThread())) {
    rc = del(vfs, ip->node, ZELT_DELETE_NO_WAIT, &hostCred);
  } else {
    host::CallerScope self(host::hostPid(), 0, 0);
    rc = del(vfs, ip->node, ZELT_DELETE_NO_WAIT, &hostCred);
  }
  return rc == 0 || !stillListed(osVfs, extIno, ip);
}

// The last reference went: the module releases the node, or deletes the
// file whose last link is gone.
static void endInode(OSInode* ip)
{
  if ((ip->unlinked || ip->destroyed) && deleteUnlinked(ip))
    return;
  cxiReleaseFn fn = releaseCallback;
  if (fn != nullptr)
    fn(ip->vfs, ip);
}

void cxiPutOSNode(void* osNodeP)
{
  OSInode* ip = inodeOf(osNodeP);
  {
    std::lock_guard<std::mutex> g(ip->m);
    if (--ip->refs > 0)
      return;
    ip->releasing = 1;
  }
  // A file destroyed by invalidation is finished by its deletion as well.
  // The deletion asks the daemon, so a call the daemon itself is making
  // (an invalidation whose reference was the last) hands it to a thread of
  // the layer's own, as a kernel defers such a final release.
  if (ip->unlinked || ip->destroyed) {
    host::KernelThread* kt = host::currentKernelThread();
    if (kt->conn != nullptr && !kt->fileRequest) {
      std::thread(endInode, ip).detach();
      return;
    }
  }
  endInode(ip);
}

int cxiInactiveOSNode(void*, cxiNode_t*, void* osNodeP, int* canCacheP, int*)
{
  OSInode* ip = inodeOf(osNodeP);
  std::lock_guard<std::mutex> g(ip->m);
  if (ip->refs > 0)
    return 16;
  if (ip->destroyed || ip->unlinked)
    *canCacheP = 0;
  if (*canCacheP == 0)
    ip->tornDown = 1;
  else
    ip->releasing = 0;   // idle and cached: it may be found again
  return 0;
}

int cxiCanUncacheOSNode(void*, cxiNode_t* node, void** osNodePP)
{
  OSInode* ip = inodeOf(node->osNodeP);
  *osNodePP = ip;
  if (ip == nullptr)
    return 0;
  std::lock_guard<std::mutex> g(ip->m);
  if (ip->refs != 0 || ip->tornDown || ip->releasing)
    return 0;
  ip->releasing = 1;   // no reference may come before the module removes it
  return 1;
}

void cxiFreeOSNode(void*, cxiNode_t* node, void* osNodeP)
{
  OSInode* ip = inodeOf(osNodeP);
  {
    std::lock_guard<std::mutex> g(tableLock);
    auto range = table.equal_range({ip->vfs, ip->extIno});
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == ip) {
        table.erase(it);
        break;
      }
  }
  node->osNodeP = nullptr;
  if (ip->requests.fetch_add(kFreedMark) == 0)
    delete ip;
}

void cxiFreeNodeMem(cxiNode_t* node) { std::free(node); }

void cxiDestroyOSNode(cxiNode_t* node)
{
  if (node->osNodeP != nullptr)
    inodeOf(node->osNodeP)->destroyed = 1;
}

void cxiNodeUnlinked(cxiNode_t* node)
{
  if (node->osNodeP != nullptr)
    inodeOf(node->osNodeP)->unlinked = 1;
}

void cxiSetOSNode(void*, cxiNode_t* node, const cxiVattr_t* va)
{
  // A directory the latest-snapshot name led to changes with the next
  // snapshot: its names are dropped whenever the snapshots change.
  if (va->va_xinfo[0] & VA_LATEST_SNAPSHOT)
    node->volatileFlags |= VOLATILE_DIR;
  if (node->osNodeP == nullptr)
    return;
  cxiVattr_t was = inodeOf(node->osNodeP)->attr;
  inodeOf(node->osNodeP)->attr = *va;
  noteSearchChange(node->osNodeP, was);
}

void cxiSetOSNodeType(cxiNode_t* node, uint32_t mode, uint64_t dev)
{
  node->nType = modeToNodeType(mode);
  if (node->osNodeP != nullptr) {
    inodeOf(node->osNodeP)->type = mode;
    inodeOf(node->osNodeP)->rdev = dev;
  }
}

void cxiUpdateInode(cxiNode_t* node, const cxiVattr_t* va, int what)
{
  if (node->osNodeP == nullptr)
    return;
  cxiVattr_t& a = inodeOf(node->osNodeP)->attr;
  const cxiVattr_t was = a;
  inodeOf(node->osNodeP)->bare = lookUnknown;   // the change may be an ACL's
  if (what & 0x40) {
    std::memcpy(a.va_atime, va->va_atime, sizeof a.va_atime);
    return;
  }
  if (what & 0x20) {
    std::memcpy(a.va_atime, va->va_atime, sizeof a.va_atime);
    std::memcpy(a.va_mtime, va->va_mtime, sizeof a.va_mtime);
  }
  if (what & 0x26)
    std::memcpy(a.va_ctime, va->va_ctime, sizeof a.va_ctime);
  if (what & 0x86)
    a.va_mode = va->va_mode;
  if (what & 0x84) {
    a.va_uid = va->va_uid;
    a.va_gid = va->va_gid;
  }
  if (what & 0x18) {
    a.va_size = va->va_size;
    a.va_blocks = va->va_blocks;
  }
  if (what & 0x01)
    a.va_nlink = va->va_nlink;
  if (what & 0x80)
    a.va_aclInd = va->va_aclInd;
  noteSearchChange(node->osNodeP, was);
  noteUnaskedChange(node->osNodeP, was);
}

void cxiOSNodeOwnerMode(const cxiNode_t* node, uint32_t* modeP, uint32_t* uidP, uint32_t* gidP)
{
  const cxiVattr_t* a = node->osNodeP != nullptr ? &inodeOf(node->osNodeP)->attr : nullptr;
  *modeP = a != nullptr ? __atomic_load_n(&a->va_mode, __ATOMIC_RELAXED) : 0;
  *uidP = a != nullptr ? __atomic_load_n(&a->va_uid, __ATOMIC_RELAXED) : 0;
  *gidP = a != nullptr ? __atomic_load_n(&a->va_gid, __ATOMIC_RELAXED) : 0;
}

void cxiInvalidatePerm(cxiNode_t* node)
{
  if (node->osNodeP != nullptr)
    inodeOf(node->osNodeP)->permCached = 0;
}

void cxiSetPruneFn(cxiPruneFn fn) { pruneCallback = fn; }
void cxiSetStaleFn(cxiStaleFn fn) { staleCallback = fn; }
void cxiSetAttrsStaleFn(cxiAttrsStaleFn fn) { attrsStaleCallback = fn; }

void cxiNodeStale(cxiNode_t* node) { tellStale(node->osNodeP, 0); }

void cxiSetMmapFlushFn(cxiMmapFlushFn fn) { mmapFlushCallback = fn; }

// Linux writes a dirty mapped page back when it drops it (modes 2 and 3)
// and when a mapping ends: there is no notice that only writes back (mode
// 1), nor one that starts a write-back (mode 0).
int cxiMmapFlush(cxiNode_t* node, int64_t first, int64_t last, int mode)
{
  cxiMmapFlushFn fn = mmapFlushCallback;
  void* os = node != nullptr ? node->osNodeP : nullptr;
  if (mode < 2 || fn == nullptr || os == nullptr || inodeOf(os)->mapped.load() == 0)
    return 0;
  return fn(inodeOf(os)->vfs, os, first, last, mode == 3);
}

int cxiMapped(void* osNodeP) { return inodeOf(osNodeP)->mapped.load(); }
void cxiBeginPageTransfer(void* osNodeP) { inodeOf(osNodeP)->pageTransfers++; }
void cxiEndPageTransfer(void* osNodeP) { inodeOf(osNodeP)->pageTransfers--; }
int cxiPageTransfers(void* osNodeP) { return inodeOf(osNodeP)->pageTransfers.load(); }

int cxiCountMapping(void* osNodeP, int how, int (*count)(void* arg), void* arg)
{
  OSInode* ip = inodeOf(osNodeP);
  std::lock_guard<std::mutex> g(ip->mapLock);
  if (ip->mapped.load() & how)
    return 0;
  int rc = count(arg);
  if (rc == 0)
    ip->mapped |= how;
  return rc;
}

int cxiMappingsAtClose(void* osNodeP)
{
  OSInode* ip = inodeOf(osNodeP);
  std::lock_guard<std::mutex> g(ip->mapLock);
  ip->closing++;
  return ip->opens.load() - ip->closing == 0 ? ip->mapped.exchange(0) : 0;
}

namespace {
void beginLook(std::atomic<int>* state)
{
  int unknown = lookUnknown;
  state->compare_exchange_strong(unknown, lookLooking);
}
void endLook(std::atomic<int>* state, bool none)
{
  int looking = lookLooking;
  state->compare_exchange_strong(looking, none ? lookKnownNone : lookUnknown);
}
}  // namespace

namespace host {
bool knownWithoutCapability(void* osNodeP) { return inodeOf(osNodeP)->capability.load() == lookKnownNone; }
void beginCapabilityLook(void* osNodeP) { beginLook(&inodeOf(osNodeP)->capability); }
void endCapabilityLook(void* osNodeP, bool none) { endLook(&inodeOf(osNodeP)->capability, none); }
void forgetCapability(void* osNodeP) { inodeOf(osNodeP)->capability = lookUnknown; }

bool knownBare(void* osNodeP) { return inodeOf(osNodeP)->bare.load() == lookKnownNone; }
void beginBareLook(void* osNodeP) { beginLook(&inodeOf(osNodeP)->bare); }
void endBareLook(void* osNodeP, bool bare) { endLook(&inodeOf(osNodeP)->bare, bare); }
void forgetBare(void* osNodeP) { inodeOf(osNodeP)->bare = lookUnknown; }

// The latest count stays: two invalidations may note theirs out of order.
void noteAttrsStale(void* osNodeP, uint64_t count)
{
  std::atomic<uint64_t>& at = inodeOf(osNodeP)->attrsStaleAt;
  uint64_t old = at.load();
  while (old < count && !at.compare_exchange_weak(old, count)) {
  }
}
uint64_t attrsStaleAt(void* osNodeP) { return inodeOf(osNodeP)->attrsStaleAt.load(); }

void beginNodeRequest(void* osNodeP) { inodeOf(osNodeP)->requests++; }

// The notice of a change noted during the request goes while the request
// still counts, so that the inode outlives it.
void endNodeRequest(void* osNodeP, bool answersAttrs)
{
  OSInode* ip = inodeOf(osNodeP);
  int old = ip->requests.load();
  for (;;) {
    if ((old & kChangedMark) && !answersAttrs) {
      if (!ip->requests.compare_exchange_weak(old, old & ~kChangedMark))
        continue;
      cxiAttrsStaleFn fn = attrsStaleCallback;
      if (fn != nullptr && !(old & kFreedMark))
        fn(ip->vfs, osNodeP);
      old &= ~kChangedMark;
      continue;
    }
    int now = old - 1;
    if ((now & kRequestCount) == 0)
      now &= ~kChangedMark;   // the last request's answer told the kernel
    if (ip->requests.compare_exchange_weak(old, now)) {
      if (now == kFreedMark)
        delete ip;
      return;
    }
  }
}
}  // namespace host


// The kernel's unused names of the inode go: names that another node
// removed would otherwise keep the inode, and the file, until the unmount.
static void pruneNames(void* osNodeP)
{
  cxiPruneFn fn = pruneCallback;
  if (fn != nullptr)
    fn(inodeOf(osNodeP)->vfs, osNodeP);
}

void cxiCountOpen(void* osNodeP, int delta) { inodeOf(osNodeP)->opens += delta; }

// The last close of a file whose last link went, here or elsewhere: the
// kernel's names of it are stale, and would keep it until looked up.
void cxiCountClose(void* osNodeP)
{
  OSInode* ip = inodeOf(osNodeP);
  int left;
  {
    std::lock_guard<std::mutex> g(ip->mapLock);
    if (ip->closing > 0)
      ip->closing--;
    left = --ip->opens;
  }
  if (left == 0 && (ip->unlinked || ip->destroyed))
    pruneNames(osNodeP);
}

int cxiCheckOpen(cxiNode_t* node)
{
  OSInode* ip = node->osNodeP != nullptr ? inodeOf(node->osNodeP) : nullptr;
  return ip != nullptr && ip->opens > 0 ? 1 : 0;
}

// Linux answers lookups again after an invalidation; an entry stays busy
// while a file of the inode is open.
int cxiInvalidateDCacheEntryNoPrune(cxiNode_t* node)
{
  OSInode* ip = inodeOf(node->osNodeP);
  if (ip == nullptr)
    return 0;
  ip->dcacheEntries = 0;
  return ip->opens > 0 ? 1 : 0;
}

int cxiInvalidateDCacheEntry(cxiNode_t* node)
{
  if (node->osNodeP != nullptr)
    pruneNames(node->osNodeP);
  return cxiInvalidateDCacheEntryNoPrune(node);
}

int cxiInvalidateNegDCacheEntries(cxiNode_t* node)
{
  if (node->osNodeP != nullptr)
    inodeOf(node->osNodeP)->negEntries = 0;
  return 0;
}

void cxiAddOSNode(void* dirOsNodeP, void* osNodeP)
{
  if (dirOsNodeP == nullptr)
    return;
  if (osNodeP != nullptr)
    inodeOf(dirOsNodeP)->dcacheEntries++;
  else
    inodeOf(dirOsNodeP)->negEntries++;
}

void* cxiGetNfsP(void* osNodeP) { return inodeOf(osNodeP)->nfsP; }

void cxiSetNfsP(void* osNodeP, void* nfsP) { inodeOf(osNodeP)->nfsP = nfsP; }

void* cxiGetPvP(void* osNodeP) { return cxiGetPrivVfsP(inodeOf(osNodeP)->vfs); }

cxiNode_t* cxiGetNodeP(void* osNodeP) { return inodeOf(osNodeP)->node; }

void cxiDumpOSNode(cxiNode_t* node)
{
  OSInode* ip = inodeOf(node->osNodeP);
  if (ip != nullptr)
    printk("OS inode %u refs %d destroyed %d\n", ip->extIno, ip->refs, ip->destroyed.load());
}

void cxiGetOSNodeInfo(void* osNodeP, cxiOSNodeInfo* infoP)
{
  OSInode* ip = inodeOf(osNodeP);
  infoP->extIno = ip->extIno;
  infoP->refs = ip->refs;
  infoP->destroyed = ip->destroyed;
  infoP->unlinked = ip->unlinked;
  infoP->permCached = ip->permCached;
  infoP->dcacheEntries = ip->dcacheEntries;
  infoP->negEntries = ip->negEntries;
  infoP->type = ip->type;
  infoP->rdev = ip->rdev;
  infoP->attr = ip->attr;
  infoP->osVfs = ip->vfs;
}

int cxiCountOSNodes(void* osVfs)
{
  std::lock_guard<std::mutex> g(tableLock);
  int n = 0;
  for (auto& e : table)
    n += e.first.first == osVfs;
  return n;
}

int cxiSetMountInfo(void* osVfs, uint64_t, int, void* rootOSNodeP, cxiNode_t*, int* heldP, cxiNode_t*)
{
  std::lock_guard<std::mutex> g(tableLock);
  if (rootOSNodeP != nullptr && mountRoots.emplace(osVfs, rootOSNodeP).second)
    *heldP = 0;
  return 0;
}

void cxiReleaseMountRoot(void* osVfs)
{
  void* root = nullptr;
  {
    std::lock_guard<std::mutex> g(tableLock);
    auto it = mountRoots.find(osVfs);
    if (it == mountRoots.end())
      return;
    root = it->second;
    mountRoots.erase(it);
  }
  cxiPutOSNode(root);
}

// A cached NFS open keeps its OS inode referenced; its close is the module's
// close of the record, with the mount the inode belongs to.
int cxiOpenNFS(void* osNodeP)
{
  OSInode* ip = inodeOf(osNodeP);
  return cxiRefOSNode(nullptr, ip->node, osNodeP, 1) == 1 ? 0 : ESTALE;
}

int cxiCloseNFS(void* osNodeP, void* vinfoP)
{
  OSInode* ip = inodeOf(osNodeP);
  int rc = 0;
  void* vfs = cxiGetPrivVfsP(ip->vfs);
  if (vinfoP != nullptr && vfs != nullptr) {
    // The watcher thread closes as the host itself, as a kernel's thread
    // would in its own context.
    host::CallerScope self(host::hostPid(), 0, 0);
    auto close = reinterpret_cast<zeltCloseFunc>(zelt_ops[ZELT_CLOSE]);
    rc = close(vfs, ip->node, 0x3, vinfoP, 0);
  }
  cxiPutOSNode(osNodeP);
  return rc;
}
