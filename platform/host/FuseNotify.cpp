// The kernel's cache of a served mount's names and attributes: entries
// carry timeouts, the names the kernel holds are recorded, and when the
// module invalidates a node the kernel is told at once of its attributes
// (again until it has the inode, when an entry of it is still on its way)
// and unused names (neither notice takes a lock a request may hold) and,
// on the session's name thread, of each name it holds of the node (a
// directory's are expired, to be looked up again; all the mount's names
// expire at once when a directory's search right is taken); the
// kernel's pages of a mapped file are dropped on the flushes of the module
// and when the node goes stale, and a node's attributes when the daemon
// changed them outside the kernel's requests.  A directory that another node
// moved has the kernel's unused names of it and below it pruned before the
// kernel is given its new name.
#include "platform/host/FuseNotify.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/host/CxiMmap.h"
#include "platform/host/FuseNodes.h"

namespace host {

// A name to tell the kernel of.  A directory's own name is expired, not
// invalidated: an invalidated directory leaves the processes whose working
// directory it is without a path (getcwd fails) for as long as they stay,
// while an expired one is looked up again at its next use, and goes only if
// the lookup finds it gone or another inode there.
struct PendingName {
  fuse_ino_t parent;
  std::string name;
  bool expire;
};

// A notice of a node's attributes to send again: when, until when, the wait
// before the next try, and the refusals so far (a refusal while it is being
// sent asks for another try).
struct Resend {
  std::chrono::steady_clock::time_point next, until;
  std::chrono::microseconds wait;
  uint64_t refusals;
};

struct KernelNames {
  std::mutex lock;
  // Each node id's names (parent and name) the kernel was given, and the
  // node ids named under each directory's.
  std::unordered_map<fuse_ino_t, std::vector<std::pair<fuse_ino_t, std::string>>> ofNode;
  std::unordered_map<fuse_ino_t, std::unordered_set<fuse_ino_t>> under;
  std::unordered_set<fuse_ino_t> dirs;   // the node ids of directories among them
  std::deque<PendingName> pending;   // names to invalidate or expire
  // The pending names under each directory: once the kernel forgot the
  // directory they are of no use, and go.
  std::unordered_map<fuse_ino_t, uint32_t> pendingUnder;
  fuse_ino_t sending = 0;   // the directory of the name being invalidated
  std::condition_variable sent;
  std::deque<fuse_ino_t> prunes;   // nodes whose unused names go
  std::condition_variable wake;
  bool stopping = false;
  std::thread worker;
  void* osVfs = nullptr;   // the OS mount of the module's nodes
  std::atomic<uint64_t> count{0};   // invalidations so far
  int pageFlushes = 0;   // notices of mapped pages not yet answered (lock held)
  // The attribute notices the kernel refused for want of the node id's
  // inode, sent again on a thread of their own (see refusedNotice).
  std::mutex resendLock;
  std::condition_variable resendWake;
  std::unordered_map<fuse_ino_t, Resend> resends;
  std::atomic<size_t> owed{0};   // resends.size(), looked at without the lock
  bool resendStop = false;
  std::thread resender;
};

// The kernel takes a length of 0 for "to the end"; so does a range whose
// length does not fit, as first..INT64_MAX of a whole-file flush.
off_t pageRangeLength(int64_t first, int64_t last)
{
  int64_t span;
  if (last < 0 || __builtin_sub_overflow(last, first, &span) || span < 0 || span == INT64_MAX)
    return 0;
  return off_t(span + 1);
}

namespace {

// Held over the notices that take no lock, and the look-up of a node id in
// the session's table (its lock is a leaf).
std::mutex servedLock;
std::unordered_map<void*, HostSession*> served;   // the session of each OS mount

constexpr uint32_t kSearchAll = 0111;
constexpr int kMaxNamesKept = 8;   // names of one node (hard links) the kernel keeps

void nameWorker(HostSession* s)
{
  KernelNames* k = s->names.get();
  std::unique_lock<std::mutex> g(k->lock);
  for (;;) {
    k->wake.wait(g, [k] { return k->stopping || !k->pending.empty() || !k->prunes.empty(); });
    if (!k->prunes.empty()) {
      fuse_ino_t n = k->prunes.front();
      k->prunes.pop_front();
      g.unlock();
      pruneKernelNames(s->se, n);
      g.lock();
      continue;
    }
    if (k->pending.empty())
      return;
    auto [parent, name, expire] = std::move(k->pending.front());
    k->pending.pop_front();
    auto q = k->pendingUnder.find(parent);
    if (q != k->pendingUnder.end() && --q->second == 0)
      k->pendingUnder.erase(q);
    k->sending = parent;
    g.unlock();
    // A name the kernel no longer holds is no error; a kernel that cannot
    // expire a name has it invalidated.
    if (!expire || fuse_lowlevel_notify_expire_entry(s->se, parent, name.c_str(), name.size(),
                                                     FUSE_LL_EXPIRE_ONLY) == -ENOSYS)
      fuse_lowlevel_notify_inval_entry(s->se, parent, name.c_str(), name.size());
    g.lock();
    k->sending = 0;
    k->sent.notify_all();
  }
}

// Queues a name to invalidate, and the names of node that the kernel holds
// (k->lock held).
void queueName(KernelNames* k, fuse_ino_t parent, const std::string& name, bool expire = false)
{
  k->pending.push_back({parent, name, expire});
  k->pendingUnder[parent]++;
}
void queueNamesOf(KernelNames* k, fuse_ino_t node)
{
  auto it = k->ofNode.find(node);
  if (it == k->ofNode.end())
    return;
  bool dir = k->dirs.count(node) != 0;
  for (auto& pn : it->second)
    queueName(k, pn.first, pn.second, dir);
}

// The kernel forgot directory dir: the names it held under it are gone, and
// so are those still to invalidate (k->lock held).  A child it still holds
// by another name (a hard link) keeps that one.  A notice already on its way
// is let finish while dir's node id is still its own (the kernel, without
// the inode, answers it at once).
void forgetNamesUnder(KernelNames* k, std::unique_lock<std::mutex>& g, fuse_ino_t dir)
{
  k->sent.wait(g, [k, dir] { return k->sending != dir; });
  auto u = k->under.find(dir);
  if (u != k->under.end()) {
    for (fuse_ino_t child : u->second) {
      auto it = k->ofNode.find(child);
      if (it == k->ofNode.end())
        continue;
      std::erase_if(it->second, [dir](const auto& pn) { return pn.first == dir; });
      if (it->second.empty())
        k->ofNode.erase(it);
    }
    k->under.erase(u);
  }
  if (k->pendingUnder.erase(dir) != 0)
    std::erase_if(k->pending, [dir](const PendingName& pn) { return pn.parent == dir; });
}

// The kernel makes the inode of a node id only once the requester of the
// entry that gave the id took its answer in, and refuses (ENOENT) a notice
// of the id until then: an entry whose attributes the module read before an
// invalidation, answered before its notice, would keep them for their whole
// timeout.  While the kernel still counts the id as its own (it sends a
// forget when it cannot make the inode or once it dropped it) the notice
// goes again, a little later each time, until the kernel takes it or the
// attributes of any such entry have timed out.
constexpr auto kFirstResend = std::chrono::microseconds(100);
constexpr auto kLastResendWait = std::chrono::milliseconds(2);
constexpr auto kResendFor = std::chrono::seconds(int(kAttrTimeout));

void refusedNotice(KernelNames* k, fuse_ino_t id)
{
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(k->resendLock);
  Resend& r = k->resends[id];
  r = Resend{now + kFirstResend, now + kResendFor, kFirstResend, r.refusals + 1};
  k->owed = k->resends.size();
  k->resendWake.notify_one();
}

// The id's attributes notice; false when the kernel refused it for want of
// the inode.
bool attrsNotice(fuse_session* se, fuse_ino_t id)
{
  return fuse_lowlevel_notify_inval_inode(se, id, -1, 0) != -ENOENT;
}

void resendWorker(HostSession* s)
{
  KernelNames* k = s->names.get();
  std::unique_lock<std::mutex> g(k->resendLock);
  while (!k->resendStop) {
    auto due = k->resends.begin();
    for (auto it = k->resends.begin(); it != k->resends.end(); ++it)
      if (it->second.next < due->second.next)
        due = it;
    if (due == k->resends.end()) {
      k->resendWake.wait(g);
      continue;
    }
    if (auto next = due->second.next; next > std::chrono::steady_clock::now()) {
      k->resendWake.wait_until(g, next);
      continue;
    }
    fuse_ino_t id = due->first;
    Resend was = due->second;
    g.unlock();
    bool told = osNodeOf(s, id) == nullptr || attrsNotice(s->se, id);
    g.lock();
    auto it = k->resends.find(id);
    if (it == k->resends.end() || it->second.refusals != was.refusals)
      continue;
    auto now = std::chrono::steady_clock::now();
    if (told || now >= was.until) {
      k->resends.erase(it);
      k->owed = k->resends.size();
      continue;
    }
    it->second.wait = std::min<std::chrono::microseconds>(was.wait * 2, kLastResendWait);
    it->second.next = now + it->second.wait;
  }
}

// How long a flush waits for the kernel.  Dropping a dirty page writes it
// back through a request of this host, and a page the kernel is reading in
// is dropped once its read is through; either may wait for the token whose
// revoke asked for the flush, and the kernel's drop for it.  So as soon as
// such a transfer of the node is served while the drop runs, the flush
// stops waiting: the revoke goes on, the kernel ends its drop once the
// transfer is through, and a page still dirty is written when that request
// has its token again.  A flush that may give way (unlessPaging) says so
// instead: the revoke lets its range go for the transfer and asks again.
// The whole time is waited out only when no transfer explains the wait.
constexpr auto kPageFlushWait = std::chrono::seconds(1);
constexpr auto kPageFlushLook = std::chrono::milliseconds(1);
constexpr int kGiveWay = 41;

struct PageFlush {
  std::mutex m;
  std::condition_variable done;
  bool finished = false;
};

// A flush that gave up waiting stalled its caller for the whole time: each
// is told, with the count so far, for whoever looks for such stalls.
std::atomic<uint64_t> flushesRanOut{0};

void ranOut(void* osNodeP)
{
  cxiOSNodeInfo node{};
  cxiGetOSNodeInfo(osNodeP, &node);
  std::fprintf(stderr, "karvhost: a drop of the mapped pages of inode %u went on without the"
               " kernel after %lld s (%llu so far)\n", node.extIno,
               (long long)kPageFlushWait.count(), (unsigned long long)++flushesRanOut);
}

// The kernel drops the node's cached pages of first..last (last -1: to the
// end), writing back the dirty ones.
int flushServedPages(void* osVfs, void* osNodeP, int64_t first, int64_t last, int unlessPaging)
{
  fuse_session* se;
  fuse_ino_t id;
  std::shared_ptr<KernelNames> k;
  {
    std::lock_guard<std::mutex> g(servedLock);
    auto it = served.find(osVfs);
    if (it == served.end())
      return 0;
    se = it->second->se;
    id = kernelId(it->second, osNodeP);
    k = it->second->names;
    std::lock_guard<std::mutex> kg(k->lock);
    if (k->stopping || id == 0)
      return 0;
    k->pageFlushes++;
  }
  off_t len = pageRangeLength(first, last);
  auto w = std::make_shared<PageFlush>();
  std::thread([se, id, first, len, k, w] {
    fuse_lowlevel_notify_inval_inode(se, id, off_t(first), len);
    {
      std::lock_guard<std::mutex> g(w->m);
      w->finished = true;
    }
    w->done.notify_all();
    std::lock_guard<std::mutex> kg(k->lock);
    k->pageFlushes--;
    k->wake.notify_all();
  }).detach();
  if (pagingNode == osNodeP)
    return 0;
  std::unique_lock<std::mutex> g(w->m);
  auto end = std::chrono::steady_clock::now() + kPageFlushWait;
  while (!w->done.wait_for(g, kPageFlushLook, [&] { return w->finished; })) {
    if (cxiPageTransfers(osNodeP) > 0)
      return unlessPaging ? kGiveWay : 0;
    if (std::chrono::steady_clock::now() >= end) {
      ranOut(osNodeP);
      break;
    }
  }
  return 0;
}

// The invalidations of attributes so far, of every session's nodes.  Each
// is counted and marked on its OS inode before the node's id is looked
// for: an entry given its id after that sees the mark (expireIfInvalidated),
// one given it before has the notice.
std::atomic<uint64_t> attrsStaleCount{0};

void markAttrsStale(void* osNodeP) { noteAttrsStale(osNodeP, ++attrsStaleCount); }

// The module invalidated a node, or a directory's modes changed (namesBelow).
// The node's attributes and unused names go at once, its names in use on
// the name thread.  Either may take away the right to search a directory,
// which the kernel does not check on names it keeps: the names under it go
// too, on the name thread (there may be many), the unused ones and on a
// change of modes all.  Where the change took the search right away
// (namesBelow 2) that is too late, as the name notices wait for the
// directory's lock, which the kernel holds until the change is answered: all
// the mount's names are expired at once, a notice that takes no lock.
void staleServedNode(void* osVfs, void* osNodeP, int namesBelow)
{
  // A mapped file's pages may be stale too: a truncation elsewhere, say,
  // leaves pages past the new end that must fault (SIGBUS) again.
  if (!namesBelow && cxiMapped(osNodeP) != 0)
    flushServedPages(osVfs, osNodeP, 0, -1, 0);
  std::lock_guard<std::mutex> g(servedLock);
  auto it = served.find(osVfs);
  if (it == served.end())
    return;
  HostSession* s = it->second;
  KernelNames* k = s->names.get();
  k->count++;
  if (!namesBelow)
    markAttrsStale(osNodeP);
  fuse_ino_t id = kernelId(s, osNodeP);
  {
    std::lock_guard<std::mutex> kg(k->lock);
    if (!namesBelow)
      queueNamesOf(k, id);
    auto u = k->under.find(id);
    if (u != k->under.end())
      for (fuse_ino_t child : u->second) {
        if (namesBelow)
          queueNamesOf(k, child);
        k->prunes.push_back(child);
      }
    k->wake.notify_one();
  }
  if (namesBelow == 2)
    expireAllKernelNames(s->se);
  if (id == 0)
    return;
  if (!namesBelow && !attrsNotice(s->se, id))
    refusedNotice(k, id);
  pruneKernelNames(s->se, id);
}

// The module's node changed outside the kernel's requests: its attributes
// go (a notice that takes no lock).
void staleServedAttrs(void* osVfs, void* osNodeP)
{
  std::lock_guard<std::mutex> g(servedLock);
  auto it = served.find(osVfs);
  if (it == served.end())
    return;
  markAttrsStale(osNodeP);
  fuse_ino_t id = kernelId(it->second, osNodeP);
  if (id != 0 && !attrsNotice(it->second->se, id))
    refusedNotice(it->second->names.get(), id);
}

}  // namespace

void setEntryTimeouts(fuse_entry_param* e, void* vfs, cxiNode_t* parent)
{
  e->attr_timeout = kAttrTimeout;
  cxiVattr_t va{};
  bool open = zeltSlot<zeltGetattrFunc>(ZELT_GETATTR)(vfs, parent, &va, 0) == 0 &&
              (va.va_mode & kSearchAll) == kSearchAll && va.va_aclInd == 0;
  e->entry_timeout = open ? kEntryTimeout : 0;
}

void rememberName(HostSession* s, fuse_ino_t parent, const char* name, fuse_ino_t child, bool dir)
{
  KernelNames* k = s->names.get();
  if (k == nullptr)
    return;
  std::lock_guard<std::mutex> g(k->lock);
  auto& names = k->ofNode[child];
  for (auto& pn : names)
    if (pn.first == parent && pn.second == name)
      return;
  if (names.size() >= size_t(kMaxNamesKept))
    names.erase(names.begin());
  names.emplace_back(parent, name);
  k->under[parent].insert(child);
  if (dir)
    k->dirs.insert(child);
}

namespace {

// The recorded names of child that pick picks go, and child goes from
// under each parent where no name of it is left (k->lock held).
template <class Pick>
void dropNames(KernelNames* k, fuse_ino_t child, Pick pick)
{
  auto it = k->ofNode.find(child);
  if (it == k->ofNode.end())
    return;
  std::vector<fuse_ino_t> parents;
  std::erase_if(it->second, [&](const auto& pn) {
    bool picked = pick(pn);
    if (picked)
      parents.push_back(pn.first);
    return picked;
  });
  for (fuse_ino_t parent : parents) {
    bool left = std::any_of(it->second.begin(), it->second.end(),
                            [&](const auto& pn) { return pn.first == parent; });
    auto u = k->under.find(parent);
    if (!left && u != k->under.end() && u->second.erase(child) != 0 && u->second.empty())
      k->under.erase(u);
  }
  if (it->second.empty())
    k->ofNode.erase(it);
}

bool underOtherParent(KernelNames* k, fuse_ino_t parent, fuse_ino_t dir)
{
  auto it = k->ofNode.find(dir);
  return it != k->ofNode.end() &&
         std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& pn) { return pn.first != parent; });
}

// Dir and the node ids the kernel was given below it, each after those
// below it (k->lock held).
std::vector<fuse_ino_t> belowFirst(KernelNames* k, fuse_ino_t dir)
{
  std::vector<fuse_ino_t> order{dir};
  std::unordered_set<fuse_ino_t> seen{dir};
  for (size_t i = 0; i < order.size(); i++) {
    auto u = k->under.find(order[i]);
    if (u != k->under.end())
      for (fuse_ino_t child : u->second)
        if (seen.insert(child).second)
          order.push_back(child);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

bool dropMovedNames(HostSession* s, fuse_ino_t parent, fuse_ino_t dir)
{
  KernelNames* k = s->names.get();
  if (k == nullptr)
    return false;
  std::vector<fuse_ino_t> prunes;
  {
    std::lock_guard<std::mutex> g(k->lock);
    if (!underOtherParent(k, parent, dir))
      return false;
    prunes = belowFirst(k, dir);
  }
  for (fuse_ino_t id : prunes)
    pruneKernelNames(s->se, id);
  // The kernel ends an inode with its last name: without the inode, no
  // name of it is left to move.
  if (fuse_lowlevel_notify_inval_inode(s->se, dir, -1, 0) != -ENOENT)
    return true;
  std::lock_guard<std::mutex> g(k->lock);
  dropNames(k, dir, [parent](const auto& pn) { return pn.first != parent; });
  return false;
}

void renameName(HostSession* s, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                const char* newName, fuse_ino_t child, bool dir)
{
  KernelNames* k = s->names.get();
  if (k == nullptr)
    return;
  {
    std::lock_guard<std::mutex> g(k->lock);
    dropNames(k, child, [&](const auto& pn) { return pn.first == parent && pn.second == name; });
  }
  rememberName(s, newParent, newName, child, dir);
}

void sendOwedNotice(HostSession* s, fuse_ino_t id)
{
  KernelNames* k = s->names.get();
  if (k == nullptr || k->owed.load() == 0)
    return;
  {
    std::lock_guard<std::mutex> g(k->resendLock);
    if (k->resends.erase(id) == 0)
      return;
    k->owed = k->resends.size();
  }
  if (!attrsNotice(s->se, id))
    refusedNotice(k, id);
}

uint64_t attrInvalidations() { return attrsStaleCount.load(); }

void expireIfInvalidated(fuse_entry_param* e, void* osNodeP, uint64_t attrsSince)
{
  if (attrsStaleAt(osNodeP) > attrsSince)
    e->attr_timeout = 0;
}

uint64_t invalidations(HostSession* s)
{
  KernelNames* k = s->names.get();
  return k != nullptr ? k->count.load() : 0;
}

void recheckName(HostSession* s, fuse_ino_t parent, const char* name, uint64_t since, bool dir)
{
  KernelNames* k = s->names.get();
  if (k == nullptr || k->count.load() == since)
    return;
  std::lock_guard<std::mutex> g(k->lock);
  queueName(k, parent, name, dir);
  k->wake.notify_one();
}

void forgetNames(HostSession* s, fuse_ino_t child)
{
  KernelNames* k = s->names.get();
  if (k == nullptr)
    return;
  std::unique_lock<std::mutex> g(k->lock);
  forgetNamesUnder(k, g, child);
  k->dirs.erase(child);
  auto it = k->ofNode.find(child);
  if (it == k->ofNode.end())
    return;
  for (auto& pn : it->second) {
    auto u = k->under.find(pn.first);
    if (u != k->under.end() && u->second.erase(child) != 0 && u->second.empty())
      k->under.erase(u);
  }
  k->ofNode.erase(it);
}

void pruneServedNode(void* osVfs, void* osNodeP)
{
  std::lock_guard<std::mutex> g(servedLock);
  auto it = served.find(osVfs);
  fuse_ino_t id = it != served.end() ? kernelId(it->second, osNodeP) : 0;
  if (id != 0)
    pruneKernelNames(it->second->se, id);
}

void startKernelNames(HostSession* s)
{
  s->names = std::make_shared<KernelNames>();
  s->names->worker = std::thread(nameWorker, s);
  s->names->resender = std::thread(resendWorker, s);
  cxiSetStaleFn(staleServedNode);
  cxiSetAttrsStaleFn(staleServedAttrs);
  cxiSetMmapFlushFn(flushServedPages);
  // The module's nodes name the OS mount their root belongs to.
  cxiOSNodeInfo root{};
  root.osVfs = s->se;
  if (s->rootNode != nullptr && s->rootNode->osNodeP != nullptr)
    cxiGetOSNodeInfo(s->rootNode->osNodeP, &root);
  std::lock_guard<std::mutex> g(servedLock);
  s->names->osVfs = root.osVfs;
  served[root.osVfs] = s;
}

void stopKernelNames(HostSession* s)
{
  if (!s->names)
    return;
  {
    std::lock_guard<std::mutex> g(servedLock);
    served.erase(s->names->osVfs);
  }
  {
    std::lock_guard<std::mutex> g(s->names->lock);
    s->names->stopping = true;
    s->names->pending.clear();
    s->names->pendingUnder.clear();
    s->names->prunes.clear();
    s->names->wake.notify_one();
  }
  s->names->worker.join();
  {
    std::lock_guard<std::mutex> g(s->names->resendLock);
    s->names->resendStop = true;
    s->names->resends.clear();
    s->names->owed = 0;
    s->names->resendWake.notify_one();
  }
  s->names->resender.join();
  // The kernel answers every notice by the end of its session.
  std::unique_lock<std::mutex> g(s->names->lock);
  s->names->wake.wait(g, [&] { return s->names->pageFlushes == 0; });
}

}  // namespace host
