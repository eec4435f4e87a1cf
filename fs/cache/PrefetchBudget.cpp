// The prefetch budget of open instances: each file system divides the page
// pool's prefetch buffers among its active instances; an active instance
// waits on one of the file system's lists (ineligible, above or below its
// target) or on the global list with a unit assigned for a worker.  The
// kernel module's read and write paths run the same code on the shared
// objects; everything here is under the prefetch-list mutex.
#include "fs/cache/PrefetchBudget.h"

#include <cstddef>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchCalls.h"
#include "lockmgr/CacheObj.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"

namespace {
// The global list is laid out in GlobalFS as an FsInstList is.
FsInstList& globalList()
{
  // The cast below is valid only while the global count lies as far behind the list pointers as n
  // does in FsInstList. Reordering either struct must stop the build here, because list updates
  // would otherwise write into neighbouring fields.
  static_assert(offsetof(GlobalFS, gblPrefetchThreadWaitCount) ==
                    offsetof(GlobalFS, gblPrefetchThreadWaitList) + offsetof(FsInstList, n),
                "the global instance list has an FsInstList's layout");
  return *reinterpret_cast<FsInstList*>(&gblFS()->gblPrefetchThreadWaitList);
}

FsInstList& listOf(FileSystem* fsP, int listName)
{
  // The global list has to be picked out first, since instList asserts on any name that is not one
  // of the file system's own three lists.
  if (listName == gblPrefetch)
    return globalList();
  return fsP->instList(listName);
}

int writebehindThreshold() { return lockSegment()->writebehindthreshhold; }
int seqDiscardThreshold() { return lockSegment()->seqdiscardthreshhold; }
}  // namespace

const char* whichInstListName(int which)
{
  static const char* const names[] = {"none", "ineligible", "aboveTarget", "belowTarget",
                                      "prefetchThreadWait"};
  // The table follows the enumerators' order, so a new list name needs its string at the same
  // position and a new upper bound here.
  return which >= 0 && which <= gblPrefetch ? names[which] : "unknown";
}

const char* ineligibilityReasonName(int reason)
{
  static const char* const names[] = {"none",     "logicalEOF", "fileEOF",
                                      "largeWrite", "hole",     "noPreSpecs"};
  return reason >= 0 && reason <= inelNoPrefetchSpecs ? names[reason] : "unknown";
}

// --- Targets ---

FsInstList& FileSystem::instList(int listName)
{
  switch (listName) {
    case ::ineligibleInstList:   // the list names and the members share names
      return ineligibleInstList;
    case ::aboveTargetInstList:
      return aboveTargetInstList;
    case ::belowTargetInstList:
      return belowTargetInstList;
    default:
      ASSERT_FAIL("listName valid");
      return ineligibleInstList;
  }
}

// Only the shares are recomputed here. The new version number makes each instance's cached target
// stale, and getTargetMaxBuffersM refreshes it on the next query. With prefetchBufsMax 100 and 3
// active instances the base is 33 and one extra buffer is left to hand out.
void FileSystem::updateTargetMaximaM()
{
  targetMaxVersionNumber++;
  int a = nActiveInstances;
  baseTargetMaxBufsPerInstance = a > 0 ? prefetchBufsMax / a : prefetchBufsMax;
  extraBufsPerInstance = a > 0 ? prefetchBufsMax % a : 0;
}

int OpenInstance::getTargetMaxBuffersM(FileSystem* fsP)
{
  // Each instance draws at most once per version, and the remainder goes to whoever asks first:
  // with base 33 and extra 1, the first caller gets 34 and later ones 33. A target set by the user
  // replaces the share and leaves the remainder untouched. Without the recorded version, repeated
  // calls would drain the extras.
  if (targetMaxVersionNumber != fsP->targetMaxVersionNumber) {
    if (userSetBuffering != -1) {
      targetMaxBuffers = int16_t(userSetBuffering);
    } else {
      targetMaxBuffers = int16_t(fsP->baseTargetMaxBufsPerInstance);
      if (fsP->extraBufsPerInstance > 0) {
        targetMaxBuffers++;
        fsP->extraBufsPerInstance--;
      }
    }
    targetMaxVersionNumber = fsP->targetMaxVersionNumber;
  }
  return targetMaxBuffers;
}

// Units promised to prefetch and fetch threads count like buffers already held, so an instance
// cannot be given more room while earlier promises are still being carried out.
int OpenInstance::getCurrentBufferUsage() const
{
  return nPrefetchedBuffers + nWritebehindBuffers + nBuffersAssignedToPrefetchThreads +
         nBuffersAssignedToFetchThreads + nBuffersClaimedByFetchThreads;
}

int OpenInstance::bufferLimitM(FileSystem* fsP)
{
  // A limit of 0 makes enoughBuffersForAnotherPrefetchM false for an inactive instance even when
  // it uses nothing, because the comparison there is strict.
  if (!active)
    return 0;
  int target = getTargetMaxBuffersM(fsP);
  return target < pre.nBuffersCouldUse ? target : pre.nBuffersCouldUse;
}

int OpenInstance::enoughBuffersForAnotherPrefetchM(FileSystem* fsP)
{
  if (active) {
    ASSERT_TEXT(fsP == ofP->fsP, "fsP == ofP->fsP");
    ASSERT_TEXT(fsP->nActiveInstances >= 1, "fsP->nActiveInstances >= 1");
  }
  return getCurrentBufferUsage() < bufferLimitM(fsP);
}

// --- Lists ---

void OpenInstance::enqueueInstM(FileSystem* fsP, int listName)
{
  // An instance has one pair of links, so it can be on one list at a time; callers unlink it
  // before queueing it elsewhere.
  ASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
  FsInstList& l = listOf(fsP, listName);
  nextInstP = nullptr;
  prevInstP = l.tailP;
  if (l.tailP)
    l.tailP->nextInstP = this;
  else
    l.headP = this;
  l.tailP = this;
  l.n++;
  whichInstList = listName;
}

// Returns the list the instance was on, because the caller may owe more work: gblPrefetch means an
// assigned unit is still counted and has to go back through returnPrefetchUnitM. An instance on no
// list is left alone.
int OpenInstance::unlinkInstM()
{
  int was = whichInstList;
  if (was == noInstList)
    return noInstList;
  FsInstList& l = listOf(ofP->fsP, was);
  if (prevInstP)
    prevInstP->nextInstP = nextInstP;
  else
    l.headP = nextInstP;
  if (nextInstP)
    nextInstP->prevInstP = prevInstP;
  else
    l.tailP = prevInstP;
  nextInstP = prevInstP = nullptr;
  l.n--;
  whichInstList = noInstList;
  // The reason is set exactly while the instance is on the ineligible list; changeActiveM asserts
  // this, so leaving the list has to clear it.
  if (was == ineligibleInstList) {
    ineligibilityReason = inelNone;
    inelFileOffset = inelBlock = 0;
  }
  return was;
}

OpenInstance* OpenInstance::dequeueInstM(FileSystem* fsP, int listName)
{
  OpenInstance* oiP = listOf(fsP, listName).headP;
  if (oiP == nullptr)
    return nullptr;
  ASSERT_TEXT(oiP->whichInstList == listName, "whichInstList == listName");
  oiP->unlinkInstM();
  return oiP;
}

// Queues an instance that is on no list. One with room may not stay below target: the
// reclassification that follows can assign it a unit at once and move it to the global list.
void OpenInstance::enqueueByRoomM(FileSystem* fsP)
{
  if (enoughBuffersForAnotherPrefetchM(fsP)) {
    enqueueInstM(fsP, belowTargetInstList);
    fsP->reclassifyInstsBelowTargetMaxM(1);
  } else {
    enqueueInstM(fsP, aboveTargetInstList);
  }
}

void OpenInstance::makeIneligibleM(int reason, int64_t fileOffset, int64_t block)
{
  enqueueInstM(ofP->fsP, ineligibleInstList);
  ineligibilityReason = reason;
  inelFileOffset = fileOffset;
  inelBlock = block;
}

// Undoes the two increments made when reclassifyInstsBelowTargetMaxM assigned the unit. Both
// counters must change together, or the file system's total drifts away from the instances' usage.
void OpenInstance::returnPrefetchUnitM(FileSystem* fsP)
{
  nBuffersAssignedToPrefetchThreads--;
  fsP->totalBuffersInUse--;
}

void FileSystem::reclassifyInstsAboveTargetMaxM()
{
  OpenInstance* oiP = aboveTargetInstList.headP;
  while (oiP != nullptr) {
    // The successor is saved first because requeueing the instance overwrites its links.
    OpenInstance* nextP = oiP->nextInstP;
    if (oiP->enoughBuffersForAnotherPrefetchM(this)) {
      oiP->unlinkInstM();
      oiP->enqueueInstM(this, ::belowTargetInstList);
    }
    oiP = nextP;
  }
}

// Hands out free buffers from the head of the list, one unit per instance in a pass. With
// prefetchBufsMax 10 and 8 in use, the first two instances with room move to the global list and a
// third stays where it is. Instances found without room go to the above-target list and cost
// nothing.
void FileSystem::reclassifyInstsBelowTargetMaxM(unsigned wake)
{
  int nFree = prefetchBufsMax - totalBuffersInUse;
  bool assigned = false;
  OpenInstance* oiP = belowTargetInstList.headP;
  while (oiP != nullptr && nFree >= 1) {
    OpenInstance* nextP = oiP->nextInstP;
    oiP->unlinkInstM();
    if (!oiP->enoughBuffersForAnotherPrefetchM(this)) {
      oiP->enqueueInstM(this, ::aboveTargetInstList);
    } else {
      oiP->nBuffersAssignedToPrefetchThreads++;
      totalBuffersInUse++;
      nFree--;
      assigned = true;
      oiP->enqueueInstM(this, gblPrefetch);
    }
    oiP = nextP;
  }
  // One wakeup covers the whole pass, however many units were assigned.
  if (assigned && wake == 1)
    gblFS()->wakePrefetchWorkerM();
}

void GlobalFS::wakePrefetchWorkerM()
{
  int32_t& waiting = nPrefetchThreads[1];
  int32_t& looking = nPrefetchThreads[2];
  // Signals only if a worker waits and none is already looking for work. The caller moves the
  // counts itself, before the woken thread runs, so a second call in between sees a looking worker
  // and does not signal again.
  if (waiting < 1 || looking != 0)
    return;
  if (gblPrefetchThreadWaitList[0] == nullptr && wbListHeadP == nullptr)
    return;
  waiting--;
  looking++;
  prefetchWakeup = 1;
  prefetchCond.signal();
}

// --- Activation ---

void OpenInstance::changeActiveM(HiResTime* now, unsigned isLargeWrite, long long lastBlock)
{
  FileSystem* fsP = ofP->fsP;
  lastAccessTime = *now;
  if (!active) {
    if (pre.prefetchStrategy == preNone)
      return;
    // Under data shipping only the agent's instance may become active on this open file.
    if (ofP->dsOFState.dsMode != 0 && ofP->dsOFState.dsAgentOiP != this)
      return;
    ASSERT_TEXT(whichInstList == noInstList, "whichInstList == noInstList");
    // The hold is taken before anything changes, so a failure leaves the instance inactive and
    // uncounted. deactivateM drops it again if the instance is still on a list.
    if (holdInst() != E_OK)
      return;   // being closed
    active = 1;
    prefetchRequested = 1;
    fsP->nActiveInstances++;
    // The divisor has changed, so the shares must be renewed before enqueueByRoomM asks for this
    // instance's target. Other instances keep their places; those below target are checked against
    // the new share before they get a unit.
    fsP->updateTargetMaximaM();
    if (isLargeWrite) {
      makeIneligibleM(inelLargeWrite, pre.prev1Offset, pre.prev1Block);
      // Raising the version makes cursor positions handed out earlier by nextPrefetchCursorM
      // differ from the current one.
      pre.accVersion++;
    } else if (pre.prev1Block >= lastBlock) {
      makeIneligibleM(inelFileEOF, __atomic_load_n(&ofP->metadata.inode.h.fileSize,
                                                   __ATOMIC_ACQUIRE),
                      lastBlock);
      pre.accVersion++;
    } else if (pre.prefetchStrategy == preUserDefined &&
               pendingPrefetchList.getNPrefetchSpecs() == 0) {
      makeIneligibleM(inelFileEOF, 0, 0);
      pre.accVersion++;
    } else {
      enqueueByRoomM(fsP);
    }
    return;
  }
  if (pre.prefetchStrategy == preNone) {
    ASSERT_TEXT(pre.accPattern == accRandom, "accPattern == random");
    // The instance must already have given back its buffers when its strategy becomes none;
    // deactivation does not release them.
    ASSERT_TEXT(nPrefetchedBuffers == 0 && nWritebehindBuffers == 0,
                "nPrefetchedBuffers == 0 && nWritebehindBuffers == 0");
    deactivateM();
    return;
  }
  ASSERT_TEXT((ineligibilityReason == inelNone && whichInstList != ineligibleInstList) ||
                  (ineligibilityReason != inelNone && whichInstList == ineligibleInstList),
              "(ineligibilityReason == inelNone && whichInstList != ineligibleInstList) || "
              "(ineligibilityReason != inelNone && whichInstList == ineligibleInstList)");
  if (isLargeWrite) {
    // Already ineligible for another reason: the reason is replaced in place, and no unit can be
    // outstanding from the global list.
    if (whichInstList == ineligibleInstList) {
      if (ineligibilityReason != inelLargeWrite) {
        ineligibilityReason = inelLargeWrite;
        inelFileOffset = pre.prev1Offset;
        inelBlock = pre.prev1Block;
        pre.accVersion++;
      }
      return;
    }
    int was = unlinkInstM();
    makeIneligibleM(inelLargeWrite, pre.prev1Offset, pre.prev1Block);
    pre.accVersion++;
    // On the global list the instance held a unit that it will not use now. It is returned first,
    // so that rescheduleM can pass the room on.
    if (was == gblPrefetch) {
      returnPrefetchUnitM(fsP);
      rescheduleM();
    }
    return;
  }
  if (ineligibilityReason == inelLargeWrite) {
    unlinkInstM();
    // The cursor may lag behind the large writes, so it restarts from the last access before the
    // instance competes for buffers again.
    pre.resetPrefetchCursorM(ofP->metadata.dataBytesPerFileBlock);
    enqueueByRoomM(fsP);
  } else if (ineligibilityReason == inelNoPrefetchSpecs &&
             pendingPrefetchList.getNPrefetchSpecs() > 0) {
    unlinkInstM();
    enqueueByRoomM(fsP);
  }
}

void OpenInstance::deactivateM()
{
  FileSystem* fsP = ofP->fsP;
  ASSERT_TEXT(active == 1, "active == 1");
  active = 0;
  int was = unlinkInstM();
  if (was == gblPrefetch)
    returnPrefetchUnitM(fsP);
  if (was != noInstList)
    releaseInst();   // the activation hold (a worker already dropped it otherwise)
  fsP->nActiveInstances--;
  fsP->updateTargetMaximaM();
  // One active instance fewer means larger shares. The above-target list goes first, so that
  // instances which gain room there can receive a unit in the pass over the below-target list
  // right after.
  fsP->reclassifyInstsAboveTargetMaxM();
  fsP->reclassifyInstsBelowTargetMaxM(1);
}

void OpenInstance::rescheduleM()
{
  FileSystem* fsP = ofP->fsP;
  // Fetch threads waiting on this instance come before prefetching. The limit is worked out here
  // because bufferLimitM gives 0 for an inactive instance.
  if (nWaitingFetchThreads > nBuffersAssignedToFetchThreads) {
    int target = getTargetMaxBuffersM(fsP);
    int limit = pre.nBuffersCouldUse < target ? pre.nBuffersCouldUse : target;
    // A waiter is held back only at the limit with write-behind buffers outstanding. With limit 4
    // and usage 4, one write-behind buffer keeps it waiting, while none lets it through to a usage
    // of 5.
    if (!(getCurrentBufferUsage() >= limit && nWritebehindBuffers > 0 && limit != 0)) {
      nBuffersAssignedToFetchThreads++;
      fsP->totalBuffersInUse++;
      fetchFlowCond.broadcast(E_OK);
      return;
    }
  }
  if (whichInstList == aboveTargetInstList && enoughBuffersForAnotherPrefetchM(fsP)) {
    unlinkInstM();
    enqueueInstM(fsP, belowTargetInstList);
  }
  fsP->reclassifyInstsBelowTargetMaxM(1);
}

// --- Buffers owned by an instance ---

void OpenInstance::claimBufferM(BufferDesc* bdP)
{
  if (!active || bdP->ownerInstP == this)
    return;
  FileSystem* fsP = ofP->fsP;
  // The buffer leaves its list and its former owner before it is counted for this instance, so it
  // never has two owners.
  bdP->removeFromDoneOrWritebehindM();
  bdP->breakInstanceOwnershipM(1);
  nPrefetchedBuffers++;
  bdP->prefetched = 1;
  bdP->setDataPrefetch(1);
  bdP->ownerInstP = this;
  fsP->totalBuffersInUse++;
  int usage = getCurrentBufferUsage(), limit = bufferLimitM(fsP);
  // The two tests differ because usage on the global list already includes the assigned unit. With
  // limit 4, an instance below target leaves at a usage of 4, whereas one on the global list may
  // stay at 4 and gives its unit back at 5.
  if (whichInstList == belowTargetInstList && usage >= limit) {
    unlinkInstM();
    enqueueInstM(fsP, aboveTargetInstList);
  } else if (whichInstList == gblPrefetch && usage > limit) {
    unlinkInstM();
    enqueueInstM(fsP, aboveTargetInstList);
    returnPrefetchUnitM(fsP);
    rescheduleM();
  }
}

void OpenInstance::doneWithBufferM(BufferDesc* bdP, long long fileSize)
{
  FileSystem* fsP = ofP->fsP;
  if (!active) {
    ASSERT_TEXT(bdP->ownerInstP != this, "bdP->ownerInstP != this");
    return;
  }
  if (bdP->ownerInstP != this)
    return;
  // Each owned buffer that is finished with raises the allowance by one, so an instance that
  // really consumes its prefetches grows step by step up to the cap.
  if (pre.nBuffersCouldUse < PREFETCH_MAX_COULD_USE) {
    pre.nBuffersCouldUse++;
    if (whichInstList == aboveTargetInstList && enoughBuffersForAnotherPrefetchM(fsP)) {
      unlinkInstM();
      enqueueInstM(fsP, belowTargetInstList);
      fsP->reclassifyInstsBelowTargetMaxM(1);
    }
  }
  ASSERT_TEXT(bdP->isPrefetch() != bdP->isWritebehind(), "isPrefetch() != isWritebehind()");
  if (bdP->isDirty()) {
    // In a file this small a dirty buffer is merely disowned and not queued for write-behind.
    if (fileSize <= writebehindThreshold()) {
      bdP->breakInstanceOwnershipM(0);
      return;
    }
    if (bdP->isPrefetch()) {
      ASSERT_TEXT(bdP->whichBufList != wbList, "whichBufList != wbList");
      bdP->prefetched = 0;
      bdP->setDataPrefetch(0);
      bdP->setDataPrefetch(1);
      bdP->writebehind = 1;
      // The buffer changes from one count to the other and stays owned, so totalBuffersInUse does
      // not change.
      nPrefetchedBuffers--;
      nWritebehindBuffers++;
    }
    ASSERT_TEXT(bdP->whichBufList != doneList, "whichBufList != doneList");
    if (bdP->whichBufList != wbList)
      bdP->moveToWritebehindM();
    return;
  }
  // A clean buffer: large files read sequentially give theirs back first.
  doneWithCleanBufferM(bdP, fileSize > seqDiscardThreshold());
}

void OpenInstance::doneWithCleanBufferM(BufferDesc* bdP, unsigned moveToDone)
{
  ASSERT_TEXT(bdP->ownerInstP == this, "bdP->ownerInstP == this");
  ASSERT_TEXT(bdP->whichBufList != doneList, "whichBufList != doneList");
  ASSERT_TEXT(bdP->isPrefetch() != bdP->isWritebehind(), "isPrefetch() != isWritebehind()");
  if (bdP->isPrefetch()) {
    bdP->prefetched = 0;
    ASSERT(nPrefetchedBuffers > 0);
    nPrefetchedBuffers--;
  } else {
    bdP->writebehind = 0;
    ASSERT(nWritebehindBuffers > 0);
    nWritebehindBuffers--;
  }
  bdP->setDataPrefetch(0);
  // Counts and ownership are settled before rescheduleM at the end, which reads them to decide who
  // gets the freed room.
  ofP->fsP->totalBuffersInUse--;
  bdP->ownerInstP = nullptr;
  bdP->removeFromDoneOrWritebehindM();
  if (moveToDone)
    bdP->moveToDoneM();
  rescheduleM();
}

// Disowns every buffer of this instance on the open file's chain, walked under that file's mutex.
// If the mutex cannot be had, nothing is released and the error is returned. Nothing is
// rescheduled here; the callers in PrefetchState.cpp deactivate the instance afterwards.
Errno OpenInstance::releaseOwnedBuffersM(unsigned moveToLists)
{
  OpenFile* of = ofP;
  Errno e = of->mutex.kAcquire();
  if (e != E_OK)
    return e;
  // Without a valid inode lock object the size is not used. The -1 stays below any threshold of
  // zero or more, so buffers are disowned but not queued.
  long long fileSize = of->inodeLk.get_obj_status() != LkObj::valid
                           ? -1
                           : __atomic_load_n(&of->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE);
  for (BufferDesc* bdP = static_cast<BufferDesc*>(of->firstBufP); bdP != nullptr;
       bdP = bdP->nextBgOnOpenFileP) {
    if (bdP->ownerInstP != this)
      continue;
    bdP->breakInstanceOwnershipM(0);
    ASSERT_TEXT(bdP->whichBufList != doneList, "whichBufList != doneList");
    // Buffers with I/O in progress or already on a list stay where they are; only idle, unlisted
    // ones are queued.
    if (moveToLists != 1 || bdP->ioState != BufferNoIO || bdP->whichBufList != noBufList)
      continue;
    if (bdP->isDirty()) {
      if (fileSize > writebehindThreshold())
        bdP->moveToWritebehindM();
    } else if (fileSize > seqDiscardThreshold()) {
      bdP->moveToDoneM();
    }
  }
  of->mutex.release();
  return E_OK;
}

// --- What the block cache's lists and fetches ask of the budget ---

void wakePrefetchWorkerM() { gblFS()->wakePrefetchWorkerM(); }

void rescheduleInstanceM(OpenInstance* oiP) { oiP->rescheduleM(); }

void addTotalBuffersInUse(FileSystem* fsP, int delta)
{
  if (fsP != nullptr)
    fsP->totalBuffersInUse += delta;
}
