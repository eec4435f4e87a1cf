// The traversal's manager state (see InodeTraverse.h): its ranges, handed
// out one at a time and finished or given back, the parked requests of
// workers that wait for a range, the progress line, and the wait for the
// end.  A worker's node that goes down has its ranges given back; with the
// node-failure phase not calling in yet, the manager looks for such nodes
// itself while it waits.
#include "cfgmgr/InodeTraverse.h"

#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/Console.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Repair.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"

namespace {

// Keeps the inode ranges of a traversal in a ring around ZeroRange and moves them from free to
// owned to removed. getNewRange cuts off a range for a worker, parks its request or sends it away
// with an empty range; DoneRange merges the result and removes the range, or frees it after a
// panic. The mutex guards the ring, the counters and the parked requests, and is dropped while a
// thread sleeps or a parked worker is answered. waitUntilEmpty returns once the ring is empty, no
// worker is counted and no request is parked, or after a panic.
const HiResTime tenthOfASecond(100000000);

int64_t nowSeconds() { return (int64_t)HiResTime::now().seconds; }

void delayTenth(const char* why) { Thread::delayFor(tenthOfASecond, wrDelayed, why); }

}  // namespace

InodeScanStat::InodeScanStat(StripeGroup* sg) : sgP(sg), mutex(mtxInodeScanStat)
{
  ZeroRange.StartInode = ZeroRange.EndInode = 0;
}

InodeScanStat::~InodeScanStat()
{
  while (ZeroRange.next != &ZeroRange)
    removeRange(ZeroRange.next);
}

bool InodeScanStat::nodeUp(int32_t node) const
{
  if (node == myNodeAddr)
    return true;
  ClusterConfiguration* cc = ClusterConfiguration::get();
  // Without a configuration a node counts as up, so its ranges are not taken back.
  return cc == nullptr || cc->getNodeStatus(node) == NodeInfo::up;
}

void InodeScanStat::removeRange(InodeRange* r)
{
  r->prev->next = r->next;
  r->next->prev = r->prev;
  delete r;
}

void InodeScanStat::appendRange(int64_t first, int64_t end, int32_t snapId)
{
  InodeRange* r = new InodeRange;
  r->StartInode = first;
  r->EndInode = end;
  r->snapId = snapId;
  r->prev = ZeroRange.prev;
  r->next = &ZeroRange;
  ZeroRange.prev->next = r;
  ZeroRange.prev = r;
}

Errno InodeScanStat::PITinitialize(ErrorDetails* errorDetails, int fd)
{
  ASSERT_TEXT(ZeroRange.prev == &ZeroRange, "ZeroRange.prev == &ZeroRange");
  // The creator's own hold; ParallelInodeTraverse gives it up at its end through releasePIT.
  holdCount = 1;
  errorDetailsP = errorDetails;
  clientFd = fd;
  // At least 1, or takeFreeRange would cut off empty ranges without end.
  inodesPerRange = sgP->sgDesc.inodesPerBlock > 0 ? sgP->sgDesc.inodesPerBlock : 1;
  appendRange(0, sgP->sgDesc.nInodes, 0);
  TotInodes = sgP->sgDesc.nInodes;
  for (int i = 0; i < sgP->sgDesc.nSGSnapItems; i++) {
    int snapId = -1;
    RepDiskAddr da;
    // A snapshot that cannot be looked up or has no file adds no range and does not count in
    // TotInodes.
    if (sgP->getSnapIdViaIndex(i, &snapId, &da) != E_OK)
      continue;
    LLOpenFile* f = sgP->getSnapshotFileP(snapId);
    int inodeSize = sgP->getInodeSize();
    if (f == nullptr || inodeSize <= 0)
      continue;
    int64_t n = f->inode().fileSize() / inodeSize;
    appendRange(0, n, snapId);
    TotInodes += n;
  }
  finishedInodes = 0;
  lastPercent = 0;
  lastPrintTime = nowSeconds();
  return E_OK;
}

bool InodeScanStat::takeFreeRange(int32_t node, int64_t* firstP, int64_t* endP, int32_t* snapIdP)
{
  for (InodeRange* r = ZeroRange.next; r != &ZeroRange; r = r->next) {
    if (r->owner != -1)
      continue;
    InodeRange* given = r;
    // Cuts the piece off the front and links it before the rest. With 32 inodes per range, 0 to
    // 100 yields 0 to 32, 32 to 64 and 64 to 96; the last 4 inodes are handed out as the remaining
    // range itself.
    if (r->EndInode - r->StartInode > inodesPerRange) {
      given = new InodeRange;
      given->StartInode = r->StartInode;
      given->EndInode = r->StartInode + inodesPerRange;
      given->snapId = r->snapId;
      r->StartInode = given->EndInode;
      given->prev = r->prev;
      given->next = r;
      r->prev->next = given;
      r->prev = given;
    }
    given->owner = node;
    *firstP = given->StartInode;
    *endP = given->EndInode;
    *snapIdP = given->snapId;
    return true;
  }
  return false;
}

bool InodeScanStat::allHandedOut() const
{
  for (const InodeRange* r = ZeroRange.next; r != &ZeroRange; r = r->next)
    if (r->owner == -1)
      return false;
  return true;
}

// Loops until a range is given, the request is parked or the worker is turned away. Turned away
// means the empty range 0 to 0 with snapshot -1, and E_OK unless the client check failed.
Errno InodeScanStat::getNewRange(int32_t node, const ParkedRequest* requestP, bool newWorker,
                                 int64_t* firstP, int64_t* endP, int32_t* snapIdP)
{
  mutex.acquire();
  if (newWorker)
    workerCount++;
  Errno e = E_OK;
  bool given = false;
  for (;;) {
    if (!nodeUp(node) || sgP->isPanicked())
      break;
    if (clientFd >= 0 && (e = chk_for_client_term(clientFd)) != E_OK)
      break;
    // An empty ring means all work is finished; owned ranges keep the loop going, since a failing
    // node may still give one back.
    if (ZeroRange.next == &ZeroRange)
      break;
    if ((given = takeFreeRange(node, firstP, endP, snapIdP)))
      break;
    // Two parked requests are enough to take over returned ranges; a further remote worker is sent
    // home.
    if (node != myNodeAddr && nWaiting >= 2)
      break;
    if (node != myNodeAddr && requestP != nullptr) {
      ASSERT_TEXT(nWaiting < MINWORKERS, "nWaiting < MINWORKERS");
      waiting[nWaiting++] = *requestP;
      e = E_REPLIED;
      break;
    }
    // The manager's own worker polls instead of parking. DoneRange needs the mutex meanwhile, or
    // the awaited change could not happen.
    mutex.release();
    delayTenth("idle worker");
    mutex.acquire();
  }
  if (!given) {
    // A parked worker is uncounted too; HandleQueue counts it again when it retries the request.
    workerCount--;
    *firstP = *endP = 0;
    *snapIdP = -1;
  }
  if (e != E_OK && e != E_REPLIED && pitError == E_OK)
    pitError = e;
  mutex.release();
  return e;
}

Errno InodeScanStat::DoneRange(int32_t node, int64_t first, int64_t end, int32_t snapId,
                               Errno result, const ErrorDetails& details)
{
  mutex.acquire();
  InodeRange* bp = ZeroRange.prev;
  // A node whose range was taken back no longer owns it, so its late result finds no match and is
  // not counted twice.
  while (bp != &ZeroRange && bp->owner != node)
    bp = bp->prev;
  // A range the manager does not know from this node (a confused or
  // hostile peer) is refused rather than trusted.
  if (bp == &ZeroRange || bp->StartInode != first || bp->EndInode != end ||
      bp->snapId != snapId) {
    mutex.release();
    return E_NODE_FAILED;
  }
  if (result == E_PANIC) {
    // The range becomes free again for another worker, and this one leaves, hence the lower count.
    bp->owner = -1;
    workerCount--;
    // HandleQueue takes the mutex itself, so it must be released first.
    mutex.release();
    HandleQueue();
    return E_OK;
  }
  finishedInodes += end - first;
  removeRange(bp);
  if (!addressSearch)
    PrintPercentage(false);
  if (IsFatalRepairError(0, details.worstErr))
    pitError = details.worstErr;
  else if (result != E_OK)
    pitError = result;
  errorDetailsP->merge(&details);
  mutex.release();
  return E_OK;
}

// Answers parked requests; the caller does not hold the mutex.
void InodeScanStat::HandleQueue()
{
  mutex.acquire();
  ASSERT_TEXT(nWaiting <= 3, "nWaiting <= 3");
  while (nWaiting > 0) {
    // The request leaves the array before the mutex is dropped, so no other thread can answer it
    // as well.
    ParkedRequest req = waiting[--nWaiting];
    mutex.release();
    int64_t first = 0, end = 0;
    int32_t snap = -1;
    Errno e = getNewRange(req.inc.node, &req, true, &first, &end, &snap);
    mutex.acquire();
    // It was parked again, so nothing is free and the remaining requests would fare no better.
    if (e == E_REPLIED)
      break;
    mutex.release();
    uint8_t reply[PIT_GETINODES_REPLY_LEN] = {};
    // The bytes go out in this machine's order, the same layout that replyRange writes.
    std::memcpy(reply, &first, 8);
    std::memcpy(reply + 8, &end, 8);
    std::memcpy(reply + 16, &snap, 4);
    RpcContext ctx = {&req.hdr, &req.inc, req.nodeCharP, 0};
    vrcSendReplyVa(&ctx, (int)sizeof reply, reply, -1);
    mutex.acquire();
  }
  mutex.release();
}

void InodeScanStat::PITAbort()
{
  mutex.acquire();
  for (InodeRange* r = ZeroRange.next; r != &ZeroRange;) {
    InodeRange* next = r->next;
    // Owned ranges stay until their workers report or their nodes fail; waitUntilEmpty still waits
    // for them.
    if (r->owner == -1)
      removeRange(r);
    r = next;
  }
  mutex.release();
  HandleQueue();
}

void InodeScanStat::handleNodeFailurePhase0()
{
  mutex.acquire();
  bool changed = false;
  for (InodeRange* r = ZeroRange.next; r != &ZeroRange; r = r->next)
    if (r->owner != -1 && !nodeUp(r->owner)) {
      r->owner = -1;
      // The lost worker held this range and will not report it, so it is uncounted here.
      workerCount--;
      changed = true;
    }
  // Requests of failed nodes are dropped without touching workerCount, since parking already
  // uncounted them.
  int kept = 0;
  for (int i = 0; i < nWaiting; i++)
    if (nodeUp(waiting[i].inc.node))
      waiting[kept++] = waiting[i];
  nWaiting = kept;
  mutex.release();
  if (changed)
    HandleQueue();
}

void InodeScanStat::waitUntilEmpty()
{
  mutex.acquire();
  while (ZeroRange.next != &ZeroRange) {
    if (sgP->isPanicked()) {
      pitError = E_PANIC;
      while (ZeroRange.next != &ZeroRange)
        removeRange(ZeroRange.next);
      break;
    }
    mutex.release();
    delayTenth("Wait Until Empty");
    handleNodeFailurePhase0();
    mutex.acquire();
  }
  // No ranges are left, so HandleQueue now answers parked workers with an empty range, which ends
  // them.
  while (workerCount > 0 || nWaiting > 0) {
    mutex.release();
    HandleQueue();
    if (sgP->isPanicked())
      return;
    delayTenth("delayed");
    handleNodeFailurePhase0();
    mutex.acquire();
  }
  mutex.release();
}

void InodeScanStat::PrintPercentage(bool final)
{
  if (clientFd < 0)
    return;
  char when[32];
  if (final) {
    // The closing line appears only if an earlier one showed 1 to 99, so a short run prints
    // nothing.
    if (lastPercent >= 1 && lastPercent <= 99)
      cprintf(clientFd, 1, 196, " %3d %% complete on %s\n", 100, consoleTime(when));
    return;
  }
  int64_t now = nowSeconds();
  if (now - lastPrintTime <= 2)
    return;
  ASSERT_TEXT(TotInodes > 0, "PercentStat.TotInodes > 0");
  // Dividing first keeps the product small: 150 of 400 gives 0 * 100 + 15000 / 400 = 37.
  int percent = (int)(finishedInodes / TotInodes * 100 + finishedInodes % TotInodes * 100 / TotInodes);
  if (percent <= lastPercent)
    return;
  cprintf(clientFd, 1, 196, " %3d %% complete on %s\n", percent, consoleTime(when));
  lastPercent = percent;
  lastPrintTime = now;
}
