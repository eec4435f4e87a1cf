// Finding a file system's manager (one configuration-manager query at a
// time, retries only after the manager changed) and the manager's
// operation gate: exclusive operations one at a time, priorities 0-7, and
// the quiesce that holds operations back level by level before a move.
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

// Decides which node a request to the manager goes to, and when an operation may run on the
// manager itself. sgm_rpc_start works on this node's view of the manager under clientMutex, while
// sgm_op_start and sgm_op_end count operations under mgrMutex and must be paired with the same
// arguments. A running quiesce climbs in sgm_op_end, as the last operation of the current level
// leaves. sgm_op_start and sgm_rpc_mh_check test the panic state and the manager role again after
// waiting, since both can change meanwhile.
constexpr unsigned HookSGMgrRpcStart = 0x534D0001;
constexpr int SGM_PROCEED_PANICKED = 1;
constexpr int SGM_NO_TAKEOVER_WAIT = 2;
constexpr int SGM_CHOOSE_FLAG = 8;

// Errors after which a request may be tried again; 0 stands for the first try. Any other error
// goes straight back to the caller.
static bool retryable(Errno e)
{
  return e == 0 || e == E_PANIC || e == E_NOT_MANAGER || e == E_NODE_FAILED || e == E_NOT_IN_NODE_TABLE;
}

// Entered and left with clientMutex held, though it is dropped during the query and the takeover
// wait. After a failed request the caller passes the error together with the changeCount it got
// here: with count 7 it sleeps until mgrChangeCount is no longer 7. Both outputs are written only
// on E_OK.
Errno SGMgrData::sgm_rpc_start(int32_t* mgr, uint32_t* changeCount, Errno lastErr, int flags)
{
  ASSERT(clientMutex.isLockedBySelfOrEnded());
  Errno result;
  for (;;) {
    if (!retryable(lastErr)) {
      result = lastErr;
      break;
    }
    if (isPanicked() && !(flags & SGM_PROCEED_PANICKED)) {
      result = E_PANIC;
      break;
    }
    // A failed request never goes again to the same manager incarnation.
    if (lastErr != 0)
      while (*changeCount == mgrChangeCount)
        clientCond.wait(wrWaitingForNewSGMgr, "waiting for new SG mgr");
    while (querySGMgrInProgress)
      clientCond.wait(wrWaitingForPendingSGMgrQuery, "waiting for pending SG mgr query");
    if (sgMgr == SGMGR_NONE) {
      result = E_NO_MGR;
      break;
    }
    if (sgMgr == SGMGR_UNKNOWN) {
      ASSERT(!querySGMgrInProgress);
      querySGMgrInProgress = 1;
      clientMutex.release();
      int32_t answer = SGMGR_UNKNOWN;
      Errno qe = querySGMgrByName(sgP->nameP, flags & SGM_CHOOSE_FLAG, &answer);
      clientMutex.acquire();
      // The mutex was free during the query, so a manager that was set meanwhile wins over the
      // answer.
      if (qe == E_OK && answer >= 0 && sgMgr == SGMGR_UNKNOWN)
        sgMgr = answer;
      // Counted even when the query failed, so that threads waiting for a new count wake and look
      // again.
      mgrChangeCount++;
      querySGMgrInProgress = 0;
      clientCond.broadcast(0);
      if (sgMgr < 0) {
        result = qe != E_OK ? qe : E_NO_MGR;
        break;
      }
    }
    if (sgMgr != myNodeAddr) {
      result = E_OK;
      break;
    }
    if (mgrTakeover == noTakeover || status != state_unknown || (flags & SGM_NO_TAKEOVER_WAIT)) {
      result = E_OK;
      break;
    }
    // The takeover wait sleeps under mgrMutex, so clientMutex is given up first and the two are
    // not held together here.
    clientMutex.release();
    mgrMutex.acquire();
    while (mgrTakeover != noTakeover && status == state_unknown && !isPanicked())
      mgrCond.wait(wrWaitingForStripeGroupTakeover, "waiting for stripe group takeover");
    mgrMutex.release();
    clientMutex.acquire();
    if (!isPanicked()) {
      result = E_OK;
      break;
    }
  }
  if (result == E_OK) {
    *mgr = sgMgr;
    *changeCount = mgrChangeCount;
  }
  TRACE_X(TRACE_VR, 3, HookSGMgrRpcStart, "sgm_rpc_start: lastErr %d flags %d mgr %d rc %d\n",
          lastErr, flags, sgMgr, result);
  return result;
}

Errno SGMgrData::sgm_op_start(int priority, int exclusive)
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded());
  ASSERT(priority >= 0 && priority < sgmOpPriMax);
  bool waited = false, setExclusive = false;
  auto refused = [&]() -> Errno {
    if (isPanicked())
      return E_PANIC;
    return iAmMgr() ? E_OK : E_NOT_MANAGER;
  };
  Errno e = refused();
  // While a takeover is still pending, only exclusive operations pass this test.
  if (e == E_OK && !exclusive && mgrTakeover != noTakeover && status == state_unknown)
    e = E_NOT_MANAGER;
  if (e == E_OK && exclusive) {
    ASSERT(priority <= sgmOpPriBase);
    while (e == E_OK && mgrOperationInProgress) {
      nOpsBlockedTotal++;
      waited = true;
      mgrCond.wait(wrWaitingForOtherSgMgrOperationToFinish,
                   "waiting for other sg mgr operation to finish");
      nOpsBlockedTotal--;
      e = refused();
    }
    // Taken before the quiesce wait below, so an exclusive operation held back there still keeps
    // other exclusive ones out. setExclusive lets a later refusal give the flag back.
    if (e == E_OK)
      mgrOperationInProgress = setExclusive = true;
  }
  if (e == E_OK && quiesceLevel >= 0) {
    if (priority == 0) {
      // Takeover and recovery always get through; the climb starts again.
      quiesceLevel = 0;
      mgrCond.broadcast(0);
    }
    // With quiesceLevel 3, priorities 1 to 3 wait and 4 to 7 start. A negative level means that no
    // quiesce is running.
    while (e == E_OK && priority != 0 && priority <= quiesceLevel) {
      nOpsBlockedTotal++;
      waited = true;
      mgrCond.wait(wrSgmgrOperationWaitingForQuiesce, "sgmgr operation waiting for quiesce");
      nOpsBlockedTotal--;
      e = refused();
    }
  }
  if (e == E_OK) {
    nOpsPendingTotal++;
    nOpsPending[priority]++;
  } else if (setExclusive) {
    mgrOperationInProgress = 0;
  }
  if (waited && nOpsBlockedTotal == 0)
    mgrCond.broadcast(0);
  return e;
}

void SGMgrData::sgm_op_end(int priority, int exclusive)
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded());
  ASSERT(nOpsPending[priority] > 0 && nOpsPendingTotal > 0);
  nOpsPending[priority]--;
  nOpsPendingTotal--;
  // Only the last operation of the current level moves it. If level 2 empties and the next pending
  // operation has priority 4, the level climbs to 4 and stops there.
  if (priority == quiesceLevel && nOpsPending[priority] == 0) {
    while (quiesceLevel < sgmOpPriMax && nOpsPending[quiesceLevel] == 0)
      quiesceLevel++;
    // The operation counted here stops the climb at sgmOpSync until its sgm_op_end, so the
    // resignation cannot be raised before the sync is done.
    if (quiesceLevel > sgmOpSync && sgQuotaMgrNeedsQuiesce(sgP)) {
      // The quota manager's sync runs as the one priority-5 operation.
      nOpsPending[sgmOpSync]++;
      nOpsPendingTotal++;
      quiesceLevel = sgmOpSync;
      sgP->SGRaiseException(sgExceptionQuiesceQuota);
    } else if (quiesceLevel == sgmOpPriMax) {
      ASSERT(nOpsPendingTotal == 0);
      sgP->SGRaiseException(sgExceptionQuiesceResign);
    }
    mgrCond.broadcast(0);
  }
  if (exclusive) {
    ASSERT(mgrOperationInProgress);
    mgrOperationInProgress = 0;
    mgrCond.broadcast(0);
  }
}

// Relies on the order of the SGStatus values: the wait ends once status is past the given one.
// state_unknown gives E_NOTREADY, at entry or after a wakeup.
Errno SGMgrData::sgm_recovery_wait(SGStatus after)
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded());
  if (status == state_unknown)
    return E_NOTREADY;
  while (status <= after) {
    mgrCond.wait(wrWaitingForStripeGroupToRecover, "waiting for stripe group to recover");
    if (status == state_unknown)
      return E_NOTREADY;
  }
  return status == recovery_failed ? E_RECOVERY_FAILED : E_OK;
}

// Takes mgrMutex itself, unlike sgm_op_start, which expects it held. The first check refuses at
// once, without waiting for a takeover; the sender is tested last because it may fail during the
// wait.
Errno SGMgrData::sgm_rpc_mh_check(const NodeIncarnation& sender)
{
  auto check = [&]() -> Errno {
    if (!iAmMgr())
      return E_NOT_MANAGER;
    return isPanicked() ? E_PANIC : E_OK;
  };
  Errno e = check();
  if (e != E_OK)
    return e;
  mgrMutex.acquire();
  while (mgrTakeover != noTakeover && status == state_unknown && !isPanicked())
    mgrCond.wait(wrWaitingForStripeGroupTakeover, "waiting for stripe group takeover");
  mgrMutex.release();
  e = check();
  if (e == E_OK && sender.hasFailed())
    e = E_SENDER_FAILED;
  return e;
}
