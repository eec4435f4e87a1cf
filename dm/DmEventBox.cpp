// Event boxes of this node: the handlers that post a box's event to the
// session's node, the conditional reply after a synchronous box's handler,
// and the delivery of the session's answer into the waiting box.  The
// boxes in service are the event-box class's reply-wait list; its queue
// mutex is the reply mutex.
#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "dm/Dm.h"
#include "dm/DmBoxes.h"
#include "dm/DmWire.h"
#include "dm/dmEvent.h"
#include "logger/Assert.h"
#include "tasking/Mailbox.h"

namespace {

// Moves the box from one status to another only if it still has the first; false means someone
// else changed it meanwhile.
bool swapStatus(MBdmEventbox* b, int from, int to)
{
  int32_t f = from;
  return __atomic_compare_exchange_n(&b->status, &f, to, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

bool isBusy(int s) { return s == busyRetry || s == busyAbandon; }

}  // namespace

MailboxState* dmBoxState() { return Mailbox::stateP; }
// Needs the mailbox state to exist, so callers check dmBoxState() first where it may be null.
StaticThMutex& dmReplyMutex() { return Mailbox::stateP->queueMutex[MBKernelDmEventBox]; }
// Does nothing without the shared block. A negative delta works through unsigned wraparound: -1
// adds 0xFFFFFFFF, which lowers the counter by one.
void dmCount(int counter, int delta)
{
  if (DmSharedBlock* b = dmShared())
    __atomic_add_fetch(&b->counters[counter], (uint32_t)delta, __ATOMIC_SEQ_CST);
}

// Returns the box's next status, not an error code: eventPosted when the session's node took the
// event, busyRetry when another attempt may succeed, busyAbandon when it is given up. An event
// without a session or node is abandoned before anything is sent.
int sendEventMsgToSessionNode(dmEventElement* e, const char* buf, int buflen,
                              dmSessionLocator loc, unsigned repost)
{
  if (loc.sid == 0 || loc.node < 0 || (buflen > 0 && buf == nullptr))
    return busyAbandon;
  char wire[256];
  int n = e->exportData(wire);
  ASSERT(n == e->getExpSize());
  DmWriter d;
  d.u64(loc.sid);
  d.u32((uint32_t)e->h.type);
  d.u32(repost);
  VrcReply rep;
  int32_t to = loc.node;
  // Three parts travel in one message: the session, type and repost flag, then the exported
  // element, then the names or message text; -1 ends the list.
  vrcSendVa(DM_SERVICE_WORD, dmMsgPostEvent, 1, &to, &rep, d.len(), d.data(), n, wire, buflen,
            buf, -1);
  vrcFreeReplyData(1, &rep);
  switch (rep.status) {
    case VrcReply::success: return eventPosted;
    case VrcReply::node_failed: return busyRetry;
    case VrcReply::handler_error:
      if (rep.err == 0)
        return eventPosted;
      if (rep.err == E_INVAL || rep.err == E_NOMEM)
        return busyRetry;
      // The session's node refused the event's token, type or origin: this
      // box is wrong, not the daemon; it is given up.
      return busyAbandon;
    default: return busyAbandon;
  }
}

// The six handlers share these steps; the box's kind decides its element.
static int handleBox(MBdmEventbox* b, bool mountBox)
{
  if (!dmDaemonReady(mountBox)) {
    swapStatus(b, inTransit, busyAbandon);
    return b->status;
  }
  int result = busyAbandon;
  dmEventElement* e = nullptr;
  // The box repeats its element's token and type; if the two copies differ, or the type is out of
  // range, no element is built and the box ends as busyAbandon.
  bool sane = b->status == inTransit && b->elem.token == b->eventToken &&
              b->elem.type == b->eventType && b->eventType > 0 && b->eventType < DM_EVENT_MAX;
  if (sane)
    e = dmEventElement::fromBox(b);
  if (e != nullptr) {
    uint32_t vl = e->varLen();
    // The names (or message) the module placed must be where it says and
    // no longer than their kind allows.
    const int cap = mountBox                 ? DM_MAX_MOUNT_VARDATA
                    : e->kind() == ekUser    ? DM_MAX_USER_VARDATA
                                             : DM_MAX_NAMESP_VARDATA;
    // Data must be present exactly when its length is above zero.
    if ((vl > 0) == (b->varDataP != nullptr) && vl <= (uint32_t)cap)
      result = sendEventMsgToSessionNode(e, b->varDataP, (int)vl, b->session, b->repost);
    delete e;
  }
  // The session may answer before this send returns. The status has then left inTransit, the
  // exchange fails, and the answer's status is kept and returned instead of being overwritten by
  // eventPosted.
  int32_t expected = inTransit;
  __atomic_compare_exchange_n(&b->status, &expected, result, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected == inTransit ? result : expected;
}

void HandleMBdmNamespEvent(KernelMailbox* mbP) { handleBox(static_cast<MBdmEventbox*>(mbP), false); }
void HandleMBdmDataEvent(KernelMailbox* mbP) { handleBox(static_cast<MBdmEventbox*>(mbP), false); }
void HandleMBdmMountEvent(KernelMailbox* mbP) { handleBox(static_cast<MBdmEventbox*>(mbP), true); }
void HandleMBdmUserEvent(KernelMailbox* mbP) { handleBox(static_cast<MBdmEventbox*>(mbP), false); }

// After a synchronous box's handler, with the reply mutex held.
static void conditionalReply(KernelMailbox* mbP)
{
  auto* b = static_cast<MBdmEventbox*>(mbP);
  ASSERT(b->allocType == MBKernelDmEventBox);
  // A posted event without an answer yet is parked as awaitingReply, and dmPostResponseAndReply
  // replies later. In any other status, such as an early answer or a failed send, the waiter is
  // released now. The swap decides which side replies, so it happens once.
  if (!swapStatus(b, eventPosted, awaitingReply))
    b->reply();
}

// Called with the reply mutex held; returns the status the box ends up with. Busy, timed-out and
// answered boxes are left alone, and a box marked failedRepost or failedQuit yields only to a real
// answer.
int dmPostResponseAndReply(MBdmEventbox* b, int response, int dmrc, int newStatus)
{
  for (;;) {
    int cur = b->status;
    if (isBusy(cur))
      return cur;
    if ((cur == failedRepost || cur == failedQuit) && newStatus != replyReceived)
      return cur;
    if (cur == timeoutExpired || cur == replyReceived)
      return cur;   // no longer this answer's box
    // The response is stored before the status changes, so whoever sees replyReceived finds it in
    // place.
    if (newStatus == replyReceived || cur == failedRepost || cur == failedQuit) {
      b->response = response;
      b->dmrc = dmrc;
    }
    // A failed swap means the status moved under us, for example from inTransit to eventPosted by
    // the handler; the loop then judges the new status afresh.
    if (swapStatus(b, cur, newStatus)) {
      // Only a parked box is replied to here. One still inTransit or eventPosted has its handler
      // running, and conditionalReply will release it.
      if (cur == awaitingReply)
        b->reply();
      return newStatus;
    }
  }
}

int dmPostOrphanResponse(MBdmEventbox* b, int response, int dmrc, int newStatus, int orphanTicks)
{
  // An orphan is not reposted, so a request to repost ends it as failedQuit.
  if (newStatus == failedRepost)
    newStatus = failedQuit;
  int cur = b->status;
  // Only a box that timed out or was quit takes a late answer; otherwise its status is returned
  // and no timer starts.
  if (cur != timeoutExpired && cur != failedQuit)
    return cur;
  if (newStatus == replyReceived) {
    b->response = response;
    b->dmrc = dmrc;
  }
  swapStatus(b, cur, newStatus);
  dmStartOrphanTimeout(b, orphanTicks);
  return b->status;
}

void dmStartOrphanTimeout(MBdmEventbox* b, int orphanTicks)
{
  // A tick count of -1 means orphans do not expire. A timer already running is not restarted, so
  // each box is counted once as an active orphan.
  if (orphanTicks == -1 || b->doOrphanTimeout)
    return;
  b->doOrphanTimeout = 1;
  b->orphanTimeoutCounter = orphanTicks;
  dmCount(dmcActiveOrphan, 1);
}

bool dmIsSyncBoxType(int t)
{
  return t == MBdmDataEventSync || t == MBdmNamespEventSync || t == MBdmMountEvent ||
         t == MBdmUserEventSync;
}

Errno DmDeliverResponseToClient(const RespondEventStruct* r)
{
  if (r->token == _dmNoToken || r->token == _dmInvalidToken)
    return E_INVAL;
  static const int statusOf[3] = {replyReceived, failedRepost, failedQuit};
  int newStatus = statusOf[r->respondStatus];
  MailboxState* st = dmBoxState();
  if (st == nullptr)
    return E_DAEMON_DEATH;
  int orphanTicks = dmShared()->orphanTicks;
  dmReplyMutex().acquire();
  // Checked under the mutex, before the lists are walked.
  if (!st->active) {
    dmReplyMutex().release();
    return E_DAEMON_DEATH;
  }
  bool done = false;
  // Boxes still in service are searched first, and orphans only if none matched. The mutex keeps
  // both lists and the boxes in place during the walk.
  for (Mailbox* m = st->inProgressP[MBKernelDmEventBox]; m && !done; m = m->nextWaitingP) {
    auto* b = static_cast<MBdmEventbox*>(m);
    if (dmIsSyncBoxType(b->msgType) && b->eventToken == r->token) {
      dmPostResponseAndReply(b, r->response, r->dmrc, newStatus);
      done = true;
    }
  }
  for (Mailbox* m = dmShared()->orphanHeadP; m && !done; m = m->nextWaitingP) {
    auto* b = static_cast<MBdmEventbox*>(m);
    if (b->eventToken == r->token) {
      dmPostOrphanResponse(b, r->response, r->dmrc, newStatus, orphanTicks);
      done = true;
    }
  }
  dmReplyMutex().release();
  return E_OK;
}

void RegisterDmEventBoxes()
{
  int size = (int)sizeof(MBdmEventbox);
  // Synchronous types use the MBKernelDmEventBox class with the conditional reply:
  // DmDeliverResponseToClient searches that class's list, and conditionalReply asserts it.
  // Asynchronous types use the worker class and are replied to as soon as their handler ends. A
  // new synchronous type must also be added to dmIsSyncBoxType, or its answers find no box in
  // service.
  dmConditionalReplyP = conditionalReply;
  Mailbox::registerHandler(MBdmDataEventSync, MBKernelDmEventBox, HandleMBdmDataEvent, size,
                           thnDMSyncDataEventboxWorker, conditionalSendReply);
  Mailbox::registerHandler(MBdmDataEventASync, MBKernelWorker, HandleMBdmDataEvent, size,
                           thnDMASyncDataEventboxWorker, sendReply);
  Mailbox::registerHandler(MBdmNamespEventSync, MBKernelDmEventBox, HandleMBdmNamespEvent, size,
                           thnDMSyncNamespEventboxWorker, conditionalSendReply);
  Mailbox::registerHandler(MBdmNamespEventASync, MBKernelWorker, HandleMBdmNamespEvent, size,
                           thnDMASyncNamespEventboxWorker, sendReply);
  Mailbox::registerHandler(MBdmMountEvent, MBKernelDmEventBox, HandleMBdmMountEvent, size,
                           thnDMMountEventboxWorker, conditionalSendReply);
  Mailbox::registerHandler(MBdmUserEventSync, MBKernelDmEventBox, HandleMBdmUserEvent, size,
                           thnDMSyncUserEventboxWorker, conditionalSendReply);
  Mailbox::registerHandler(MBdmUserEventASync, MBKernelWorker, HandleMBdmUserEvent, size,
                           thnDMASyncUserEventboxWorker, sendReply);
}
