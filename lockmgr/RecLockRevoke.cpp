// Fcntl range revokes (see RecLockRevoke.h): the queue and its workers, the
// handling of one revoke against the kernel's local record locks, and what
// the lock layer's users call to drop or give back a file's record locks.
#include "lockmgr/RecLockRevoke.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileRequestParms.h"
#include "fs/cache/KernelRequests.h"
#include "karvd/ConfigSettings.h"
#include "kernext/RecLocks.h"
#include "lockmgr/RecLockService.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "stripe/SGLockCalls.h"
#include "tasking/DebugOutput.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/TmServices.h"
#include "tm/TokenClass.h"

// Turns each incoming fcntl revoke into a heap request on a FIFO that a bounded pool of workers
// empties. A worker tries the requester's lock against the local record locks through the kernel,
// then either gives the token range back or keeps it and sends the requester word. If the
// requester must wait, a sleeper record goes to the kernel, whose later retry enters through
// HandleMBRemoteRetry. revokeMutex guards the list and the counters but is not held while a
// request is handled. Kernel, token and message steps of a revoke go through recLockRevokeOps, so
// they can be replaced together.
RecLockRevokeRequest* RecLockRevokeRequest::revokeListP = nullptr;
int RecLockRevokeRequest::nRevokeReady = 0;
int RecLockRevokeRequest::highRevokeReady = 0;
int RecLockRevokeRequest::nRevokeProcessing = 0;
int RecLockRevokeRequest::nRevokeTotal = 0;
int RecLockRevokeRequest::nRecLockRevokeWorkers = 0;
int RecLockRevokeRequest::highRecLockRevokeWorkers = 0;

namespace {

constexpr uint64_t INF = ByteRange::infinity;
// A sleeper whose toNode holds this value is answered through the local kernel; another value is
// the node a message goes to.
constexpr int32_t THIS_NODE = -1;
constexpr int kMaxReclaimRanges = 100;
constexpr int kWaitForRevoke = 4104;   // the idle worker's wait reason

StaticThMutex revokeMutex;
StaticThCond revokeCond;

// Initialize, an arriving revoke or a dump may come first, so each calls this and call_once makes
// the repeats do nothing. The worker needs no call, because it is started only after
// processRecLockRevokeRequest has made one.
void classInit()
{
  static std::once_flag once;
  std::call_once(once, [] {
    revokeMutex.init(mtxBRLRevoke);
    revokeCond.init(&revokeMutex, cvBRLRevoke);
  });
}

// The thread's kernel-call marker, for the wait listings.
void markKernelCall(const char* text)
{
  // A thread unknown to the tasking layer has no record to mark. Passing null clears the marker
  // once the call is over.
  if (Thread* t = Thread::currentThP()) {
    t->outsideWaitText = text;
    t->waitStart = HiResTime::now();
  }
}

ClientRangeToken* fcntlTokenOf(CacheObj* cP)
{
  // Meaningful only once otFcntl is registered: until then the offset is 0 and would yield the
  // start of cP itself. lookupFile refuses with E_NOENT in that state, so handle does not get this
  // far.
  return (ClientRangeToken*)((char*)cP + ObjTypeOffsetTab[otFcntl]);
}

// ---- the real calls ---------------------------------------------------------------
bool poolStarter(void (*body)(void*))
{
  return newThread(thnFcntlRevokeWorker, body, nullptr, ThPoolRecLockRevokeWorkers) != nullptr;
}

Errno lookupFile(const ObjKey& key, StripeGroup* sgP, CacheObj** cPP)
{
  int oclass = ObjTypeClassTab[otFcntl];
  SharedHashTab* htP = oclass != 0 ? tableOfClass(oclass) : nullptr;
  return htP != nullptr ? htP->lookupAndHold(cPP, key, sgP, 0) : E_NOENT;
}

int commonReclock(void* lockList, cxiFlock_t* lockP, int cmd, void** recordP)
{
  return kxCommonReclock(long(lockList), 0, 0, 0, 0, long(lockP), cmd, long(recordP));
}

Errno acquireFcntl(CacheObj* cP, int mode, uint32_t flags, const ByteRange& r, RevokeReq* rrP)
{
  int got = 0;
  // The same range is passed as required and desired, so no widening is asked for. A non-null rrP
  // ties the acquire to the revoke it settles.
  return fcntlTokenOf(cP)->crtAcquire(cP, mode, &got, flags, r, r, nullptr, nullptr, 0, rrP);
}

int sendRecLockMsg(int32_t node, int type, const void* body, int len)
{
  return vrcSendVa(uint32_t(RECLOCK_SERVICE) << 16 | 1, type, 1, &node, nullptr, len, body, -1);
}

constexpr bool hostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

void sendRetry(int32_t node, uint64_t cookie, int32_t seq, int32_t result)
{
  // The body is written in this host's own byte order: cookie, sequence number, result.
  ByteWriter w(hostBig);
  w.u64(cookie);
  w.u32(uint32_t(seq));
  w.u32(uint32_t(result));
  recLockRevokeOps.send(node, rlmRetry, w.data(), w.len());
}

// "RecLockFlock": the conflicting lock as cxiFlockCommon_t.
void sendFlockMsg(int32_t node, uint64_t cookie, int32_t seq, int32_t result, const cxiFlock_t& l)
{
  ByteWriter w(hostBig);
  w.u64(cookie);
  w.u32(uint32_t(seq));
  w.u32(uint32_t(result));
  w.u16(uint16_t(l.l_type));
  w.u16(uint16_t(l.l_whence));
  w.u32(l.l_sysid);
  // The detour through int32_t sign-extends the pid to 64 bits: 0xFFFFFFFF goes out as -1, not as
  // 4294967295.
  w.u64(uint64_t(int64_t(int32_t(l.l_pid))));
  w.u32(0);
  w.u32(0);
  w.u64(uint64_t(l.l_start));
  w.u64(uint64_t(l.l_len));
  w.u32(0);
  w.u32(0);
  recLockRevokeOps.send(node, rlmFlock, w.data(), w.len());
}

// The daemon's records handed to the kernel, so that the kernel's retry
// names one of them before it is used.
std::mutex sleepersMutex;
std::set<RecLockSleeper*> liveSleepers;

RecLockSleeper* newSleeper()
{
  RecLockSleeper* s = (RecLockSleeper*)tmHeapAlloc(sizeof(RecLockSleeper));
  if (s == nullptr) return nullptr;
  RecLockSleeperInit(s);
  std::lock_guard<std::mutex> g(sleepersMutex);
  // Registered before the pointer leaves this function, so the kernel cannot name a record that
  // the set does not know yet.
  liveSleepers.insert(s);
  return s;
}

// False when the kernel named no record of ours.
bool freeSleeper(RecLockSleeper* s)
{
  {
    std::lock_guard<std::mutex> g(sleepersMutex);
    // The erase decides who frees: if two callers name the same record, only the one whose erase
    // finds it goes on to tmHeapFree.
    if (liveSleepers.erase(s) == 0) return false;
  }
  tmHeapFree(s);
  return true;
}

}  // namespace

// The null second entry is lockListOf. While it stays null, handle gives the token up without
// testing any lock, RecLockReset does nothing, and RecLockReclaim gives back the whole file.
RecLockRevokeOps recLockRevokeOps = {
    lookupFile,
    nullptr,
    [](CacheObj* cP) { return kxRLlockRevoke(long(cP)); },
    [](CacheObj* cP) { return kxRLunLockRevoke(long(cP)); },
    commonReclock,
    [](RecLockSleeper* s, void* record) { return kxWaitForFlock(long(s), long(record), 0, 0); },
    acquireFcntl,
    [](CacheObj* cP, int64_t seq, const ByteRange& r, int mode) {
      fcntlTokenOf(cP)->crtWaitSeqNo(seq, r, mode);
    },
    [](CacheObj* cP) { return fcntlTokenOf(cP)->crtGetNRanges(); },
    replyRevokeReq,
    sendRecLockMsg,
};
RecLockRevokeRequest::WorkerStarter RecLockRevokeRequest::starter = poolStarter;

void recLockRevokeCookie(const uint8_t fcntl[32], uint64_t* uwordP, int32_t* rlseqP)
{
  // Bytes 0 to 7 are the cookie word and bytes 8 to 11 the sequence number; the rest is not read.
  // memcpy is used because a byte array promises no alignment for wider reads.
  std::memcpy(uwordP, fcntl, sizeof *uwordP);
  std::memcpy(rlseqP, fcntl + 8, sizeof *rlseqP);
}

// ---- the daemon's sleeper records ----------------------------------------------------
void RecLockSleeperInit(RecLockSleeper* s)
{
  std::memset((void*)s, 0, sizeof *s);
  s->state = rlsNew;
  // Zero from the memset would read as a remote node, so the local marker has to be set
  // explicitly.
  s->toNode = THIS_NODE;
}

void GetReturnAddr(RecLockSleeper* s, int32_t* nodeP, unsigned long long* cookieP, int* seqP)
{
  *nodeP = s->toNode;
  *cookieP = s->returnAddr;
  *seqP = s->seq;
}

void SetReturnAddr(RecLockSleeper* s, int32_t node, unsigned long long cookie, int seq)
{
  s->toNode = node;
  s->returnAddr = cookie;
  s->seq = seq;
}

Errno SendRemoteRetry(RecLockSleeper* s)
{
  int32_t node;
  unsigned long long cookie;
  int seq;
  GetReturnAddr(s, &node, &cookie, &seq);
  if (node != THIS_NODE) {
    sendRetry(node, cookie, seq, 0);
  } else {
    // Result 0 reports no error. For a local waiter the cookie goes straight back to the kernel,
    // and a refusal there is treated as fatal.
    int32_t result = 0;
    int rc = kxSendFlock(long(cookie), long(&seq), 0, long(&result));
    ASSERT(rc == 0);
  }
  return 0;
}

// ---- arrival, queue and workers ----------------------------------------------------
Errno RecLockRevokeHandler(RangeRevokeMsg* msgP)
{
  // The queue owns this request from the hand-off below until the worker frees it. The function
  // returns 0 before the revoke has been handled; the outcome travels through rrP and the messages
  // instead.
  RecLockRevokeRequest* rP = (RecLockRevokeRequest*)tmHeapAlloc(sizeof(RecLockRevokeRequest));
  ASSERT(rP != nullptr);
  std::memset((void*)rP, 0, sizeof(*rP));
  rP->tcP = msgP->tcP;
  rP->rrP = msgP->rrP;
  rP->revokeId = msgP->tid;
  rP->key = ObjKey{{msgP->tid.key[0], msgP->tid.key[1], msgP->tid.key[2], msgP->tid.key[3]}};
  rP->objType = otFcntl;
  ASSERT_TEXT(msgP->mode >= BR_NL && msgP->mode <= BR_XW, "0");
  rP->mode = msgP->mode;
  // Only the required range is kept. Unlike byte-range revokes, the desired range plays no part
  // here.
  rP->range = {msgP->required.start, msgP->required.end};
  rP->tmSeq = msgP->seq;
  rP->flags = msgP->flags;
  recLockRevokeCookie(msgP->fcntl, &rP->uword, &rP->rlseq);
  rP->node = msgP->reqNode;
  rP->arrival = HiResTime::now();
  rP->state = RecLockRevokeRequest::lrrReady;
  RecLockRevokeRequest::processRecLockRevokeRequest(rP);
  return 0;
}

Errno RecLockRevokeRequest::Initialize()
{
  classInit();
  if (multiNode) Thread::changeThreadPoolSize(ThPoolRecLockRevokeWorkers, maxRecLockRevokeWorkers);
  return E_OK;
}

void RecLockRevokeRequest::processRecLockRevokeRequest(RecLockRevokeRequest* rP)
{
  classInit();
  revokeMutex.acquire();
  rP->nextP = nullptr;
  RecLockRevokeRequest** pp = &revokeListP;
  while (*pp != nullptr) pp = &(*pp)->nextP;
  *pp = rP;
  if (++nRevokeReady > highRevokeReady) highRevokeReady = nRevokeReady;
  nRevokeTotal++;
  // A worker is added only when the work exceeds the workers. With one worker busy on one request,
  // a second arrival makes 1 ready + 1 processing = 2, more than 1, so another is started;
  // otherwise an idle worker is signalled.
  if (nRecLockRevokeWorkers < nRevokeReady + nRevokeProcessing &&
      nRecLockRevokeWorkers < maxRecLockRevokeWorkers) {
    // Counted before the start, so the new worker finds itself included when it first tests its
    // loop condition. It cannot do so before this function releases revokeMutex.
    nRecLockRevokeWorkers++;
    if (starter(RecLockRevokeWorker)) {
      if (nRecLockRevokeWorkers > highRecLockRevokeWorkers)
        highRecLockRevokeWorkers = nRecLockRevokeWorkers;
    } else if (--nRecLockRevokeWorkers == 0) {
      // A failed start is bearable while other workers exist, since each scans the list before it
      // waits. With none left, nothing would ever take the request.
      LOGSHUTDOWN(E_NOMEM, 0);
    }
  } else {
    revokeCond.signal();
  }
  revokeMutex.release();
}

void RecLockRevokeRequest::RecLockRevokeWorker(void*)
{
  bool registered = Thread::currentThP() != nullptr;
  revokeMutex.acquire();
  // The last worker never leaves, while surplus ones do: with 3 workers and 2 requests in total,
  // the first to get here exits. The test also runs after each wake-up.
  while (nRecLockRevokeWorkers <= 1 || nRecLockRevokeWorkers <= nRevokeTotal) {
    RecLockRevokeRequest* rP = revokeListP;
    while (rP != nullptr && rP->state != lrrReady) rP = rP->nextP;
    if (rP == nullptr) {
      if (registered) Thread::setStatus(statIdle);
      revokeCond.wait(kWaitForRevoke, "RecLockRevokeWorker waiting for revoke");
      if (registered) Thread::setStatus(statRunning);
      continue;
    }
    rP->state = lrrProcessing;
    nRevokeReady--;
    nRevokeProcessing++;
    // handle can block in the kernel or on the token, so the queue must stay open meanwhile. The
    // request remains listed for the dump, and its processing state keeps other workers from
    // picking it.
    revokeMutex.release();
    rP->handle();
    revokeMutex.acquire();
    ASSERT_TEXT(rP->state == lrrDone, "r->state == lrrDone");
    nRevokeProcessing--;
    nRevokeTotal--;
    ASSERT_TEXT(nRevokeProcessing >= 0, "nRevokeProcessing >= 0");
    ASSERT_TEXT(nRevokeTotal == nRevokeReady + nRevokeProcessing,
                "nRevokeTotal == nRevokeReady + nRevokeProcessing");
    // The list may have changed while the mutex was free, so the predecessor is searched for again
    // from the head.
    RecLockRevokeRequest** pp = &revokeListP;
    while (*pp != nullptr && *pp != rP) pp = &(*pp)->nextP;
    ASSERT_TEXT(*pp != nullptr, "*rPP != NULL");
    *pp = rP->nextP;
    tmHeapFree(rP);
  }
  RecLockRevokeWorkerExit(nullptr);
}

// Entered with revokeMutex held, and releases it.
void RecLockRevokeRequest::RecLockRevokeWorkerExit(void*)
{
  nRecLockRevokeWorkers--;
  ASSERT_TEXT(nRecLockRevokeWorkers >= 0, "nRecLockRevokeWorkers >= 0");
  revokeMutex.release();
}

// ---- one revoke ---------------------------------------------------------------------
namespace {

// The answer of a revoke that fails.
void failRevoke(RevokeReq*& rrP, Errno err)
{
  if (rrP == nullptr) return;
  recLockRevokeOps.answer(rrP, err);
  // Clearing the caller's pointer marks the revoke as answered, so no later step answers it a
  // second time.
  rrP = nullptr;
}

}  // namespace

// The command and the kernel's reply choose the outcome. A lock that can be placed gives the token
// up. A refused no-wait request is answered E_BUSY, followed by a retry message. A test keeps the
// token and sends the lock found, or that there is none. A waiting request that gets E_AGAIN
// leaves a sleeper with the kernel; other errors keep the token and report the error. Whatever the
// path, rrP is used at most once and a successful lockRevoke is matched by one unlockRevoke.
Errno RecLockRevokeRequest::handle()
{
  ASSERT_TEXT(state == lrrProcessing, "state == lrrProcessing");
  RecLockRevokeOps& ops = recLockRevokeOps;
  CacheObj* cP = nullptr;
  StripeGroup* sgP = tcP->tcSgP;
  Errno result = ops.lookup(key, sgP, &cP);
  if (result != E_OK) {
    failRevoke(rrP, result);
    state = lrrDone;
    return result;
  }
  // The lookup hands the object back held and with its mutex locked. The mutex is dropped because
  // the calls below may block, while the hold lasts until cacheObjReleM.
  cP->mutex.release();
  ASSERT_TEXT(sgP == cP->sgP, "rlrrTcP->getSGP() == ofP->sgP");
  if (sgP != nullptr) sgLockBeginUse(sgP);

  // The daemon's stand-in for the requester's lock, and what this node keeps.
  ASSERT_TEXT(mode == BR_RO || mode == BR_XW, "0");
  // A length of 0 means to the end of the file, which is how an infinite end is expressed. A range
  // of 100-199 becomes start 100, length 100.
  cxiFlock_t d = {mode == BR_RO ? CXI_F_RDLCK : CXI_F_WRLCK, 0, 0, uint32_t(getpid()), 0,
                  int64_t(range.start),
                  range.end == INF ? 0 : int64_t(range.end - range.start + 1), 0};
  // A shared reader elsewhere can coexist with a reader here, but a writer leaves this node
  // nothing.
  int keep = mode == BR_RO ? BR_RO : BR_NL;
  // The test flag wins if both flags are set.
  int cmd = (flags & rlfTest) ? CXI_F_GETLK : (flags & rlfNoWait) ? CXI_F_SETLK : CXI_F_SETLKW;

  void* lockList = ops.lockListOf != nullptr ? ops.lockListOf(cP) : nullptr;
  markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxRLlockRevoke\".");
  int rc = ops.lockRevoke(cP);
  markKernelCall(nullptr);
  // True means an unlockRevoke is still owed. If the call failed, its code becomes the return
  // value, yet the token is given up all the same, without a test.
  bool blocked = rc == 0;
  bool placed = false;
  if (!blocked) result = Errno(rc);

  bool giveUp = !blocked || lockList == nullptr || (flags & rlfGiveUp);
  if (!giveUp) {
    cP->mutex.acquire();
    ops.waitSeqNo(cP, tmSeq, range, mode);
    cP->mutex.release();
    void* record = nullptr;
    markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxCommonReclock\".");
    int r = ops.commonReclock(lockList, &d, cmd, &record);
    markKernelCall(nullptr);
    // A successful set really puts the daemon's own lock on the file, which must be taken off
    // again later; a test places nothing.
    placed = r == 0 && cmd != CXI_F_GETLK;
    // Settles the revoke through the token itself: the acquire receives rrP, and the pointer is
    // cleared so the give-up step below is skipped.
    auto keepBusy = [&](uint32_t how) {
      cP->mutex.acquire();
      ops.acquire(cP, keep, how, range, rrP);
      cP->mutex.release();
      rrP = nullptr;
    };
    auto unblock = [&] {
      markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxRLunLockRevoke\".");
      ops.unlockRevoke(cP);
      markKernelCall(nullptr);
      blocked = false;
    };
    if (cmd == CXI_F_SETLK) {
      if (r == 0) {
        giveUp = true;
      } else {
        failRevoke(rrP, E_BUSY);
        unblock();
        // Sent after the lock list is unblocked, so a requester that reacts at once does not meet
        // this revoke's own block.
        sendRetry(node, uword, rlseq, E_BUSY);
      }
    } else if (cmd == CXI_F_GETLK) {
      // The kernel rewrites d: its type becomes unlocked when nothing conflicts, otherwise d
      // describes the conflicting lock, which is then stamped with this host's id.
      bool none = r == 0 && d.l_type == CXI_F_UNLCK;
      if (!none) d.l_sysid = uint32_t(gethostid());
      keepBusy(none ? rlaKeep : rlaKeepBusy);
      unblock();
      // The revoke is answered busy either way, so the requester's test
      // waits for word from here: the lock found, or that there is none.
      sendFlockMsg(node, uword, rlseq, r, d);
    } else if (r == 0) {
      giveUp = true;
    } else if (r == E_AGAIN) {
      RecLockSleeper* s = newSleeper();
      ASSERT(s != nullptr);
      std::memcpy((void*)&s->lock, &d, sizeof d);
      // The return address must be in place before waitForFlock, because the kernel may come back
      // with its retry as soon as it has the record.
      SetReturnAddr(s, node, uword, rlseq);
      s->result = r;
      markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxWaitForFlock\".");
      int w = ops.waitForFlock(s, record);
      markKernelCall(nullptr);
      // On zero the record stays registered until HandleMBRemoteRetry frees it; on any other
      // result it is dropped here.
      if (w != 0) freeSleeper(s);
      keepBusy(rlaKeepBusy);
    } else {
      keepBusy(rlaKeepBusy);
      unblock();
      sendRetry(node, uword, rlseq, r);
    }
  }
  if (giveUp && rrP != nullptr) {
    cP->mutex.acquire();
    // A lock placed by the test stays on the range until the token has gone, and is removed only
    // afterwards, still under the block.
    ops.acquire(cP, keep, rlaGiveUp, range, rrP);
    cP->mutex.release();
    rrP = nullptr;
    if (placed) {
      // The daemon's own lock of the test: gone again, or the file's locks
      // can no longer be trusted.
      cxiFlock_t u = d;
      u.l_type = CXI_F_UNLCK;
      markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxCommonReclock\".");
      int r = ops.commonReclock(lockList, &u, CXI_F_SETLK, nullptr);
      markKernelCall(nullptr);
      if (r != 0) sgLockPanic(sgP, Errno(r), 0);
    }
  }
  if (blocked) {
    markKernelCall("In function \"RecLockRevokeRequest::handle\", call to \"kxRLunLockRevoke\".");
    ops.unlockRevoke(cP);
    markKernelCall(nullptr);
  }
  // Has to follow the unblocking and run without the file's mutex, since RecLockReclaim takes both
  // for itself.
  if (lockList != nullptr && ops.nRanges(cP) > maxFcntlRangesPerFile) RecLockReclaim(cP, range);
  cP->mutex.acquire();
  cP->cacheObjReleM();
  if (sgP != nullptr) sgLockEndUse(sgP);
  // A request left processing would never leave the worker's list.
  state = lrrDone;
  return result;
}

// ---- reset and reclaim --------------------------------------------------------------
void RecLockReset(CacheObj* cP)
{
  void* lockList = recLockRevokeOps.lockListOf != nullptr ? recLockRevokeOps.lockListOf(cP) : nullptr;
  if (lockList == nullptr) return;
  for (;;) {
    // A write lock from 0 with length 0 covers the whole file, so it conflicts with any lock
    // another owner holds.
    cxiFlock_t d = {CXI_F_WRLCK, 0, 0, uint32_t(getpid()), 0, 0, 0, 0};
    int rc = recLockRevokeOps.commonReclock(lockList, &d, CXI_F_GETLK, nullptr);
    if (rc != 0) {
      dprintf("RecLockReset: test of the file's locks failed: %d\n", rc);
      return;
    }
    if (d.l_type == CXI_F_UNLCK) return;
    // The owner fields the test filled in are kept, so each pass drops one owner's locks over the
    // whole file. With two owners the loop unlocks twice, and the third test finds nothing and
    // returns.
    d.l_type = CXI_F_UNLCK;
    d.l_whence = 0;
    d.l_start = 0;
    d.l_len = 0;
    markKernelCall("In function \"RecLockReset\", call to \"kxCommonReclock\".");
    rc = recLockRevokeOps.commonReclock(lockList, &d, CXI_F_SETLK, nullptr);
    markKernelCall(nullptr);
    ASSERT_TEXT(rc == 0, "rc == 0");
  }
}

void RecLockReclaim(CacheObj* cP, const ByteRange& r, int* countP)
{
  (void)r;
  if (countP != nullptr) *countP = 0;
  markKernelCall("RecLockReclaim revoke");
  int rc = recLockRevokeOps.lockRevoke(cP);
  markKernelCall(nullptr);
  // Nothing is owed after a failed block, and the caller sees a count of 0.
  if (rc != 0) return;
  cP->mutex.acquire();
  // Which ranges a file with local record locks could give back is not
  // settled, so such a file gives back none; one without gives back all.
  ByteRange give[kMaxReclaimRanges];
  int n = 0;
  if (recLockRevokeOps.lockListOf == nullptr || recLockRevokeOps.lockListOf(cP) == nullptr)
    give[n++] = {0, INF};
  for (int i = 0; i < n; i++) {
    // This give-back is voluntary, so there is no revoke to answer and rrP is null.
    recLockRevokeOps.acquire(cP, BR_NL, CTM_A_EXACT, give[i], nullptr);
    if (countP != nullptr) ++*countP;
  }
  cP->mutex.release();
  recLockRevokeOps.unlockRevoke(cP);
}

void RecLockReclaim(CacheObj* cP, const ByteRange& r) { RecLockReclaim(cP, r, nullptr); }

// ---- the dump -----------------------------------------------------------------------
void RecLockRevokeRequest::dump(HiResTime now) const
{
  static const char* const modes[] = {"nl", "ro", "xw", "sx"};
  static const char* const states[] = {"ready", "processing", "done"};
  // Printed as four decimal bytes, highest first.
  uint32_t ip = uint32_t(node);
  dprintf("    key %08X:%08X:%08X:%08X, req %llX-%llX mode %s tmSeq %lld rlseq %d uword 0x%llX "
          "node %d.%d.%d.%d %7.2lf s state %s\n",
          key.w[0], key.w[1], key.w[2], key.w[3], (unsigned long long)range.start,
          (unsigned long long)range.end, mode >= 0 && mode < 4 ? modes[mode] : "??",
          (long long)tmSeq, rlseq, (unsigned long long)uword, int(ip >> 24 & 0xFF),
          int(ip >> 16 & 0xFF), int(ip >> 8 & 0xFF), int(ip & 0xFF), (double)now - (double)arrival,
          state >= 0 && state <= 2 ? states[state] : "unknown");
}

void RecLockDumpRevokes()
{
  using R = RecLockRevokeRequest;
  classInit();
  // Held for the whole listing, so no worker can unlink and free a request while it is being
  // printed.
  revokeMutex.acquire();
  dprintf("Pending revoke requests:\n");
  HiResTime now = HiResTime::now();
  for (R* rP = R::revokeListP; rP != nullptr; rP = rP->nextP) rP->dump(now);
  if (R::revokeListP == nullptr) dprintf("  (none)\n");
  dprintf("\nrevoke requests: ready %d (highest %d) processing %d\n", R::nRevokeReady,
          R::highRevokeReady, R::nRevokeProcessing);
  dprintf("revoke workers: %d (highest %d, max %d)\n", R::nRecLockRevokeWorkers,
          R::highRecLockRevokeWorkers, maxRecLockRevokeWorkers);
  revokeMutex.release();
}

// ---- the kernel's retry -------------------------------------------------------------
void HandleMBRemoteRetry(KernelMailbox* mbP)
{
  MBRemoteRetryParms* p = mbP->parms<MBRemoteRetryParms>();
  if (SharedSegmentBase == nullptr || SharedSegmentBase->ready != 1) {
    p->result = E_NOT_MOUNTED;
    return;
  }
  RecLockSleeper* s = static_cast<RecLockSleeper*>(p->retryP);
  {
    // Only the pointer's value is compared here; the record is not read until the set has
    // confirmed it.
    std::lock_guard<std::mutex> g(sleepersMutex);
    if (liveSleepers.count(s) == 0) s = nullptr;
  }
  p->result = E_OK;
  p->retryP = nullptr;
  // An unknown pointer still reports E_OK to the kernel.
  if (s == nullptr) return;   // no record of ours: nothing to tell
  SendRemoteRetry(s);
  s->seq = 0;
  s->state = rlsNew;
  // Comes last, because the retry above reads its destination from the record.
  freeSleeper(s);
}
