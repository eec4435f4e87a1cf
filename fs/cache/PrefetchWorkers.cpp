// The daemon's prefetch and write-behind workers: the page pool's budget
// calls (installed in the pool at the layer's start), the sweep that takes
// buffers back from instances left idle, the worker threads that alternate
// between a prefetch pass (one block for the first instance of the global
// list) and a write-behind pass (one buffer of the write-behind list), and
// what a fetch asks of an instance's budget.
#include <algorithm>
#include <cmath>

#include "bufmgr/MountList.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchBudget.h"
#include "fs/cache/PrefetchCalls.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"

namespace {
// Exit code handed to logShutdownCalled when even the first worker cannot be started; prefetchInit
// treats that as fatal, while a later failure to add a worker is tolerated.
constexpr int SHUTDOWN_EXIT = 116;
// The first worker's thread entry.
void PrefetchWorkerBody(void*) { gblFS()->prefetchWorkerBody(); }

// The five accessors name slots of one shared array in GlobalFS. The worker loop changes the
// counts under prefetchListMutex, because it decides from them whether to add a thread and whether
// another prefetch pass may start.
int32_t& nTotal() { return gblFS()->nPrefetchThreads[0]; }
int32_t& nWaiting() { return gblFS()->nPrefetchThreads[1]; }
int32_t& nLooking() { return gblFS()->nPrefetchThreads[2]; }
int32_t& nPrefetching() { return gblFS()->nPrefetchThreads[3]; }
int32_t& nWriting() { return gblFS()->nPrefetchThreads[4]; }

// Counts the disks that can take part in I/O. A slot of the descriptor's array may be null or
// belong to a disk marked DiskNotInUse, so getNDisks() alone would overstate the number.
int disksNotDeleted(StripeGroup* sg)
{
  int n = 0;
  for (int i = 0; i < sg->getNDisks(); i++) {
    const SGDiskData* item = sg->sgDesc.diskDataPP[i];
    if (item != nullptr && item->status != DiskNotInUse)
      n++;
  }
  return n;
}
}  // namespace

// --- The page pool's budget calls ---

int FileSystem::getDesiredBuffersForPrefetch()
{
  // The request is the number of active instances plus either the administrator's fixed count or
  // the smaller of two estimates, one from the disks and one from the I/O rate.
  StripeGroup* sg = sgP;
  const int B = sg->sgDesc.dataBytesPerFullBlock;
  // Two buffers per disk, with at least seven disks assumed, so a small file system starts from
  // 14. Smaller blocks raise the figure and larger ones lower it; sizes from 262144 to 393216
  // bytes leave it alone.
  double x = 2.0 * std::max(7, disksNotDeleted(sg));
  if (B < 65536)
    x *= 2.5;
  else if (B < 262144)
    x *= 1.7;
  else if (B > 393216)
    x *= 0.667;
  if (sg->sgDesc.blockMapType == 0)   // scatter
    x *= 1.4;
  // Adding 0.5 before truncation rounds to the nearest integer: 23.8 becomes 24. The floor of 4
  // applies to both estimates.
  int diskBased = std::max(4, int(std::trunc(x + 0.5)));
  double readTime = 0, writeTime = 0;
  sg->updateFullBlockIOTimeEstimates(&readTime, &writeTime);
  double rate = double(maxMBpS) * 1000000.0;
  // Blocks that must be in flight to sustain the rate during one block I/O, using the slower of
  // reading and writing. With 0.05 s, 400 MB/s and 1 MiB blocks, 20000000 / 1048576 truncates to
  // 19.
  int ioBased = std::max(4, int(std::trunc(std::max(readTime, writeTime) * rate / B)));
  int fixed = sg->sgDesc.prefetchBuffers;
  prefetchBufsDesired = nActiveInstances + (fixed > 0 ? fixed : std::min(diskBased, ioBased));
  return prefetchBufsDesired;
}

void FileSystem::setBuffsForPrefetch(int n)
{
  // The previous share is kept to tell growth from shrinkage. The new maximum must be stored
  // before updateTargetMaximaM, so that the instances' targets are worked out from it.
  int oldMax = prefetchBufsMax;
  prefetchBufsMax = n;
  ThMutex& m = gblFS()->prefetchListMutex;
  m.acquire();
  updateTargetMaximaM();
  // Only growth can give instances new room, so only then are the lists sorted again here: first
  // those above target, then those below it, which may now receive units.
  if (n > oldMax) {
    reclassifyInstsAboveTargetMaxM();
    reclassifyInstsBelowTargetMaxM(1);
  }
  m.release();
}

namespace {

// The page pool's view of the file systems: the one open under a unique id,
// held by a use of its stripe group while the pool asks it or tells it its
// share.
FileSystem* poolUseMountedFS(DiskUID uid, int* found, void** useP)
{
  StripeGroup* sg = nullptr;
  *found = 0;
  *useP = nullptr;
  // On success this takes a use of the stripe group, which must be ended exactly once: by
  // poolEndUse through the returned handle, or right here when nothing is mounted.
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK)
    return nullptr;
  FileSystem* fsP = sg->getFsP();
  // A stripe group can be known without an open file system. The use is dropped at once and both
  // outputs stay zero, so the caller has nothing to end.
  if (fsP == nullptr) {
    sg->EndUse();
    return nullptr;
  }
  *found = 1;
  *useP = sg;
  return fsP;
}
void poolEndUse(void* use) { static_cast<StripeGroup*>(use)->EndUse(); }
int poolDesired(FileSystem* fsP) { return fsP->getDesiredBuffersForPrefetch(); }
void poolSetBuffs(FileSystem* fsP, int n) { fsP->setBuffsForPrefetch(n); }
int poolBlockSize(FileSystem* fsP) { return fsP->sgP->sgDesc.fullBlockSize; }
DiskUID poolUID(FileSystem* fsP) { return fsP->sgP->uid; }

}  // namespace

// --- Idle instances lose their buffers ---

void FileSystem::stealFromInactiveInstancesM()
{
  // The sweep runs under the prefetch-list mutex and is cheap to call often: until nextStealTime
  // it returns after one clock comparison.
  HiResTime now = HiResTime::now();
  if (now < nextStealTime)
    return;
  const HiResTime timeout(unsigned(PrefetchTimeout), 0);
  const HiResTime cutoff = now - timeout;
  // Tracks the oldest access among the instances that survive the sweep. Starting from now means
  // that with no survivors the next sweep is one full timeout away.
  HiResTime earliest = now;
  bool stolen = false;
  // The global prefetch list is not visited, so an instance waiting there for a worker keeps its
  // place and its unit.
  for (int list : {::ineligibleInstList, ::aboveTargetInstList, ::belowTargetInstList}) {
    OpenInstance* oiP = instList(list).headP;
    while (oiP != nullptr) {
      // The successor is read before the instance is unlinked, since unlinking takes the instance
      // out of this chain.
      OpenInstance* nextP = oiP->nextInstP;
      // Agents for data shipping keep their buffers however long they are idle, and their access
      // times do not influence the next sweep.
      if (oiP->dsOIState.dsInstanceType == DS_AGENT) {
        oiP = nextP;
        continue;
      }
      if (oiP->lastAccessTime <= cutoff) {
        ASSERT_TEXT(oiP->unlinkInstM() == list && oiP->active, "stolen instance listed, active");
        // These steps undo an activation: the flag, the file system's count and, further down, the
        // activation's hold. The count must drop before the targets are recomputed below, or the
        // remaining instances would still share with this one.
        oiP->active = 0;
        nActiveInstances--;
        (void)oiP->releaseOwnedBuffersM(0);
        // The strategy is rebuilt first and the could-use count cleared after it, because
        // initPrefetchStrategyM sets that count itself. In the other order an idle instance could
        // still appear to want buffers.
        oiP->pre.initPrefetchStrategyM(sgP->sgDesc.dataBytesPerFullBlock,
                                       oiP->ofP->metadata.log2DataBytesPerFileBlock);
        oiP->pre.nBuffersCouldUse = 0;
        if (oiP->nWaitingFetchThreads > 0)
          oiP->fetchFlowCond.broadcast(E_OK);
        // Drops the hold taken at activation. It comes last because the instance is still used
        // above, and nextP was saved, so the loop no longer needs this one.
        oiP->releaseInst();
        stolen = true;
      } else if (oiP->lastAccessTime < earliest) {
        earliest = oiP->lastAccessTime;
      }
      oiP = nextP;
    }
  }
  // The buffers given back change the shares of the others, so targets are recomputed before the
  // lists are sorted by them.
  if (stolen) {
    updateTargetMaximaM();
    reclassifyInstsAboveTargetMaxM();
    reclassifyInstsBelowTargetMaxM(0);
  }
  // The next sweep is due when the oldest survivor could expire. With a timeout of 10 s, a sweep
  // at 100 and a last access at 95, that is 105.
  nextStealTime = earliest + timeout;
}

// --- The workers ---

void gblPrefetchInit()
{
  // From now on the page pool divides its prefetch share among the mounted
  // file systems.
  PrefetchFs = {poolUseMountedFS, poolEndUse, poolDesired, poolSetBuffs, poolBlockSize, poolUID};
  gblFS()->prefetchInit();
}

void GlobalFS::prefetchInit()
{
  // The pool's limit is raised before the first worker is requested from it.
  Thread::changeThreadPoolSize(ThPoolPrefetchWorkers, MaxPrefetchThreads);
  // The mutex is held across the thread's creation. The worker's first act is to take the same
  // mutex, so it cannot see the counters before they are set to one worker, looking.
  prefetchListMutex.acquire();
  if (newThread(thnIdlePrefetchWritebehindWorker, PrefetchWorkerBody, nullptr,
                ThPoolPrefetchWorkers) == nullptr)
    logShutdownCalled(0, __FILE__, __LINE__, SHUTDOWN_EXIT, E_NOMEM, 0);
  nTotal() = 1;
  nLooking() = 1;
  prefetchListMutex.release();
}

// Runs with prefetchListMutex held except inside the wait and the passes, which may release it and
// must return holding it. A worker is counted as waiting, looking, prefetching or writing, and
// nLooking includes the one running this loop.
void GlobalFS::prefetchWorkerBody()
{
  prefetchListMutex.acquire();
  for (;;) {
    // Sleep only when neither kind of work can be done. Prefetching stops at MaxPrefetchThreads -
    // 1 workers, which leaves one for write-behind even when the prefetch list is full.
    if ((gblPrefetchThreadWaitList[0] == nullptr || nPrefetching() >= MaxPrefetchThreads - 1) &&
        wbListHeadP == nullptr) {
      Thread::changeName(thnIdlePrefetchWritebehindWorker);
      nLooking()--;
      nWaiting()++;
      Thread::setStatus(statIdle);
      // The flag, not the wakeup itself, says that there is work, so a wakeup without it waits
      // again. The worker clears it after waking, consuming one request.
      while (!prefetchWakeup)
        if (prefetchCond.wait(wrWaitForPrefetchOrWritebehind, "wait for prefetch or writebehind") !=
            E_OK)
          return;   // the daemon is going down
      Thread::setStatus(statRunning);
      prefetchWakeup = 0;
    }
    // If this is the last worker not busy, another is started before it goes to work, so that
    // someone remains to take new work. The creator counts the new thread, and a failed creation
    // just leaves the present number.
    if (nWaiting() + nLooking() <= 1 && nTotal() < MaxPrefetchThreads &&
        newThread(thnIdlePrefetchWritebehindWorker, PrefetchWorkerBody, nullptr,
                  ThPoolPrefetchWorkers) != nullptr) {
      nTotal()++;
      nLooking()++;
    }
    nLooking()--;
    // lastWasWB is shared by the workers and flips with each pass, so the two kinds of work take
    // turns. A pass that finds its list empty returns at once, and the next round tries the other
    // kind.
    if (lastWasWB == 1 && nPrefetching() < MaxPrefetchThreads - 1) {
      Thread::changeName(thnPrefetchWorker);
      nPrefetching()++;
      lastWasWB = 0;
      doPrefetchM();
      nPrefetching()--;
    } else {
      Thread::changeName(thnWritebehindWorker);
      nWriting()++;
      lastWasWB = 1;
      doWritebehindM();
      nWriting()--;
    }
    nLooking()++;
  }
}

void GlobalFS::doPrefetchM()
{
  // Entered and left with prefetchListMutex held. The dequeued instance brings one buffer unit
  // with it, which must either go into the fetch or be returned on the early exits.
  OpenInstance* oiP = OpenInstance::dequeueInstM(nullptr, gblPrefetch);
  if (oiP == nullptr)
    return;
  ASSERT_TEXT(oiP->nBuffersAssignedToPrefetchThreads > 0 && oiP->active &&
                  oiP->pre.prefetchStrategy != preNone,
              "nBuffersAssignedToPrefetchThreads > 0 && active && prefetchStrategy != preNone");
  FileSystem* fsP = oiP->ofP->fsP;
  fsP->stealFromInactiveInstancesM();
  const int bs = oiP->ofP->metadata.dataBytesPerFileBlock;
  long long offset = 0, block = 0;
  int blockOffset = 0, nBytes = 0, version = 0;
  // Advances the cursor past positions not worth reading: those of an outdated pattern version and
  // those the reader has already passed. A nonzero result from the cursor means that it is
  // exhausted.
  for (;;) {
    if (oiP->pre.nextPrefetchCursorM(bs, &offset, &block, &blockOffset, &nBytes, &version, oiP)) {
      if (oiP->pre.prefetchStrategy != preUserDefined) {
        long long limit = oiP->pre.getPrefetchLimitOffset();
        // Records where prefetching stopped. A block-up limit of 53247 with 4096-byte blocks gives
        // block 12, the last one inside the limit.
        oiP->makeIneligibleM(inelLogicalEOF, limit, limit / bs);
        oiP->pre.nBuffersCouldUse = 0;
      } else {
        oiP->makeIneligibleM(inelNoPrefetchSpecs, 0, 0);
      }
      // The unit was not spent, so it goes back before the instances below target are examined;
      // one of them can then receive it.
      oiP->returnPrefetchUnitM(fsP);
      fsP->reclassifyInstsBelowTargetMaxM(0);
      return;
    }
    if (!oiP->pre.prefetchIsStaleM(version) && !oiP->pre.prefetchInPastM(offset, block, oiP))
      break;
  }
  // The hold keeps the instance in existence while the fetch runs without the list mutex.
  if (oiP->holdInst() != E_OK) {
    // Being closed: it stays off every list; the close finds it so.
    oiP->returnPrefetchUnitM(fsP);
    fsP->reclassifyInstsBelowTargetMaxM(0);
    oiP->releaseInst();
    return;
  }
  // Back at once, so that other workers can prefetch its next blocks.
  if (oiP->enoughBuffersForAnotherPrefetchM(fsP)) {
    oiP->enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(0);
  } else {
    oiP->enqueueInstM(fsP, aboveTargetInstList);
  }
  // Another worker can start on the requeued instance or other work while this one is occupied
  // with its fetch.
  wakePrefetchWorkerM();
  FSOperation op;
  BufferDesc* bdP = nullptr;
  (void)oiP->fetchOrPrefetchM(offset, block, blockOffset, nBytes, version, LkObj::nl,
                              oiP->pre.prev1IsRead(), 0, &op, &bdP);
  oiP->releaseInst();
  // The list mutex is not held after the fetch, so it is taken again to keep the agreement with
  // the worker loop.
  prefetchListMutex.acquire();
}

void GlobalFS::doWritebehindM()
{
  // Entered and left with prefetchListMutex held, but the flush runs without it, so that slow I/O
  // does not stop other workers and readers from using the lists.
  BufferDesc* bdP = static_cast<BufferDesc*>(wbListHeadP);
  if (bdP == nullptr)
    return;
  // The list's hold goes with the buffer until its data lock is taken.
  if (bdP->mutex.kAcquire() == E_OK) {
    // This pass takes its own hold before the buffer leaves the list, and keeps it until the data
    // lock or the end of the pass replaces it.
    bdP->cacheObjHoldM();
    bdP->mutex.release();
  }
  bdP->removeFromDoneOrWritebehindM();
  wakePrefetchWorkerM();
  // Remembered so that, after the unlocked stretch, the pass can tell whether the buffer still
  // belongs to the same instance.
  OpenInstance* owner = bdP->ownerInstP;
  prefetchListMutex.release();

  int got = LkObj::nl;
  bool locked = false;
  if (bdP->mutex.kAcquire() == E_OK) {
    locked = bdP->lk.lock_pelor_m(bdP, LkObj::ww, &got, 0, 0) == E_OK;
    if (locked)
      bdP->cacheObjReleM();   // the lock keeps the buffer now
    else
      bdP->mutex.release();
  }
  bool valid = locked && bdP->lk.status == LkObj::valid;
  if (valid)
    (void)bdP->flushBuffer(0);   // an error leaves the buffer dirty for the sync

  prefetchListMutex.acquire();
  // While the mutex was free the buffer may have changed owner, lost its write-behind mark or been
  // queued again. Only if none of this happened does the pass end the ownership.
  if (bdP->ownerInstP == owner && bdP->isWritebehind() && bdP->whichBufList != wbList) {
    ASSERT_TEXT(owner != nullptr && !bdP->isPrefetch() && bdP->whichBufList == noBufList,
                "owner && !isPrefetch() && whichBufList == noBufList");
    bdP->breakInstanceOwnershipM(1);
    if (valid)
      bdP->moveToDoneM();
  }
  prefetchListMutex.release();
  // The list mutex is released first, since this step may need the buffer's own mutex. Exactly one
  // of the two protections is given up: the lock if it was obtained, otherwise the hold.
  if (locked) {
    bdP->lk.unlock_pelor(bdP, got);
  } else if (bdP->mutex.kAcquire() == E_OK) {
    bdP->cacheObjReleM();
  }
  prefetchListMutex.acquire();
}

// --- What a fetch through an instance asks of its budget ---

void stealFromInactiveInstancesM(FileSystem* fsP) { fsP->stealFromInactiveInstancesM(); }

int instanceBufferLimitM(OpenInstance* oiP) { return oiP->bufferLimitM(oiP->ofP->fsP); }

bool instanceReadsWholeBlocksM(OpenInstance* oiP)
{
  // True for the two block walks only; exact and user-defined strategies may ask for part of a
  // block.
  int s = oiP->pre.prefetchStrategy;
  return s == preBlockUp || s == preBlockDown;
}

void reexamineEofIneligibleM(OpenInstance* oiP, int64_t dataBlockNum)
{
  // Only an access at or beyond the block where prefetching met the end of the file is reason to
  // look again; earlier ones leave the instance as it is.
  if (oiP->ineligibilityReason != inelFileEOF || dataBlockNum < oiP->inelBlock)
    return;
  // The last block is read atomically because it can change without the prefetch-list mutex. If
  // access 11 finds the last block still 11, nothing changes; at 12, prefetching resumes.
  if (__atomic_load_n(&oiP->ofP->metadata.lastDataBlock, __ATOMIC_ACQUIRE) <= dataBlockNum)
    return;
  // The file grew past the block: prefetch again from the last access.
  oiP->unlinkInstM();
  // The cursor is reset before the instance is queued, so that the next worker to dequeue it
  // starts from the last access and not from the old stopping point.
  oiP->pre.resetPrefetchCursorM(oiP->ofP->metadata.dataBytesPerFileBlock);
  oiP->enqueueByRoomM(oiP->ofP->fsP);
}

void reexamineHoleIneligibleM(OpenInstance* oiP, BufferDesc* bdP)
{
  // The buffer must now have a disk address, and the reader must have gone past the recorded hole;
  // otherwise the instance stays ineligible.
  if (oiP->ineligibilityReason != inelHole || !bdP->currentAddr().isOK())
    return;
  if (!oiP->pre.prefetchInPastM(oiP->inelFileOffset, oiP->inelBlock, oiP))
    return;
  oiP->unlinkInstM();
  oiP->pre.resetPrefetchCursorM(oiP->ofP->metadata.dataBytesPerFileBlock);
  oiP->enqueueByRoomM(oiP->ofP->fsP);
}

void abandonInstanceM(OpenInstance* oiP)
{
  (void)oiP->releaseOwnedBuffersM(0);
  oiP->deactivateM();
}

bool prefetchIsStaleM(OpenInstance* oiP, int accVersion)
{
  return oiP->pre.prefetchIsStaleM(accVersion);
}

bool prefetchInPastM(OpenInstance* oiP, int64_t fileOffset)
{
  return oiP->pre.prefetchInPastM(fileOffset,
                                  fileOffset / oiP->ofP->metadata.dataBytesPerFileBlock, oiP);
}

// Off the global list (if it was there) onto the ineligible one, its unit
// given back.
static void makeIneligibleFromAnyM(OpenInstance* oiP, int reason, int64_t offset, int64_t block)
{
  // An instance already ineligible keeps its first reason and position, which the reexamine
  // functions compare with later accesses.
  if (oiP->whichInstList == ineligibleInstList)
    return;
  // Unlinking reports the list the instance was on. Only coming off the global list does it carry
  // a unit to return; returning one in other cases would upset the buffer count.
  if (oiP->unlinkInstM() == gblPrefetch)
    oiP->returnPrefetchUnitM(oiP->ofP->fsP);
  oiP->makeIneligibleM(reason, offset, block);
}

void prefetchAtEofM(OpenInstance* oiP, int64_t fileSize, int64_t lastBlock)
{
  if (oiP->pre.prefetchStrategy == preUserDefined)
    return;
  // An inactive instance belongs on no list, so only its could-use count is cleared.
  if (oiP->active)
    makeIneligibleFromAnyM(oiP, inelFileEOF, fileSize, lastBlock);
  oiP->pre.nBuffersCouldUse = 0;
}

void prefetchAtHoleM(OpenInstance* oiP, int64_t fileOffset, int64_t block)
{
  if (oiP->pre.prefetchStrategy == preUserDefined)
    return;
  makeIneligibleFromAnyM(oiP, inelHole, fileOffset, block);
  // Unlike the end of the file, a hole may have data after it, so the count is capped and not
  // cleared.
  if (oiP->pre.nBuffersCouldUse > HOLE_COULD_USE_CAP)
    oiP->pre.nBuffersCouldUse = HOLE_COULD_USE_CAP;
}

int prefetchBRLFlagM(OpenInstance* oiP) { return oiP->pre.computeBRLFlag(); }
