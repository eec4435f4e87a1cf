// Byte-range token revokes (see RangeRevoke.h): the queue and its workers,
// the narrowing of the desired range by the file's sequential users, and
// the handling of one request.
#include "lockmgr/RangeRevoke.h"

#include <sched.h>

#include <cstring>
#include <new>

#include "classes/basic/ThreadNames.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/ErrorLog.h"
#include "stripe/SGLockCalls.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/TmServices.h"
#include "tm/TokenClass.h"

RangeRevokeRequest* RangeRevokeQueue::revokeListP = nullptr;
int RangeRevokeQueue::nRevokeReady = 0;
int RangeRevokeQueue::highRevokeReady = 0;
int RangeRevokeQueue::nRevokeProcessing = 0;
int RangeRevokeQueue::nRevokeTotal = 0;
int RangeRevokeQueue::nRangeRevokeWorkers = 0;
int RangeRevokeQueue::highRangeRevokeWorkers = 0;

namespace {

// The queue is guarded by the byte-range locks' class mutex and condition.
StaticThMutex& classMutex = BRL::classMutex;
StaticThCond& revokeCond = BRL::revokeCond;
void classInit() { BRL::classInit(); }

bool poolStarter(void (*body)(void*))
{
  return newThread((ThreadName)52 /* "Range revoke worker" */, body, nullptr) != nullptr;
}

constexpr uint64_t INF = ByteRange::infinity;

uint64_t granuleStart(uint64_t x, uint64_t g) { return x / g * g; }
uint64_t granuleEnd(uint64_t x, uint64_t g)
{
  uint64_t s = granuleStart(x, g);
  return s > INF - g ? INF : s + g - 1;
}

// +1 forward, -1 backward, 0 no direction.
int direction(const RangeRevokeInstance& in)
{
  switch (in.strategy) {
  case 1: return 1;
  case 2: return -1;
  case 3: return in.stride > 0 ? 1 : -1;
  default: return 0;
  }
}

const char* brModeName(int m)
{
  static const char* const names[] = {"nl", "ro", "xw", "sx"};
  return m >= 0 && m < 4 ? names[m] : "??";
}

ClientRangeToken* rangeTokenOf(CacheObj* cP)
{
  return (ClientRangeToken*)((char*)cP + ObjTypeOffsetTab[otBR]);
}

// Without a file layer: no open instances, and the token is given back
// through the range token itself.
Errno directRelinquish(CacheObj* cP, const ByteRange& r, int tm, RevokeReq* rrP)
{
  ClientRangeToken* rP = rangeTokenOf(cP);
  // What this node may keep beside the other node's mode.
  int keep = tm == BR_RO ? BR_RO : BR_NL;
  cP->mutex.acquire();
  int got = 0;
  Errno e = rP->crtAcquire(cP, keep, &got, CTM_A_RELINQUISH, r, r, nullptr, nullptr, 0, rrP);
  cP->mutex.release();
  return e;
}

}  // namespace

RangeRevokeFileOps rangeRevokeFileOps = {nullptr, nullptr, nullptr, directRelinquish, nullptr, nullptr};
RangeRevokeQueue::WorkerStarter RangeRevokeQueue::starter = poolStarter;

ByteRange rrrGrantedRange(const ByteRange& req, const ByteRange& des, uint64_t g, const RangeRevokeInstance* instP,
                          int n, int tm)
{
  if (des.start == req.start && des.end == req.end) return req;
  ASSERT(des.start <= req.start && des.end >= req.end);
  ByteRange gr = des;
  for (int i = 0; i < n; i++) {
    const RangeRevokeInstance& in = instP[i];
    if (!in.active || (tm == BRLock::ro && (in.openFlags & 0x02))) continue;
    if (in.strategy == 4) return req;
    uint64_t a = in.prev1Offset;
    uint64_t c = in.accessMode == 1 ? a : in.prefetchBlockStartOffset;
    int dir = direction(in);
    if (dir > 0) {
      if (c <= req.start) {
        uint64_t mid = c + (req.start - c) / 2;
        if (mid > gr.start) gr.start = granuleStart(mid, g);
      } else if (a < req.start) {
        return req;
      } else if (a <= req.end) {
        gr.end = req.end;
      } else if (a <= gr.end) {
        ASSERT(a >= g);
        gr.end = granuleStart(a, g) - 1;
        ASSERT(gr.end >= req.end);
      }
    } else if (dir < 0) {
      if (c >= req.end) {
        uint64_t mid = req.end + (c - req.end) / 2;
        if (mid < gr.end) gr.end = mid == INF ? INF : granuleEnd(mid, g);
      } else if (a < req.start) {
        if (a >= gr.start) {
          gr.start = granuleStart(a, g) + g;
          ASSERT(gr.start <= req.start);
        }
      } else if (a <= req.end) {
        gr.start = req.start;
      } else {
        return req;
      }
    }
    if (gr.start > req.start) gr.start = req.start;
    if (gr.end < req.end) gr.end = req.end;
  }
  return gr;
}

Errno RangeRevokeHandler(RangeRevokeMsg* msgP)
{
  if (msgP->tid.tokType == otFcntl) return RecLockRevokeHandler(msgP);
  ASSERT(msgP->tid.tokType == otBR);
  RangeRevokeRequest* rP = (RangeRevokeRequest*)tmHeapAlloc(sizeof(RangeRevokeRequest));
  ASSERT(rP != nullptr);
  std::memset((void*)rP, 0, sizeof(*rP));
  rP->tcP = msgP->tcP;
  rP->revokeHandleP = msgP->rrP;
  rP->revokeId = msgP->tid;
  rP->key = ObjKey{{msgP->tid.key[0], msgP->tid.key[1], msgP->tid.key[2], msgP->tid.key[3]}};
  rP->objType = msgP->tid.tokType;
  ASSERT(msgP->mode >= 0 && msgP->mode <= 2);
  rP->tm = msgP->mode;
  rP->required = {msgP->required.start, msgP->required.end};
  rP->desired = {msgP->desired.start, msgP->desired.end};
  rP->seq = msgP->seq;
  rP->flags = msgP->flags;
  rP->arrival = HiResTime::now();
  rP->state = RangeRevokeRequest::rrrReady;
  RangeRevokeQueue::processRangeRevokeRequest(rP);
  return 0;
}

void RangeRevokeQueue::processRangeRevokeRequest(RangeRevokeRequest* rP)
{
  classInit();
  classMutex.acquire();
  rP->nextP = nullptr;
  RangeRevokeRequest** pp = &revokeListP;
  while (*pp != nullptr) pp = &(*pp)->nextP;
  *pp = rP;
  if (++nRevokeReady > highRevokeReady) highRevokeReady = nRevokeReady;
  nRevokeTotal++;
  if (nRangeRevokeWorkers < nRevokeReady + nRevokeProcessing && nRangeRevokeWorkers < maxRangeRevokeWorkers) {
    nRangeRevokeWorkers++;
    if (starter(RangeRevokeWorker)) {
      if (nRangeRevokeWorkers > highRangeRevokeWorkers) highRangeRevokeWorkers = nRangeRevokeWorkers;
    } else if (--nRangeRevokeWorkers == 0) {
      LOGSHUTDOWN(E_NOMEM, 0);
    }
  } else {
    revokeCond.signal();
  }
  classMutex.release();
}

void RangeRevokeQueue::RangeRevokeWorker(void*)
{
  bool registered = Thread::currentThP() != nullptr;
  classMutex.acquire();
  while (nRangeRevokeWorkers <= 1 || nRangeRevokeWorkers <= nRevokeTotal) {
    RangeRevokeRequest* rP = revokeListP;
    while (rP != nullptr && rP->state != RangeRevokeRequest::rrrReady) rP = rP->nextP;
    if (rP == nullptr) {
      if (registered) Thread::setStatus(statIdle);
      revokeCond.wait(4104, "RangeRevokeWorker waiting for revoke");
      if (registered) Thread::setStatus(statRunning);
      continue;
    }
    rP->state = RangeRevokeRequest::rrrProcessing;
    nRevokeReady--;
    nRevokeProcessing++;
    classMutex.release();
    rP->rrrHandle();
    classMutex.acquire();
    ASSERT(rP->state == RangeRevokeRequest::rrrDone);
    nRevokeProcessing--;
    nRevokeTotal--;
    ASSERT(nRevokeProcessing >= 0 && nRevokeTotal == nRevokeReady + nRevokeProcessing);
    RangeRevokeRequest** pp = &revokeListP;
    while (*pp != nullptr && *pp != rP) pp = &(*pp)->nextP;
    ASSERT(*pp == rP);
    *pp = rP->nextP;
    tmHeapFree(rP);
  }
  RangeRevokeWorkerExit(nullptr);
}

void RangeRevokeQueue::RangeRevokeWorkerExit(void*)
{
  nRangeRevokeWorkers--;
  ASSERT(nRangeRevokeWorkers >= 0);
  classMutex.release();
}

namespace {

// The revoke's lock of its range, and under it the drop of the pages that
// this node mapped since the drop before the lock (a page-in may come in
// between).  A page-in of the node may wait for this lock with its pages
// locked by the kernel, which the drop would wait for: while one runs the
// lock is let go again, with 41, for the caller to take anew once the
// page-in is through.  A page-in that waits for a token instead waits for
// this revoke: after kPagingTries the drop is made anyway (the kernel is
// waited for a while, then the revoke goes on).
constexpr int kPagingTries = 1000;

Errno lockForRevoke(BRL* brlP, CacheObj* cP, const ByteRange& required, int tm, long long seq,
                    int flags, bool unlessPaging, ByteRange* desP, void** handleP)
{
  Errno err = brlP->brLock(required, tm, handleP, BR_REVOKE | BR_NOMMAPFLUSH | flags, seq, desP);
  if (err != 0 || rangeRevokeFileOps.flushMappedUnlessPaging == nullptr)
    return err;
  const ByteRange held = desP != nullptr ? *desP : required;
  if (!unlessPaging) {
    rangeRevokeFileOps.flushMapped(cP, held);
    return E_OK;
  }
  err = rangeRevokeFileOps.flushMappedUnlessPaging(cP, held);
  if (err != 0) {
    brlP->brUnlock(held, tm, *handleP);
    *handleP = nullptr;
  }
  return err;
}

}  // namespace

void RangeRevokeRequest::rrrHandle()
{
  ASSERT(state == rrrProcessing);
  CacheObj* cP = nullptr;
  LkObj* mnodeP = nullptr;
  BRL* brlP = nullptr;
  void* brHandle = nullptr;
  ByteRange locked = {0, 0};
  bool relinquished = false;
  Errno err = 0;
  int oclass = ObjTypeClassTab[otBR];
  SharedHashTab* htP = oclass != 0 ? tableOfClass(oclass) : nullptr;
  err = htP != nullptr ? htP->lookupAndHold(&cP, key, tcP->tcSgP, LO_CREAT) : E_NOENT;
  if (err == 0) {
    ClientRangeToken* rtP = rangeTokenOf(cP);
    if (((flags & 0x10000) != 0) != ((rtP->ctFlags & CTF_BR_SHARE_EXCL) != 0)) required = desired = {0, INF};
    if (ObjTypeClassTab[otMnode] == oclass) {
      mnodeP = cP->lkObjP(otMnode);
      err = mnodeP->lock_pelor_m(cP, LkObj::ro, nullptr, LF_NOTOKEN | LF_NOLX, 0);
      if (err != 0) mnodeP = nullptr;
    }
    cP->cacheObjReleM();
  }
  if (err == 0) {
    cP->mutex.acquire();
    // Without a file layer the ranges are taken as the requester sent them.
    uint64_t g = 1;
    bool whole = rangeRevokeFileOps.wholeFile != nullptr && rangeRevokeFileOps.wholeFile(cP, &g);
    if (whole) {
      g = INF;
      required = desired = {0, INF};
    }
    if (seq == 0) seq = -1;
    RangeRevokeInstance inst[32];
    int n = rangeRevokeFileOps.instances ? rangeRevokeFileOps.instances(cP, inst, 32) : 0;
    ByteRange granted = rrrGrantedRange(required, desired, g, inst, n, tm);
    brlP = rangeRevokeFileOps.brlOf ? rangeRevokeFileOps.brlOf(cP) : nullptr;
    cP->mutex.release();
    if (rangeRevokeFileOps.flushMapped != nullptr)
      rangeRevokeFileOps.flushMapped(cP, granted);
    ByteRange give = required;
    if (brlP != nullptr && (granted.start != required.start || granted.end != required.end)) {
      ByteRange des = granted;
      err = lockForRevoke(brlP, cP, required, tm, seq, BR_NONBLOCK | BR_NOFETCH | BR_NONBLOCKFETCH,
                          true, &des, &brHandle);
      if (err == 0) {
        locked = des;
        give = des;
      } else if (err != E_WOULDBLOCK) {
        // A mapped-page flush error or a lost mutex: this file system ends
        // its use, the daemon lives on.
        err = E_PANIC;
      }
    } else if (brlP == nullptr) {
      give = granted;
    }
    if (brlP != nullptr && brHandle == nullptr && err != E_PANIC) {
      for (int tries = 1;; tries++) {
        err = lockForRevoke(brlP, cP, required, tm, seq, 0, tries < kPagingTries, nullptr,
                            &brHandle);
        if (err != E_WOULDBLOCK)
          break;
        sched_yield();
      }
      if (err == 0) locked = required;
      give = required;
    }
    if (err == 0) {
      err = rangeRevokeFileOps.relinquishBRT(cP, give, tm, revokeHandleP);
      relinquished = true;
      if (brlP != nullptr) {
        cP->mutex.acquire();
        brlP->nRevokes++;
        cP->mutex.release();
      }
    }
  }
  if (err != 0 && err != E_NOENT) {
    sgLockPanic(tcP->tcSgP, err, 0);
    err = E_PANIC;
  }
  state = rrrDone;
  if (!relinquished && revokeHandleP != nullptr) replyRevokeReq(revokeHandleP, err);
  if (brHandle != nullptr) brlP->brUnlock(locked, tm, brHandle);
  if (mnodeP != nullptr) mnodeP->unlock_pelor(cP, LkObj::ro);
}

void RangeRevokeRequest::dump(HiResTime now) const
{
  static const char* const names[] = {"ready", "processing", "done"};
  dprintf("    key %08X:%08X:%08X:%08X, req 0x%llX-0x%llX des 0x%llX-0x%llX tm %s seq %lld flags 0x%X %7.2lf s "
          "state %s\n",
          key.w[0], key.w[1], key.w[2], key.w[3], (unsigned long long)required.start,
          (unsigned long long)required.end, (unsigned long long)desired.start, (unsigned long long)desired.end,
          brModeName(tm), (long long)seq, flags, (double)now - (double)arrival,
          state >= 0 && state <= 2 ? names[state] : "unknown");
}

void RangeRevokeQueue::DumpRevokes()
{
  classInit();
  classMutex.acquire();
  dprintf("Pending revoke requests:\n");
  HiResTime now = HiResTime::now();
  for (RangeRevokeRequest* rP = revokeListP; rP != nullptr; rP = rP->nextP) rP->dump(now);
  if (revokeListP == nullptr) dprintf("  (none)\n");
  dprintf("\nrevoke requests: ready %d (highest %d) processing %d\n", nRevokeReady, highRevokeReady,
          nRevokeProcessing);
  dprintf("revoke workers: %d (highest %d, max %d)\n", nRangeRevokeWorkers, highRangeRevokeWorkers,
          maxRangeRevokeWorkers);
  classMutex.release();
}

// A new acquire attempt of the file's range token wakes the file's
// byte-range lockers, so that those waiting for a range look again; the
// caller holds the file's mutex.
void crtWakeRangeWaiters(CacheObj* cP, ClientRangeToken*)
{
  BRL* brlP = rangeRevokeFileOps.brlOf ? rangeRevokeFileOps.brlOf(cP) : nullptr;
  if (brlP != nullptr)
    brlP->cond.broadcast(E_OK);
}
