// Allocation messages of an online check: the region table, this node's
// queue of allocations for the checking node with its flushes, and the
// handlers of service 6 on the mounting and checking nodes.
#include "cfgmgr/AllocMsgQueues.h"

#include <cstring>
#include <new>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeTransit.h"
#include "fs/ll/LLMsg.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/LLLockSync.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

using llmsg::ld32;
using llmsg::ld64;
using llmsg::st32;
using llmsg::st64;

namespace {

const unsigned HOOK_AMQ = 0x30D11301;
// Upper bound on the mounting nodes that FakeSyncAllNodes asks; it sizes both of its arrays and is
// the limit given to sgGetMountDests.
constexpr int MaxFakeSyncDests = 1024;
// The answers of a node without a check (231) or without the handler (19).
constexpr Errno E_NO_CHECK = E_NOT_MANAGER;

// Gives a reference to the field itself, so that endCheck and StartMsgHandler can assign the table
// through it as well as read it.
AllocMsgDest*& destOf(SGMgrData* mgr) { return reinterpret_cast<AllocMsgDest*&>(mgr->allocMsgDestP); }
AllocMsgQueues*& queuesOf(SGMgrData* mgr)
{
  return reinterpret_cast<AllocMsgQueues*&>(mgr->allocMsgQueuesP);
}

// The table can be here while the file system is not open. mapOf follows both pointers unchecked,
// so its callers test this first.
bool openHere(StripeGroup* sg)
{
  return sg->getFsP() != nullptr && sg->getFsP()->blockAllocMapP != nullptr;
}

SGAllocMap* mapOf(StripeGroup* sg) { return static_cast<SGAllocMap*>(sg->getFsP()->blockAllocMapP); }

// Fits the checker's own record function to the callback type shared with onlineAllocRmt, which
// returns nothing.
void localAlloc(int node, StripeGroup* sg, int disk, int block, int subblock, int nSubblocks)
{
  onlineAllocOccurred(node, sg, disk, block, subblock, nSubblocks);
}

// A received body: its length checked and its words in this node's order.
struct Body {
  LLMsgView v;
  // Swaps in place, so it must run exactly once and before count() is read: a second run would
  // swap the words back. With counted, the word at offset 8 is a number of entries of each bytes,
  // so 3 parts need 12 + 3 * 12 = 48 bytes. Without it the word is left as a plain value, such as
  // the reason of a terminate.
  Errno convert(int each, bool counted)
  {
    if (v.p == nullptr || v.len < uint32_t(amq::hdrLen))
      return E_INVAL;
    if (v.swapped())
      v.swap32(amq::count);
    if (!counted)
      return E_OK;
    int32_t n = ld32(v.p, amq::count);
    if (!v.fits(amq::hdrLen, n, each))
      return E_INVAL;
    for (int32_t i = 0; v.swapped() && i < n; i++) {
      int off = amq::hdrLen + i * each;
      // The entry length tells the two kinds apart: 12 bytes is a part with three 32-bit words,
      // otherwise it is a queued allocation. The latter's subblock count is a single byte and
      // needs no swap.
      if (each == amq::partLen) {
        v.swap32(off + amq::partFirst);
        v.swap32(off + amq::partLast);
        v.swap32(off + amq::partNode);
      } else {
        v.swap64(off + amq::msgSector);
        v.swap32(off + amq::msgDisk);
      }
    }
    return E_OK;
  }
  int32_t count() const { return ld32(v.p, amq::count); }
};

Body bodyOf(RpcContext* ctx, void* msg)
{
  return Body{{ctx->nodeCharP, ctx->msgP->msg_len, static_cast<uint8_t*>(msg)}};
}

// The file system that a body names, pinned; its look-up error otherwise.
Errno pin(const Body& b, StripeGroup** sgPP)
{
  DiskUID uid;
  // The id travels as bytes, so convert leaves it alone; copying it also avoids reading a DiskUID
  // from a buffer that may not be aligned for one.
  std::memcpy(&uid, b.v.p + amq::uid, sizeof uid);
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
}

// A converted body's file system pinned, with its manager state; the
// conversion's or the look-up's error otherwise.
Errno pinWithMgr(Body* b, int each, bool counted, StripeGroup** sgPP, SGMgrData** mgrPP)
{
  Errno e = b->convert(each, counted);
  if (e == E_OK)
    e = pin(*b, sgPP);
  if (e != E_OK)
    return e;
  *mgrPP = SGMgrData::of(*sgPP);
  // The pin is given back here, so a caller owes EndUse only after E_OK.
  if (*mgrPP == nullptr) {
    (*sgPP)->EndUse();
    return E_NOMEM;
  }
  return E_OK;
}

// Ends the check's callbacks, table and queue; the open/close lock is held.
void endCheck(StripeGroup* sg, SGMgrData* mgr)
{
  // The callbacks end before the queue is destroyed, because onlineAllocRmt puts its messages
  // there.
  if (openHere(sg))
    mapOf(sg)->allocMapCheckEnd();
  // Deleting a null table does nothing, so this also works when no check was started.
  delete destOf(mgr);
  destOf(mgr) = nullptr;
  mgr->destroyAllocMsgQueues();
  // While this flag is set, onlineAllocRmt and sgFlushAllocMsgs do nothing; a later check must
  // start with it clear.
  mgr->stopAllocMsg = 0;
}

Errno endOrTerminate(RpcContext* ctx, void* msg, bool terminate)
{
  Body b = bodyOf(ctx, msg);
  StripeGroup* sg = nullptr;
  SGMgrData* mgr = nullptr;
  Errno e = pinWithMgr(&b, 0, false, &sg, &mgr);
  if (e != E_OK)
    return e;
  // Held exclusively so that a start message cannot replace the table between the test and
  // endCheck.
  sg->openCloseLock().acquireWeakExcl();
  // An end for a check this node never heard of is refused.
  if (!terminate && destOf(mgr) == nullptr)
    e = E_NO_CHECK;
  else
    endCheck(sg, mgr);
  sg->openCloseLock().releaseWeakExcl();
  TRACE_X(TRACE_FSCK, 2, HOOK_AMQ, "allocation messages %s: reason %d err %d\n",
          terminate ? "terminated" : "ended", terminate ? ld32(b.v.p, amq::count) : 0, e);
  sg->EndUse();
  // Only success is answered here; an error is handed back as the return value.
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

// Stands in the service table for message types this node does not serve, so that the later types
// keep their positions.
Errno noHandler(RpcContext*, void*) { return E_NODEV; }

Errno queryBeingCreated(RpcContext* ctx, void* msg)
{
  return FixIntransitMH(ctx, static_cast<char*>(msg));
}

}  // namespace

// ---- the table

AllocMsgDest::AllocMsgDest(int n, const fspart* p, Errno* errP)
{
  // No parts gives an empty table, not an error. *errP is written only on failure, so the caller
  // must set it to E_OK beforehand.
  if (n <= 0)
    return;
  parts = new (std::nothrow) fspart[size_t(n)];
  if (parts == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  std::memcpy(parts, p, sizeof(fspart) * size_t(n));
  // Set last: after a failed allocation the count is still 0, and copy and dump walk nothing.
  count = n;
}

void AllocMsgDest::clear()
{
  delete[] parts;
  parts = nullptr;
  count = 0;
}

// The buffer must hold calcSize() bytes. Two parts take 4 + 2 * 12 = 28, the second starting at
// offset 16.
void AllocMsgDest::copy(uint8_t* buffer) const
{
  st32(buffer, 0, count);
  for (int i = 0; i < count; i++) {
    uint8_t* q = buffer + 4 + i * amq::partLen;
    st32(q, amq::partFirst, parts[i].firstRegion);
    st32(q, amq::partLast, parts[i].lastRegion);
    st32(q, amq::partNode, parts[i].node);
  }
}

void AllocMsgDest::dump() const
{
  dprintf("  AllocMsgDest::dump %d parts\n", count);
  for (int i = 0; i < count; i++)
    dprintf("    region %d to %d host %s\n", parts[i].firstRegion, parts[i].lastRegion,
            NodeAddr::tostringx(NodeAddr(parts[i].node)));
}

// ---- the manager state's queue

Errno SGMgrData::createAllocMsgQueues()
{
  // A second queue would leak the first and its messages; InitAllocMsgs checks for null before it
  // calls this.
  ASSERT_TEXT(allocMsgQueuesP == nullptr, "AllocMsgQ == NULL");
  AllocMsgQueues* q = new (std::nothrow) AllocMsgQueues(sgP);
  if (q == nullptr)
    return E_NOMEM;
  allocMsgQueuesP = q;
  return E_OK;
}

void SGMgrData::destroyAllocMsgQueues()
{
  AllocMsgQueues* q = queuesOf(this);
  // Having no queue is normal: InitAllocMsgs makes one only when another node checks some region.
  if (q == nullptr)
    return;
  // A flush still sending holds the mutex: wait for it once.
  q->queue.mutex.acquire();
  q->queue.mutex.release();
  allocMsgQueuesP = nullptr;
  delete q;
}

// ---- queuing and flushing

AllocMsgQueues::AllocMsgQueues(StripeGroup* sg) : sgP(sg) {}

// The queue serves one destination at a time and keeps its mutex while a batch is sent. The new
// message is queued even if sending the old destination's batch failed, so an error returned here
// may concern earlier messages.
Errno AllocMsgQueues::PutInQueue(int32_t node, int disk, int64_t sector, int nSubblocks)
{
  ASSERT_TEXT(node != myNodeAddr, "node != myNodeAddr");
  Queue* qp = &queue;
  qp->mutex.acquire();
  Errno e = E_OK;
  if (qp->toNode != node) {
    e = FlushQueue(qp);
    qp->toNode = node;
  }
  // There is always room: the 200th message is flushed before the mutex is released, and
  // FlushQueue empties the queue whatever the outcome.
  ASSERT_TEXT(qp->nMsgs < MAX_MSG_QUEUE, "qp->nMsgs < MAX_MSG_QUEUE");
  qp->msgs[qp->nMsgs++] = allocMsg{sector, disk, uint8_t(nSubblocks)};
  if (qp->nMsgs == MAX_MSG_QUEUE) {
    Errno f = FlushQueue(qp);
    // The first error wins over that of the second flush.
    if (e == E_OK)
      e = f;
  }
  qp->mutex.release();
  return e;
}

Errno AllocMsgQueues::Flush(int32_t node)
{
  if (node == myNodeAddr || queue.toNode != node)
    return E_OK;
  queue.mutex.acquire();
  // Tested again under the mutex, since another thread may have changed the destination in the
  // meantime.
  Errno e = queue.toNode == node ? FlushQueue(&queue) : E_OK;
  queue.mutex.release();
  return e;
}

Errno AllocMsgQueues::FlushAll()
{
  queue.mutex.acquire();
  Errno e = FlushQueue(&queue);
  queue.mutex.release();
  return e;
}

// The caller holds the queue's mutex. The result is E_OK when the batch arrived or is not needed,
// and E_PANIC once allocMsgPanic has been called.
Errno AllocMsgQueues::FlushQueue(Queue* qp)
{
  if (qp->nMsgs == 0)
    return E_OK;
  ASSERT_TEXT(qp->toNode != myNodeAddr, "qp->toNode != myNodeAddr");
  int len = amq::hdrLen + qp->nMsgs * amq::msgLen;
  // Sized for a full queue, 12 + 200 * 16 = 3212 bytes, though only len bytes are sent. Zeroing it
  // gives the 3 bytes after each subblock count a defined value.
  uint8_t body[amq::hdrLen + MAX_MSG_QUEUE * amq::msgLen] = {};
  std::memcpy(body + amq::uid, sgP->uidBytes(), 8);
  st32(body, amq::count, qp->nMsgs);
  for (int i = 0; i < qp->nMsgs; i++) {
    uint8_t* m = body + amq::hdrLen + i * amq::msgLen;
    st64(m, amq::msgSector, qp->msgs[i].sector);
    st32(m, amq::msgDisk, qp->msgs[i].disk);
    m[amq::msgSubblocks] = qp->msgs[i].nSubblocks;
  }
  VrcReply reply;
  allocMsgSendBatch(sgP, qp->toNode, body, len, &reply);
  int n = qp->nMsgs;
  // Emptied before the status is looked at: a batch is never sent twice, and PutInQueue can rely
  // on finding room.
  qp->nMsgs = 0;
  TRACE_X(TRACE_FSCK, 3, HOOK_AMQ, "FlushQueue: %d messages to node %d: status %d err %d\n", n,
          qp->toNode, reply.status, reply.err);
  switch (reply.status) {
    case VrcReply::success:
      vrcFreeReplyData(1, &reply);
      return E_OK;
    case VrcReply::node_failed:
      return E_OK;
    case VrcReply::handler_error:
      // The checking node has no check, or no handler: nothing is lost.
      if (reply.err == E_NO_CHECK || reply.err == E_NODEV)
        return E_OK;
      allocMsgPanic(sgP, reply.err);
      return E_PANIC;
    // These can come without an error code of their own; the panic then carries E_IO.
    case VrcReply::send_failed:
    case VrcReply::recv_failed:
    case VrcReply::internal_error:
      // The check would count this node's allocations as lost space.
      allocMsgPanic(sgP, reply.err != E_OK ? reply.err : E_IO);
      return E_PANIC;
    default:
      ASSERT_FAIL("unexpected reply status of allocation messages");
      return E_PANIC;
  }
}

void onlineAllocRmt(int node, StripeGroup* sg, int disk, int block, int subblock, int nSubblocks)
{
  SGMgrData* mgr = SGMgrData::of(sg);
  if (mgr == nullptr || mgr->stopAllocMsg || queuesOf(mgr) == nullptr)
    return;
  // Messages name a disk sector, not the map's block and subblock; AllocMsgHandler turns it back
  // with the opposite conversion.
  int sector = SGAllocMap::allocSubblk2DiskSector(unsigned(block), subblock, short(disk),
                                                  &sg->sgDesc);
  // The result is not passed on, as the callback returns nothing; FlushQueue has already raised
  // the panic for a lost batch.
  queuesOf(mgr)->PutInQueue(node, disk, int64_t(sector), nSubblocks);
}

Errno sgFlushAllocMsgs(StripeGroup* sg, int32_t node)
{
  SGMgrData* mgr = SGMgrData::of(sg);
  if (mgr == nullptr || mgr->stopAllocMsg || queuesOf(mgr) == nullptr)
    return E_OK;
  return queuesOf(mgr)->Flush(node);
}

// ---- starting and ending on a mounting node

Errno StripeGroup::InitAllocMsgs()
{
  SGMgrData* mgr = SGMgrData::of(this);
  AllocMsgDest* d = mgr != nullptr ? destOf(mgr) : nullptr;
  // The table may arrive before the file system is open here. It is then kept, and a later call
  // can install the callbacks.
  if (d == nullptr || !openHere(this))
    return E_OK;
  bool remote = false;
  for (int i = 0; i < d->count; i++)
    remote = remote || d->parts[i].node != myNodeAddr;
  // Made before the callbacks are installed, because onlineAllocRmt drops an allocation when it
  // finds no queue.
  if (remote && queuesOf(mgr) == nullptr) {
    Errno e = mgr->createAllocMsgQueues();
    if (e != E_OK)
      return e;
  }
  for (int i = 0; i < d->count; i++) {
    const fspart& p = d->parts[i];
    // A negative first region would turn into a huge unsigned one. Equal bounds are valid and mean
    // a single region.
    if (p.firstRegion < 0 || p.firstRegion > p.lastRegion)
      continue;
    // On node 1, the parts {0, 3, 4} and {4, 9, 1} make regions 0 to 3 queue messages for node 4
    // and regions 4 to 9 record directly.
    mapOf(this)->allocMapCheckBegin(p.node, unsigned(p.firstRegion), unsigned(p.lastRegion),
                                    p.node == myNodeAddr ? localAlloc : onlineAllocRmt);
  }
  return E_OK;
}

Errno sgInitAllocMsgs(StripeGroup* sg) { return sg->InitAllocMsgs(); }

// The caller holds the open/close lock, as endCheck requires, and the file system is still open.
void AllocMsgQueues::DoneAllocationMessages(StripeGroup* sg)
{
  ASSERT_TEXT(sg->getFsP() != nullptr, "fsP != NULL");
  SGMgrData* mgr = SGMgrData::of(sg);
  if (mgr != nullptr)
    endCheck(sg, mgr);
}

Errno AllocMsgQueues::StartMsgHandler(RpcContext* ctx, void* msg)
{
  Body b = bodyOf(ctx, msg);
  StripeGroup* sg = nullptr;
  SGMgrData* mgr = nullptr;
  Errno e = pinWithMgr(&b, amq::partLen, true, &sg, &mgr);
  if (e != E_OK)
    return e;
  sg->openCloseLock().acquireWeakExcl();
  // Comes before the new table is built, so a stopped check is ended even if memory then runs out.
  if (mgr->stopAllocMsg && sg->getFsP() != nullptr)
    DoneAllocationMessages(sg);
  int n = b.count();
  fspart* parts = new (std::nothrow) fspart[size_t(n > 0 ? n : 1)];
  e = parts == nullptr ? E_NOMEM : E_OK;
  for (int i = 0; e == E_OK && i < n; i++) {
    const uint8_t* q = b.v.p + amq::hdrLen + i * amq::partLen;
    parts[i] = fspart{ld32(q, amq::partFirst), ld32(q, amq::partLast), ld32(q, amq::partNode)};
  }
  if (e == E_OK) {
    // A new check replaces what is left of an old one.
    endCheck(sg, mgr);
    AllocMsgDest* d = new (std::nothrow) AllocMsgDest(n, parts, &e);
    if (d == nullptr)
      e = E_NOMEM;
    // The constructor reports through e, so d can be non-null and still unusable; it is then
    // deleted and no table is installed.
    if (e == E_OK)
      destOf(mgr) = d;
    else
      delete d;
  }
  delete[] parts;
  if (e == E_OK)
    e = sg->InitAllocMsgs();
  sg->openCloseLock().releaseWeakExcl();
  if (e == E_OK && sg->getFsP() != nullptr) {
    // The callbacks are in place by now. The flush sends a batch of fewer than 200 messages too,
    // so nothing queued here is left waiting when the reply goes out.
    sg->getFsP()->recordIncoreAllocations();
    if (queuesOf(mgr) != nullptr)
      e = queuesOf(mgr)->FlushAll();
  }
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno AllocMsgQueues::EndMsgHandler(RpcContext* ctx, void* msg)
{
  return endOrTerminate(ctx, msg, false);
}

Errno AllocMsgQueues::TerminateMsgHandler(RpcContext* ctx, void* msg)
{
  return endOrTerminate(ctx, msg, true);
}

// ---- on the checking node

Errno AllocMsgQueues::AllocMsgHandler(RpcContext* ctx, void* msg)
{
  Body b = bodyOf(ctx, msg);
  Errno e = b.convert(amq::msgLen, true);
  StripeGroup* sg = nullptr;
  if (e == E_OK)
    e = pin(b, &sg);
  if (e != E_OK)
    return e;
  // Without the file system open here there is no check to record in.
  if (!openHere(sg))
    e = E_NO_CHECK;
  // Stops at the first error; entries before it stay recorded. The sender panics on such an error
  // unless it is E_NO_CHECK or E_NODEV.
  for (int i = 0; e == E_OK && i < b.count(); i++) {
    const uint8_t* m = b.v.p + amq::hdrLen + i * amq::msgLen;
    int disk = ld32(m, amq::msgDisk);
    unsigned region = 0;
    int subblock = 0;
    SGAllocMap::diskSector2AllocSubblk(int(ld64(m, amq::msgSector)), short(disk), &sg->sgDesc,
                                       region, subblock);
    // The body does not name the allocating node; it is taken from the RPC context.
    e = onlineAllocOccurred(ctx->incarnationP->node, sg, disk, int(region), subblock,
                            m[amq::msgSubblocks]);
  }
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

// ---- fake sync

Errno AllocMsgQueues::mhFakeSync(RpcContext* ctx, void* msg)
{
  Body b = bodyOf(ctx, msg);
  // This body is just the 8-byte id, shorter than the usual 12-byte header, so convert would
  // refuse it; there is no word to swap either.
  if (b.v.p == nullptr || b.v.len < 8)
    return E_INVAL;
  StripeGroup* sg = nullptr;
  Errno e = pin(b, &sg);
  if (e != E_OK)
    return e;
  sg->openCloseLock().acquireWeakExcl();
  // A node without the file system open has nothing to push and still answers with success.
  if (sg->getFsP() != nullptr)
    sg->getFsP()->FakeSync();
  sg->openCloseLock().releaseWeakExcl();
  sg->EndUse();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno AllocMsgQueues::FakeSyncAllNodes(StripeGroup* sg)
{
  int32_t* dests = new (std::nothrow) int32_t[MaxFakeSyncDests];
  VrcReply* replies = new (std::nothrow) VrcReply[MaxFakeSyncDests];
  Errno e = dests == nullptr || replies == nullptr ? E_NOMEM : E_OK;
  if (e == E_OK) {
    if (sg->getFsP() != nullptr)
      sg->getFsP()->FakeSync();
    int n = sgGetMountDests(sg, dests, MaxFakeSyncDests);
    if (n > 0) {
      uint8_t body[8];
      std::memcpy(body, sg->uidBytes(), 8);
      // A result below VRC_OTHER_FAILURE_UNIT divides to 0 and leaves E_OK; one unit or more gives
      // E_IO.
      int rc = vrcSendVa(ALLOC_MSG_SERVICE_WORD, FSCKDoFakeSync, n, dests, replies, 8, body, -1);
      // Failed nodes are passed over.
      if (rc / VRC_OTHER_FAILURE_UNIT != 0)
        e = E_IO;
      vrcFreeReplyData(n, replies);
    }
  }
  delete[] dests;
  delete[] replies;
  return e;
}

void AllocMsgQueues::init()
{
  // The position is the message type, so the order must follow FsckMsgType: AllocMsgHandler stands
  // at index 6, FSCKMsgAllocMsgs.
  static const VrcMsgDesc table[FSCKNMsgTypes] = {
      {noHandler, "FSCKMsgQueryMem", 0},
      {noHandler, "FSCKMsgAllocBitmap", 0},
      {StartMsgHandler, "FSCKMsgStartMsg", 0},
      {EndMsgHandler, "FSCKMsgEndMsg", 0},
      {TerminateMsgHandler, "FSCKMsgTerminate", 0},
      {noHandler, "FSCKMsgDoneInode", 0},
      {AllocMsgHandler, "FSCKMsgAllocMsgs", 0},
      {mhFakeSync, "FSCKDoFakeSync", 0},
      {queryBeingCreated, "queryBeingCreated", 0},
  };
  Errno e = vrcRegisterService(ALLOC_MSG_SERVICE, 1, FSCKNMsgTypes, table);
  // A failed registration is only traced; the caller is not told.
  if (e != E_OK)
    TRACE_X(TRACE_FSCK, 0, HOOK_AMQ, "AllocMsgQueues::init: registration err %d\n", e);
}
