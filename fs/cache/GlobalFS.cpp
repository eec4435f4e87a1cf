// The file-system layer's global state: its memory budget, construction in
// the shared segment, and the layer's start-up (KVLInit) in its fixed order.
#include "fs/cache/GlobalFS.h"
#include "fs/quota/QuotaMgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/Atomvar.h"
#include "classes/basic/Console.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "fs/names/Direct.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FsInit.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/FsSync.h"
#include "fs/meta/IndBlock.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "log/LogWrapHelper.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

// Divides the shared pool among buffer descriptors, cached files, stat entries and fixed reserves,
// then builds the layer's state on the result. computeFileCacheBudget is pure arithmetic on its
// input struct. The GlobalFS constructor calls it, stores the limits through applyBudget and sizes
// the file hash table and the disk-address subpool from them, so the budget has to come before
// those. KVLInit constructs the object, publishes it in the segment header and only then runs the
// class initialisers, with the sync watchdog last.
StorageSubpool* pseudoIndBlockSubpoolP = nullptr;
StorageSubpool* diskAddrBuffSubpoolP = nullptr;

namespace {

// Sizes counted by the budget: the cached file and what goes with it
// (its indirect-block descriptor among them), a buffer descriptor, the
// objects of an allocation segment, a compact entry.
constexpr int OPEN_FILE_BYTES = 1584;
constexpr int OPEN_FILE_COMPANIONS[] = {56, 288, 456, 56, 40};
// Taken off only in openFileMemSize; the budget itself still counts the full pool cost of a file.
constexpr int INODE_BYTES_NOT_CHARGED = 512;
constexpr int BUFFER_DESC_BYTES = 384;
constexpr int BUFFER_DESC_COMPANION = 56;
constexpr int ALLOC_SEGMENTS_RESERVED = 10000;
constexpr int ALLOC_SEGMENT_OBJECTS[] = {296, 56, 312, 56};
constexpr int COMPACT_FILE_BYTES = 192;
// When less than this 4 MB is left for files and stat entries, buffer descriptors are given up to
// make room.
constexpr int64_t MIN_FILE_CACHE_REMAINDER = 0x400000;
constexpr int BYTES_PER_BUFFER_DESC = 4096;
constexpr int OTHER_MEM_DIVISOR = 10;
constexpr int FLUSHED_TARGET_DIVISOR = 16;
constexpr int DIRTY_BUF_PCT_LIMIT = 70;
constexpr int MAX_DIRTY_BUFFERS = 200;
constexpr double SMOOTHED_SYNC_INTERVAL = 5.0;
constexpr double DEALLOC_HISTORY_SHARE = 0.05;
constexpr int DISK_ADDR_BUFF_PER_STAT = 5;

// The buffer descriptors that the reserve needs: one more than it holds.
constexpr int MIN_KEPT_BUFFER_DESCS = MAX_RESERVED_BUF_DESCRIPTORS + 1;

// Pool bytes used by an object of s bytes: its size plus the block overhead, but at least the
// pool's smallest block. With an overhead of 16 and a minimum of 64, 40 bytes cost 64 and 192
// bytes cost 208.
int64_t cost(const FileCacheBudgetIn& in, int s)
{
  int64_t c = (int64_t)s + in.poolOverhead;
  return c > in.poolMinBlock ? c : in.poolMinBlock;
}

// Has to run after a cut of bufferDescLimit and before buffDescMem is worked out again, or the
// memory figure would not match the count. A cut can even go below zero; the limit then becomes
// 257.
void keepReserve(FileCacheBudget* b)
{
  // The buffer layer cannot work with fewer descriptors than its reserve.
  if (b->bufferDescLimit < MIN_KEPT_BUFFER_DESCS)
    b->bufferDescLimit = MIN_KEPT_BUFFER_DESCS;
}

// The stat entries asked for: four per cached file unless set.
int64_t statCacheAsked(const FileCacheBudgetIn& in)
{
  // Only a negative setting selects the default, so 0 asks for no stat entries. The multiplication
  // is done in 64 bits to keep a large file count from overflowing.
  return in.maxStatCache < 0 ? 4LL * in.maxFilesToCache : in.maxStatCache;
}

}  // namespace

FileCacheBudget computeFileCacheBudget(const FileCacheBudgetIn& in)
{
  FileCacheBudget b{};
  int64_t bdl = in.pagepool / BYTES_PER_BUFFER_DESC;
  // A 64 MB page pool gives 16384 descriptors; a 1 MB pool would give 256 and is raised to 512.
  b.bufferDescLimit = (int32_t)(bdl < MIN_BUFFER_DESC_LIMIT ? MIN_BUFFER_DESC_LIMIT : bdl);
  ASSERT_TEXT(b.bufferDescLimit > MAX_RESERVED_BUF_DESCRIPTORS,
              "bufferDescLimit > MAX_RESERVED_BUF_DESCRIPTORS");
  // Every companion object is a pool block of its own, so the overhead and the minimum block apply
  // to each one, not once to their sum.
  const int64_t F = [&] {
    int64_t f = cost(in, OPEN_FILE_BYTES);
    for (int s : OPEN_FILE_COMPANIONS)
      f += cost(in, s);
    return f;
  }();
  const int64_t D = cost(in, BUFFER_DESC_BYTES) + cost(in, BUFFER_DESC_COMPANION);
  b.perFile = F;
  b.perBufferDesc = D;
  b.openFileMemSize = (int32_t)(F - INODE_BYTES_NOT_CHARGED);
  b.buffDescMem = b.bufferDescLimit * D;
  int64_t seg = 0;
  for (int s : ALLOC_SEGMENT_OBJECTS)
    seg += cost(in, s);
  b.allocSegmentMem = ALLOC_SEGMENTS_RESERVED * seg;
  b.otherMem = in.poolSize / OTHER_MEM_DIVISOR;
  // What is left for cached files and stat entries. It can be negative when the pool is smaller
  // than the reserves.
  int64_t R = in.poolSize - b.buffDescMem - b.allocSegmentMem - b.otherMem;
  if (R < MIN_FILE_CACHE_REMAINDER) {
    // Gives up as many descriptors as the shortfall pays for: with 1 MB missing and D at 512, 2048
    // of them. The division rounds down and the reserve may stop the cut, so R can still end below
    // 4 MB, or below zero.
    b.bufferDescLimit -= (int32_t)((MIN_FILE_CACHE_REMAINDER - R) / D);
    keepReserve(&b);
    b.buffDescMem = b.bufferDescLimit * D;
    R = in.poolSize - b.buffDescMem - b.allocSegmentMem - b.otherMem;
  }
  int64_t L = in.maxFilesToCache;
  int64_t S = statCacheAsked(in);
  const int64_t compact = cost(in, COMPACT_FILE_BYTES);
  int64_t N = L * F + S * compact;
  if (N > R) {
    // One factor for both limits keeps the proportion between files and stat entries, and rounding
    // down keeps their total within R. If R is 30 MB and N is 90 MB, each falls to a third. With
    // nothing left, the factor is 0 and both limits become 0.
    double scale = R > 0 ? (double)R / (double)N : 0.0;
    L = (int64_t)(in.maxFilesToCache * scale);
    S = (int64_t)(S * scale);
  }
  b.statCacheMem = S * compact;
  // Files receive everything that the stat entries do not use, so the five memory shares add up to
  // poolSize even when nothing was scaled.
  b.fileCacheMem = R - b.statCacheMem;
  // Descriptors are traded for files only if the file limit was cut and is now lower than the
  // descriptor count.
  if (L < in.maxFilesToCache && L < b.bufferDescLimit) {
    int64_t oldMem = b.buffDescMem;
    // Solves for a descriptor count halfway between the old count and the file limit that results,
    // with the sum of both memory shares unchanged. For 1000 descriptors, D = 100, F = 300 and
    // 150000 bytes of file memory (500 files), it gives 550000 / 700 = 785. Their memory drops
    // from 100000 to 78500, file memory rises to 171500 and holds 571 files; 785 is the middle of
    // 1000 and 571.
    b.bufferDescLimit = (int32_t)((b.bufferDescLimit * F + b.fileCacheMem + b.buffDescMem) /
                                  (D + 2 * F));
    keepReserve(&b);
    b.buffDescMem = b.bufferDescLimit * D;
    // The bytes freed by the descriptors move over here, which is why the old figure was saved
    // before the change.
    b.fileCacheMem += oldMem - b.buffDescMem;
    L = b.fileCacheMem / F;
  }
  // A pool too small for the reserves leaves negative memory and so a negative quotient; the
  // limits stop at 0.
  b.fileLimit = (int32_t)(L > 0 ? L : 0);
  b.statLimit = (int32_t)(S > 0 ? S : 0);
  // At most a sixteenth of the file limit: 1000 files allow 62, so a setting of 32 stands, while
  // 160 files lower it to 10.
  int target = b.fileLimit / FLUSHED_TARGET_DIVISOR;
  b.flushedDataTarget = target < in.flushedDataTarget ? target : in.flushedDataTarget;
  return b;
}

bool scaledLimitsText(const FileCacheBudgetIn& in, const FileCacheBudget& b, char* buf,
                      size_t len)
{
  // The resolved stat count is compared and printed, so a setting of -1 shows up as the number it
  // stands for.
  int64_t stat = statCacheAsked(in);
  if (b.fileLimit >= in.maxFilesToCache && b.statLimit >= stat)
    return false;
  std::snprintf(buf, len,
                "maxFilesToCache %d and maxStatCache %lld do not fit in the shared segment's"
                " pool of %lld bytes beside %d buffer descriptors: %d files and %d stat"
                " entries are cached.\n",
                in.maxFilesToCache, (long long)stat, (long long)in.poolSize, b.bufferDescLimit,
                b.fileLimit, b.statLimit);
  return true;
}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, and KVLInit checks for that.
void* GlobalFS::operator new(size_t size) noexcept
{
  // Every field the constructor does not set starts at zero.
  void* p = shAlloc((int)size, 3, muGeneral, nullptr, "GlobalFS");
  if (p != nullptr)
    std::memset(p, 0, size);
  return p;
}

void GlobalFS::operator delete(void* p) { shFree(p, muGeneral); }

// Must run before anything in the constructor that reads maxFiles or statCacheMax, which are zero
// until then.
void GlobalFS::applyBudget(const FileCacheBudget& b)
{
  bufferDescLimit = b.bufferDescLimit;
  openFileMemSize = b.openFileMemSize;
  buffDescMem = (int32_t)b.buffDescMem;
  allocSegmentMem = (int32_t)b.allocSegmentMem;
  otherMem = (int32_t)b.otherMem;
  statCacheMem = (int32_t)b.statCacheMem;
  fileCacheMem = (int32_t)b.fileCacheMem;
  cacheLimit = maxFiles = b.fileLimit;
  // The minimum never exceeds the maximum: a file limit of 4 gives 4, not 10.
  minFiles = b.fileLimit < MIN_FILES_TO_CACHE ? b.fileLimit : MIN_FILES_TO_CACHE;
  statCacheMax = b.statLimit;
  flushedDataTarget = b.flushedDataTarget;
}

// Needs the shared segment to be in place. A pool without an allocator counts as 0 bytes, which
// drives the budget to its lowest limits.
FileCacheBudgetIn fileCacheBudgetInputs()
{
  StoragePool& pool = SharedSegmentBase->unpinnedMallocPool;
  FileCacheBudgetIn in{};
  in.pagepool = PagePoolSize;
  in.poolSize = pool.allocatorP != nullptr ? pool.allocatorP->absoluteMaxBytes : 0;
  in.poolOverhead = PoolBlockOverhead;
  in.poolMinBlock = pool.minBlockLen;
  in.maxFilesToCache = maxFilesToCache;
  in.maxStatCache = maxStatCache;
  in.flushedDataTarget = FlushedDataTarget;
  return in;
}

namespace {

StorageSubpool* newSubpool(int objSize, const char* name, MallocUse use)
{
  void* p = shAlloc(sizeof(StorageSubpool), 3, muGeneral, nullptr, name);
  ASSERT_TEXT(p != nullptr, name);
  // The subpool object itself lies in shared memory, so it is built in place there and then tied
  // to the shared pool by spInit, from which its elements come.
  auto* sp = new (p) StorageSubpool();
  sp->spInit(objSize, name, &SharedSegmentBase->unpinnedMallocPool, use);
  return sp;
}

// The names' order fixes the array indexes, so it must match the order noted beside byteCounterP
// and opCounterP. If an item cannot be added, the slot gets the default entry of the same width
// and is never left null.
void registerFileLayerCounters(GlobalFS* g)
{
  static const char* const bytes[] = {"bytesRead", "bytesWritten", "bytesCache"};
  static const char* const ops[] = {"pmonReads", "pmonWrites", "pmonStatCacheHit",
                                    "pmonStatCacheMiss"};
  for (int i = 0; i < 3; i++) {
    MBPerfMonEntry* e = MBPerfMonTable::addPerfMonItem(bytes[i], pmInt64, mbperfMonValue{});
    g->byteCounterP[i] = e != nullptr ? e : &Int64MBPerfMonItem::defaultEntry;
  }
  for (int i = 0; i < 4; i++) {
    MBPerfMonEntry* e = MBPerfMonTable::addPerfMonItem(ops[i], pmInt32, mbperfMonValue{});
    g->opCounterP[i] = e != nullptr ? e : &Int32MBPerfMonItem::defaultEntry;
  }
}

void initSyncState(GlobalFS* g)
{
  HiResTime now = HiResTime::now();
  g->dirtyBufPctLimit = DIRTY_BUF_PCT_LIMIT;
  g->maxDirtyBuffers = MAX_DIRTY_BUFFERS;
  g->smoothedSyncInterval = SMOOTHED_SYNC_INTERVAL;
  // The smoothed interval's value taken as nanoseconds: 5 ns before now.
  HiResTime before = now - HiResTime((int)SMOOTHED_SYNC_INTERVAL);
  g->lastSyncRequestTime = before;
  g->lastEndSyncTime = before;
  g->nextSyncTime = now;
  // Here the value does count as seconds: 5.0 becomes 5000000000 ns.
  g->cleaningInterval = (int64_t)(1e9 * SMOOTHED_SYNC_INTERVAL);
  g->stolenFlushVersion = 1;
}

}  // namespace

// Gathers the settings first and leaves the construction to the other constructor, which also
// accepts made-up inputs.
GlobalFS::GlobalFS() : GlobalFS(fileCacheBudgetInputs()) {}

GlobalFS::GlobalFS(const FileCacheBudgetIn& in)
    : mutex(mtxFSGlobal), prefetchListMutex(mtxPrefetchList),
      prefetchCond(&prefetchListMutex, cvPrefetchWorker)
{
  // Invalid until the buffer layer initialises it.
  dirtyListMutex.mutexMagic = MUTEX_MAGIC_DEAD;
  // This subpool object is part of the segment header and needs no allocation, unlike the
  // disk-address one below.
  pseudoIndBlockSubpoolP = &SharedSegmentBase->pseudoIndBlockSubpool;
  pseudoIndBlockSubpoolP->spInit(PSEUDO_IND_BLOCK_ELEM, "Pseudo indirect blocks",
                                 &SharedSegmentBase->unpinnedMallocPool, muFsBuffer);
  OpenFile::registerLockTypes();
  FileCacheBudget budget = computeFileCacheBudget(in);
  applyBudget(budget);
  char scaled[256];
  if (scaledLimitsText(in, budget, scaled, sizeof scaled))
    consprintf(stdout, "%s", scaled);
  diskAddrBuffSubpoolP = newSubpool(DISK_ADDR_BUFF_ELEM, "DiskAddrBuff", muDiskAddrBuff);
  // A negative setting derives the limit from the stat entries, one for every five, rounded up:
  // 4000 entries give 800 and 4001 give 801.
  diskAddrBuffSubpoolP->spSetLimit(maxDiskAddrBuffs >= 0
                                       ? maxDiskAddrBuffs
                                       : (statCacheMax + 4) / DISK_ADDR_BUFF_PER_STAT);
  FileMetadata::diskAddrBuffP = diskAddrBuffSubpoolP;
  diskAddrBuffPoolP = diskAddrBuffSubpoolP;
  AllocHTP = newAllocHashTab();
  InodeAllocHTP = newInodeAllocHashTab();
  // Sized by the limits that applyBudget has just stored, not by the settings, so a short pool
  // also gets a smaller table.
  OpenFileHTP = new FileHashTab(maxFiles, statCacheMax);
  ASSERT_TEXT(OpenFileHTP != nullptr, "OpenFileHTP != NULL");
  BufferHTP = newBufferHashTab();
  // Takes the setting itself, not the possibly scaled maxFiles.
  Errno e = IndBlockCacheInit(in.maxFilesToCache);
  ASSERT_TEXT(e == E_OK, "IndBlockHTP != NULL");
  IndBlockHTP = indBlockCache.tabP;
  // Zero asks for the default of 5 % of the file limit, 50 for 1000 files. The result is written
  // back to the setting, so later readers see the final number.
  if (maxInodeDeallocHistory == 0)
    maxInodeDeallocHistory = (int)(DEALLOC_HISTORY_SHARE * maxFiles);
  // Done after the history is settled, because the prefetch may not exceed it: a history of 5 cuts
  // a prefetch of 8 to 5.
  if (maxInodeDeallocPrefetch > maxInodeDeallocHistory)
    maxInodeDeallocPrefetch = maxInodeDeallocHistory;
  initSyncState(this);
  registerFileLayerCounters(this);
  // A failed registration is traced where it happens; the metadata files
  // then serve no other node, which their requests see as a failed send.
  (void)LLOpenFile::Init();
  mnodeMgrInit();
  // The argument is a plain number carried in a pointer parameter, the sum of both cache limits,
  // and not an address.
  int rc = kxInitializeNodeHashTab((const void*)(intptr_t)(statCacheMax + maxFiles));
  ASSERT_TEXT(rc == 0, "there is not enough memory");
  dmSessionMutex.init(mtxDMSession);
  dmSessionCond.init(&dmSessionMutex, cvDMAPISessionResumeInProgress);
}

SharedHashTab* GlobalFS::table(int which) const
{
  switch (which) {
    case fhtAlloc: return AllocHTP;
    case fhtInodeAlloc: return InodeAllocHTP;
    case fhtFile: return OpenFileHTP;
    case fhtBuffer: return BufferHTP;
    case fhtIndBlock: return IndBlockHTP;
    default: return nullptr;
  }
}

// Changes only the pointer in the segment header; a previous object is not freed.
void setGblFS(GlobalFS* g) { SharedSegmentBase->fsGlobalsP = g; }

// Gives null both before the state is published and for an index outside 0-4, so callers need a
// single check.
SharedHashTab* fsHashTab(int index)
{
  GlobalFS* g = gblFS();
  return g != nullptr ? g->table(index) : nullptr;
}

namespace {

void createAtomvar()
{
  // May run once per process state: a second call would replace an object that the kernel side has
  // already been given.
  ASSERT_TEXT(AVP == nullptr, "AVP == __null");
  void* p = shAlloc((int)sizeof(Atomvar), 3, muGeneral, nullptr, "Atomvar");
  ASSERT_TEXT(p != nullptr, "AVP != __null");
  AVP = new (p) Atomvar();
  kxAtomvarInit(AVP);
}

}  // namespace

void KVLInit()
{
  GlobalFS* g = new GlobalFS();
  // The class's own operator new reports a full pool by null instead of throwing, so the check is
  // needed.
  ASSERT_TEXT(g != nullptr, "Shared.gblFSP != NULL");
  // Published before the initialisers below, so that they can reach the state through gblFS().
  // During construction the header does not yet point to the new object, which is why the helpers
  // there take it as an argument.
  setGblFS(g);
  fsOperationClassInit();
  sgAllocMapClassInit();
  quotaClassInit();
  sgInodeMapClassInit();
  bufferDescClassInit();
  InitDir();
  aclDataFileClassInit();
  InitXAttr();
  FileMetadata::classInit();
  OpenFile::classInit();
  fileTokenTransferInit();
  createAtomvar();
  gblPrefetchInit();
  inodePrefetchClassInit();
  inodeScanClassInit();
  LogWrapHelper::classInit();
  // Started last, when the state and the classes it may touch are ready. An interval below 1 means
  // that no watchdog is started.
  if (syncWatchdogInterval >= 1)
    startSyncWatchdog();
}
