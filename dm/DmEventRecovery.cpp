// The ends of an event box's wait that do not come from its session's
// answer: the response, session-failure and orphan time-outs counted by the
// node's one watchdog thread, orphan boxes and their return to the free
// list, and the recovery requests (quit, re-post, start the session-failure
// time-out) for a session, a node or a file system.
#include "dm/DmBoxes.h"
#include "classes/basic/HiResTime.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/DebugOutput.h"

namespace {

// A compare-and-swap: the status becomes "to" only if it is still "from", and false means that
// another value was found and left alone.
bool swapStatus(MBdmEventbox* b, int from, int to)
{
  // The builtin writes the value it found into its expected argument on failure, so it gets a
  // local copy.
  int32_t f = from;
  return __atomic_compare_exchange_n(&b->status, &f, to, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// The box must be on the orphan list, with the reply mutex held. The head is taken by reference,
// so removing the first box moves the shared head itself.
void unlinkOrphan(MBdmEventbox* b)
{
  Mailbox*& head = dmShared()->orphanHeadP;
  if (b->prevWaitingP)
    b->prevWaitingP->nextWaitingP = b->nextWaitingP;
  else
    head = b->nextWaitingP;
  if (b->nextWaitingP)
    b->nextWaitingP->prevWaitingP = b->prevWaitingP;
  // One pair of links serves both the in-progress and the orphan list, so a box can be on only one
  // of them at a time.
  b->nextWaitingP = b->prevWaitingP = nullptr;
}

// The response time-out expired with no recovery time-out: the box becomes
// an orphan and its kernel thread wakes with 678.  The orphan's own
// countdown starts at once, so that an orphan that never gets an answer
// still goes back to the free list.
void makeOrphan(MBdmEventbox* b)
{
  // The status is set before the wake-up below, because the woken thread reads it to learn what
  // became of its box.
  swapStatus(b, awaitingReply, timeoutExpired);
  // The box has to leave the in-progress list before its links are used for the orphan list.
  unlinkInProgress(dmBoxState(), b);
  b->nextWaitingP = b->prevWaitingP = nullptr;
  // The kernel thread's wait ends; the status tells it that the box stays
  // with the daemon.
  b->wakeSender();
  Mailbox*& head = dmShared()->orphanHeadP;
  // Pushed at the front. The previous link stays null from above, which is how unlinkOrphan
  // recognises the first box.
  b->nextWaitingP = head;
  if (head)
    head->prevWaitingP = b;
  head = b;
  dmCount(dmcOrphansPending, 1);
  dmCount(dmcOrphansTotal, 1);
  dmStartOrphanTimeout(b, dmShared()->orphanTicks);
}

// Only for a box whose doRecovery is set, since it takes one off the count of active recovery
// time-outs. The reply unlinks the box, so a caller walking the list must have read the next link
// already.
void quitAndReply(MBdmEventbox* b)
{
  swapStatus(b, awaitingReply, failedQuit);
  dmCount(dmcActiveRecovery, -1);
  b->reply();
}

// Counts one tick on a box still awaiting its reply; one in any other status keeps its counters.
// The session-failure time-out is looked at first, so when both run out on the same tick the event
// quits and no orphan is made.
void decrementTimeoutCounterAndReply(MBdmEventbox* b, bool isTimeout, bool isRecovery)
{
  if (b->status != awaitingReply)
    return;
  // The decrement stands last, so a pass without a recovery tick uses nothing up. A counter of 3
  // goes 2, 1, 0 and quits on the third tick.
  if (isRecovery && b->doRecovery && --b->recoveryTimeoutCounter <= 0) {
    quitAndReply(b);
    return;
  }
  if (!isTimeout || !b->doTimeout || --b->timeoutCounter > 0)
    return;
  dmCount(dmcActiveResponse, -1);
  // Cleared along with the count above, so that this time-out cannot be counted off twice.
  b->doTimeout = 0;
  // A box with a session-failure time-out running quits here even if that counter has ticks left;
  // only one without it becomes an orphan.
  if (b->doRecovery)
    quitAndReply(b);
  else
    makeOrphan(b);
}

// Called with the reply mutex held; the free list's own mutex is taken inside it. An orphan whose
// countdown was not started stays listed. A counter of 1 drops to 0 and the box is freed on this
// tick.
void decrementOrphanTimeoutAndDiscard(MBdmEventbox* b)
{
  if (!b->doOrphanTimeout || --b->orphanTimeoutCounter >= 1)
    return;
  unlinkOrphan(b);
  dmCount(dmcOrphansPending, -1);
  dmCount(dmcActiveOrphan, -1);
  MailboxState* st = dmBoxState();
  st->freeListMutex[MBKernelDmEventBox].acquire();
  st->freeList[MBKernelDmEventBox].append(b);
  // One box came back, so one waiter is woken.
  st->freeListCond[MBKernelDmEventBox].signal();
  st->freeListMutex[MBKernelDmEventBox].release();
}

// The selector is the request's mode modulo 4: everything, one session, one node or, for 3, one
// file system.
bool matches(const MBdmEventbox* b, int sel, dm_sessid_t id, int32_t node, DiskUID fsid)
{
  switch (sel) {
    case 0: return true;
    case 1: return b->session.sid == id;
    case 2: return b->session.node == node;
    default: return b->fsid == fsid;
  }
}

// The mode holds two choices: modulo 4 selects the boxes, and its range the action: 0 to 3 quit, 4
// to 7 re-post, 8 to 11 start the session-failure time-out. Mode 6 thus re-posts the events of one
// node. A box whose reply has arrived is left alone.
void recoverOne(MBdmEventbox* b, bool orphan, const EventRecoveryStruct* r, int sfTicks,
                int orphanTicks)
{
  if (!matches(b, r->mode % 4, r->sid, r->node, r->fsid) || b->status == replyReceived)
    return;
  if (r->mode < 8) {
    int newStatus = r->mode < 4 ? failedQuit : failedRepost;
    if (orphan)
      dmPostOrphanResponse(b, DM_RESP_INVALID, 0, newStatus, orphanTicks);
    else
      dmPostResponseAndReply(b, DM_RESP_INVALID, 0, newStatus);
    return;
  }
  // An event already told to quit or re-post keeps that outcome and gets no time-out.
  if (b->status == failedRepost || b->status == failedQuit)
    return;
  // No kernel thread waits on an orphan, so there is nothing to delay: it is failed at once.
  if (orphan) {
    dmPostOrphanResponse(b, DM_RESP_INVALID, 0, failedQuit, orphanTicks);
  } else if (sfTicks == 0) {
    // Zero ticks mean quit now; a negative number matches neither branch and leaves the event
    // waiting.
    dmPostResponseAndReply(b, DM_RESP_INVALID, 0, failedQuit);
  } else if (sfTicks > 0 && !b->doRecovery) {
    // Done only while doRecovery is clear, so a repeated request neither restarts the countdown
    // nor counts the box twice.
    b->doRecovery = 1;
    b->recoveryTimeoutCounter = sfTicks;
    dmCount(dmcActiveRecovery, 1);
  }
}

}  // namespace

Errno DmHandleEventRecovery(const EventRecoveryStruct* r)
{
  MailboxState* st = dmBoxState();
  DmSharedBlock* sh = dmShared();
  if (st == nullptr || sh == nullptr)
    return E_DAEMON_DEATH;
  if (r->mode < 0 || r->mode > 11)
    return E_INVAL;
  dmReplyMutex().acquire();
  // Tested under the mutex, so the lists are walked only if the mailbox system was still active
  // once it was held.
  if (!st->active) {
    dmReplyMutex().release();
    return E_DAEMON_DEATH;
  }
  for (Mailbox* m = st->inProgressP[MBKernelDmEventBox]; m;) {
    Mailbox* next = m->nextWaitingP;   // a reply unlinks the box
    if (dmIsSyncBoxType(m->msgType))
      recoverOne(static_cast<MBdmEventbox*>(m), false, r, sh->sessFailTicks, sh->orphanTicks);
    m = next;
  }
  // The link is read after the call here, so posting to an orphan must leave it on the list.
  for (Mailbox* m = sh->orphanHeadP; m; m = m->nextWaitingP)
    recoverOne(static_cast<MBdmEventbox*>(m), true, r, sh->sessFailTicks, sh->orphanTicks);
  dmReplyMutex().release();
  return E_OK;
}

Errno DmHandleEventWaitTimeout(bool isTimeout, bool isRecovery, bool isOrphan)
{
  MailboxState* st = dmBoxState();
  DmSharedBlock* sh = dmShared();
  if (st == nullptr || sh == nullptr)
    return E_DAEMON_DEATH;
  dmReplyMutex().acquire();
  if (!st->active) {
    dmReplyMutex().release();
    return E_DAEMON_DEATH;
  }
  // The counters spare a walk when no box has such a time-out running.
  bool resp = isTimeout && sh->counters[dmcActiveResponse] > 0;
  bool rec = isRecovery && sh->counters[dmcActiveRecovery] > 0;
  if (resp || rec)
    for (Mailbox* m = st->inProgressP[MBKernelDmEventBox]; m;) {
      // Read first, because a box that expires is unlinked, and an orphaned one has this link
      // pointing into the other list.
      Mailbox* next = m->nextWaitingP;
      int t = m->msgType;
      // Mount and synchronous user events are visited only when a session-failure tick is due.
      if (t == MBdmDataEventSync || t == MBdmNamespEventSync ||
          (isRecovery && (t == MBdmMountEvent || t == MBdmUserEventSync)))
        decrementTimeoutCounterAndReply(static_cast<MBdmEventbox*>(m), isTimeout, isRecovery);
      m = next;
    }
  // Boxes orphaned by the walk above are already on this list, so with their countdown started
  // they can lose a first tick in this same pass.
  if (isOrphan && sh->counters[dmcActiveOrphan] > 0)
    for (Mailbox* m = sh->orphanHeadP; m;) {
      Mailbox* next = m->nextWaitingP;
      decrementOrphanTimeoutAndDiscard(static_cast<MBdmEventbox*>(m));
      m = next;
    }
  dmReplyMutex().release();
  // The response tick also ends the waits for a free box: all waiters are woken with an error,
  // where a returned box wakes just one.
  if (isTimeout && sh->counters[dmcFreeWaiters] > 0) {
    st->freeListMutex[MBKernelDmEventBox].acquire();
    st->freeListCond[MBKernelDmEventBox].broadcast(E_DM_EVENTBOX_GONE);
    st->freeListMutex[MBKernelDmEventBox].release();
  }
  return E_OK;
}

namespace {

// Kind 0, the response period, is in milliseconds and the others in seconds: 2500 gives 2 seconds
// and 500000000 nanoseconds.
HiResTime periodOf(int kind, int32_t p)
{
  return kind == 0 ? HiResTime((unsigned)(p / 1000), (unsigned)(p % 1000) * 1000000u)
                   : HiResTime((unsigned)p, 0);
}

}  // namespace

// Never returns. Index 0 is the response time-out, 1 session failure, 2 session cleanup and 3
// orphans, in each array alike.
void dmTimeoutWatchdog(void*)
{
  DmSharedBlock* sh = dmShared();
  const HiResTime never = *HiResTime::neverP;
  int32_t p[4] = {-1, -1, -1, -1};
  HiResTime next[4] = {never, never, never, never};
  for (;;) {
    // The periods are read on every pass: a time-out that the control
    // command changes takes its new ticks from the next pass on.
    HiResTime now = HiResTime::now();
    int32_t cur[4] = {sh->eventPeriod, sh->sessFailPeriod, sh->cleanupPeriod, sh->orphanPeriod};
    for (int k = 0; k < 4; k++)
      if (cur[k] != p[k]) {
        // Only a changed period sets a new deadline, counted from now; zero or less switches that
        // tick off.
        p[k] = cur[k];
        next[k] = p[k] > 0 ? now + periodOf(k, p[k]) : never;
      }
    HiResTime wake = never;
    for (auto& t : next) {
      // With a period of 5 seconds, a deadline of 100 seen at 112 becomes 112: it fires once and
      // the next is 117.
      if (t != never && t < now)
        t = now;   // ticks that fell behind are not made up
      if (t < wake)
        wake = t;
    }
    // At least once a second, for a changed period.
    HiResTime soon = now + HiResTime(1u, 0u);
    if (soon < wake)
      wake = soon;
    Thread::delayUntil(wake, 0, "waiting for next dmapi timeout tick", &now);
    now = HiResTime::now();
    bool fire[4];
    for (int k = 0; k < 4; k++) {
      fire[k] = p[k] > 0 && !(now < next[k]);
      if (fire[k])
        next[k] += periodOf(k, p[k]);
    }
    // A look without the mutex, to skip idle ticks; the handler reads the counters again.
    bool resp = fire[0] && (sh->counters[dmcActiveResponse] > 0 || sh->counters[dmcFreeWaiters] > 0);
    bool rec = fire[1] && sh->counters[dmcActiveRecovery] > 0;
    bool orph = fire[3] && sh->counters[dmcActiveOrphan] > 0;
    if (resp || rec || orph)
      DmHandleEventWaitTimeout(fire[0], fire[1], fire[3]);
    if (fire[2])
      dmHandleSessionCleanupTimeoutTick();
  }
}

static Mailbox* st_in(MailboxState* st) { return st->inProgressP[MBKernelDmEventBox]; }

// With lock 0 the lists are walked without taking the reply mutex, so the caller has to keep them
// from changing.
void dmDumpEventboxSystem(unsigned lock)
{
  DmSharedBlock* sh = dmShared();
  if (!dmEnabledHere() || sh == nullptr) {
    dprintf("  Eventbox system:  not operational - DMAPI is disabled at this node\n");
    return;
  }
  MailboxState* st = dmBoxState();
  if (st == nullptr) {
    dprintf("  Eventbox system:  not operational - Mailbox system not initialized\n");
    return;
  }
  dprintf("  Eventbox system:\n");
  dprintf("    Eventboxes available (total/free):  %d/%d\n", st->nMailboxes[MBKernelDmEventBox],
          st->freeList[MBKernelDmEventBox].count);
  dprintf("    Total events generated by this node (sync/async):  %d/%d\n",
          sh->counters[dmcGenSync], sh->counters[dmcGenAsync]);
  dprintf("    Total orphan events:  %d\n", sh->counters[dmcOrphansTotal]);
  dprintf("    Total failed events (error returned to client):  %d\n", sh->counters[dmcFailed]);
  dprintf("    Total event retries:  %d\n", sh->counters[dmcRetries]);
  dprintf("    Maximum retries per event:  %d\n", DM_MAX_EVENT_RETRIES);
  dprintf("    Pending mount operations waiting for mount event disposition: %d\n",
          sh->pendingMounts);
  dprintf("    Pending events with activated timeout (response/recovery/orphan):  %d/%d/%d\n",
          sh->counters[dmcActiveResponse], sh->counters[dmcActiveRecovery],
          sh->counters[dmcActiveOrphan]);
  dprintf("    Pending orphan events:  %d\n", sh->counters[dmcOrphansPending]);
  // Indexed by the status value, so the names must follow the order of the status constants,
  // failedQuit last.
  static const char* stName[] = {"inTransit", "eventPosted", "awaitingReply", "replyReceived",
                             "busyRetry", "busyAbandon", "timeoutExpired", "failedRepost",
                             "failedQuit"};
  if (lock)
    dmReplyMutex().acquire();
  for (int list = 0; list < 2; list++) {
    Mailbox* m = list == 0 ? st_in(st) : sh->orphanHeadP;
    if (m)
      dprintf(list == 0 ? "\n    List of pending sync and async events (client thread waiting):\n"
                        : "\n    List of pending orphan events (no client thread):\n");
    for (; m; m = m->nextWaitingP) {
      auto* b = static_cast<MBdmEventbox*>(m);
      // Read once, so the range check and the index below use the same value.
      int s = b->status;
      dprintf("\n    %s event\n      status: %s   msgType: %d\n",
              b->eventType > 0 && b->eventType < DM_EVENT_MAX ? EventStrings[b->eventType]
                                                              : "??INVALID??",
              s >= 0 && s <= failedQuit ? stName[s] : "??INVALID??", b->msgType);
      dprintf("      doTimeout:       %s  timeoutCount:       %d\n", b->doTimeout ? "yes" : "no ",
              b->timeoutCounter);
      dprintf("      doOrphanTimeout: %s  OrphanTimeoutCount: %d\n",
              b->doOrphanTimeout ? "yes" : "no ", b->orphanTimeoutCounter);
      // Four 32-bit words, highest first: a high half of 0x100000002 prints as 00000001-00000002.
      dprintf("      Token: 0x%08X-%08X-%08X-%08X\n", (unsigned)(b->eventToken.high >> 32),
              (unsigned)b->eventToken.high, (unsigned)(b->eventToken.low >> 32),
              (unsigned)b->eventToken.low);
    }
  }
  if (lock)
    dmReplyMutex().release();
}
