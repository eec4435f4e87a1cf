// Revokes at the holding node: an incoming revoke becomes a RevokeReq on its
// domain and goes to the lock layer's revoke workers; the worker's downgrade
// (ctAcquire with CTM_A_RELINQUISH) answers the requester with the holder's
// sequence numbers.
#include <cstring>

#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RangeRevoke.h"
#include "lockmgr/RevokeTab.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TokenClass.h"
#include "tm/TokenConflict.h"

ClientToken* ctTokenOf(CacheObj* cP, int type);

namespace {

uint32_t revokeSerial = 0;
uint32_t rangeRevokeSerial = 0;

bool senderBig(const RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }

// The number the requester holds for this node's token: its own entry
// when it lists holders.  False when the entry is missing or has none.
bool holderSeq(RpcContext* ctx, const TmWireRequest* reqP, const uint8_t* bodyP, int len, int off, int64_t* seqP)
{
  if (reqP->count == 0) {
    *seqP = reqP->seqNum;
    return true;
  }
  if (reqP->count > (uint32_t)tmMaxCopysetEntries || off + (long)reqP->count * tmRevokeEntryLen > len) return false;
  for (uint32_t i = 0; i < reqP->count; i++) {
    TmRevokeEntry e;
    tmDecodeRevokeEntry(bodyP + off + i * tmRevokeEntryLen, senderBig(ctx), &e);
    if (e.node == tmOwnNode()) {
      *seqP = e.seqNum;
      return e.seqNum != 0;
    }
  }
  return false;
}

// Steps 3-5 of a revoke: its domain and its RevokeReq; else the code of
// the immediate answer.
int newRevokeReq(RpcContext* ctx, const TmWireRequest* reqP, RevokeReq** rrPP)
{
  TokenClass* tcP = Domain2TClass(reqP->domainId);
  if (tcP == nullptr) return E_NOENT;
  tcP->tcStats.revokes++;
  RevokeReq* rrP = (RevokeReq*)tmHeapAlloc(sizeof(RevokeReq));
  if (rrP == nullptr) {
    tcReleaseEntry(tcP);
    return E_NOMEM;
  }
  *rrP = RevokeReq{};
  rrP->hdr = *ctx->msgP;
  if (ctx->nodeCharP != nullptr) rrP->nc = *ctx->nodeCharP;
  rrP->srcNode = reqP->node;
  rrP->tcP = tcP;
  rrP->sgP = tcP->tcSgP;
  rrP->flags = reqP->flags;
  rrP->mode = (uint8_t)reqP->mode;
  rrP->Insert(tcP);
  tcReleaseEntry(tcP);
  *rrPP = rrP;
  return 0;
}

void fillMsg(RevokeMsg* mP, RevokeReq* rrP, const TmWireRequest* reqP, int64_t seq, uint32_t serial)
{
  mP->rrP = rrP;
  mP->tcP = rrP->tcP;
  mP->tid = reqP->tid;
  mP->reqNode = reqP->node;
  mP->mode = (int16_t)reqP->mode;
  mP->serial = serial;
  mP->flags = reqP->flags;
  mP->seq = seq;
}

}  // namespace

int HandleRevokeRequest(RpcContext* ctx, TmWireRequest* reqP, const uint8_t* bodyP, int len, uint8_t* replyP)
{
  int64_t seq = 0;
  if (!holderSeq(ctx, reqP, bodyP, len, tmRequestLen, &seq) || seq == 0)
    return tmReplyHead(replyP, E_INVAL);
  RevokeReq* rrP = nullptr;
  int rc = newRevokeReq(ctx, reqP, &rrP);
  if (rc != 0) return tmReplyHead(replyP, rc);
  RevokeMsg msg;
  fillMsg(&msg, rrP, reqP, seq, ++revokeSerial);
  TokenRevokeHandler(&msg);
  return -1;
}

int HandleRangeRevoke(RpcContext* ctx, TmWireRequest* reqP, const uint8_t* bodyP, int len, uint8_t* replyP)
{
  int64_t seq = 0;
  if (!holderSeq(ctx, reqP, bodyP, len, tmRangeRequestLen, &seq)) return tmReplyHead(replyP, E_INVAL);
  RevokeReq* rrP = nullptr;
  int rc = newRevokeReq(ctx, reqP, &rrP);
  if (rc != 0) return tmReplyHead(replyP, rc);
  RangeRevokeMsg msg;
  fillMsg(&msg, rrP, reqP, seq, ++rangeRevokeSerial);
  msg.required = reqP->range;
  msg.desired = reqP->desired;
  std::memcpy(msg.fcntl, reqP->revoker, sizeof(msg.fcntl));
  RangeRevokeHandler(&msg);
  return -1;
}

int64_t ClientToken::ctReportedSeq() const
{
  if (ctState == CL_ACQUIRING || (ctFlags & CTF_MULTIACQUIRE)) return ctSeqNum - 1;
  return ctState == CL_STABLE ? ctSeqNum : 0;
}

Errno ClientToken::ctRelinquish(CacheObj* cP, int mode, int* gotP, uint32_t flags, RevokeReq* rrP)
{
  if (mode > 8 && !(mode & 0x40)) return E_INVAL;
  if (rrP == nullptr) return 0;
  TokenClass* tcP = rrP->tcP;
  if (ctFlags & (CTF_PREFETCH_MODE | CTF_PREFETCH_HIT)) tcP->tcStats.typeRevokesBeforeUse[ctTokenType % tmNObjTypes]++;
  ctIncRelinquishStats(tcP, mode);
  // The answer tells the server the mode kept here under the number that a
  // running multi-acquire gave this token: that acquire's extra grant for
  // it, which may have been recorded before this revoke, must not be taken
  // over the answer afterwards, or this node would hold more than the
  // server knows of.
  ctFlags &= (uint8_t)~CTF_MULTIACQUIRE;
  if (!(flags & CTM_A_BUSY)) {
    if (ctState != CL_ACQUIRING && ctState != CL_COPYSET) ctState = CL_RELINQUISHING;
    ctMode = (uint8_t)mode;
  }
  bool busy = IsConflict(rrP->mode, ctMode) &&
              !(rrP->flags & (CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER));
  int64_t seq[ctNSeqItems] = {0, 0, 0, 0, 0, 0};
  int option = ctmOptionOf(flags);
  const RelPair* row = tcP->req_list != nullptr ? tcP->req_list[option % 6] : nullptr;
  for (int i = 0; !busy && row != nullptr && i < ctNSeqItems; i++) {
    int type = row[i].type;
    if (type == ctTokenType) {
      seq[i] = ctSeqNum;
      continue;
    }
    ClientToken* tP = row[i].mode == 9 ? nullptr : ctTokenOf(cP, type);
    if (tP == nullptr) continue;
    if (ObjTypeIsBRTab[type]) {
      int st = static_cast<ClientRangeToken*>(tP)->crtGetTreeState();
      if ((row[i].mode == 1 && st == TREE_WHOLE_RO) || (row[i].mode == 0 && st == TREE_NO_BR))
        seq[i] = tP->ctReportedSeq();
    } else if (tP->ctMode == row[i].mode) {
      seq[i] = tP->ctReportedSeq();
    }
  }
  uint8_t buf[tmRetSeqLen];
  int len = busy ? tmEncodeRetSeq({E_BUSY, 0, RETURNABLE_SEQ, -1}, seq, 0, buf)
                 : tmEncodeRetSeq({ctRevokeDoneWord, ctMode, RETURNABLE_SEQ, -1}, seq, (uint8_t)option, buf);
  cP->mutex.release();
  rrP->reply(buf, len);
  rrP->Remove(tcP);
  cP->mutex.acquire();
  tmHeapFree(rrP);
  if (ctState != CL_ACQUIRING && ctState != CL_COPYSET) ctState = CL_STABLE;
  ctTransitionWake();
  if (gotP) *gotP = mode;
  return 0;
}
