// Making cached changes durable: the sync of one file system in its passes
// (data, files, deallocations, quota, log force and tail), the sync of all
// file systems with its request coalescing and its watchdog, the pacing
// test of the buffer cleaners and the sync of one file.
#include "fs/cache/FsSync.h"

#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include <cstdio>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/InodePrefetch.h"
#include "fs/cache/InodeScan.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

// Requests for a sync enter through KVLSyncFS or the watchdog loop; both update the smoothed
// request interval and run syncUntilNoRequest, which repeats SyncAllFileSystems, which calls
// syncFS for the mounted stripe groups. syncFS admits one caller per file system by ticket, runs a
// data pass and a file pass, then deallocations, quota and the log. The GlobalFS mutex guards the
// request state and is dropped while a round works. The end of a round sets the counts and
// interval by which moreCleaningNeeded paces the cleaners. KVLSyncFile stands apart: it locks and
// flushes a single file.
TriggerPoint disableSync("disableSync", "Make subsequent sync's do nothing");
TriggerPoint syncFSBeforeforce("syncFSBeforeforce", "Kill daemon before force in syncFS routine");
TriggerPoint syncFSAfterforce("syncFSAfterforce", "Kill daemon after force in syncFS routine");
TriggerPoint syncFSAfterFlushDeallocQ("syncFSAfterFlushDeallocQ",
                                      "Kill daemon after flushDeallocQueue in sync");

namespace {

constexpr double MIN_SYNC_INTERVAL = 1.0, MAX_SYNC_INTERVAL = 600.0, FIRST_SYNC_INTERVAL = 2.0;
constexpr double SYNC_SMOOTHING = 0.25;
constexpr int64_t NS_PER_SECOND = 1000000000LL;
constexpr unsigned MAX_CLEANER_ELAPSED_SECONDS = 600;
constexpr int SYNC_DATA_FLUSH_FLAGS = 0x405;
constexpr int FILE_LOCK_FLAGS = LF_NOTOKEN | LF_NOLX;
constexpr int SYNC_FILE_BROADCAST_FLAGS = 4096;
constexpr int MAX_SYNC_DESTS = 1024;
constexpr int SYNC_SERVICE = 15, SYNC_FILE_MSG = 1;

// Read and written with the GlobalFS mutex held, which keeps two watchdog threads from both taking
// the job.
int syncWatchdogStarted = 0;

double secondsBetween(const HiResTime& later, const HiResTime& earlier)
{
  HiResTime d = later - earlier;
  return d.seconds + d.nanoseconds / 1e9;
}

// Quota files are left out of both file passes of a sync; the quota calls follow as passes 5 and
// 6. Snapshot 0 is compared with the two inode numbers in the descriptor, other snapshots need the
// lookup.
bool isQuotaFile(StripeGroup* sg, const FileUID& id)
{
  if (id.snapId != 0)
    return sgIsActiveQuotaFile(sg, id.inodeNum, id.snapId);
  return id.inodeNum == sg->sgDesc.userQFInode || id.inodeNum == sg->sgDesc.groupQFInode;
}

// Whether pass 2 has anything of the file to write.
bool fileNeedsFilePass(const FileMetadata& m, int flags)
{
  if (m.inodeDirtyCount || m.dirtyIndBufs || m.dirtyIndirectUpdates || m.dirtyDataBufs ||
      m.staleDataBufs || m.loggedUpdatesPresent || m.shrinkLeftToFlush)
    return true;
  // With the short test, a file whose counts are all zero is passed over even if its inode version
  // or fragment state has changed. A sync that waits comes without this flag and so catches such
  // files.
  if (flags & SYNC_SHORT_TEST)
    return false;
  return m.inodeUpdateVersion >= m.flushVersion || m.fragmentChanged ||
         m.indirectUpdateChainP != nullptr;
}

// Lets a sync carry on after a failure and still report the earliest one: with E_IO already
// stored, a later error is dropped.
void keepFirst(Errno* rcP, Errno e)
{
  if (*rcP == E_OK)
    *rcP = e;
}

// Flushes one held file under its inode lock (mode ro).  Pass 1 also marks
// the data pass and writes back mapped pages.
Errno flushHeldFile(OpenFile* f, int pass, int flags, int32_t iteration)
{
  GlobalFS* g = gblFS();
  int got = LkObj::nl;
  f->mutex.acquire();
  Errno e = f->inodeLk.lock_pelor_m(f, LkObj::ro, &got, FILE_LOCK_FLAGS, 0);
  f->mutex.release();
  if (e != E_OK)
    return e;
  if (pass == 1) {
    g->filesFlushed++;
    // Marked once the lock is held and before the flush, so a flush that fails still counts as
    // this iteration's visit; the error reaches the caller through the return value.
    f->syncDataPass = iteration;
    if ((flags & SYNC_MAPPED_PAGES) && f->invalidateCachedPages && f->mappedRW)
      f->invalidateCachedPages = 0;
    e = f->metadata.flushFile((flags & SYNC_LEAVE_RECENT) | SYNC_DATA_FLUSH_FLAGS, 0, -1);
  } else {
    f->syncFilePass = iteration;
    e = f->metadata.flushFile(flags, 0, -1);
  }
  // Releases the mode that was actually granted, which may differ from the one asked for. The
  // shrink below therefore starts without this inode lock.
  f->inodeLk.unlock_pelor(f, got);
  // With the file's blocks written and committed, a shrink a close left
  // can be done now.
  if (e == E_OK && pass == 2 && f->metadata.shrinkLeftToFlush)
    e = shrinkLeftByClose(f);
  return e;
}

// One pass over the files of an iterator made when the sync began.
bool filePass(StripeGroup* sg, FileListIterator& it, int pass, int flags, int32_t iteration,
              Errno* rcP)
{
  GlobalFS* g = gblFS();
  g->syncPass = pass;
  g->filesChecked = g->filesFlushed = 0;
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    // A file that could not be held must be neither looked at nor released here.
    if (!held)
      continue;
    g->filesChecked++;
    FileMetadata& m = f->metadata;
    // With SYNC_SKIP_NEW_FILES a file first cached during iteration 8 or later is skipped by sync
    // 8. The pass marks below work the same way: a mark of 8 means sync 8 has already visited the
    // file.
    bool skip = isQuotaFile(sg, f->fileUID()) || f->beingRestriped ||
                ((flags & SYNC_SKIP_NEW_FILES) && f->syncIterAtInit >= iteration);
    if (pass == 1)
      skip = skip || f->syncDataPass >= iteration || !(m.dirtyDataBufs || m.staleDataBufs);
    else
      skip = skip || f->syncFilePass >= iteration || !fileNeedsFilePass(m, flags);
    if (!skip) {
      if (pass == 2)
        g->filesFlushed++;
      if (Errno e = flushHeldFile(f, pass, flags, iteration))
        keepFirst(rcP, e);
    }
    // The hold is given back before the panic test, so that leaving early does not keep the file
    // held.
    f->mutex.acquire();
    f->cacheObjReleM();
    if (sg->isPanicked())
      return false;
  }
  return true;
}

// Passes 7 and 8: the log forced to its last record, then its tail moved.
void syncLog(FileSystem* fs, LogFile* lf, Errno* rcP)
{
  stopAt(syncFSBeforeforce, __FILE__, __LINE__);
  // The LSN is taken once, before the force, and the same value is remembered at the end. Records
  // logged meanwhile belong to the next sync. An LSN of 0 means there is nothing to force.
  long long lsn = lf->getLastLsn();
  if (lsn != 0) {
    lf->acquire();
    keepFirst(rcP, lf->forceHaveLock(lsn));
    lf->release();
  }
  stopAt(syncFSAfterforce, __FILE__, __LINE__);
  gblFS()->syncPass = 8;
  // The two halves of the time stamp are read under the log's lock so that they belong to the same
  // update.
  lf->acquire();
  HiResTime stamp(lf->desc.lastUpdateSec, lf->desc.lastUpdateNsec);
  lf->release();
  int64_t target = syncTailTarget(HiResTime::now(), stamp, fs->lastSyncLSN, lf->getTail(),
                                  lf->getLogSize());
  if (target >= 0)
    keepFirst(rcP, lf->advanceLogTail(target));
  // Stored after the target was computed, so the tail moves at most to the LSN of the sync before
  // this one. If syncs end at LSN 5000000 and then 9000000, the second may move the tail to
  // 5000000.
  fs->lastSyncLSN = lsn;
}

}  // namespace

int64_t syncTailTarget(const HiResTime& now, const HiResTime& logStamp, int64_t lastSyncLSN,
                       int64_t tail, int64_t logSize)
{
  // A stamp equal to or ahead of the clock does not count as idle, which also keeps the
  // subtraction from going negative.
  if (logStamp < now && secondsBetween(now, logStamp) > SYNC_LOG_IDLE_SECONDS)
    return 0;
  int64_t d = lastSyncLSN - tail;
  // Small logs are served by the second test: with a log of 1000000 bytes a distance of 500000 is
  // enough, though the fixed step is 1048576.
  if (d >= SYNC_TAIL_STEP || d >= logSize / 2)
    return lastSyncLSN;
  return -1;
}

Errno syncFS(StripeGroup* sg, int flags, int* written, int* skipped)
{
  FileSystem* fs = sg->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  GlobalFS* g = gblFS();
  fs->mutex.acquire();
  uint32_t ticket = fs->AvailTicket++;
  // Tickets give first come, first served. When the sync with ticket 4 ends, the broadcast wakes
  // the holders of 5 and 6; 5 goes on and 6 finds the numbers unequal and waits again.
  while (fs->syncNextTicket != ticket)
    fs->syncWaitCond.wait(wrWaitingForSyncToFinish, "Waiting for sync to finish");
  fs->mutex.release();

  // Raised after the turn has come, so for one file system later syncs have higher numbers, as the
  // comparisons with the files' pass marks require.
  int32_t iteration = ++g->syncIteration;
  FileListIterator dataFiles(fs);
  FileListIterator metaFiles(fs);
  Errno rc = E_OK;
  // Errors of single files are kept in rc and do not stop the sync. A pass returns false on a
  // panic alone, and then the remaining passes are left out and E_PANIC replaces an earlier error.
  bool alive = filePass(sg, dataFiles, 1, flags, iteration, &rc) &&
               filePass(sg, metaFiles, 2, flags, iteration, &rc);
  if (alive) {
    g->syncPass = 3;
    if (fs->blockAllocMapP != nullptr) {
      keepFirst(&rc, sgAllocMapFlushDeallocQueue(fs->blockAllocMapP, ALLOC_FLUSH_SYNC));
      stopAt(syncFSAfterFlushDeallocQ, __FILE__, __LINE__);
    }
    g->syncPass = 5;
    keepFirst(&rc, quotaSyncClient(sg));
    g->syncPass = 6;
    keepFirst(&rc, quotaSyncMgr(sg));
    g->syncPass = 7;
    if (sg->lfP != nullptr)
      syncLog(fs, sg->lfP, &rc);
  } else {
    rc = E_PANIC;
  }
  fs->mutex.acquire();
  g->syncPass = 0;
  // Reached after a panic too; without this step the callers waiting with later tickets would
  // never get their turn.
  fs->syncNextTicket++;
  fs->syncWaitCond.broadcast(E_OK);
  fs->mutex.release();
  return rc;
}

Errno syncFSWait(StripeGroup* sg, int flags)
{
  if (sg == nullptr || !sg->isMounted())
    return E_OK;
  // The use is taken before the file system is looked up and held until syncFS has returned.
  sg->BeginUse();
  Errno rc = sg->getFsP() != nullptr ? syncFS(sg, flags, nullptr, nullptr) : E_OK;
  sg->EndUse();
  return rc;
}

// Called with the GlobalFS mutex held. The gap since the last request is clamped to 1 to 600
// seconds and enters the average with a quarter of the weight: an average of 30 and a gap of 10
// give 0.25 * 10 + 0.75 * 30 = 25, so the next sync is expected 25 seconds from now. A last
// request not earlier than now counts as a gap of 2 seconds.
void UpdateSmoothedSyncInterval(HiResTime now)
{
  GlobalFS* g = gblFS();
  double i = g->lastSyncRequestTime < now ? secondsBetween(now, g->lastSyncRequestTime)
                                          : FIRST_SYNC_INTERVAL;
  i = i > MAX_SYNC_INTERVAL ? MAX_SYNC_INTERVAL : i < MIN_SYNC_INTERVAL ? MIN_SYNC_INTERVAL : i;
  g->smoothedSyncInterval = SYNC_SMOOTHING * i + (1 - SYNC_SMOOTHING) * g->smoothedSyncInterval;
  g->lastSyncRequestTime = now;
  g->nextSyncTime = now + HiResTime(g->smoothedSyncInterval);
}

void ExpandInodeFilesThread(void* arg)
{
  auto* sg = static_cast<StripeGroup*>(arg);
  FileSystem* fs = sg->getFsP();
  if (fs != nullptr && fs->inodeAllocMapP != nullptr)
    sgInodeMapExpand(fs->inodeAllocMapP, 0, 0, -1);
  // Ends the use that startInodeExpansion took, also when there was no map to expand.
  sg->EndUse();
}

namespace {
// A thread of its own takes over a second use of the stripe group.
void startInodeExpansion(StripeGroup* sg)
{
  // This use must outlive the caller's own, which ends right after. If no thread could be made,
  // nobody else would end it, so it is ended here.
  sg->BeginUse();
  if (newThread(thnExpandInodeFilesWorker, ExpandInodeFilesThread, sg) != nullptr)
    sg->xferUseCount(thnExpandInodeFilesWorker);
  else
    sg->EndUse();
}
}  // namespace

Errno SyncAllFileSystems(HiResTime now, unsigned wait)
{
  GlobalFS* g = gblFS();
  // Set before the mutex is dropped, so that a request arriving during the round records itself
  // and does not start a second one.
  g->syncInProgress = 1;
  g->mutex.release();
  int flags = wait ? 0 : SYNC_SKIP_NEW_FILES | SYNC_LEAVE_RECENT | SYNC_SHORT_TEST;
  int disks = 0;
  // The disks are counted before the syncs begin, because becomeCleaner derives its thread limit
  // from the total while they run.
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg != nullptr && sg->isMounted())
      disks += sg->getNDisks();
  }
  g->nAvailableDisksInUse = disks;
  Errno rc = E_OK;
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg == nullptr || !sg->isMounted() || sg->getFsP() == nullptr)
      continue;
    sg->BeginUse();
    int written = 0, skipped = 0;
    keepFirst(&rc, syncFS(sg, flags, &written, &skipped));
    if (sg->isSGMgr())
      startInodeExpansion(sg);
    sg->EndUse();
  }
  InodePrefetchInstance::RecyclePausedInstances();
  InodeScanInstance::RecycleStaleInstances();
  g->mutex.acquire();
  g->syncNum++;
  // The list's parity follows syncNum. After the step from 6 to 7 the index is (7 + 1) % 2 = 0,
  // the one that belonged to round 6, so these are the older dirty buffers, to be cleaned before
  // the next sync.
  g->nBuffersToCleanBeforeNextSync = g->numBufsOnDirtyList[(g->syncNum + 1) % 2];
  g->lastEndSyncTime = HiResTime::now();
  // The time left until the expected next sync: due at second 30 and ended at second 12 gives 18
  // seconds. If the due time has already passed, the whole smoothed interval is used, so the
  // cleaning interval does not become zero or negative.
  double untilNext = g->lastEndSyncTime < g->nextSyncTime
                         ? secondsBetween(g->nextSyncTime, g->lastEndSyncTime)
                         : g->smoothedSyncInterval;
  g->cleaningInterval = (int64_t)(untilNext * NS_PER_SECOND);
  g->syncInProgress = 0;
  if (PagePoolP != nullptr && PagePoolP->checkBufferStarvation(now))
    std::fputs("Zelt is experiencing a shortage of pagepool.\n"
               "This message will not be repeated for at least one hour.\n",
               stderr);
  return rc;
}

namespace {

// Runs syncs until no request came in while one ran; the mutex is held.
Errno syncUntilNoRequest(HiResTime now, unsigned wait)
{
  GlobalFS* g = gblFS();
  Errno rc;
  do {
    unsigned w = wait || g->syncRequested == SYNC_REQUESTED_WAIT;
    // Cleared while the mutex is still held, before the round drops it. A value found afterwards
    // therefore came in during the round and calls for another. If it is SYNC_REQUESTED_WAIT, that
    // next round runs with the full flags even though the first did not.
    g->syncRequested = 0;
    rc = SyncAllFileSystems(now, w);
    now = HiResTime::now();
    wait = 0;
  } while (g->syncRequested != 0);
  return rc;
}

}  // namespace

Errno KVLSyncFS(unsigned wait)
{
  GlobalFS* g = gblFS();
  if (g == nullptr || disableSync.fires())
    return E_OK;
  g->mutex.acquire();
  HiResTime now = HiResTime::now();
  UpdateSmoothedSyncInterval(now);
  int want = wait ? SYNC_REQUESTED_WAIT : SYNC_REQUESTED;
  // The request is only ever raised here: a plain request after a waiting one leaves the stronger
  // one in place.
  if (g->syncRequested < want)
    g->syncRequested = want;
  // The caller is not kept until the running sync ends; the thread inside syncUntilNoRequest picks
  // the request up.
  if (g->syncInProgress) {
    g->mutex.release();
    return E_OK;
  }
  Errno rc = syncUntilNoRequest(now, wait);
  g->mutex.release();
  return rc;
}

void startSyncWatchdog()
{
  Thread* thP = newThread(thnSyncWatchdog, KVLSyncWatchdogMain, nullptr);
  ASSERT_TEXT(thP != nullptr, "thP != NULL");
}

int fsPeriodicSyncCount()
{
  // Read without the mutex, hence the atomic load; the count rises at the end of a round, and
  // before GlobalFS exists the answer is 0.
  GlobalFS* g = gblFS();
  return g != nullptr ? __atomic_load_n(&g->syncNum, __ATOMIC_RELAXED) : 0;
}

void KVLSyncWatchdogMain(void*)
{
  GlobalFS* g = gblFS();
  g->mutex.acquire();
  if (syncWatchdogStarted) {
    g->mutex.release();
    return;
  }
  syncWatchdogStarted = 1;
  for (;;) {
    // Remembered under the mutex before sleeping. A different number after the delay means that a
    // round finished meanwhile, so the watchdog has nothing to add.
    int32_t seen = g->syncNum;
    g->mutex.release();
    Thread::setStatus(statIdle);
    Thread::delayFor(HiResTime((unsigned)syncWatchdogInterval, 0),
                     wrSyncWatchdogWaitingForNextCheck, "Sync watchdog waiting for next check");
    Thread::setStatus(statRunning);
    g->mutex.acquire();
    // An interval set to 0 ends the thread when its delay is over. The loop is left with the mutex
    // held, so the started flag is cleared under it.
    if (syncWatchdogInterval == 0)
      break;
    if (disableSync.fires() || seen != g->syncNum || g->syncInProgress)
      continue;
    HiResTime now = HiResTime::now();
    UpdateSmoothedSyncInterval(now);
    syncUntilNoRequest(now, 0);
  }
  syncWatchdogStarted = 0;
  g->mutex.release();
}

// ---- the buffer cleaners' pacing

void serveAsBufferCleaner()
{
  GlobalFS* g = gblFS();
  Thread::changeName(thnCleanBuffer);
  // Counted while at work, because becomeCleaner limits the number of threads by this count and
  // moreCleaningNeeded subtracts it from the dirty buffers.
  __atomic_add_fetch(&g->nCleanerThreads, 1, __ATOMIC_ACQ_REL);
  g->LookForCleanToDo();
  __atomic_sub_fetch(&g->nCleanerThreads, 1, __ATOMIC_ACQ_REL);
}

int becomeCleaner()
{
  GlobalFS* g = gblFS();
  g->cleanerStats[csBecomeCleanerCalls]++;
  // Two threads per disk in use: with 4 disks the eighth may still start and a ninth is refused.
  if (g->nCleanerThreads >= 2 * g->nAvailableDisksInUse) {
    g->cleanerStats[csTooManyThreads]++;
    return 0;
  }
  return moreCleaningNeeded(0);
}

// Tests run from the most pressing down: too many dirty buffers in total, then the older list,
// then the pace. Each running cleaner is taken to account for one buffer, so with a limit of 100,
// 104 dirty buffers and 5 cleaners call for no further help from the first test.
int moreCleaningNeeded(int extraCleaners)
{
  GlobalFS* g = gblFS();
  int32_t total = g->numBufsOnDirtyList[0] + g->numBufsOnDirtyList[1];
  int32_t older = g->numBufsOnDirtyList[(g->syncNum + 1) % 2];
  int32_t cleaners = extraCleaners + g->nCleanerThreads;
  g->cleanerStats[csMoreCleaningCalls]++;
  auto answer = [g](int stat, int r) {
    g->cleanerStats[stat]++;
    return r;
  };
  if (total - cleaners > g->maxDirtyBuffers)
    return answer(csOverThreshold, 1);
  // Without a page pool the limit is 0, and any dirty buffers beyond the cleaners' number call for
  // cleaning.
  if (total - cleaners > (PagePoolP != nullptr ? PagePoolP->numDataBuffers : 0) * g->dirtyBufPctLimit / 100)
    return answer(csOverFract, 1);
  if (older - cleaners <= 0)
    return answer(csNoneDirty, 0);
  if (g->syncInProgress)
    return answer(csSyncRunning, 1);
  int64_t cleaned = (int64_t)g->nBuffersToCleanBeforeNextSync - older - cleaners;
  HiResTime now = HiResTime::now();
  int64_t elapsed = 0;
  if (g->lastEndSyncTime < now) {
    HiResTime d = now - g->lastEndSyncTime;
    // The cap bounds the product below: a million buffers times 600 seconds in nanoseconds is
    // 6e17, which fits 64 bits.
    elapsed = d.seconds >= MAX_CLEANER_ELAPSED_SECONDS
                  ? (int64_t)MAX_CLEANER_ELAPSED_SECONDS * NS_PER_SECOND
                  : (int64_t)d.seconds * NS_PER_SECOND + d.nanoseconds;
  }
  // Compares the share cleaned with the share of time gone, multiplied out to avoid a division.
  // With 1000 buffers to clean, 700 left and 2 cleaners, 298 count as cleaned. In an interval of
  // 20 seconds that is on pace after 5 seconds (5960 against 5000) but behind after 6 (5960
  // against 6000).
  if (cleaned * g->cleaningInterval < (int64_t)g->nBuffersToCleanBeforeNextSync * elapsed)
    return answer(csBehind, 1);
  return answer(csNotBehind, 0);
}

// ---- one file

Errno syncReplyError(const VrcReply* replies, int n)
{
  // The error word of a reply says why that node failed; its status word
  // (6 for a node that synced) is no error code.
  for (int i = 0; i < n; i++)
    if (replies[i].err != E_OK)
      return replies[i].err;
  return E_IO;
}

Errno OpenFile::broadcastSyncMsg()
{
  std::vector<int32_t> dests(MAX_SYNC_DESTS);
  std::vector<VrcReply> replies(MAX_SYNC_DESTS);
  uint8_t key[FILE_KEY_BYTES];
  fileKeyOf(this, key);
  // Goes in as the room in the array and comes back as the number of nodes; with none, no message
  // is sent.
  int n = MAX_SYNC_DESTS;
  Errno rc = inodeLk.getTokenDests(reinterpret_cast<uint32_t*>(dests.data()), &n, 0);
  if (rc != E_OK || n == 0)
    return rc;
  int failed = vrcSendVa((uint32_t)SYNC_SERVICE << 16 | 1, SYNC_FILE_MSG, n, dests.data(),
                         replies.data(), (int)sizeof key, key, -1);
  // The error is picked out before the reply data is freed.
  rc = failed != 0 ? syncReplyError(replies.data(), n) : E_OK;
  vrcFreeReplyData(n, replies.data());
  return rc;
}

Errno KVLSyncFile(StripeGroup* sg, int inode, int flags, int64_t first, int64_t last)
{
  OpenFile* f = nullptr;
  int got = LkObj::nl;
  Errno rc = LockFile(&f, sg, FileUID{inode, GenNum(GenNum::any), 0}, olmNone, LkObj::ro, &got,
                      nullptr, FILE_LOCK_FLAGS);
  if (rc != E_OK)
    return rc;
  // Only a plain request for the whole file, without the xw token here, asks the other nodes. If
  // the broadcast fails, the local flush is left out and its error returned.
  if (flags == 0 && first == 0 && last == -1 && f->inodeLk.eff_token_mode != LkObj::xw) {
    flags = SYNC_FILE_BROADCAST_FLAGS;
    rc = f->broadcastSyncMsg();
  }
  if (rc == E_OK)
    rc = f->metadata.flushFile(flags, first, last);
  // Done on the error path as well, since the lock was taken before the broadcast.
  if (got != LkObj::nl)
    f->inodeLk.unlock_pelor(f, got);
  return rc;
}
