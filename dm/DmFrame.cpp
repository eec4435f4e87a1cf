// The frame of data management: the data-management block of the shared
// segment, the node's one sequence of unique numbers and tokens, the tick
// pairs of the time-outs, the start-up step and the dispatcher of service 14
// with the messages that have no other home.
#include <ctime>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "dm/DmInit.h"
#include "dm/DmRights.h"
#include "dm/DmWire.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

// Builds the shared block that the rest of data management works from and routes its incoming
// messages. dmInitDmapi allocates and publishes the block, derives the tick pairs, and, where data
// management is enabled, registers dmHandleMsg for the service and starts the watchdog if a period
// calls for it. Sequence numbers and tokens are drawn from words in that block under one mutex, so
// the block must be published before the first draw. dmHandleMsg picks a handler by message type;
// the small handlers here decode the wire data, check it, act and then reply.
const char EventStrings[DM_EVENT_MAX][12] = {
    "INVALID", "CLOSE",      "MOUNT",  "PREUNMOUNT", "UNMOUNT",  "NOSPACE",
    "DEBUT",   "CREATE",     "POSTCREATE", "REMOVE",  "POSTREMOVE", "RENAME",
    "POSTRENAME", "SYMLINK", "POSTSYMLINK", "LINK",   "POSTLINK", "READ",
    "WRITE",   "TRUNCATE",   "ATTRIBUTE", "CANCEL",   "DESTROY",  "USER"};

// Null without a segment and also while dmState[0] is still zero, so callers that can run early
// must test the result.
DmSharedBlock* dmShared()
{
  return SharedSegmentBase ? reinterpret_cast<DmSharedBlock*>(SharedSegmentBase->dmState[0])
                           : nullptr;
}

bool dmEnabledHere() { return SharedSegmentBase && SharedSegmentBase->dmapienable; }

bool dmDaemonReady(bool orStarting)
{
  SharedSeg* s = SharedSegmentBase;
  return s && (s->ready == 1 || (orStarting && s->starting == 1));
}

// Gives -1 both without a cluster configuration and when the lookup fails, so callers have one
// value to test.
int dmNodeNoOf(int32_t node)
{
  int n = -1;
  if (theClusterCfg == nullptr || theClusterCfg->getNodeNo(node, &n, 0) != E_OK)
    return -1;
  return n;
}

Errno dmGenUniqueSeqNum64(uint64_t* seqP, int parity)
{
  ASSERT(seqP != nullptr);
  DmSharedBlock* b = dmShared();
  ASSERT(b != nullptr);
  b->seqMutex.acquire();
  // The new number is stored back before the mutex is released, so two callers cannot draw the
  // same one. The seconds sit in the upper half: with last at second 100, count 5, a draw in the
  // same second gives count 6 for parity 1 and 7 for parity 0. If the clock steps back, counting
  // goes on from last.
  b->lastSeq64 = *seqP = dmSeqNext64(b->lastSeq64, (uint64_t)time(nullptr), parity);
  b->seqMutex.release();
  return E_OK;
}

Errno dmGenUniqueSeqNum32(uint32_t* seqP, int parity)
{
  ASSERT(seqP != nullptr);
  DmSharedBlock* b = dmShared();
  ASSERT(b != nullptr);
  b->seqMutex.acquire();
  // Here the seconds are the number itself, so several draws in one second run ahead of the clock:
  // last 1000 at second 1000 gives 1001 for parity 0, then 1003.
  b->lastSeq32 = *seqP = dmSeqNext32(b->lastSeq32, (uint32_t)time(nullptr), parity);
  b->seqMutex.release();
  return E_OK;
}

// The node number in the high word keeps tokens of different nodes apart. The parity fixes the
// lowest bit, which isSync reads for user events: an even token waits for an answer.
Errno dmGenTokenId(dm_scalar128* tokenP, int parity)
{
  tokenP->high = (uint64_t)dmShared()->ownNodeNo;
  return dmGenUniqueSeqNum64(&tokenP->low, parity);
}

// Splits a time-out t into a tick count and a period. The kind indexes both tables: k is the
// number of periods aimed at, maxP the longest period allowed. Kind 0 is in milliseconds, the
// others in seconds.
void dmDeriveTicks(int kind, int t, bool enabled, int32_t* ticksP, int32_t* periodP)
{
  static const int k[5] = {5, 2, 10, 2, 5};
  static const int maxP[5] = {10000, 60, 10, 10, 3600};
  const bool mount = kind == 2;
  // Disabled or negative means no time-out, shown by -1 ticks. The mount pair still gets a period
  // of 5.
  if (!enabled || t < 0) {
    *ticksP = -1;
    *periodP = mount ? 5 : -1;
    return;
  }
  // Zero means no waiting at all: no ticks, and no period to run.
  if (t == 0) {
    *ticksP = 0;
    *periodP = -1;
    return;
  }
  int p = t / k[kind];
  p = p < 1 ? 1 : p > maxP[kind] ? maxP[kind] : p;
  // Rounds up, in 64 bits so that a large t cannot overflow the sum. An event time-out of 60000
  // gives p = 12000, cut to 10000, and n = 6; 7 ticks are stored, so a first tick that comes at
  // once still leaves the full time. A mount time-out of 60 gives period 6 and exactly 10 ticks.
  int n = (int)(((int64_t)t + p - 1) / p);
  *ticksP = mount ? n : n + 1;
  *periodP = p;
}

// The first argument of these calls must match the table order in dmDeriveTicks, where orphan
// comes before clean-up.
void dmTimeoutChanged()
{
  DmSharedBlock* b = dmShared();
  if (b == nullptr)
    return;
  bool on = dmEnabledHere();
  dmDeriveTicks(0, MaxDmEventTimeout, on, &b->eventTicks, &b->eventPeriod);
  dmDeriveTicks(1, MaxDmSessionFailureTimeout, on, &b->sessFailTicks, &b->sessFailPeriod);
  dmDeriveTicks(2, MaxDmMountTimeout, on, &b->mountTicks, &b->mountPeriod);
  dmDeriveTicks(3, MaxDmOrphanTimeout, on, &b->orphanTicks, &b->orphanPeriod);
  dmDeriveTicks(4, MaxDmSessionCleanupTimeout, on, &b->cleanupTicks, &b->cleanupPeriod);
}

namespace {

// A node whose characteristics are not known is read as little-endian.
bool bigOf(RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }

Errno handleRespondEvent(RpcContext* ctx, char* data, uint32_t len)
{
  DmReader r(data, len, bigOf(ctx));
  RespondEventStruct s{};
  // The fields must be read in wire order; one r.ok() after the last read covers them all.
  s.token = r.token();
  s.response = r.i32();
  s.dmrc = r.i32();
  s.respondStatus = r.i32();
  // A malformed answer from a peer is refused, not trusted.
  if (!r.ok() || s.respondStatus < 0 || s.respondStatus > 2)
    return E_INVAL;
  DmDeliverResponseToClient(&s);
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno handleRecoverEvents(RpcContext* ctx, char* data, uint32_t len)
{
  DmReader r(data, len, bigOf(ctx));
  EventRecoveryStruct s{};
  s.mode = r.i32();
  s.sid = r.u64();
  s.node = r.i32();
  s.fsid = r.uid();
  if (!r.ok())
    return E_INVAL;
  DmHandleEventRecovery(&s);
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno handleBcastMountDisp(RpcContext* ctx, char* data, uint32_t len)
{
  DmReader r(data, len, bigOf(ctx));
  uint32_t reg = r.u32(), total = r.u32();
  // The total is bounded before it is multiplied by the entry size of 40; the extra 4 bytes are
  // the remove word after the entries.
  if (!r.ok() || reg > total || total > (uint32_t)MAX_NODES * 16 || !r.has(40 * total + 4))
    return E_INVAL;
  dmSessionLocatorAndInfo* a = new dmSessionLocatorAndInfo[total ? total : 1];
  for (uint32_t i = 0; i < total; i++)
    a[i] = r.locInfo();
  unsigned remove = r.u32() != 0;
  // The first reg entries go in with flag 1, the rest with flag 0: reg 2 of total 5 gives calls
  // with 2 and 3 entries. The second call is made only if the first succeeds.
  Errno e = dmUpdateRegForMountList(1, (int)reg, a, remove);
  if (e == E_OK)
    e = dmUpdateRegForMountList(0, (int)(total - reg), a + reg, remove);
  delete[] a;
  if (e != E_OK)
    return e;
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

VrcMsgDesc dmMsgTable[DM_MSG_COUNT];

void buildTable()
{
  static const char* names[DM_MSG_COUNT] = {
      "ccMsgDmCreateSession", "ccMsgDmDestroySession", "ccMsgDmSetDisp", "ccMsgDmSetMountDisp",
      "sgmMsgDmSetDisp", "mountMsgDmSetDisp", "sgmMsgDmSetSGEventlist", "ccMsgDmGetAllDisp",
      "ccMsgDmGetAllSessions", "dmMsgDmRespondEvent", "ccMsgDmGetSessByFlag", "dmMsgPostEvent",
      "sgmMsgDmSetAttrname", "mountMsgDmSetAttrname", "ccMsgDmSetOrGetEventlist",
      "ccMsgDmSetReturnOnDestroy", "dmMsgRecoverEvents", "dmMsgAbortRecovery",
      "dmMsgBcastMountDisp", "ccMsgDmGetMountinfo", "sgmMsgDmGetMountinfo",
      "dmMsgGetAccessRights", "dmMsgDataShip", "dmMsgUpdateAccessRight", "dmMsgCheckFileOpen"};
  for (int i = 0; i < DM_MSG_COUNT; i++)
    dmMsgTable[i] = {dmHandleMsg, names[i], 0};
}

}  // namespace

Errno dmHandleMsg(RpcContext* ctx, void* dataV)
{
  char* data = static_cast<char*>(dataV);
  uint32_t len = ctx->msgP->msg_len;
  int type = ctx->msgP->msg_type;
  switch (type) {
    case ccMsgDmCreateSession: case ccMsgDmDestroySession: case ccMsgDmSetDisp:
    case ccMsgDmSetMountDisp: case ccMsgDmGetAllDisp: case ccMsgDmGetAllSessions:
    case ccMsgDmGetSessByFlag:
      // These requests need the cluster configuration object, so they are refused before their
      // handler is reached.
      if (theClusterCfg == nullptr)
        return E_DM_NO_CC_OBJECT;
      return CCHandleDmapiMsg(ctx, data);
    case sgmMsgDmSetDisp: case mountMsgDmSetDisp:
      return SGMHandleDmapiMsg(ctx, data);
    case sgmMsgDmSetAttrname: case mountMsgDmSetAttrname: case ccMsgDmSetReturnOnDestroy:
      return dmHandleSetAttrname(ctx, data, len, bigOf(ctx));
    case sgmMsgDmSetSGEventlist: return dmHandleSetSGEventlist(ctx, data, len, bigOf(ctx));
    case ccMsgDmSetOrGetEventlist: return dmHandleSetOrGetEventlist(ctx, data, len, bigOf(ctx));
    case ccMsgDmGetMountinfo: return dmHandleCCGetMountinfo(ctx, data, len, bigOf(ctx));
    case sgmMsgDmGetMountinfo: return dmHandleSgmGetMountinfo(ctx, data, len, bigOf(ctx));
    case dmMsgDmRespondEvent: return handleRespondEvent(ctx, data, len);
    case dmMsgPostEvent: return dmHandlePostEventMsg(ctx, data, len, bigOf(ctx));
    case dmMsgRecoverEvents: return handleRecoverEvents(ctx, data, len);
    case dmMsgAbortRecovery: return dmHandleAbortRecovery(ctx, data, len, bigOf(ctx));
    case dmMsgBcastMountDisp: return handleBcastMountDisp(ctx, data, len);
    case dmMsgGetAccessRights: return dmHandleGetAccessRights(ctx, data, len, bigOf(ctx));
    case dmMsgUpdateAccessRight: return dmHandleUpdateAccessRights(ctx, data, len, bigOf(ctx));
    case dmMsgDataShip: return dmHandleDataShipFunction(ctx, data, len, bigOf(ctx));
    case dmMsgCheckFileOpen: return dmHandleCheckFileOpen(ctx, data, len, bigOf(ctx));
    default:
      // A message of a part of data management this node does not serve
      // (or of no known type) is refused; a peer cannot stop the daemon.
      return E_NOSYS;
  }
}

static void DmapiDump()
{
  bool on = dmEnabledHere();
  dprintf("  DMAPI is %s at this node (Shared.EnableDmapi==%s)\n\n", on ? "enabled" : "disabled",
          on ? "true" : "false");
  dprintf("  DMAPI version string at this node: %s \n\n", "karv data management 1.0");
  if (!on || dmShared() == nullptr)
    return;
  dmSessionsDump();
  dmKnownSessionsDump();
  dmSessionMgrDump();
  dmDumpEventboxSystem(1);
}

Errno dmInitDmapi()
{
  dumpSections.dmapi = DmapiDump;
  Errno e = 0;
  // Even a node with data management disabled gets the block; there its tick pairs say that no
  // time-out runs.
  auto* b = static_cast<DmSharedBlock*>(shAlloc(sizeof(DmSharedBlock), 3, 0, &e, "dmShared"));
  if (b == nullptr)
    return E_NOMEM;
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->seqMutex.init(mtxDMAPIUniqueSequenceNumberMutex);
  int n = dmNodeNoOf(myNodeAddr);
  ASSERT(n >= 0);
  b->ownNodeNo = n;
  // Published only after the mutex and node number are set. dmTimeoutChanged finds the block
  // through dmShared, so it must come after this line.
  SharedSegmentBase->dmState[0] = reinterpret_cast<uintptr_t>(b);
  dmTimeoutChanged();
  b->pendingMounts = 0;
  b->dmWaitFlag = 1;
  if (!dmEnabledHere())
    return E_OK;
  buildTable();
  e = vrcRegisterService(DM_SERVICE, 1, DM_MSG_COUNT, dmMsgTable);
  if (e != E_OK)
    return e;
  // The mount period does not count here: it is 5 even where the mount time-out is negative and
  // would start the thread for nothing.
  if (b->eventPeriod >= 1 || b->sessFailPeriod >= 1 || b->orphanPeriod >= 1 ||
      b->cleanupPeriod >= 1) {
    if (newThread(thnDMTimeoutWatchdog, dmTimeoutWatchdog, nullptr) == nullptr)
      return E_NOMEM;
  }
  return E_OK;
}
