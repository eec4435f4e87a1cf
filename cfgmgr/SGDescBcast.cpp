// The manager's descriptor broadcasts to the mounting nodes (with the
// commit step for changes that all must have seen), installing a
// received descriptor on a mounting node, the other manager broadcasts
// that act on every mounting node, restore control and the storage-network
// export broadcasts, and the syncs, quiesce and resume of every mounting
// node.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgmgr/Quiesce.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

constexpr unsigned HookSGRestore = 0x534D0002;

namespace {

// One send of service 2 (or 17) to dests; the first destination's error
// when the send failed (a reply other than success or node failure), else
// 0.  The tables are on the heap: a node table's worth is too much for a
// daemon thread's stack.
struct Bcast {
  int n = 0;
  std::vector<int32_t> destTab = std::vector<int32_t>(MAX_NODES + 1);
  std::vector<VrcReply> replyTab = std::vector<VrcReply>(MAX_NODES + 1);
  int32_t* dests = destTab.data();
  VrcReply* replies = replyTab.data();
  ~Bcast() { vrcFreeReplyData(n, replies); }
  Errno send(uint32_t service, int type, const CCWriter& w)
  {
    if (n == 0)
      return E_OK;
    vrcSendVa(service, type, n, dests, replies, w.len(), w.data(), -1);
    for (int i = 0; i < n; i++)
      if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
        return replies[i].err ? replies[i].err : E_IO;
    return E_OK;
  }
};

Errno panicWith(StripeGroup* sg, Errno e)
{
  sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return E_PANIC;
}

void mountDests(StripeGroup* sg, Bcast& b, bool self)
{
  SGMgrData::of(sg)->getMountDests(b.dests, &b.n);
  if (self)
    b.dests[b.n++] = myNodeAddr;
}

CCWriter idBody(StripeGroup* sg)
{
  CCWriter w;
  w.uid(sg->uid);
  return w;
}

// One of the quiesce messages to every node that mounts the file system,
// this one included: 125 when a node answered with other than success.
Errno everyMount(StripeGroup* sg, int type, const CCWriter& w)
{
  Bcast b;
  SGMgrData* m = SGMgrData::of(sg);
  m->mountListMutex.acquire();
  m->getAllMountDests(b.dests, &b.n);
  m->mountListMutex.release();
  return b.send(SGM_SERVICE_WORD, type, w) == E_OK ? E_OK : Errno(E_NOTREADY);
}

}  // namespace

Errno sgBcastDescUpdate(StripeGroup* sg, int commitFlags)
{
  ASSERT(SGMgrData::of(sg)->iAmMgr());
  Bcast bc;
  Bcast* b = &bc;
  mountDests(sg, *b, false);
  if (b->n == 0)
    return E_OK;
  if (commitFlags != 0)
    sg->descUpdateFlags |= uint32_t(commitFlags);
  int size = sg->sgDesc.calcSize();
  char* buf = static_cast<char*>(std::calloc(1, size));
  Errno e = buf == nullptr ? E_NOMEM : sg->sgDesc.writeToBuf(buf, size, size);
  if (e == E_OK) {
    CCWriter w = idBody(sg);
    w.u32(uint32_t(commitFlags));
    w.bytes(buf, size);
    e = b->send(SGM_SERVICE_WORD, sgmMsgSGDescUpdate, w);
  }
  std::free(buf);
  if (e == E_OK && commitFlags != 0) {
    vrcFreeReplyData(b->n, b->replies);
    CCWriter w = idBody(sg);
    w.u32(uint32_t(commitFlags));
    e = b->send(SGM_SERVICE_WORD, sgmMsgSGDescUpdateCommit, w);
  }
  if (commitFlags != 0) {
    sg->descUpdateFlags &= ~uint32_t(commitFlags);
    sg->descUpdateCond.broadcast(0);
  }
  return e == E_OK ? E_OK : panicWith(sg, e);
}

Errno sgDescUpdate(StripeGroup* sg, char* buf, int len)
{
  // The first descriptor replaces the empty one whole; later ones merge in
  // when they are newer.
  if (sg->sgDesc.curFmtVersion == 0) {
    sg->sgDesc.recycle();
    Errno e = sg->sgDesc.readFromBuf(buf, len, -1, sg);
    // A node that has not read the file system's disks yet learns its id
    // here, from the manager's descriptor: the token domains and every
    // message to the manager name the file system by it.
    if (e == E_OTHER_SG_ID || (e == E_OK && sg->uid == DiskUID{}))
      sg->uid = sg->sgDesc.uid;
    return e;
  }
  auto* fresh = new StripeGroupDesc();
  Errno e = fresh->readFromBuf(buf, len, -1, sg);
  if (e == E_OTHER_SG_ID)
    sg->uid = fresh->uid;
  if (e == E_OK && fresh->configVersion > sg->sgDesc.configVersion)
    e = sg->sgDesc.update(*fresh, 0);
  delete fresh;
  return e;
}

Errno sgReinitAllocMaps(StripeGroup* sg, int what)
{
  Bcast b;
  mountDests(sg, b, false);
  CCWriter w = idBody(sg);
  w.u32(uint32_t(what));
  Errno e = b.send(SGM_SERVICE_WORD, sgmMsgSGReinitAllocMap, w);
  Errno local = sgReinitLocalAllocMaps(sg, what);
  return e != E_OK ? e : local;
}

Errno sgBcastWaitForReplicatedWrites(StripeGroup* sg)
{
  Bcast b;
  mountDests(sg, b, true);
  Errno e = b.send(SGM_SERVICE_WORD, sgmMsgRepWriteWaitNInodeFlush, idBody(sg));
  return e == E_OK ? E_OK : panicWith(sg, e);
}

Errno sgMigrateLogs(StripeGroup* sg)
{
  Bcast b;
  mountDests(sg, b, false);
  if (b.send(SGM_SERVICE_WORD, sgmMsgMigrateLogs, idBody(sg)) == E_OK)
    return E_OK;
  for (int i = 0; i < b.n; i++)
    if (b.replies[i].err != 0)
      return b.replies[i].err;
  return E_IO;
}

// Restore control on the manager: the first request flag set decides.
Errno SGMgrData::start_end_restore(const RestoreControl& rc)
{
  StripeGroupDesc& d = sgP->sgDesc;
  sgP->sgMutex.acquire();
  uint32_t F = d.resIdFlags;
  bool enabled = F & StripeGroupDesc::ResIdEnabled, started = F & StripeGroupDesc::ResIdStarted;
  TRACE_X(TRACE_FS, 1, HookSGRestore, "start_end_restore: req%s%s%s%s (0x%X) sg %s %s %s %s (0x%X)\n",
          rc.flags & RestoreStart ? " Start" : "", rc.flags & RestoreEnd ? " End" : "",
          rc.flags & RestoreEnable ? " Enable" : "", rc.flags & RestoreDisable ? " Disable" : "",
          rc.flags, sgP->nameP, F & StripeGroupDesc::ResIdClean ? "Clean" : "Dirty",
          enabled ? "Enabled" : "Disabled", started ? "Started" : "Ended", F);
  Errno e = E_OK;
  if (!(F & StripeGroupDesc::ResIdClean)) {
    e = E_RESTORE_DIRTY;
  } else if (rc.flags & RestoreStart) {
    e = !enabled ? E_RESTORE_NOT_ENABLED : started ? E_ALREADY_REGISTERED : E_OK;
    if (e == E_OK)
      d.resIdFlags |= StripeGroupDesc::ResIdStarted;
  } else if (rc.flags & RestoreEnd) {
    e = !enabled ? E_RESTORE_NOT_ENABLED : !started ? E_ALREADY_REGISTERED : E_OK;
    if (e == E_OK) {
      d.resIdFlags &= ~StripeGroupDesc::ResIdStarted;
      putBE32(d.resIdVersion, rc.resIdVersion);
      putBE64(d.resIdSnapId, rc.resIdSnapId);
      d.resIdStripeId = rc.resIdStripeId;
      putBE64(d.resIdTime, rc.resIdTime);
    }
  } else if (rc.flags & RestoreEnable) {
    e = started || enabled ? E_ALREADY_REGISTERED : E_OK;
    if (e == E_OK)
      d.resIdFlags |= StripeGroupDesc::ResIdEnabled;
  } else if (rc.flags & RestoreDisable) {
    e = !enabled ? E_ALREADY_REGISTERED : started ? E_RESTORE_STARTED : E_OK;
    if (e == E_OK)
      d.resIdFlags &= ~StripeGroupDesc::ResIdEnabled;
  } else {
    e = E_INVAL;
  }
  if (e == E_OK)
    e = sgWriteSGDescAndBcast(sgP, 0);
  TRACE_X(TRACE_FS, 1, HookSGRestore, "start_end_restore: flags %s %s %s snap %lld stripe %x:%x err %d\n",
          d.resIdFlags & StripeGroupDesc::ResIdClean ? "Clean" : "Dirty",
          d.resIdFlags & StripeGroupDesc::ResIdEnabled ? "Enabled" : "Disabled",
          d.resIdFlags & StripeGroupDesc::ResIdStarted ? "Started" : "Ended",
          (long long)getBE64(d.resIdSnapId), d.resIdStripeId.word[0], d.resIdStripeId.word[1], e);
  sgP->sgMutex.release();
  return e;
}

Errno SGMgrData::bcastMevrolaExport(int on, int32_t requester)
{
  if (!on)
    return E_OK;
  Bcast b;
  getMountDests(b.dests, &b.n);
  int k = 0;
  for (int i = 0; i < b.n; i++)
    if (b.dests[i] != requester)
      b.dests[k++] = b.dests[i];
  b.n = k;
  CCWriter w = idBody(sgP);
  w.u32(1);
  if (b.send(SGM_MEV_SERVICE_WORD, sgmMsgMevrolaExportOnOff, w) != E_OK) {
    for (int i = 0; i < b.n; i++)
      if (b.replies[i].err != 0 && theClusterCfg->getNodeStatus(b.dests[i]) == NodeInfo::up)
        return panicWith(sgP, b.replies[i].err);
  }
  mevExportRequested = 1;
  if (!sgP->mevrolaIsExported())
    (void)sgP->setMevrolaExport(1);
  return E_OK;
}

Errno SGMgrData::bcastQueryMevrolaActive(int* count)
{
  Bcast b;
  mountDests(sgP, b, true);
  *count = 0;
  if (b.send(SGM_MEV_SERVICE_WORD, sgmMsgMevrolaActiveQuery, idBody(sgP)) != E_OK)
    return E_MEV_QUERY_FAILED;
  for (int i = 0; i < b.n; i++)
    if (b.replies[i].status == VrcReply::success && b.replies[i].reply_len >= 4) {
      uint32_t w;
      std::memcpy(&w, b.replies[i].reply_data, 4);
      *count += w != 0;
    }
  return E_OK;
}

Errno syncFsEverywhere(StripeGroup* sg, int firstPass)
{
  CCWriter w = idBody(sg);
  w.u32(uint32_t(firstPass));
  return everyMount(sg, sgmMsgSyncFS, w);
}

Errno quiesceOperationsEverywhere(StripeGroup* sg, int snapId, int flags)
{
  CCWriter w = idBody(sg);
  w.u32(uint32_t(snapId));
  w.u32(uint32_t(flags));
  return everyMount(sg, sgmMsgQuiesceOps, w);
}

Errno resumeOperationsEverywhere(StripeGroup* sg, int snapId, int flags)
{
  CCWriter w = idBody(sg);
  w.u32(uint32_t(snapId));
  w.u32(uint32_t(flags));
  Errno e = everyMount(sg, sgmMsgResumeOps, w);
  if (e != E_OK)
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return e;
}
