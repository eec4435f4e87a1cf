// The host's record-lock tables, standing where the operating system's lock
// manager would: POSIX record locks per object with their blocked requests,
// and whole-file BSD locks.  The module keeps the cluster's part (tokens,
// sleepers); this only decides between the owners of this node.
#include <sys/file.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/host/Cxi.h"
#include "platform/host/FuseLocks.h"

namespace {

void dropObjectFlocks(void* advObjP);
constexpr uint64_t kToEnd = UINT64_MAX;

struct RecordLock {
  int16_t type;
  uint64_t first, last;
  uint32_t owner, pid, sysid, vfs;
};

// A blocked request; its handle is its id, never an address.
struct Blocked {
  void* obj;
  RecordLock want;
  cxiFcntlRetry_t retry;
};

std::mutex tableLock;
std::map<void*, std::vector<RecordLock>> locksOf;
std::map<uint64_t, Blocked> blocked;
uint64_t nextHandle = 1;

bool overlaps(const RecordLock& a, const RecordLock& b)
{
  return a.first <= b.last && b.first <= a.last;
}

bool conflicts(const RecordLock& held, const RecordLock& want)
{
  return held.owner != want.owner && overlaps(held, want) &&
         (held.type == CXI_F_WRLCK || want.type == CXI_F_WRLCK);
}

const RecordLock* firstConflict(const std::vector<RecordLock>& locks, const RecordLock& want)
{
  for (const RecordLock& l : locks)
    if (conflicts(l, want)) return &l;
  return nullptr;
}

// Takes the owner's locks out of [first, last], keeping the parts outside.
void carve(std::vector<RecordLock>& locks, const RecordLock& range)
{
  std::vector<RecordLock> kept;
  for (const RecordLock& l : locks) {
    if (l.owner != range.owner || !overlaps(l, range)) {
      kept.push_back(l);
      continue;
    }
    if (l.first < range.first) {
      RecordLock low = l;
      low.last = range.first - 1;
      kept.push_back(low);
    }
    if (l.last > range.last) {
      RecordLock high = l;
      high.first = range.last + 1;
      kept.push_back(high);
    }
  }
  locks.swap(kept);
}

// Joins the owner's lock with its neighbours of the same type.
void place(std::vector<RecordLock>& locks, RecordLock lock)
{
  std::vector<RecordLock> kept;
  for (const RecordLock& l : locks) {
    bool adjacent = (l.last != kToEnd && l.last + 1 == lock.first) ||
                    (lock.last != kToEnd && lock.last + 1 == l.first);
    if (l.owner == lock.owner && l.type == lock.type && adjacent) {
      lock.first = std::min(lock.first, l.first);
      lock.last = std::max(lock.last, l.last);
    } else {
      kept.push_back(l);
    }
  }
  kept.push_back(lock);
  locks.swap(kept);
}

int toRange(const cxiFlock_t& d, RecordLock* r)
{
  if (d.l_whence != 0 || d.l_start < 0 || d.l_len < 0) return 22;
  if (d.l_type != CXI_F_RDLCK && d.l_type != CXI_F_WRLCK && d.l_type != CXI_F_UNLCK) return 22;
  uint64_t first = uint64_t(d.l_start);
  uint64_t last = d.l_len == 0 ? kToEnd : first + uint64_t(d.l_len) - 1;
  *r = {d.l_type, first, last, d.l_owner, d.l_pid, d.l_sysid, d.l_vfs};
  return 0;
}

void toDescription(const RecordLock& l, cxiFlock_t* d)
{
  d->l_type = l.type;
  d->l_whence = 0;
  d->l_sysid = l.sysid;
  d->l_pid = l.pid;
  d->l_vfs = l.vfs;
  d->l_start = int64_t(l.first);
  d->l_len = l.last == kToEnd ? 0 : int64_t(l.last - l.first + 1);
  d->l_owner = l.owner;
}

// The blocked requests of obj that the change let through; each is told
// once, and then waits only for its cxiFcntlUnblock.
std::vector<std::pair<uint64_t, cxiFcntlRetry_t>> grantable(void* obj)
{
  std::vector<std::pair<uint64_t, cxiFcntlRetry_t>> ready;
  const std::vector<RecordLock>& locks = locksOf[obj];
  for (auto& [handle, b] : blocked)
    if (b.obj == obj && b.retry && !firstConflict(locks, b.want)) {
      ready.emplace_back(handle, b.retry);
      b.retry = nullptr;
    }
  return ready;
}

void tellGrantable(const std::vector<std::pair<uint64_t, cxiFcntlRetry_t>>& ready)
{
  for (const auto& [handle, retry] : ready)
    retry(reinterpret_cast<void*>(uintptr_t(handle)));
}

}  // namespace

int cxiFcntlLock(void* advObjP, int cmd, cxiFlock_t* lockP, cxiFcntlRetry_t retry,
                 void** waitingRecordP)
{
  RecordLock want;
  if (int rc = toRange(*lockP, &want)) return rc;
  // An unlock never waits: F_SETLKW's unlock (lockf's, Python's) needs no record.
  if (cmd == CXI_F_SETLKW && !waitingRecordP && want.type != CXI_F_UNLCK) return 22;
  std::vector<std::pair<uint64_t, cxiFcntlRetry_t>> ready;
  {
    std::lock_guard<std::mutex> g(tableLock);
    std::vector<RecordLock>& locks = locksOf[advObjP];
    if (cmd == CXI_F_GETLK) {
      if (const RecordLock* c = firstConflict(locks, want))
        toDescription(*c, lockP);
      else
        lockP->l_type = CXI_F_UNLCK;
      return 0;
    }
    if (cmd != CXI_F_SETLK && cmd != CXI_F_SETLKW) return 22;
    if (want.type != CXI_F_UNLCK && firstConflict(locks, want)) {
      if (cmd == CXI_F_SETLKW) {
        uint64_t handle = nextHandle++;
        blocked[handle] = {advObjP, want, retry};
        *waitingRecordP = reinterpret_cast<void*>(uintptr_t(handle));
      }
      return 11;
    }
    carve(locks, want);
    if (want.type != CXI_F_UNLCK) place(locks, want);
    ready = grantable(advObjP);
    if (locks.empty()) locksOf.erase(advObjP);
  }
  tellGrantable(ready);
  return 0;
}

void cxiFcntlUnblock(void* waitingRecord)
{
  std::lock_guard<std::mutex> g(tableLock);
  blocked.erase(uint64_t(reinterpret_cast<uintptr_t>(waitingRecord)));
}

int cxiFcntlReset(int pid)
{
  std::vector<std::pair<uint64_t, cxiFcntlRetry_t>> ready;
  {
    std::lock_guard<std::mutex> g(tableLock);
    for (auto it = locksOf.begin(); it != locksOf.end();) {
      std::erase_if(it->second, [pid](const RecordLock& l) { return l.pid == uint32_t(pid); });
      auto more = grantable(it->first);
      ready.insert(ready.end(), more.begin(), more.end());
      it = it->second.empty() ? locksOf.erase(it) : std::next(it);
    }
  }
  tellGrantable(ready);
  return 0;
}

void host::dropObjectLocks(void* advObjP)
{
  {
    std::lock_guard<std::mutex> g(tableLock);
    locksOf.erase(advObjP);
    std::erase_if(blocked, [advObjP](const auto& b) { return b.second.obj == advObjP; });
  }
  dropObjectFlocks(advObjP);
}

// ---- owners -----------------------------------------------------------------
namespace {

thread_local uint64_t requestLockOwner = 0;
std::mutex ownerLock;
std::map<std::pair<int, uint64_t>, uint32_t> ownerIds;  // (kind, key) -> owner word

// Small owner words for the 64-bit owners FUSE names and for processes.
uint32_t ownerWord(int kind, uint64_t key)
{
  std::lock_guard<std::mutex> g(ownerLock);
  auto [it, fresh] = ownerIds.try_emplace({kind, key}, uint32_t(ownerIds.size() + 1));
  (void)fresh;
  return it->second;
}

}  // namespace

void cxiSetRequestLockOwner(uint64_t fuseOwner) { requestLockOwner = fuseOwner; }

uint32_t cxiGetFcntlOwner(const cxiFlock_t* lockP)
{
  if (lockP) return lockP->l_owner;
  if (requestLockOwner) return ownerWord(0, requestLockOwner);
  return ownerWord(1, uint64_t(uint32_t(cxiGetPid())));
}

// ---- whole-file BSD locks -----------------------------------------------------
namespace {

struct FileLocks {
  std::map<uint64_t, bool> holders;  // owner -> exclusive
};

cxiBlockingMutex_t flockMutex;
cxiWaitEvent_t flockChanged;
std::once_flag flockInit;
std::map<void*, FileLocks> flocksOf;

bool flockConflicts(const FileLocks& f, uint64_t owner, bool exclusive)
{
  for (const auto& [o, ex] : f.holders)
    if (o != owner && (ex || exclusive)) return true;
  return false;
}

void initFlocks()
{
  std::call_once(flockInit, [] {
    cxiBlockingMutexInit(&flockMutex, 0);
    cxiWaitEventInit(&flockChanged);
  });
}

void dropObjectFlocks(void* advObjP)
{
  initFlocks();
  cxiBlockingMutexAcquire(&flockMutex);
  flocksOf.erase(advObjP);
  cxiWaitEventBroadcast(&flockChanged);
  cxiBlockingMutexRelease(&flockMutex);
}

}  // namespace

int cxiFlockLock(void* advObjP, uint64_t owner, int op)
{
  initFlocks();
  int kind = op & ~LOCK_NB;
  if (kind != LOCK_SH && kind != LOCK_EX && kind != LOCK_UN) return 22;
  int rc = 0;
  cxiBlockingMutexAcquire(&flockMutex);
  // A conversion gives up the old lock first, as flock(2) does.
  flocksOf[advObjP].holders.erase(owner);
  if (kind != LOCK_UN) {
    bool exclusive = kind == LOCK_EX;
    // The object's entry may go while we sleep: looked up after every wake.
    while (rc == 0 && flockConflicts(flocksOf[advObjP], owner, exclusive)) {
      if (op & LOCK_NB)
        rc = 11;
      else if (cxiWaitEventWait(&flockChanged, &flockMutex, 1) == WAKE_INTERRUPTED)
        rc = 4;
    }
    if (rc == 0) flocksOf[advObjP].holders[owner] = exclusive;
  }
  if (flocksOf[advObjP].holders.empty()) flocksOf.erase(advObjP);
  cxiWaitEventBroadcast(&flockChanged);
  cxiBlockingMutexRelease(&flockMutex);
  return rc;
}
