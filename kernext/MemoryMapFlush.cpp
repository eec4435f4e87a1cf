// The module's memory-mapping state and what the daemon and the byte-range
// locks ask of it: whether mapping runs, the count of mapped files, the
// flush of a range's mapped pages, the flush lock, and the daemon's mapping
// control, statistics and flush requests.
#include "kernext/MemoryMap.h"

#include <cstring>

#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModulePhase.h"
#include "kernext/MountCatalog.h"
#include "logger/Assert.h"

MmapCounts mcounts;

static_assert(MMFLUSH_REVOKE == MMFLUSH_BYTE_RANGE);

namespace {

int moduleInited = 0;
int mmapInited = 0;
int mmapSupported = 0;
int mmapAbort = 0;
int mappedFileCount = 0;
int kprocBasenum = 2;
int kprocFactor = 50;
int kprocDynInterval = 200;
int kprocDynQthresh = 75;
int kprocPriority = 60;
// The page-ins and page-outs are served by the host's request threads as
// they come; the module queues none, so its own pager count stays 0.
int bufCount = 0;

}  // namespace

Errno mmInitModule()
{
  ASSERT(!moduleInited);
  std::memset(&mcounts, 0, sizeof mcounts);
  bufCount = 0;
  mmapInited = mmapSupported = mmapAbort = 0;
  addSymbol("mcounts", &mcounts);
  moduleInited = 1;
  return 0;
}

// A daemon that ended without stopping mapping leaves it started: the end
// of the module stops it, so that no later mapping is let through.
void mmTermModule()
{
  mmapInited = mmapSupported = 0;
  moduleInited = 0;
}

int mmAborted() { return mmapAbort; }

int mmIsRunning() { return mmapSupported; }

void mmIncMappers() { __atomic_add_fetch(&mappedFileCount, 1, __ATOMIC_SEQ_CST); }

void mmDecMappers()
{
  int old = __atomic_load_n(&mappedFileCount, __ATOMIC_SEQ_CST);
  do
    ASSERT_TEXT(old > 0, "mappedFileCount > 0");
  while (!__atomic_compare_exchange_n(&mappedFileCount, &old, old - 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST));
}

int mmMappedFileCount() { return __atomic_load_n(&mappedFileCount, __ATOMIC_SEQ_CST); }

Errno mmFlushseg(zeltNode_t* node, KARVVInfo*, ByteRange range, MmflushOption option)
{
  ASSERT_TEXT(node != nullptr, "gnP != NULL");
  if (!mmapInited)
    return E_OK;
  int64_t first = (int64_t)range.start;
  int64_t last = (int64_t)range.end;
  if (option == MMFLUSH_WRITE_BACK || option == MMFLUSH_ALL || option == MMFLUSH_CANCEL) {
    int rc = 0;
    if (option == MMFLUSH_ALL)
      rc = cxiMmapFlush(node, first, last, 0);
    if (rc == 0 && option != MMFLUSH_CANCEL && node->writeMapSeen)
      rc = cxiMmapFlush(node, first, last, 1);
    // Nothing waits in a queue of the module to be cancelled: every page
    // transfer runs on the host thread that brought it.
    return (Errno)rc;
  }
  if (option == MMFLUSH_UNLESS_PAGING && node->mmapBitsHeld(MMLOCK_CHANGE))
    return E_WOULDBLOCK;
  node->mmapLock(MMLOCK_FLUSH, MMLOCK_FLUSH, nullptr);
  int rc = cxiMmapFlush(node, first, last, 0);
  if (rc == 0 && node->writeMapSeen)
    rc = cxiMmapFlush(node, first, last, 1);
  // A flush that may give way to a page-in also does so while the kernel's
  // drop waits for a page transfer that came after the check above.
  if (rc == 0)
    rc = cxiMmapFlush(node, first, last, option == MMFLUSH_UNLESS_PAGING ? 3 : 2);
  node->mmapUnlock(MMLOCK_FLUSH);
  return (Errno)rc;
}

void mmInvalidate(zeltNode_t* node) { cxiMmapFlush(node, 0, -1, 2); }

int zeltMmapFlushLock(zeltNode_t* node)
{
  return node->mmapLock(MMLOCK_FLUSH, MMLOCK_FLUSH, nullptr);
}

int zeltMmapFlushUnlock(zeltNode_t* node)
{
  node->mmapUnlock(MMLOCK_FLUSH);
  return 0;
}

void cancelBufs(cxibuf_t* chain)
{
  while (chain != nullptr) {
    cxibuf_t* b = chain;
    chain = b->b_next;
    b->b_flags |= B_ERROR;
    b->b_error = E_PAGE_CANCELLED;
    IoDone(b);
    mmCount(&mcounts.cancelled);
  }
}

namespace {

// The counters, which the request threads raise while they are read or
// cleared: each is read and cleared whole.
constexpr uint64_t MmapCounts::*kCounters[] = {
    &MmapCounts::requests,   &MmapCounts::buffers,   &MmapCounts::reads,
    &MmapCounts::protectionFaults, &MmapCounts::stores, &MmapCounts::directWrites,
    &MmapCounts::errors,     &MmapCounts::eofErrors, &MmapCounts::cancelled,
    &MmapCounts::crossBlock, &MmapCounts::noToken,   &MmapCounts::readersBusy,
    &MmapCounts::queueSum};
constexpr uint32_t MmapCounts::*kHighWaters[] = {&MmapCounts::maxQueue, &MmapCounts::maxThreads};
// A counter added to the record must be added to the lists, or it would be
// neither read nor cleared.
static_assert(sizeof kCounters / sizeof kCounters[0] * sizeof(uint64_t) +
                  sizeof kHighWaters / sizeof kHighWaters[0] * sizeof(uint32_t) ==
              sizeof(MmapCounts));

MmapCounts countsNow()
{
  MmapCounts now{};
  for (uint64_t MmapCounts::*c : kCounters)
    now.*c = __atomic_load_n(&(mcounts.*c), __ATOMIC_RELAXED);
  for (uint32_t MmapCounts::*h : kHighWaters)
    now.*h = __atomic_load_n(&(mcounts.*h), __ATOMIC_RELAXED);
  return now;
}

void clearCounts()
{
  for (uint64_t MmapCounts::*c : kCounters)
    __atomic_store_n(&(mcounts.*c), 0, __ATOMIC_RELAXED);
  for (uint32_t MmapCounts::*h : kHighWaters)
    __atomic_store_n(&(mcounts.*h), 0, __ATOMIC_RELAXED);
}

int setPositive(int* field, long value, int least)
{
  if (value < least)
    return E_INVAL;
  *field = (int)value;
  return 0;
}

// The statistics record: the counters, then the current values.
void fillStats(uint8_t out[MMAP_STATS_BYTES])
{
  std::memset(out, 0, MMAP_STATS_BYTES);
  const MmapCounts now = countsNow();
  std::memcpy(out, &now, sizeof now);
  uint32_t words[] = {(uint32_t)mmMappedFileCount(), 0, 0, 1};
  std::memcpy(out + 112, words, sizeof words);
  uint32_t tail[] = {(uint32_t)bufCount, (uint32_t)kprocBasenum, (uint32_t)kprocFactor,
                     (uint32_t)kprocDynInterval, (uint32_t)kprocDynQthresh};
  std::memcpy(out + 144, tail, sizeof tail);
}

}  // namespace

int kxMmapControl(long subcommand, long value, long)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  switch (subcommand) {
    case 0:
      if (mmapInited)
        return E_BUSY;
      kprocPriority = (int)value;
      mmapSupported = 1;
      mmapInited = 1;
      mmapAbort = 0;
      return 0;
    case 1:
      mmapInited = 0;
      mmapSupported = 0;
      return 0;
    case 2:
      mmapAbort = 1;
      return 0;
    case 3: return setPositive(&kprocBasenum, value, 2);
    case 4: return setPositive(&kprocFactor, value, 1);
    case 5: return setPositive(&kprocDynInterval, value, 1);
    case 6: return setPositive(&kprocDynQthresh, value, 1);
    case 7: clearCounts(); return 0;
    default: return 0;
  }
}

int kxMmapInfo(long subcommand, long nodeW, long size, long userBuffer)
{
  if (subcommand == 0) {
    if (size != MMAP_STATS_BYTES)
      return E_INVAL;
    uint8_t rec[MMAP_STATS_BYTES];
    fillStats(rec);
    return cxiCopyOut(rec, reinterpret_cast<void*>(userBuffer), sizeof rec);
  }
  if (subcommand != 1 || size != MMAP_NODE_BYTES)
    return E_INVAL;
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  auto* node = reinterpret_cast<zeltNode_t*>(nodeW);
  if (node == nullptr)
    return E_INVAL;
  uint8_t rec[MMAP_NODE_BYTES] = {};
  uint32_t counts[] = {0, (uint32_t)node->writeMapCount, (uint32_t)node->readMapCount};
  std::memcpy(rec, counts, sizeof counts);
  rec[12] = node->mmapBits;
  return cxiCopyOut(rec, reinterpret_cast<void*>(userBuffer), sizeof rec);
}

int kxMmapFlush(long userRecord)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  MmapFlushRequest r;
  int rc = cxiCopyIn(reinterpret_cast<void*>(userRecord), &r, sizeof r);
  if (rc != 0)
    return rc;
  zeltVfsData_t* vfsP = nullptr;
  int err = 0;
  // The mount's own code: gone (2) or being ended (116).  The look-up's
  // extra code (14) is a copy's error, and no copy failed: the daemon's
  // revoke that meets it would end the file system's use on this node.
  Errno e = getVfsBySgUid(r.fsUid, &vfsP, &err);
  if (e != E_OK)
    return e;
  KernelOperation kop;
  e = kop.holdDaemonSeg(vfsP, 0);
  if (e != E_OK)
    return e;
  void* osNodeP = nullptr;
  zeltNode_t* node = nullptr;
  FileUID fid{(int32_t)r.inode, r.generation, (int32_t)r.snapId};
  e = zeltNode_t::findButDontCreate(kop.sgP, fid, &osNodeP, &node);
  if (e == E_NOENT)
    return 0;
  if (e != E_OK)
    return e;
  if (r.nodeP != nullptr && r.nodeP != node)
    e = E_NOT_MOUNTED;
  else
    e = mmFlushseg(node, nullptr, ByteRange{(uint64_t)r.first, (uint64_t)r.last},
                   (MmflushOption)r.option);
  cxiPutOSNode(osNodeP);
  return e;
}
