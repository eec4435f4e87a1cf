// The daemon's side of the directory inode prefetch: noticing a run of
// lookups in one directory block after a listing, binding one of the eight
// instances to the directory, and the workers that read the directory's
// blocks in hash order and bring the inodes of their entries into the file
// cache ahead of the application.  The statics' mutex guards everything;
// it is never held across a read.
#include "fs/cache/InodePrefetch.h"

#include <algorithm>
#include <new>
#include <utility>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/FsMount.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/OpenFile.h"
#include "fs/names/DirOps.h"
#include "fs/names/Direct.h"
#include "fs/names/FSOperation.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

namespace {

// Serves twice in ipsFetchDone: as the longest gap between two lookups of one run, and as the age
// up to which a listing still counts for a directory that isn't open.
constexpr double InodePrefetchWindow = 0.5;
// Compared with the seconds since pauseTime in RecyclePausedInstances.
constexpr double MaxPauseTime = 300.0;
constexpr int StartThreshold = 5;
constexpr int MuInodePrefetch = 6;

double secondsSince(const HiResTime& t) { return (double)(HiResTime::now() - t); }

// The reversal of the low k bits of x.
uint32_t reverseBits(uint32_t x, int k)
{
  uint32_t r = 0;
  for (int i = 0; i < k; i++)
    r |= ((x >> i) & 1u) << (k - 1 - i);
  return r;
}

// Position of the top set bit, with 0 for both 0 and 1; 5 gives 2. getNextDirBlock uses it as the
// level of a hole, which has no block to read the level from.
int highestBit(uint32_t x)
{
  int k = -1;
  while (x != 0) {
    x >>= 1;
    k++;
  }
  return k < 0 ? 0 : k;
}

// The block after b in the walk: the hash tree in the order of its hash
// values, then the overflow blocks beyond it.
int64_t nextDirBlock(int64_t b, int k, int64_t H)
{
  if (b >= H)
    return b + 1;
  uint32_t r = reverseBits((uint32_t)b, k) + 1;
  // The k test comes first because shifting 1u by 32 or more is undefined. Running past the last
  // value of the level means that the tree is done, and H is the first overflow block.
  if (k >= 32 || r >= (1u << k))
    return H;
  return reverseBits(r, k);
}

// The file comes back held and with its object mutex locked, which ipsFetchDone relies on; the
// caller gives it up with cacheObjReleM. Null means that the file isn't cached, or just as a
// compact object, which must not be cast to OpenFile.
OpenFile* holdCachedFile(StripeGroup* sg, FileUID fid)
{
  FileHashTab* ht = fileHashTab();
  CacheObj* cP = nullptr;
  if (ht == nullptr || ht->lookupAndHold(&cP, openFileKey(sg, fid), sg, 0) != E_OK)
    return nullptr;
  if (cP->isCompact()) {
    cP->cacheObjReleM();
    return nullptr;
  }
  return static_cast<OpenFile*>(cP);
}

}  // namespace

InodePrefetchStatics::InodePrefetchStatics()
    : mutex(mtxInodePrefetchMutex), cond(&mutex, cvInodePrefetchCondVar), active(0), paused(0),
      depth(0), threads(0), nStarted(0), nCompleted(0), nCanceled(0), nDirJump(0), nTooMany(0),
      nPause(0), nResume(0), totalFetched(0), totalUsed(0)
{
}

// May run again: the records are allocated once, and a later call just sets the depth anew. No
// worker starts here the first time, since no instance is active yet.
void InodePrefetchInstance::ClassInit()
{
  SharedSeg* s = SharedSegmentBase;
  if (s == nullptr)
    return;
  if (statics() == nullptr) {
    void* p = shAlloc((int)sizeof(InodePrefetchStatics), 3, MuInodePrefetch, nullptr,
                      "InodePrefetchStatics");
    ASSERT(p != nullptr);
    s->inodePrefetchStaticsP = (uintptr_t) new (p) InodePrefetchStatics();
    for (int i = 0; i < MaxInodePrefetchInstances; i++) {
      void* q = shAlloc((int)sizeof(InodePrefetchInstance), 3, MuInodePrefetch, nullptr,
                        "InodePrefetchInstance");
      ASSERT(q != nullptr);
      s->inodePrefetchInstanceP[i] = (uintptr_t) new (q) InodePrefetchInstance(i);
    }
  }
  setInodePrefetchDepth(MaxInodePrefetchThreads);
}

// Values above MaxInodePrefetchDepth are cut, so 100 becomes 64. Depth 0 makes StartInodePrefetch
// refuse new directories and lets the workers leave, unless all active instances are paused, when
// one stays.
void InodePrefetchInstance::setInodePrefetchDepth(int n)
{
  ASSERT(n >= 0);
  InodePrefetchStatics* st = statics();
  if (st == nullptr)
    return;
  st->mutex.acquire();
  st->depth = n < MaxInodePrefetchDepth ? n : MaxInodePrefetchDepth;
  startOrStopThreads();
  st->mutex.release();
}

int InodePrefetchInstance::getInodePrefetchDepth()
{
  InodePrefetchStatics* st = statics();
  return st != nullptr ? st->depth : 0;
}

// Call with the mutex held. A new worker is counted here, before it runs, and takes itself off the
// count when it leaves. If a thread can't be created the loop gives up, and the next call tries
// again. Surplus workers may be asleep, so the broadcast wakes them to see that they are too many.
void InodePrefetchInstance::startOrStopThreads()
{
  InodePrefetchStatics* st = statics();
  int needed = st->threadsNeeded();
  while (st->threads < needed) {
    if (newThread(thnInodePrefetchWorker, WorkerThreadBody, nullptr, ThPoolNone) == nullptr)
      break;
    st->threads++;
  }
  if (st->threads > needed)
    st->cond.broadcast(E_OK);
}

bool InodePrefetchInstance::isPrefetching(OpenFile* dirP, int block)
{
  // The index kept in the directory may be stale, the instance having moved to another directory,
  // so the inode number and snapshot are compared too. An index of -1 yields no instance.
  InodePrefetchInstance* ip = instance(dirP->metadata.ipState.inodePrefetchIndex);
  if (ip == nullptr || ip->dir.inodeNum != (int32_t)dirP->key.w[2] ||
      ip->dir.snapId != (int32_t)dirP->key.w[3])
    return false;
  return block == ip->prevBlock || block == ip->curBlock ||
         (block == ip->nextBlock && !ip->paused);
}

// Binds the instance, or frees it when endInodePrefetch passes inode number -1. The list pointers
// are simply cleared, so the work list must have been freed before. With prevBlock and curBlock at
// -1, block is the first one read.
void InodePrefetchInstance::activate(StripeGroup* sg, FileUID d, int block)
{
  sgP = sg;
  dir = d;
  prevBlock = curBlock = -1;
  nextBlock = block;
  fetched = used = eof = reading = working = paused = canceled = 0;
  pauseTime = HiResTime();
  workHeadP = workTailP = nullptr;
}

// Returns the instance's index, or -1 when refused. Call without a directory's object mutex, since
// recycling an instance locks the file of the directory it served.
int InodePrefetchInstance::StartInodePrefetch(StripeGroup* sg, FileUID dir, int block)
{
  InodePrefetchStatics* st = statics();
  if (st == nullptr)
    return -1;
  // This use keeps the file system for the life of the prefetch: on success it passes to the
  // workers and endInodePrefetch drops it, on refusal it is dropped below.
  sg->BeginUse();
  st->mutex.acquire();
  for (;;) {
    if (st->depth < 1)
      break;
    InodePrefetchInstance* freeP = nullptr;
    InodePrefetchInstance* oldest = nullptr;
    for (int i = 0; i < MaxInodePrefetchInstances && freeP == nullptr; i++) {
      InodePrefetchInstance* ip = instance(i);
      if (ip->isFree())
        freeP = ip;
      else if (ip->paused && !ip->isBusy() && (oldest == nullptr || ip->pauseTime < oldest->pauseTime))
        oldest = ip;
    }
    if (freeP != nullptr) {
      // Tested under the mutex, after the unmount or panic state that StopAllPrefetchesForSG
      // requires: either this start sees that state, or the stop finds the new instance in its
      // scan.
      if (!sg->isMounted() || sg->isPanicked())
        break;
      freeP->activate(sg, dir, block);
      st->active++;
      st->nStarted++;
      st->cond.broadcast(E_OK);
      startOrStopThreads();
      st->mutex.release();
      sg->xferUseCount(thnInodePrefetchWorker);
      return freeP->index;
    }
    if (oldest == nullptr) {
      st->nTooMany++;
      break;
    }
    // The mutex is released inside this call, so another start may take the freed instance. The
    // loop therefore scans again, and checks the depth again, instead of using oldest directly.
    oldest->endInodePrefetch();
  }
  st->mutex.release();
  sg->EndUse();
  return -1;
}

// Queued inodes are fetched even when the instance is paused or at the end of the directory.
// Reading on needs none of the four flags set, which also keeps it to one reader at a time.
bool InodePrefetchInstance::workNeeded() const
{
  if (isFree())
    return false;
  return workHeadP != nullptr || (!eof && !canceled && !paused && !reading);
}

void InodePrefetchInstance::freeWorkList()
{
  while (workHeadP != nullptr) {
    InodePrefetchArray* a = workHeadP;
    workHeadP = a->nextP;
    delete[] a->ids;
    delete a;
  }
  workTailP = nullptr;
}

// Call with the mutex held. If this was the last running instance, threadsNeeded falls to one and
// the other workers leave.
void InodePrefetchInstance::pause()
{
  InodePrefetchStatics* st = statics();
  if (paused)
    return;
  pauseTime = HiResTime::now();
  paused = 1;
  st->paused++;
  st->nPause++;
  startOrStopThreads();
}

// Does one step, an inode fetch or a directory read, and ends the instance if nothing is left. The
// mutex is held on entry and return but dropped during the step.
void InodePrefetchInstance::doWork()
{
  InodePrefetchStatics* st = statics();
  if (workHeadP != nullptr) {
    InodePrefetchArray* a = workHeadP;
    FileUID fid = a->ids[a->next++];
    // The array is freed with its last id taken, while the mutex is still held, so no other worker
    // can see an exhausted array at the head.
    if (a->next >= a->nINodes) {
      workHeadP = a->nextP;
      if (workHeadP == nullptr)
        workTailP = nullptr;
      delete[] a->ids;
      delete a;
    }
    // Counting the fetch before the mutex is dropped makes the instance busy, so it can't be ended
    // and bound to another directory meanwhile; the assertion below depends on this.
    working++;
    int block = curBlock;
    FileUID d = dir;
    st->mutex.release();
    FSOperation op;
    OpenFile* of = nullptr;
    int mode = sgP->mtimeApproximate ? LkObj::rf : LkObj::rs;
    // Errors are of no concern: the lookup reads the inode itself.
    if (op.createLockedFile(sgP, fid, olmNone, mode, &of, nullptr, 0) == E_OK)
      of->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_UNLINKED, nullptr);
    if (op.fsOfP != nullptr)
      op.relAllLocks();
    st->mutex.acquire();
    ASSERT(dir.inodeNum == d.inodeNum && dir.snapId == d.snapId);
    working--;
    // Another worker may have moved on to the next block during the fetch, which reset the
    // counters. A late inode of the old block must not count for the new one.
    if (curBlock == block)
      fetched++;
    st->totalFetched++;
  } else if (!eof && !canceled && !reading) {
    // Pauses when more than nine fetched inodes are unused and fewer than half were used. With 40
    // fetched, 19 used pauses and 20 doesn't; with 12 fetched and 3 used, the difference is 9 and
    // reading goes on.
    if (fetched - used > 9 && used < fetched / 2)
      pause();
    else if (getNextDirBlock() != E_OK)
      eof = 1;
  }
  // The last worker to finish ends the instance. While others are still fetching it stays bound,
  // and one of them gets here later.
  if ((canceled || (eof && workHeadP == nullptr)) && !isBusy())
    endInodePrefetch();
}

// Queues the entries of the next block that has any. The mutex is held on entry and return and
// dropped for the reads; the reading flag keeps a second worker out and the instance bound.
Errno InodePrefetchInstance::getNextDirBlock()
{
  InodePrefetchStatics* st = statics();
  reading = 1;
  st->mutex.release();
  FSOperation op;
  OpenFile* of = nullptr;
  Errno e = op.createLockedFile(sgP, dir, olmNone, LkObj::ro, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_UNLINKED, nullptr);
  // The directory's cached state must still name this instance; otherwise the prefetch is
  // canceled.
  if (e == E_OK && of->metadata.ipState.inodePrefetchIndex != index) {
    op.relAllLocks();
    st->mutex.acquire();
    // With reading still set the instance counts as busy, so this just marks it canceled and
    // doWork ends it. Clearing reading first would end it here, and doWork would then set eof on a
    // freed instance.
    cancelInodePrefetch();
    reading = 0;
    return E_NOT_MOUNTED;
  }
  InodePrefetchArray* a = nullptr;
  int64_t b = nextBlock, next = nextBlock;
  if (e == E_OK) {
    // Blocks below H belong to the hash tree and those from H on are overflow blocks; level 3
    // gives H = 8.
    int64_t H = int64_t(1) << (of->metadata.inode.h.dirMaxHashLevel() % 32);
    int64_t B = __atomic_load_n(&of->metadata.lastDataBlock, __ATOMIC_RELAXED);
    DirOperation dop(&op);
    for (;;) {
      // Passing the last data block is no end inside the tree, because the walk isn't in block
      // order: with eight blocks at level 3 it goes 0, 4, 2, 6, 1, 5, 3, 7.
      if (b >= H && b > B) {
        e = E_RANGE;   // the end of the directory
        break;
      }
      Direct d;
      e = dop.accessDir(b, 0, &d);
      if (e != E_OK && e != E_HOLE)
        break;
      // For a hole at block 5 the level is taken as 2, so the walk reverses its low two bits and
      // goes on to block 3.
      int k = e == E_OK ? d.getHashTreeLevel() : highestBit((uint32_t)b);
      next = nextDirBlock(b, k, H);
      int n = e == E_OK ? d.nEntries() : 0;
      if (n > 0) {
        a = new (std::nothrow) InodePrefetchArray{new (std::nothrow) FileUID[n], 0, 0, nullptr};
        int got = 0;
        e = a == nullptr || a->ids == nullptr ? E_NOMEM : d.getAllEntries(a->ids, &got);
        if (a != nullptr)
          a->nINodes = got;
      }
      if (e != E_HOLE)
        dirReleaseBlock(&op, b, 0, 0);
      // Holes and empty blocks are passed over in the same call, so the workers aren't handed an
      // empty list.
      if (n > 0 || (e != E_OK && e != E_HOLE))
        break;
      b = next;
    }
  }
  if (op.fsOfP != nullptr)
    op.relAllLocks();
  st->mutex.acquire();
  // The instance may have been canceled during the read, when the mutex was free. Its list was
  // freed then and must not be filled again, so the array is dropped below.
  if (e == E_OK && a != nullptr && a->nINodes > 0 && !canceled) {
    if (workTailP != nullptr)
      workTailP->nextP = a;
    else
      workHeadP = a;
    workTailP = a;
    a = nullptr;
    prevBlock = curBlock;
    curBlock = (int32_t)b;
    nextBlock = (int32_t)next;
    // The counters belong to curBlock and start over with it, so the pause test measures the new
    // block alone.
    fetched = used = 0;
    st->cond.broadcast(E_OK);
  } else if (e == E_OK) {
    nextBlock = (int32_t)next;
  }
  if (a != nullptr) {
    delete[] a->ids;
    delete a;
  }
  reading = 0;
  return e;
}

// Call with the mutex held. Freeing the list stops further fetches at once; if a worker is busy,
// canceled stays set and doWork ends the instance when the last one is through.
void InodePrefetchInstance::cancelInodePrefetch()
{
  canceled = 1;
  freeWorkList();
  if (!isBusy())
    endInodePrefetch();
}

// Frees the instance for another directory. The mutex is held on entry and return but released in
// between, so callers must look again at what they read before.
void InodePrefetchInstance::endInodePrefetch()
{
  InodePrefetchStatics* st = statics();
  ASSERT(!isBusy());
  freeWorkList();
  st->active--;
  if (paused)
    st->paused--;
  // Has to come before activate, which clears both flags.
  if (eof && !canceled)
    st->nCompleted++;
  else
    st->nCanceled++;
  StripeGroup* sg = sgP;
  FileUID d = dir;
  activate(nullptr, FileUID{-1, GenNum(GenNum::any), 0}, 0);
  startOrStopThreads();
  // The directory's object mutex is taken next, and it isn't acquired while this mutex is held.
  // The instance is already free here and may be bound again at once, hence the saved sg and d.
  st->mutex.release();
  if (OpenFile* of = holdCachedFile(sg, d)) {
    // The directory may have been given another instance meanwhile, and that index must stay.
    if (of->metadata.ipState.inodePrefetchIndex == index)
      of->metadata.ipsEndPrefetch();
    of->cacheObjReleM();
  }
  // Drops the use taken in StartInodePrefetch, after the last access to sg.
  sg->EndUse();
  st->mutex.acquire();
}

// Goes round the instances one step at a time, so several directories share the workers. It sleeps
// after finding eight instances in a row without work.
void InodePrefetchInstance::WorkerThreadBody(void*)
{
  InodePrefetchStatics* st = statics();
  st->mutex.acquire();
  int i = 0, idle = 0;
  for (;;) {
    // The test and the decrement happen under one hold of the mutex, so no more workers leave than
    // are surplus.
    if (st->threads > st->threadsNeeded()) {
      st->threads--;
      st->mutex.release();
      return;
    }
    InodePrefetchInstance* ip = instance(i);
    i = (i + 1) % MaxInodePrefetchInstances;
    if (ip->workNeeded()) {
      ip->doWork();
      startOrStopThreads();
      idle = 0;
    } else if (++idle >= MaxInodePrefetchInstances) {
      st->cond.wait(wrInodePrefetchWorkerWaitingForWork, "inode prefetch worker waiting for work");
      // inodeUsed resumes an instance with just a broadcast and starts no threads. The worker kept
      // while all are paused wakes here and brings the number back up to the depth.
      startOrStopThreads();
      idle = 0;
    }
  }
}

// The file system must already be unmounted or panicked, so that no new prefetch starts behind the
// scan. It doesn't wait for busy workers: their instances are left canceled and end with the
// running step.
void InodePrefetchInstance::StopAllPrefetchesForSG(StripeGroup* sg)
{
  InodePrefetchStatics* st = statics();
  if (st == nullptr)
    return;
  ASSERT(!sg->isMounted() || sg->isPanicked());
  st->mutex.acquire();
  for (int i = 0; i < MaxInodePrefetchInstances; i++) {
    InodePrefetchInstance* ip = instance(i);
    if (!ip->isFree() && ip->sgP == sg && !ip->canceled)
      ip->cancelInodePrefetch();
  }
  st->mutex.release();
}

// Gives back instances whose application stopped using the inodes, and with them their use of the
// file system. Busy ones are left for a later call.
void InodePrefetchInstance::RecyclePausedInstances()
{
  InodePrefetchStatics* st = statics();
  if (st == nullptr)
    return;
  st->mutex.acquire();
  for (int i = 0; i < MaxInodePrefetchInstances; i++) {
    InodePrefetchInstance* ip = instance(i);
    if (!ip->isFree() && ip->paused && !ip->isBusy() && secondsSince(ip->pauseTime) > MaxPauseTime)
      ip->endInodePrefetch();
  }
  st->mutex.release();
}

void InodePrefetchInstance::dump() const
{
  dprintf("inum %d, canceled %d, list 0x%lX, block prev %d cur %d next %d, eof %d\n",
          dir.inodeNum, canceled, (unsigned long)workHeadP, prevBlock, curBlock, nextBlock, eof);
  dprintf("     paused %d, work %d, pending blk %d ino %d, fetched %d used %d\n", paused,
          workNeeded() ? 1 : 0, reading, working, fetched, used);
}

// "needed" is what threadsNeeded asks for now and "wanted" is the depth; with all active instances
// paused they read 1 and the full depth.
void InodePrefetchInstance::DumpAll()
{
  InodePrefetchStatics* st = statics();
  if (st == nullptr)
    return;
  dprintf("\nInodePrefetchInstance dump\n");
  dprintf("  active %d paused %d threads %d (needed %d wanted %d)\n", st->active, st->paused,
          st->threads, st->threadsNeeded(), st->depth);
  for (int i = 0; i < MaxInodePrefetchInstances; i++) {
    InodePrefetchInstance* ip = instance(i);
    dprintf(" %2d: ", i);
    if (ip->isFree())
      dprintf("(inactive)\n");
    else
      ip->dump();
  }
  dprintf("statistics:\n");
  dprintf("  nStarted %d nCompleted %d nCanceled %d nDirJump %d nTooMany %d\n", st->nStarted,
          st->nCompleted, st->nCanceled, st->nDirJump, st->nTooMany);
  dprintf("  nPause %d nResume %d totalFetched %d totalUsed %d\n", st->nPause, st->nResume,
          st->totalFetched, st->totalUsed);
}

void dumpInodeFetchStats(const InodeFetchStats& s)
{
  HiResTime now = HiResTime::now();
  // Works on a copy, so sorting leaves the directory's history alone. The three saved runs are
  // named one by one and must be kept in step with NSaved.
  InodeFetchStats::Run runs[1 + InodeFetchStats::NSaved] = {s.cur, s.saved[0], s.saved[1],
                                                            s.saved[2]};
  // The saved runs newest first, after the current one.
  std::sort(runs + 1, runs + 1 + InodeFetchStats::NSaved,
            [](const auto& a, const auto& b) { return a.time > b.time; });
  dprintf("  inodePrefetchIndex %d lastReaddir now-%f [", s.inodePrefetchIndex,
          (double)(now - s.lastReaddir));
  for (const auto& r : runs)
    dprintf(" (b %d n %d t now-%f)", r.block, r.count, (double)(now - r.time));
  dprintf(" ]\n");
}

// Lookup detection, on the directory's cached file under its object mutex.
void FileMetadata::ipsFetchDone(const LookupDetails* ld)
{
  OpenFile* dirP = ofP;
  int block = ld->dirBlock;
  if (InodePrefetchInstance::isPrefetching(dirP, block))
    return;
  HiResTime now = HiResTime::now();
  InodeFetchStats& s = ipState;
  // An open directory counts whenever it was listed; one that isn't open needs a listing within
  // the last half second.
  if (dirP->openInstCount == 0 && (double)(now - s.lastReaddir) > InodePrefetchWindow)
    return;
  if (block != s.cur.block) {
    int found = -1, oldest = 0;
    for (int i = 0; i < InodeFetchStats::NSaved; i++) {
      if (s.saved[i].block == block)
        found = i;
      if (s.saved[i].time < s.saved[oldest].time)
        oldest = i;
    }
    if (found < 0) {
      // The current run replaces the oldest saved one only if it is more recent.
      if (s.saved[oldest].time < s.cur.time)
        s.saved[oldest] = s.cur;
      s.cur = {block, 1, now};
      return;
    }
    // Swapping keeps both runs. With lookups alternating between blocks 1 and 3, each reaches a
    // count of 4 in its own right, and the next one in either block starts a prefetch.
    std::swap(s.cur, s.saved[found]);
  }
  // A gap of more than half a second starts the run again at 1. The count isn't reset by a refused
  // start, so the next lookup of the run tries again.
  s.cur.count = (double)(now - s.cur.time) <= InodePrefetchWindow ? s.cur.count + 1 : 1;
  s.cur.time = now;
  if (s.cur.count < StartThreshold)
    return;
  StripeGroup* sg = dirP->sgP;
  FileUID dir{(int32_t)dirP->key.w[2], GenNum(GenNum::any), (int32_t)dirP->key.w[3]};
  // StartInodePrefetch may recycle an instance and lock its directory's file, which must not
  // happen with this directory locked.
  dirP->mutex.release();
  int index = InodePrefetchInstance::StartInodePrefetch(sg, dir, block);
  dirP->mutex.acquire();
  s.inodePrefetchIndex = index;
}

// Called under the directory's object mutex. Clearing lastReaddir means that a directory that
// isn't open needs a new listing before lookups count again.
void FileMetadata::ipsEndPrefetch()
{
  ipState.inodePrefetchIndex = -1;
  ipState.lastReaddir = HiResTime();
}

// If the directory itself isn't cached there is no history to keep, and the report is dropped.
void inodePrefetchFetchDone(StripeGroup* sg, const LookupDetails& ld)
{
  FileUID dir{ld.parentInode, GenNum(GenNum::any), ld.parentSnapId};
  if (OpenFile* of = holdCachedFile(sg, dir)) {
    of->metadata.ipsFetchDone(&ld);
    of->cacheObjReleM();
  }
}

// What the layer's start-up, the console and mount ask of the prefetch.
void inodePrefetchClassInit() { InodePrefetchInstance::ClassInit(); }
int getInodePrefetchDepth() { return InodePrefetchInstance::getInodePrefetchDepth(); }
void setInodePrefetchDepth(int depth) { InodePrefetchInstance::setInodePrefetchDepth(depth); }
void stopAllInodePrefetchesForSG(StripeGroup* sg) { InodePrefetchInstance::StopAllPrefetchesForSG(sg); }
