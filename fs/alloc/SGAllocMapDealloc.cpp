// The block allocation map's frees: the deallocation queue, which holds
// frees until the log is forced past the records that made them free, the
// flush flag that lets one thread at a time work on the queue or change
// segments for frees, the flush, and the "Dealloc helper" thread.
#include <cstdlib>
#include <new>

#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/ll/FSError.h"
#include "fs/alloc/SGAllocMap.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

const unsigned HOOK_DEALLOC_SKIP = 0x30810701;
const unsigned HOOK_HELPER_DONE = 0x30810702;
const unsigned HOOK_FLUSH_ERROR = 0x30810703;
const unsigned HOOK_REPORT_FAILED = 0x30810704;

TriggerPoint noDeallocQueueTP("noDeallocQueue", "Flush the deallocation queue at every free");

constexpr int badDiskReason = 6;
constexpr int reportPlain = 0;
constexpr int reportRefresh = 8;

bool diskSkipsFree(int status)
{
  return status == DiskReferencesBeingRemoved || status == DiskBeingDeleted ||
         status == DiskBeingDeletedP;
}

int64_t halfWay(int64_t flushed, int64_t high) { return flushed + (high - flushed) / 2; }

}  // namespace

NotGlobalMutexClass& SGAllocMap::classMutex()
{
  static StaticThMutex m;
  static bool ready = (m.init(mtxSGAllocMapClassMutex), true);
  (void)ready;
  return m;
}

void SGAllocMap::dropDeallocQueue()
{
  while (deallocHeadP != nullptr) {
    DeallocQueueEntry* e = deallocHeadP;
    deallocHeadP = e->next;
    std::free(e);
  }
  deallocTailP = nullptr;
}

AllocSegment* SGAllocMap::segmentOf(int diskIndex, const DiskAddr48& da, int* positionP) const
{
  unsigned r;
  diskSector2AllocSubblk((int)da.getSector(), (short)(diskIndex + 1), &sgP->sgDesc, r, *positionP);
  int s = sgP->sgDesc.diskDataPP[diskIndex]->allocSegNum;
  if (s < 0 || s >= nSegs || (int)r >= nRegions())
    return nullptr;
  return segment((int)r, s);
}

// Step 3 of a free: in a segment this node owns the space is freed at once,
// under the flag taken exclusively.  False when the free must be queued,
// also when the direct free failed, so that the queue's flush retries it
// and reports its failure.
bool SGAllocMap::directFree(int diskIndex, const DiskAddr48& da, int nSubblocks, Errno* errP)
{
  acquireFlushFlag(flushExclusive, nullptr);
  int p;
  AllocSegment* segP = segmentOf(diskIndex, da, &p);
  bool done = false;
  if (almsvP != nullptr && segP != nullptr && almsvP->IsInOwnedList(segP->regNo, segP->segNo)) {
    Errno e = segP->dealloc((short)diskIndex, p, nSubblocks);
    done = e == E_OK || e == E_PANIC;
    if (e == E_PANIC)
      *errP = e;
  }
  releaseFlushFlag();
  return done;
}

// Step 4, under the class mutex.
Errno SGAllocMap::queueFree(const DiskAddr48& da, int nSubblocks, long long lsn)
{
  DeallocQueueEntry* q = deallocTailP;
  if (q == nullptr || q->count >= DeallocEntryFrees) {
    q = static_cast<DeallocQueueEntry*>(std::malloc(sizeof(DeallocQueueEntry)));
    if (q == nullptr)
      return E_NOMEM;
    q->next = nullptr;
    q->maxLsn = 0;
    q->count = 0;
    q->subblocks = 0;
    q->seqNum = deallocHighSeqNum;
    if (deallocTailP != nullptr)
      deallocTailP->next = q;
    else
      deallocHeadP = q;
    deallocTailP = q;
  }
  q->nSubblocks[q->count] = nSubblocks;
  q->da[q->count] = da;
  q->count++;
  q->subblocks += nSubblocks;
  totSubblocksInDeallocQueue += nSubblocks;
  deallocHighSeqNum += nSubblocks;
  if (lfP != nullptr) {
    if (lsn == -1)
      lsn = lfP->getLastLsn();
    if (lsn > q->maxLsn)
      q->maxLsn = lsn;
  }
  return E_OK;
}

Errno SGAllocMap::dealloc(const fsDiskAddr& fda, long long lsn, int flags)
{
  NotGlobalMutexClass& m = classMutex();
  Errno result = E_OK;
  int nSubblocks = fda.getNSubblocks();
  m.acquire();
  for (int k = 0; k < fda.nValidDiskAddrs && result != E_NOMEM; k++) {
    DiskAddr48 da = fda.diskAddr[k];
    int i = da.getDiskNum() - 1;
    if (da.getDiskNum() < 0 || i < 0 || i >= sgP->sgDesc.nDiskDataItems) {
      result = E_INVAL;
      continue;
    }
    int status = sgP->sgDesc.diskDataPP[i]->status;
    if (status == DiskNotInUse) {
      LogFSError(FSErrBadDiskNum, sgP->nameP, "d 2", &da, badDiskReason);
      continue;
    }
    if (diskSkipsFree(status))
      continue;
    if (lsn == 0) {
      m.release();
      Errno e = E_OK;
      bool done = directFree(i, da, nSubblocks, &e);
      m.acquire();
      if (e != E_OK && result == E_OK)
        result = e;
      if (done)
        continue;
    }
    Errno e = queueFree(da, nSubblocks, lsn);
    if (e != E_OK)
      result = e;
  }
  bool flushHere = false;
  if (totSubblocksInDeallocQueue >= DeallocQueueFull && !(flags & deallocNoWait)) {
    if (!deallocThreadRunning) {
      sgP->BeginUse();
      if (newThread(thnDeallocHelper, DeallocHelperThreadBody, this) != nullptr) {
        deallocThreadRunning = 1;
        sgP->xferUseCount(thnDeallocHelper);
      } else {
        sgP->EndUse();
      }
    }
    while (deallocThreadRunning && totSubblocksInDeallocQueue >= DeallocQueueFull)
      queueNotFullCond.wait(wrWaitingForDeallocQueueToBecomeLessFull,
                            "Waiting for dealloc queue to become less full");
    flushHere = totSubblocksInDeallocQueue >= DeallocQueueFull;
  }
  m.release();
  if (flushHere) {
    Errno e = flushDeallocQueue(flushQueueFull);
    if (result == E_OK)
      result = e;
  }
  if (!(flags & deallocNoWait) && noDeallocQueueTP.fires()) {
    Errno e = flushDeallocQueue(flushOnDemand);
    if (result == E_OK)
      result = e;
  }
  return result;
}

void SGAllocMap::signalFlushFlag()
{
  ASSERT(classMutex().isLockedBySelfOrEnded());
  ASSERT(flushQueueInUse);
  flushCond.broadcast(E_OK);
}

void SGAllocMap::releaseFlushFlag()
{
  classMutex().acquire();
  ASSERT_TEXT(flushQueueInUse, "flushQueueInUse");
  flushQueueInUse = 0;
  flushCond.broadcast(E_OK);
  classMutex().release();
}

// Step 7 of acquireFlushFlag, with the class mutex held.
void SGAllocMap::waitForFlushFlag(int options)
{
  while (flushQueueInUse) {
    signal |= options;
    flushCond.wait(wrWaitingForFlushFlagToAccessAllocMapSegments,
                   "Waiting for flushFlag to access alloc map segments");
  }
  flushQueueInUse = 1;
  signal = 0;
  deallocThreadOpt = options;
}

// With a target (0x10) the caller waits while a progress-reporting holder
// works towards it, and needs no flag when the target is reached.  A direct
// free asks the helper to stop.  Every other holder, also a close's flush,
// is waited for.
Errno SGAllocMap::acquireFlushFlag(int options, unsigned* flushed)
{
  if (flushed != nullptr)
    *flushed = 0;
  classMutex().acquire();
  auto reporting = [this] {
    return (deallocThreadOpt & flushProgress) && (deallocThreadOpt & (flushHelper | flushSync));
  };
  if (options & flushToSeqNum) {
    ASSERT_TEXT(deallocHighSeqNum >= deallocFlushedSeqNum,
                "deallocHighSeqNum >= deallocFlushedSeqNum");
    int64_t target = (options & flushHalf) ? halfWay(deallocFlushedSeqNum, deallocHighSeqNum)
                                           : deallocHighSeqNum;
    while (target > deallocFlushedSeqNum && flushQueueInUse && reporting() &&
           !(options & flushHelper)) {
      signal |= options;
      flushCond.wait(wrWaitingForDeallocHelperToFlushSeqnum,
                     "Waiting for dealloc helper to flush seqnum");
    }
    if (target <= deallocFlushedSeqNum) {
      if (flushed != nullptr)
        *flushed = 1;
      classMutex().release();
      return E_OK;
    }
  } else if ((options & flushExclusive) && flushQueueInUse && reporting() &&
             (deallocThreadOpt & flushHelper) && !(deallocThreadOpt & flushSync)) {
    signal |= flushAskStop;
    while (flushQueueInUse)
      flushCond.wait(wrWaitingForDeallocHelperToTerminate,
                     "Waiting for dealloc helper to terminate");
  }
  waitForFlushFlag(options);
  classMutex().release();
  return E_OK;
}

bool SGAllocMap::queueHeadWaitsForLog() const
{
  return totSubblocksInDeallocQueue <= DeallocQueueLow && lfP != nullptr &&
         deallocHeadP != nullptr && deallocHeadP->maxLsn > lfP->getForceLsn();
}

Errno SGAllocMap::reportAndShip(int options, bool* refreshP)
{
  int type = (options & flushRefresh) || *refreshP ? reportRefresh : reportPlain;
  *refreshP = false;
  // The report's own failure is not the flush's: the frees go on, and the
  // report puts its changes back for the next one.
  Errno e = allocMgrSegmentsInfo(this, -1, 0, type);
  if (e != E_OK)
    TRACE_X(TRACE_ALLOC, 2, HOOK_REPORT_FAILED, "flushDeallocQueue: report err %d\n", e);
  e = almsvP->deallocFuncship();
  // The segments just freed are told at once, so that the manager offers
  // them to every node and every node's free figures follow.
  Errno r = allocMgrSegmentsInfo(this, -1, 0, reportPlain);
  if (r != E_OK)
    TRACE_X(TRACE_ALLOC, 2, HOOK_REPORT_FAILED, "flushDeallocQueue: report err %d\n", r);
  return e;
}

// One entry taken from the queue: the log forced past its frees, which
// then go to their segments' chains.  A failed force puts the entry back
// at the head, so that none of its frees is lost.
Errno SGAllocMap::flushEntry(DeallocQueueEntry* q, int options, int64_t* runningP, bool* refreshP)
{
  if (lfP != nullptr && q->maxLsn != 0) {
    lfP->acquire();
    Errno e = lfP->forceHaveLock(q->maxLsn);
    lfP->release();
    if (e != E_OK) {
      TRACE_X(TRACE_ALLOC, 1, HOOK_FLUSH_ERROR, "flushDeallocQueue: force to %lld: err %d\n",
              (long long)q->maxLsn, e);
      classMutex().acquire();
      q->next = deallocHeadP;
      deallocHeadP = q;
      if (deallocTailP == nullptr)
        deallocTailP = q;
      totSubblocksInDeallocQueue += q->subblocks;
      classMutex().release();
      return e;
    }
  }
  Errno first = E_OK;
  const StripeGroupDesc& desc = sgP->sgDesc;
  for (int k = 0; k < q->count; k++) {
    int i = q->da[k].getDiskNum() - 1;
    const SGDiskData* d = desc.diskDataPP[i];
    if (diskSkipsFree(d->status)) {
      TRACE_X(TRACE_ALLOC, 3, HOOK_DEALLOC_SKIP, "flushDeallocQueue: disk %d status %d skipped\n",
              i + 1, d->status);
      continue;
    }
    ASSERT(desc.sectorsPerSubblock > 0 &&
           ((int64_t)q->da[k].getSector() + d->alignSectors) % desc.sectorsPerSubblock == 0);
    int p;
    AllocSegment* segP = segmentOf(i, q->da[k], &p);
    Errno e = segP != nullptr ? segP->alm.pushDeallocFuncshipChain((short)i, p, q->nSubblocks[k])
                              : E_INVAL;
    if (first == E_OK)
      first = e;
    *runningP += q->nSubblocks[k];
    if (*runningP > DeallocQueueFull || (*runningP > 0 && *refreshP)) {
      e = reportAndShip(options, refreshP);
      if (first == E_OK)
        first = e;
      *runningP = 0;
    }
  }
  return first;
}

// The entries of one round.  *stopP: the helper was asked to stop.
Errno SGAllocMap::drainEntries(int options, int64_t target, bool* refreshP, bool* stopP)
{
  NotGlobalMutexClass& m = classMutex();
  const int halfReporting = flushToSeqNum | flushProgress | flushHalf;
  int64_t running = 0;
  Errno first = E_OK;
  for (;;) {
    m.acquire();
    if (options & flushProgress) {
      int sig = signal;
      signal = 0;
      if ((sig & flushRefresh) && !(options & flushRefresh))
        *refreshP = true;
      if ((options & flushHelper) && (sig & flushAskStop)) {
        *stopP = true;
        m.release();
        break;
      }
    }
    if (deallocHeadP == nullptr ||
        ((options & halfReporting) == halfReporting && deallocFlushedSeqNum >= target &&
         queueHeadWaitsForLog())) {
      m.release();
      break;
    }
    DeallocQueueEntry* q = deallocHeadP;
    deallocHeadP = q->next;
    if (deallocHeadP == nullptr)
      deallocTailP = nullptr;
    totSubblocksInDeallocQueue -= q->subblocks;
    ASSERT_TEXT(totSubblocksInDeallocQueue >= 0, "totSubblocksInDeallocQueue >= 0");
    if (totSubblocksInDeallocQueue < DeallocQueueLow)
      queueNotFullCond.broadcast(E_OK);
    m.release();
    Errno e = flushEntry(q, options, &running, refreshP);
    if (first == E_OK)
      first = e;
    if (deallocHeadP == q)
      break;   // its force failed: it is back in the queue
    m.acquire();
    ASSERT_TEXT(deallocFlushedSeqNum == q->seqNum || sgP->isPanicked(),
                "deallocFlushedSeqNum == dqeP->seqNum || sgP->isPanicked()");
    deallocFlushedSeqNum += q->subblocks;
    if ((options & flushProgress) && deallocFlushedSeqNum >= nextSignal) {
      signalFlushFlag();
      nextSignal += DeallocQueueLow;
    }
    m.release();
    std::free(q);
  }
  return first;
}

bool SGAllocMap::helperMayStop(int options) const
{
  return deallocHeadP == nullptr || ((options & flushHalf) && queueHeadWaitsForLog());
}

Errno SGAllocMap::flushDeallocQueue(int options)
{
  ASSERT_TEXT(almsvP != nullptr, "almsvP != __null");
  NotGlobalMutexClass& m = classMutex();
  bool helper = options & flushHelper;
  if (helper) {
    m.acquire();
    nDeallocThreadRuns++;
    m.release();
  }
  Errno first = E_OK;
  int64_t firstSeq = -1;
  bool refresh = false;
  for (;;) {
    unsigned flushed = 0;
    acquireFlushFlag(options, &flushed);
    m.acquire();
    if (firstSeq < 0)
      firstSeq = deallocFlushedSeqNum;
    if (flushed) {
      // Nothing left to do, also for the helper, which must still finish.
      if (helper)
        finishHelper(firstSeq, false);
      m.release();
      return first;
    }
    int64_t target = (options & flushHalf) ? halfWay(deallocFlushedSeqNum, deallocHighSeqNum)
                                           : deallocHighSeqNum;
    if (options & flushProgress)
      nextSignal = deallocFlushedSeqNum + DeallocQueueLow;
    m.release();
    bool stop = false;
    Errno e = drainEntries(options, target, &refresh, &stop);
    if (first == E_OK)
      first = e;
    e = reportAndShip(options, &refresh);
    if (first == E_OK)
      first = e;
    if (!helper) {
      releaseFlushFlag();
      return first;
    }
    m.acquire();
    if (first != E_OK || stop || helperMayStop(options)) {
      finishHelper(firstSeq, true);
      m.release();
      return first;
    }
    m.release();
    releaseFlushFlag();
    Thread::cede(wrCededProcessor, "ceded processor");
  }
}

// The helper's end, under the class mutex; the flag is given up when held.
void SGAllocMap::finishHelper(int64_t firstSeq, bool holdsFlag)
{
  int64_t n = deallocFlushedSeqNum - firstSeq;
  nDeallocThreadSubblocks += n;
  TRACE_X(TRACE_ALLOC, 2, HOOK_HELPER_DONE, "Dealloc helper: %lld subblocks flushed\n",
          (long long)n);
  deallocThreadRunning = 0;
  queueNotFullCond.broadcast(E_OK);
  if (holdsFlag) {
    flushQueueInUse = 0;
    flushCond.broadcast(E_OK);
  }
}

void SGAllocMap::kickDeallocQueue()
{
  NotGlobalMutexClass& m = classMutex();
  m.acquire();
  bool start = totSubblocksInDeallocQueue > 0 && !deallocThreadRunning && !deallocKickRunning;
  if (start)
    deallocKickRunning = 1;
  m.release();
  if (!start)
    return;
  sgP->BeginUse();
  if (newThread(thnDeallocHelper, DeallocKickThreadBody, this) != nullptr) {
    sgP->xferUseCount(thnDeallocHelper);
    return;
  }
  sgP->EndUse();
  m.acquire();
  deallocKickRunning = 0;
  m.release();
}

// Frees queued while a round ran are taken by the next, so that none of
// them waits for a sync.  The records of the frees a round made are forced
// with them: in the log's buffer they would be lost with this node all the
// same.
void SGAllocMap::DeallocKickThreadBody(void* mapP)
{
  auto* amP = static_cast<SGAllocMap*>(mapP);
  StripeGroup* sg = amP->sgP;
  NotGlobalMutexClass& m = classMutex();
  for (bool again = true; again;) {
    m.acquire();
    int64_t before = amP->deallocFlushedSeqNum;
    m.release();
    Errno e = amP->flushDeallocQueue(flushOnDemand);
    m.acquire();
    bool took = amP->deallocFlushedSeqNum != before;
    m.release();
    if (e == E_OK && took && amP->lfP != nullptr)
      e = amP->lfP->force(amP->lfP->getLastLsn());
    m.acquire();
    again = e == E_OK && took && amP->totSubblocksInDeallocQueue > 0 && !amP->deallocThreadRunning;
    if (!again)
      amP->deallocKickRunning = 0;
    m.release();
  }
  sg->EndUse();
}

void SGAllocMap::DeallocHelperThreadBody(void* mapP)
{
  auto* amP = static_cast<SGAllocMap*>(mapP);
  StripeGroup* sg = amP->sgP;
  amP->flushDeallocQueue(flushByHelper);
  sg->EndUse();
}
