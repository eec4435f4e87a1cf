// The cluster half of the metadata files' record locks: the manager's set
// and range locks (LockSet, UnlockSet) sent to every mounting node, their
// handler on the other nodes, the query of a file's lock state that a node
// opening the file asks the manager, and the drop of a set lock at a
// manager takeover.  The node-local half is in LLRecords.cpp.
#include <cstdlib>
#include <new>

#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/TriggerPoint.h"

using namespace llmsg;

TriggerPoint llLockRangeKill("llLockRangeKill", "Kill daemon on receiving llMsgLockRangeOrSet message");
TriggerPoint llLockRangePanic("llLockRangePanic", "Panic SG on receiving llMsgLockRangeOrSet message");

namespace {

bool sameSet(int n, const LLRecNum_t* a, const LLRecNum_t* b)
{
  return n == 0 || std::memcmp(a, b, sizeof(LLRecNum_t) * (size_t)n) == 0;
}

}  // namespace

// ---- on the manager

Errno LLOpenFile::LockSet(int setSize, LLRecNum_t* setP, bool migrate)
{
  LLSendLists l;
  Errno e = !l.ok() ? Errno(E_NOMEM) : sgP->isPanicked() ? Errno(E_PANIC) : Errno(E_OK);
  bool retry = true;
  while (e == E_OK && retry)
    e = lockOnce(setSize, setP, migrate, l.dests, l.replies, &retry);
  if (e != E_OK && setSize < 0)
    sgP->llLockSync.llRepairLockUnset();
  return e;
}

// One attempt of LockSet; *retryP when a node failed during a migrating
// lock, which is then given up until that node's log replay has begun.
Errno LLOpenFile::lockOnce(int setSize, LLRecNum_t* setP, bool migrate, int32_t* dests,
                           VrcReply* replies, bool* retryP)
{
  ASSERT(sgMgrNodeAddr(sgP) == myNodeAddr);
  bool range = setSize < 0;
  rangeLockMutex.acquire();
  Errno e = migrate ? prepareMigrate((uint32_t)myNodeAddr, setP[0], setP[1]) : E_OK;
  if (e == E_OK)
    e = LocalLock((uint32_t)myNodeAddr, setSize, setP, migrate);
  rangeLockMutex.release();
  if (e != E_OK)
    return e;
  sgP->llMetadataMutex.acquire();
  sgP->llLockMask++;
  sgP->llMetadataMutex.release();
  int nDests = 0, cookie = 0;
  if (range)
    sgP->llLockSync.llRepairPrepare(sgP, dests, &nDests, &cookie);
  else
    nDests = sgGetMountDests(sgP, dests, LL_MAX_DESTS);
  bool nodeFailed = false;
  if (nDests > 0)
    e = sendLockMsg(lkOpLock, setSize, setP, migrate, false, dests, nDests, replies, &nodeFailed);
  if (e != E_OK)
    return e;
  if (migrate && nodeFailed) {
    e = UnlockSet(setSize, setP, false);
    if (e == E_OK)
      sgP->llLockSync.llRepairWaitForRecovery(cookie);
    return e;
  }
  *retryP = false;
  if (range)
    sgP->llLockSync.llRepairLockSet();
  return E_OK;
}

Errno LLOpenFile::UnlockSet(int setSize, LLRecNum_t* setP, bool outOfBandUpdates)
{
  LLSendLists l;
  if (!l.ok()) {
    sgP->llLockSync.llRepairLockUnset();
    return E_NOMEM;
  }
  rangeLockMutex.acquire();
  if (setSize < 0) {
    ASSERT(lockRangeNode == (uint32_t)myNodeAddr && !outOfBandUpdates && lockFrom == setP[0] &&
           lockTo == setP[1]);
  } else {
    ASSERT(lockSetNode == (uint32_t)myNodeAddr);
  }
  LocalUnlock((uint32_t)myNodeAddr, setSize, setP, outOfBandUpdates);
  bool none = lockRangeNode == LL_NODE_NONE && lockSetNode == LL_NODE_NONE;
  rangeLockMutex.release();
  sgP->llMetadataMutex.acquire();
  ASSERT(sgP->llLockMask != 0);
  if (none)
    sgP->llLockMask--;
  sgP->llMetadataMutex.release();
  int nDests = sgGetMountDests(sgP, l.dests, LL_MAX_DESTS);
  Errno e = E_OK;
  bool nodeFailed = false;
  if (nDests > 0)
    e = sendLockMsg(lkOpUnlock, setSize, setP, false, outOfBandUpdates, l.dests, nDests,
                    l.replies, &nodeFailed);
  sgP->llLockSync.llRepairLockUnset();
  return e;
}

// Sends a lock or unlock to the nodes; a node that failed, or that panicked
// the file system (666), counts as failed; any other answer panics the file
// system here (666).
Errno LLOpenFile::sendLockMsg(int op, int setSize, const LLRecNum_t* setP, bool migrate, bool oob,
                              int32_t* dests, int nDests, VrcReply* replies, bool* nodeFailedP)
{
  uint8_t fixed[lkRecords] = {};
  std::memcpy(fixed + lkUid, &sgP->uid, sizeof sgP->uid);
  st64(fixed, lkINum, inodeNum);
  st32(fixed, lkSnapId, snapId);
  st32(fixed, lkNode, myNodeAddr);
  st32(fixed, lkOp, op);
  st32(fixed, lkSetSize, setSize);
  st32(fixed, lkMigrate, migrate);
  st32(fixed, lkOutOfBand, oob);
  int recBytes = setSize < 0 ? 2 * 4 : setP == nullptr ? 0 : 4 * setSize;
  if (recBytes > 0)
    vrcSendVa(LL_SERVICE_WORD, llMsgLockRangeOrSet, nDests, dests, replies, lkRecords, fixed,
              recBytes, setP, -1);
  else
    vrcSendVa(LL_SERVICE_WORD, llMsgLockRangeOrSet, nDests, dests, replies, lkRecords, fixed, -1);
  Errno e = E_OK;
  for (int i = 0; i < nDests && e == E_OK; i++) {
    const VrcReply& r = replies[i];
    if (r.status == VrcReply::node_failed ||
        (r.status == VrcReply::handler_error && r.err == E_PANIC)) {
      *nodeFailedP = true;
    } else if (r.status != VrcReply::success) {
      sgP->SGPanic(__FILE__, __LINE__, r.err, dests[i], 0);
      e = E_PANIC;
    }
  }
  vrcFreeReplyData(nDests, replies);
  return e;
}

// ---- on every node

Errno LLOpenFile::ClearSetLock(const NodeIncarnation& mgr)
{
  rangeLockMutex.acquire();
  Errno e = E_NOT_CC_MGR;
  if (llIsCurrentMgr(sgP, mgr)) {
    if (lockSetNode != LL_NODE_NONE)
      LocalUnlock(lockSetNode, lockSetSize, nullptr, true);
    e = E_OK;
  }
  rangeLockMutex.release();
  return e;
}

Errno LLOpenFile::mhLockRangeOrSet(RpcContext* ctx, char* msg)
{
  rpc_llMsgLockRangeOrSet v{{ctx->nodeCharP, ctx->msgP->msg_len, (uint8_t*)msg}};
  Errno e = v.cnvmsg();
  if (e != E_OK)
    return e;
  int64_t iNum = ld64(v.p, lkINum);
  int32_t snap = ld32(v.p, lkSnapId);
  int op = ld32(v.p, lkOp);
  if (!llValidFileId(iNum, snap) || (op != lkOpLock && op != lkOpUnlock))
    return E_INVAL;
  DiskUID uid;
  std::memcpy(&uid, v.p + lkUid, sizeof uid);
  StripeGroup* sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK) {
    vrcSendReplyVa(ctx, -1);   // no such file system here: nothing to lock
    return E_OK;
  }
  sgP->llMetadataMutex.acquire();
  LLOpenFile* f = InodeToOpenFile(sgP, (int)iNum, snap);
  if (f == nullptr && op == lkOpLock)
    sgP->llLockMask++;
  sgP->llMetadataMutex.release();
  int nRecords = (int)((v.len - lkRecords) / 4);
  e = f != nullptr ? f->handleLockRequest(*ctx->incarnationP, v.p, nRecords) : E_OK;
  if (e == E_OK) {
    vrcSendReplyVa(ctx, -1);
  } else if (e == E_MIGRATE_RACED || e == E_INVAL || e == E_NOMEM) {
    // Refused: the sender is not the manager, the request does not fit the
    // lock state it claims to change, or its set cannot be held here.
    vrcErrorReply(ctx, e, 0);
    e = E_REPLIED;
  } else {
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    vrcErrorReply(ctx, E_PANIC, 0);
    e = E_REPLIED;
  }
  sgP->EndUse();
  return e;
}

// A lock or unlock from the manager, checked against this node's copy of
// the lock state before it is applied: a request that does not fit it is
// refused with 22 rather than taken as a broken invariant.
Errno LLOpenFile::handleLockRequest(const NodeIncarnation& sender, const uint8_t* p, int nRecords)
{
  if (!llIsCurrentMgr(sgP, sender))
    return E_MIGRATE_RACED;
  auto node = (uint32_t)ld32(p, lkNode);
  int setSize = ld32(p, lkSetSize);
  bool migrate = ld32(p, lkMigrate) != 0;
  bool oob = ld32(p, lkOutOfBand) != 0;
  const auto* recs = reinterpret_cast<const LLRecNum_t*>(p + lkRecords);
  bool range = setSize < 0;
  if ((migrate && !range) || (range && recs[0] > recs[1]) || (migrate && recs[0] == recs[1]))
    return E_INVAL;
  rangeLockMutex.acquire();
  bool rangeFits = lockRangeNode == LL_NODE_NONE ||
                   (lockRangeNode == node && range && lockFrom == recs[0] && lockTo == recs[1]);
  bool setFits = lockSetNode == LL_NODE_NONE ||
                 (lockSetNode == node && lockSetSize == setSize &&
                  (nRecords == 0 || sameSet(setSize, lockSetP, recs)));
  Errno e = E_OK;
  if (ld32(p, lkOp) == lkOpUnlock) {
    if (range ? !rangeFits : !setFits)
      e = E_INVAL;
    else
      LocalUnlock(node, setSize, nRecords > 0 ? recs : nullptr, oob);
  } else if (llLockRangeKill.fires()) {
    llLockRangeKill.abort(__FILE__, __LINE__);
  } else if (llLockRangePanic.fires()) {
    e = E_IO;
  } else if (range ? !rangeFits : (!setFits || nRecords < setSize)) {
    e = E_INVAL;
  } else if (migrate && lockRangeNode == node) {
    // The same migrating lock again: already installed.
  } else if (migrate && migratingBlockEnd != 0) {
    e = E_INVAL;
  } else {
    if (migrate)
      e = prepareMigrate(node, recs[0], recs[1]);
    if (e == E_OK)
      e = LocalLock(node, setSize, recs, migrate);
  }
  rangeLockMutex.release();
  return e;
}

Errno LLOpenFile::mhQueryLlLock(RpcContext* ctx, char* msg)
{
  rpc_llMsgQueryLlLock v{{ctx->nodeCharP, ctx->msgP->msg_len, (uint8_t*)msg}};
  Errno e = v.cnvmsg();
  if (e != E_OK)
    return e;
  int64_t iNum = ld64(v.p, qlINum);
  int32_t snap = ld32(v.p, qlSnapId);
  if (!llValidFileId(iNum, snap))
    return E_INVAL;
  DiskUID uid;
  std::memcpy(&uid, v.p + qlUid, sizeof uid);
  StripeGroup* sgP = nullptr;
  e = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1);
  if (e != E_OK)
    return e;
  // A file not open here holds no lock: the requester sees none.
  uint8_t head[qrLen] = {};
  st32(head, qrRangeNode, (int32_t)LL_NODE_NONE);
  st32(head, qrSetNode, (int32_t)LL_NODE_NONE);
  LLRecNum_t* set = nullptr;
  int k = 0;
  sgP->llMetadataMutex.acquire();
  LLOpenFile* f = InodeToOpenFile(sgP, (int)iNum, snap);
  if (f != nullptr) {
    f->rangeLockMutex.acquire();
    bool haveRange = f->lockRangeNode != LL_NODE_NONE;
    st32(head, qrRangeNode, (int32_t)f->lockRangeNode);
    st32(head, qrSetNode, (int32_t)f->lockSetNode);
    st32(head, qrFrom, haveRange ? (int32_t)f->lockFrom : 0);
    st32(head, qrTo, haveRange ? (int32_t)f->lockTo : 0);
    k = f->lockSetNode != LL_NODE_NONE ? f->lockSetSize : 0;
    if (k > 0 && (set = new (std::nothrow) LLRecNum_t[k]) != nullptr)
      std::memcpy(set, f->lockSetP, sizeof(LLRecNum_t) * (size_t)k);
    f->rangeLockMutex.release();
  }
  sgP->llMetadataMutex.release();
  if (k > 0 && set == nullptr) {
    e = E_NOMEM;
  } else {
    st32(head, qrSetSize, k);
    vrcSendReplyVa(ctx, qrLen, head, 4 * k, set, -1);
  }
  delete[] set;
  sgP->EndUse();
  return e;
}

// Step of open: while lock requests may have passed this node by, the
// manager's view of the file's locks is installed here.
Errno LLOpenFile::queryLlLock()
{
  if (sgP->getLlLockMask() == 0)
    return E_OK;
  // On the manager the count is of its own lock installations, and no
  // lock message can have passed it by: its own state stands.
  int32_t mgr = sgMgrNodeAddr(sgP);
  if (mgr == myNodeAddr)
    return E_OK;
  uint8_t q[qlLen] = {};
  std::memcpy(q + qlUid, &sgP->uid, sizeof sgP->uid);
  st64(q, qlINum, inodeNum);
  st32(q, qlSnapId, snapId);
  VrcReply reply;
  vrcSendVa(LL_SERVICE_WORD, llMsgQueryLlLock, 1, &mgr, &reply, qlLen, q, -1);
  Errno e = E_OK;
  if (reply.status == VrcReply::node_failed) {
    sgP->llMetadataMutex.acquire();
    sgP->llLockMask = 0;
    sgP->llMetadataMutex.release();
  } else if (reply.status != VrcReply::success) {
    e = reply.err != E_OK ? reply.err : E_NODE_FAILED;
  } else {
    rpc_llReplyQueryLlLock r{{reply.nodeCharP, reply.reply_len, (uint8_t*)reply.reply_data}};
    e = r.cnvmsg();
    if (e == E_OK)
      e = installLockState(r.p);
  }
  vrcFreeReplyData(1, &reply);
  return e;
}

// The lock state of a query reply (converted) into this node's copy.
Errno LLOpenFile::installLockState(const uint8_t* p)
{
  int k = ld32(p, qrSetSize);
  auto setNode = (uint32_t)ld32(p, qrSetNode);
  rangeLockMutex.acquire();
  lockRangeNode = (uint32_t)ld32(p, qrRangeNode);
  lockFrom = (LLRecNum_t)ld32(p, qrFrom);
  lockTo = (LLRecNum_t)ld32(p, qrTo);
  lockSetNode = setNode;
  lockSetSize = 0;
  Errno e = E_OK;
  if (setNode != LL_NODE_NONE && k > 0) {
    lockSetP = new (std::nothrow) LLRecNum_t[k];
    if (lockSetP == nullptr) {
      e = E_NOMEM;
    } else {
      std::memcpy(lockSetP, p + qrLen, sizeof(LLRecNum_t) * (size_t)k);
      lockSetSize = k;
    }
  }
  rangeLockMutex.release();
  return e;
}
