// The handlers of data shipping's mode messages: the start and stop hints
// that the metanode counts, and the vote, begin, flush, end, abort, writer
// query and mode update that every node applies.  A mode message is taken
// only from the file's metanode or the episode's recorded coordinator, and
// a stop hint only from a participant that still has hints.
#include <cstring>

#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileMetadata.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "lockmgr/MNodeToken.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr Errno E_NOT_COORDINATOR = 22;
constexpr int OPEN_WRITE = 0x2;

int32_t sender(const RpcContext* ctx) { return ctx->incarnationP->node; }

bool iAmMetanode(OpenFile* ofP)
{
  return ofP->mnodeLk.getMetanodeStatus() != mnodeNotMetanode;
}

// A participant's handling of one mode message, its locks released at the end.
struct Prolog {
  StripeGroup* sg = nullptr;
  OpenFile* of = nullptr;
  int got = 0;
  OpenInstance* detached = nullptr;
  DsChgModeInfo c;
  ~Prolog()
  {
    if (of != nullptr)
      dsUnlockFile(of, got);
    closeDetachedAgent(detached);
    if (sg != nullptr)
      sg->EndUse();
  }
  Errno begin(RpcContext* ctx, void* data, int kind, bool apply);
};

bool fromCoordinator(OpenFile* of, int32_t node)
{
  const DataShipOpenFileState& s = of->dsOFState;
  if (s.dsMode != notDataShipping && s.word6 >= 0)
    return node == s.word6;
  return node == MnodeAddr(of) || (node == myNodeAddr && iAmMetanode(of));
}

Errno Prolog::begin(RpcContext* ctx, void* data, int kind, bool apply)
{
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  if (!dsGetChgMode(r, kind, &c))
    return E_INVAL;
  if (Errno e = dsUseFileSystem(c.f, &sg); e != E_OK)
    return E_NODEV;
  if (Errno e = dsLockFile(sg, c.f, &of, &got); e != E_OK)
    return e;
  if (ctx->incarnationP->hasFailed())
    return E_SENDER_FAILED;
  of->mutex.acquire();
  Errno e = fromCoordinator(of, sender(ctx)) ? Errno(E_OK) : E_NOT_COORDINATOR;
  DataShipOpenFileState& s = of->dsOFState;
  if (e == E_OK && apply) {
    if (s.dsMode == notDataShipping && c.mode != notDataShipping && s.dataShipID != c.dsId) {
      // The episode reaches this node: it learns the id and its coordinator.
      s.dataShipID = c.dsId;
      s.word6 = sender(ctx);
      s.word7 = (int32_t)sg->getNodeFailurePlusSGPanicCount(s.word6);
    }
    if (s.dataShipID != c.dsId && !(c.mode == notDataShipping && s.dsMode == notDataShipping)) {
      e = E_NOT_MOUNTED;
    } else if (c.mode == notDataShipping || c.mode >= s.dsMode) {
      DataShipMapping map{c.partitionSize, (int32_t)c.agents.size(), nullptr};
      std::vector<NodeAddr> list(c.agents.begin(), c.agents.end());
      for (size_t i = 0; i < c.agents.size(); i++)
        list[i] = NodeAddr(c.agents[i]);
      map.dsAgentListP = list.data();
      e = processDSChangeMode(of, c.mode, c.agents.empty() ? nullptr : &map, &detached);
    }
  }
  if (e == E_OK && (c.interrupted || c.mode == notDataShipping)) {
    for (OpenInstance* oi = of->firstoiP; oi != nullptr; oi = oi->nextP) {
      if (oi->dsOIState.dsInstanceType == dsClient &&
          (oi->dsOIState.localDataShipID == c.dsId || oi->dsOIState.localDataShipID == 0))
        oi->dsOIState.dsResultRC = c.err;
      if (c.interrupted)
        oi->dsOIState.dsStale = 1;
    }
    of->dsCond.broadcast(0);
  }
  of->mutex.release();
  return e;
}

Errno emptyReply(RpcContext* ctx)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// A begin message needs the map; a mode message that cannot be applied
// here is the coordinator's error to see.
Errno modeHandler(RpcContext* ctx, void* data, int kind, int32_t expected)
{
  Prolog p;
  Errno e = p.begin(ctx, data, kind, true);
  if (e == E_OK && p.c.mode != expected)
    e = E_INVAL;
  if (e == E_OK && expected == inDataShippingMode && p.of->dsOFState.dsMode != inDataShippingMode)
    e = E_INVAL;
  if (e == E_OK && kind == dsVoteBegin) {
    p.of->mutex.acquire();
    if (p.of->dsOFState.dsInterrupted)
      e = E_INTR;
    else
      p.of->dsOFState.openFlags = (int32_t)p.c.openFlags;
    p.of->mutex.release();
  }
  if (e == E_OK && kind == dsFlushEnd)
    e = p.of->metadata.flushFile(0, 0, -1);
  return e == E_OK ? emptyReply(ctx) : e;
}

}  // namespace

Errno mhDSVote(RpcContext* ctx, void* data) { return modeHandler(ctx, data, dsVoteBegin, 2); }
Errno mhBeginDS(RpcContext* ctx, void* data) { return modeHandler(ctx, data, dsBegin, 3); }
Errno mhFlushEndDS(RpcContext* ctx, void* data) { return modeHandler(ctx, data, dsFlushEnd, 4); }
Errno mhEndDS(RpcContext* ctx, void* data) { return modeHandler(ctx, data, dsEnd, 0); }

Errno mhAbortDS(RpcContext* ctx, void* data)
{
  Errno e = modeHandler(ctx, data, dsAbort, 0);
  // The file system or the file is not here, or another episode: nothing to end.
  return e == E_NODEV || e == E_NOENT || e == E_NOT_MOUNTED ? emptyReply(ctx) : e;
}

Errno mhDSQueryWriters(RpcContext* ctx, void* data)
{
  Prolog p;
  Errno e = p.begin(ctx, data, dsQueryWriters, false);
  if (e == E_NODEV || e == E_NOENT)
    return emptyReply(ctx);
  if (e != E_OK)
    return e;
  p.of->mutex.acquire();
  for (OpenInstance* oi = p.of->firstoiP; oi != nullptr && e == E_OK; oi = oi->nextP)
    if (oi->dsOIState.dsInstanceType == dsNonDS && !(oi->flags & OIF_IS_NFS) &&
        (oi->openFlags & OPEN_WRITE))
      e = E_DS_WRITERS;
  p.of->mutex.release();
  return e == E_OK ? emptyReply(ctx) : e;
}

Errno mhDSUpdateMode(RpcContext* ctx, void* data)
{
  Errno e;
  bool interrupted;
  {
    Prolog p;
    e = p.begin(ctx, data, dsUpdateMode, true);
    interrupted = p.c.interrupted;
    if (e == E_NODEV || e == E_NOENT)
      e = E_OK;
    if (e != E_OK && e != E_NOT_MOUNTED && e != E_SENDER_FAILED && e != E_INVAL && p.sg != nullptr)
      p.sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  }
  if (!interrupted)
    return E_NO_REPLY;
  return emptyReply(ctx);
}

Errno mhMNStartDSHint(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  DsHintRequest h;
  if (!dsGetHint(r, &h))
    return E_INVAL;
  StripeGroup* sg = nullptr;
  if (Errno e = dsUseFileSystem(h.f, &sg); e != E_OK)
    return e;
  OpenFile* of = nullptr;
  Errno e = LockDSMNodeState(&of, sg, h.f);
  if (e == E_OK && !iAmMetanode(of))
    e = E_NO_MNODE;
  if (e == E_OK && dsMNState(of) == nullptr && of->dsOFState.dsMode == notDataShipping) {
    // The first hint of the episode, from whichever node, creates it here.
    of->mutex.release();
    uint64_t id = 0;
    e = dsSetupMnodeState(of, h.openFlags, h.nInstances, h.partitionSize, (int)h.agents.size(),
                          h.agents.data(), &id);
    lockDSMNodeState(of);
  }
  DataShipMetaNodeState* m = of != nullptr ? dsMNState(of) : nullptr;
  if (e == E_OK && (m == nullptr || m->mode != enteringP1DataShipping))
    e = E_NO_MNODE;
  if (e == E_OK)
    e = addDataShipInst(of, sender(ctx), h);
  if (e == E_OK) {
    ByteWriter w(false);
    dsPutId(w, m->mnDataShipID);
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
    if (m->nHintsRemaining == 0)
      (void)initiateDS(of);
  }
  if (of != nullptr)
    UnlockDSMNodeState(of);
  sg->EndUse();
  return e;
}

Errno mhMNStopDSHint(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  DsFileId f;
  bool ok = dsGet(r, &f);
  uint64_t id = dsGetId(r);
  if (!ok || !r.ok())
    return E_INVAL;
  StripeGroup* sg = nullptr;
  if (Errno e = dsUseFileSystem(f, &sg); e != E_OK)
    return e;
  OpenFile* of = nullptr;
  Errno e = LockDSMNodeState(&of, sg, f);
  DataShipMetaNodeState* m = of != nullptr ? dsMNState(of) : nullptr;
  if (e == E_OK && (!iAmMetanode(of) || m == nullptr || m->mnDataShipID != id ||
                    m->mode == notDataShipping))
    e = E_NOT_MOUNTED;
  if (e == E_OK && m->mode != inDataShippingMode)
    e = E_INVAL;
  DsParticipant* p = e == E_OK ? m->find(sender(ctx)) : nullptr;
  // A repeated stop hint must not end the episode under the others.
  if (e == E_OK && (p == nullptr || p->hints <= 0))
    e = E_INVAL;
  if (e == E_OK) {
    p->hints--;
    m->totalHints--;
    vrcSendReplyVa(ctx, -1);
    if (m->totalHints == 0)
      (void)stopDS(of);
  }
  if (of != nullptr)
    UnlockDSMNodeState(of);
  sg->EndUse();
  return e;
}
