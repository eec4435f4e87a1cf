// The traversal's RPC service 9 and its workers: PIT_Start starts a worker
// on a chosen node, PIT_GetInodes finishes one range and asks for the next,
// PIT_ReportIOError carries a worker's reports; ParallelInodeTraverse runs a
// whole traversal on the file system's manager, whose own worker takes part.
// Bodies from peers are checked for their length before they are read.
#include <bit>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/FsOpen.h"
#include "fs/meta/BrokenAddrMsg.h"
#include "fs/meta/Repair.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

// Carries a traversal between the manager and its workers. ParallelInodeTraverse creates the
// shared InodeScanStat, sends PIT_Start to the chosen nodes and then runs PIT_worker itself; a
// started node runs the same loop in a thread. One PIT_GetInodes message reports the last range
// and asks for the next, and an empty range in the reply ends the worker. Handlers reach the
// shared state through getPIT and releasePIT, whose hold count keeps it alive while they use it.
// Senders write in their own byte order and receivers convert.
constexpr bool kBig = std::endian::native == std::endian::big;
const HiResTime tenthOfASecond(100000000);
TriggerPoint killCallerInsteadofDelaying("KillCallerInsteadofDelaying",
                                         "Kill getNewRange caller instead of delaying it");

// The worker's context, from PIT_Start or the manager's own.
struct PITWorker {
  StripeGroup* sg;
  int32_t manager;
  int pitForWhat;
  int flags;
};

InodeScanStat* pitOf(StripeGroup* sg)
{
  return static_cast<InodeScanStat*>(SGMgrData::of(sg)->PITStatP);
}

// A hold on the traversal of sg under the manager mutex, or null.
InodeScanStat* getPIT(StripeGroup* sg)
{
  // The pointer is read and the hold added under one mutex, so releasePIT cannot delete the object
  // in between.
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  InodeScanStat* p = pitOf(sg);
  if (p != nullptr)
    p->holdCount++;
  m->mgrMutex.release();
  return p;
}

void releasePIT(StripeGroup* sg)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  InodeScanStat* p = pitOf(sg);
  ASSERT_TEXT(p != nullptr, "pitP != __null");
  ASSERT_TEXT(p->holdCount > 0, "pitP->holdCount > 0");
  // The last hold clears the pointer before the mutex is dropped, so getPIT finds either a live
  // traversal or none, and beginPIT can start a new one.
  if (--p->holdCount == 0) {
    m->PITStatP = nullptr;
    delete p;
  }
  m->mgrMutex.release();
}

Errno beginPIT(StripeGroup* sg, InodeScanStat** pitPP, ErrorDetails* details, int clientFd)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  Errno e = E_OK;
  // One traversal at a time per file system; a second gets E_BUSY.
  if (m->PITStatP != nullptr) {
    e = E_BUSY;
  } else {
    InodeScanStat* p = new (std::nothrow) InodeScanStat(sg);
    if (p == nullptr)
      e = E_NOMEM;
    else if ((e = p->PITinitialize(details, clientFd)) != E_OK)
      delete p;
    else
      m->PITStatP = *pitPP = p;
  }
  m->mgrMutex.release();
  return e;
}

// On success the caller owns a use of the file system and must end it with EndUse; null leaves
// nothing to end.
StripeGroup* useById(const uint8_t* id)
{
  DiskUID uid;
  std::memcpy(&uid, id, sizeof uid);
  StripeGroup* sg = nullptr;
  return StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) == E_OK ? sg : nullptr;
}

void encodeGetInodes(uint8_t* p, const StripeGroup* sg, int64_t first, int64_t end, int32_t snap,
                     Errno result, const ErrorDetails& d)
{
  // The id is copied unconverted, whatever the byte order. The fields before the error words fill
  // 32 of the 72 bytes, which leaves 40 bytes, or ten words.
  std::memcpy(p, sg->uidBytes(), 8);
  putOrdered64(p + 8, (uint64_t)first, kBig);
  putOrdered64(p + 16, (uint64_t)end, kBig);
  putOrdered32(p + 24, (uint32_t)snap, kBig);
  putOrdered32(p + 28, (uint32_t)result, kBig);
  uint32_t w[ErrorDetails::WORDS];
  d.toWords(w);
  for (int i = 0; i < ErrorDetails::WORDS; i++)
    putOrdered32(p + 32 + 4 * i, w[i], kBig);
}

// Repairs one handed-out range piece by piece.
Errno workOnRange(PITWorker& w, Buffer* buf, int64_t first, int64_t end, int32_t snap,
                  ErrorDetails* details)
{
  // Other purposes only exercise the handing out: a short delay stands in for the work, and the
  // range counts as done.
  if (w.pitForWhat != PIT_FOR_REPAIR) {
    Thread::delayFor(tenthOfASecond, wrDelayed, "delayed");
    return E_OK;
  }
  BrokenAddrMsg* reporter = nullptr;
  if (w.flags & (PIT_REPORT_UNREADABLE | PIT_ADDRESS_SEARCH)) {
    // A reporter serves one range and sends its reports to the manager; if it cannot be allocated,
    // the range itself fails with E_NOMEM.
    reporter = new (std::nothrow) BrokenAddrMsg(BrokenAddrMsg::BUF_BYTES, w.manager, w.sg->uidBytes());
    if (reporter == nullptr)
      return E_NOMEM;
  }
  // The same step as the manager's inodesPerRange, so a range normally takes one pass. A range 0
  // to 70 with step 32 would go in pieces of 32, 32 and 6 inodes.
  int step = w.sg->sgDesc.inodesPerBlock > 0 ? w.sg->sgDesc.inodesPerBlock : 1;
  Errno r = E_OK;
  for (int64_t i = first; i < end && r == E_OK; i += step) {
    int n = (int)(end - i < step ? end - i : step);
    r = RepairInodeRange(w.sg, (int)i, snap, n, buf, w.flags, details, reporter);
    // A hole in a snapshot's inode file is no error and the loop goes on; in the active file,
    // snapshot 0, it ends the range.
    if (r == E_HOLE && snap != 0)
      r = E_OK;
  }
  if (reporter != nullptr) {
    // Sent after an error too, so that what was found before it still reaches the manager, and
    // before the range is reported as done.
    reporter->sendReport();
    delete reporter;
  }
  return r;
}

void PIT_worker(PITWorker w)
{
  Buffer* buf = newBuffer(w.sg->sgDesc.fullBlockSize, btInode, 0, nullptr, 0);
  // The first request carries the empty range 0 to 0, by which the manager knows a new worker with
  // nothing to report.
  int64_t first = 0, end = 0;
  int32_t snap = 0;
  Errno result = E_OK;
  ErrorDetails details;
  // Without a buffer the worker never asks for a range, so the manager neither counts it nor waits
  // for it.
  while (buf != nullptr) {
    uint8_t body[PIT_GETINODES_LEN];
    encodeGetInodes(body, w.sg, first, end, snap, result, details);
    VrcReply reply;
    // The manager's own worker sends to its own node, so both kinds of worker take the same path
    // through PIT_GetInodesMH. The reply may be held back while no range is free.
    int rc = vrcSendVa(PIT_SERVICE_WORD, PIT_GetInodes, 1, &w.manager, &reply, (int)sizeof body,
                       body, -1);
    // A failed call or a short reply ends the worker; if the manager finds the node down, it takes
    // back a range still owned.
    if (rc != 0 || reply.reply_len < (uint32_t)PIT_GETINODES_REPLY_LEN) {
      TRACE_X(TRACE_PIT, 1, 0x5E130901, "PIT_worker: range request rc %d status %d err %d\n", rc,
              reply.status, reply.err);
      vrcFreeReplyData(1, &reply);
      break;
    }
    bool big = reply.nodeCharP != nullptr && reply.nodeCharP->bigEndian != 0;
    const uint8_t* p = (const uint8_t*)reply.reply_data;
    // The values are read out before the reply data that p points into is freed.
    first = (int64_t)getOrdered64(p, big);
    end = (int64_t)getOrdered64(p + 8, big);
    snap = (int32_t)getOrdered32(p + 16, big);
    vrcFreeReplyData(1, &reply);
    if (first >= end)
      break;
    // Fresh for each range, because the manager merges what it is sent and would count older
    // errors again.
    details = ErrorDetails();
    result = workOnRange(w, buf, first, end, snap, &details);
  }
  delete buf;
  // The search lists are needed until the last range is done, so they go at the worker's end,
  // whatever ended it.
  if (w.flags & PIT_ADDRESS_SEARCH)
    SGMgrData::of(w.sg)->destroyFIDUDiskAddrList();
}

void PIT_workerThreadH(void* parm)
{
  PITWorker* w = static_cast<PITWorker*>(parm);
  // The thread owns the block from PIT_StartMH, so it copies and frees it before the long work
  // begins.
  PITWorker mine = *w;
  delete w;
  PIT_worker(mine);
  // Ends the use that PIT_StartMH took; it comes last because the worker reads sg until its end.
  mine.sg->EndUse();
}

// The search lists of this node's worker, from the packet that follows the
// name (in the sender's byte order); a packet that is short, counts more
// ranges than it may or names what the file system lacks is refused.
Errno startAddressSearch(StripeGroup* sg, const uint8_t* p, size_t len, bool big)
{
  if (len < (size_t)PIT_PACKET_FIXED)
    return E_INVAL;
  auto* packet = new (std::nothrow) PIT_workerPacket{};
  if (packet == nullptr)
    return E_NOMEM;
  int32_t n = (int32_t)getOrdered32(p, big);
  Errno e = E_OK;
  // The sign is tested before the count enters any size, and the length must cover all n entries.
  // A bad count also keeps the loop below from running.
  if (n < 0 || n > MAX_FIDU_DISK_ADDRESSES || len < (size_t)fiduPacketBytes(n))
    e = E_INVAL;
  packet->nDiskAddr = n;
  for (int i = 0; e == E_OK && i < n; i++) {
    // Entries are 24 bytes apart after an 8-byte head, so entry 2 starts at byte 56; its disk is
    // at 0 and its two addresses at 8 and 16.
    const uint8_t* a = p + PIT_PACKET_FIXED + PIT_DISKADDR_ENTRY * i;
    packet->diskAddr[i].disk = (int32_t)getOrdered32(a, big);
    packet->diskAddr[i].physAddr1 = (int64_t)getOrdered64(a + 8, big);
    packet->diskAddr[i].physAddr2 = (int64_t)getOrdered64(a + 16, big);
  }
  SGMgrData* mgr = SGMgrData::of(sg);
  // Lists that were created but could not be filled are destroyed again, so a refused start leaves
  // none behind.
  if (e == E_OK && (e = mgr->createFIDUDiskAddrList(sg->sgDesc.nDiskDataItems)) == E_OK &&
      (e = fiduAddPacketRanges(sg, packet)) != E_OK)
    mgr->destroyFIDUDiskAddrList();
  delete packet;
  return e;
}

Errno PIT_StartMH(RpcContext* ctx, void* data)
{
  uint32_t len = ctx->msgP->msg_len;
  const uint8_t* p = (const uint8_t*)data;
  // The name must end inside the body, since strlen below reads up to its NUL. The length test
  // comes first, so len - 8 is at least 1.
  if (len < (uint32_t)PIT_START_FIXED || std::memchr(p + 8, 0, len - 8) == nullptr)
    return E_INVAL;
  bool big = ctx->nodeCharP->bigEndian != 0;
  int pitForWhat = (int)getOrdered32(p, big);
  int flags = (int)getOrdered32(p + 4, big);
  const char* name = (const char*)p + 8;
  // The packet starts right behind the NUL: for the name "fs1" at byte 8 + 3 + 1 = 12.
  size_t nameEnd = 8 + std::strlen(name) + 1;
  StripeGroup* sg = nullptr;
  Errno e = StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, 0, -1);
  if (e != E_OK)
    return e;
  if ((e = KVLOpenFS(sg, OpenForMgmnt, 0, -1)) != E_OK) {
    sg->EndUse();
    return e;
  }
  bool search = (flags & PIT_ADDRESS_SEARCH) != 0;
  if (search && (e = startAddressSearch(sg, p + nameEnd, len - nameEnd, big)) != E_OK) {
    sg->EndUse();
    return e;
  }
  PITWorker* w = new (std::nothrow) PITWorker{sg, (int32_t)ctx->msgP->sourceNode, pitForWhat, flags};
  // Once the thread exists it owns w, the use of sg and the search lists. Until then they belong
  // to this handler, which gives back all three on failure; w may be null there, which delete
  // accepts.
  if (w == nullptr || newThread(thnParallelVrrestripefsWorker, PIT_workerThreadH, w) == nullptr) {
    delete w;
    if (search)
      SGMgrData::of(sg)->destroyFIDUDiskAddrList();
    sg->EndUse();
    return E_NOMEM;
  }
  // Replies as soon as the thread is started, so the manager does not wait for the worker's whole
  // run.
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

void replyRange(RpcContext* ctx, int64_t first, int64_t end, int32_t snap)
{
  uint8_t reply[PIT_GETINODES_REPLY_LEN] = {};
  putOrdered64(reply, (uint64_t)first, kBig);
  putOrdered64(reply + 8, (uint64_t)end, kBig);
  putOrdered32(reply + 16, (uint32_t)snap, kBig);
  vrcSendReplyVa(ctx, (int)sizeof reply, reply, -1);
}

Errno PIT_GetInodesMH(RpcContext* ctx, void* data)
{
  if (ctx->msgP->msg_len < (uint32_t)PIT_GETINODES_LEN)
    return E_INVAL;
  const uint8_t* p = (const uint8_t*)data;
  bool big = ctx->nodeCharP->bigEndian != 0;
  int64_t first = (int64_t)getOrdered64(p + 8, big);
  int64_t end = (int64_t)getOrdered64(p + 16, big);
  int32_t snap = (int32_t)getOrdered32(p + 24, big);
  Errno result = (Errno)getOrdered32(p + 28, big);
  uint32_t w[ErrorDetails::WORDS];
  for (int i = 0; i < ErrorDetails::WORDS; i++)
    w[i] = getOrdered32(p + 32 + 4 * i, big);
  // A sender with another osKind numbers its errors differently. The result and the last error
  // word are both translated, as DoneRange compares them with local codes.
  if (ctx->nodeCharP->osKind != 1) {
    result = OruToLinuxErrno(result);
    w[ErrorDetails::WORDS - 1] = (uint32_t)OruToLinuxErrno((Errno)w[ErrorDetails::WORDS - 1]);
  }
  ErrorDetails details;
  details.fromWords(w);
  StripeGroup* sg = useById(p);
  if (sg == nullptr)
    return E_NODEV;
  Errno e = verifyStripeGroup(sg);
  // The hold keeps the traversal alive while this handler sleeps in getNewRange.
  InodeScanStat* pit = e == E_OK ? getPIT(sg) : nullptr;
  if (e == E_OK && pit == nullptr)
    e = E_INVAL;
  if (e != E_OK) {
    sg->EndUse();
    return e;
  }
  int32_t node = (int32_t)ctx->msgP->sourceNode;
  // An empty range marks a worker's first request, which has nothing to finish; the same test
  // counts it as new below.
  Errno done = first != end ? pit->DoneRange(node, first, end, snap, result, details) : E_OK;
  int64_t nFirst = 0, nEnd = 0;
  int32_t nSnap = -1;
  // After a panic or a refused result the worker gets no more work: the values stay 0, 0 and -1,
  // and that reply ends it.
  if (result != E_PANIC && done == E_OK) {
    // After an error the free ranges are dropped, so that the traversal ends once the ranges in
    // progress are finished.
    if (pit->pitError != E_OK)
      pit->PITAbort();
    // Copies the message header and the sender's incarnation, because a parked request is answered
    // after this handler has returned.
    ParkedRequest req{*ctx->msgP, *ctx->incarnationP, ctx->nodeCharP};
    e = pit->getNewRange(node, &req, first == end, &nFirst, &nEnd, &nSnap);
    if (e == E_REPLIED && killCallerInsteadofDelaying.fires())
      e = E_SENDER_FAILED;
    if (e != E_OK && e != E_REPLIED)
      pit->PITAbort();
  }
  releasePIT(sg);
  sg->EndUse();
  // No range is sent here for a parked request; HandleQueue replies to it later.
  if (e == E_REPLIED || e == E_SENDER_FAILED)
    return e;
  replyRange(ctx, nFirst, nEnd, nSnap);
  return E_OK;
}

// Reports are one-way: every path returns E_NO_REPLY, so a malformed report or one for a finished
// traversal is dropped and the worker is not told.
Errno PIT_ReportIOErrorMH(RpcContext* ctx, void* data)
{
  uint32_t len = ctx->msgP->msg_len;
  if (len < (uint32_t)PIT_REPORT_FIXED)
    return E_NO_REPLY;
  const uint8_t* p = (const uint8_t*)data;
  bool big = ctx->nodeCharP->bigEndian != 0;
  uint32_t nLists = getOrdered32(p + 8, big);
  if (nLists < 1)
    return E_NO_REPLY;
  StripeGroup* sg = useById(p);
  if (sg == nullptr)
    return E_NO_REPLY;
  InodeScanStat* pit = verifyStripeGroup(sg) == E_OK ? getPIT(sg) : nullptr;
  if (pit != nullptr) {
    // The lists follow the 8-byte id and the 4-byte count, so they start at byte 12.
    pit->printIOErrors(p + PIT_REPORT_FIXED, len - PIT_REPORT_FIXED, nLists, big);
    releasePIT(sg);
  }
  sg->EndUse();
  return E_NO_REPLY;
}

// The entries stand in the order of PITMsgType, and the two must change together.
const VrcMsgDesc pitMsgTable[PIT_MSG_TYPES] = {
    {PIT_StartMH, "PIT_Start", 0},
    {PIT_GetInodesMH, "PIT_GetInodes", 0},
    {PIT_ReportIOErrorMH, "PIT_ReportIOError", 0},
};

}  // namespace

void PIT_init()
{
  Errno e = vrcRegisterService(PIT_SERVICE, 1, PIT_MSG_TYPES, pitMsgTable);
  if (e != E_OK)
    TRACE_X(TRACE_PIT, 1, 0x5E130902, "PIT_init: vrcRegisterService err %d\n", e);
}

Errno verifyStripeGroup(StripeGroup* sg)
{
  // Tested first, so a panicked file system gives E_PANIC even when it is no longer open.
  if (sg->isPanicked())
    return E_PANIC;
  if (!sg->isOpen || sg->getFsP() == nullptr)
    return E_NOT_MOUNTED;
  return E_OK;
}

Errno ParallelInodeTraverse(StripeGroup* sg, int pitForWhat, int flags, const int32_t* nodes,
                            int nNodes, ErrorDetails* errorDetails, int clientFd,
                            const uint8_t* packet, int packetLen)
{
  InodeScanStat* pit = nullptr;
  // The details object must outlive the traversal, since results are merged into it until the last
  // range is done.
  Errno e = beginPIT(sg, &pit, errorDetails, clientFd);
  if (e != E_OK)
    return e;
  // Set before any worker starts, because DoneRange uses it to hold back progress lines and
  // printIOErrors to choose its wording.
  pit->addressSearch = (flags & PIT_ADDRESS_SEARCH) != 0;
  if (nNodes > 0) {
    uint8_t head[8];
    putOrdered32(head, (uint32_t)pitForWhat, kBig);
    putOrdered32(head + 4, (uint32_t)flags, kBig);
    VrcReply* replies = new (std::nothrow) VrcReply[nNodes];
    if (replies == nullptr) {
      releasePIT(sg);
      return E_NOMEM;
    }
    int rc = vrcSendVa(PIT_SERVICE_WORD, PIT_Start, nNodes, nodes, replies, 8, head,
                       (int)std::strlen(sg->nameP) + 1, sg->nameP,
                       pit->addressSearch ? packetLen : 0, packet, -1);
    // A node that did not start is only traced; the ranges are handed out on request, so the other
    // workers take its share.
    for (int i = 0; rc != 0 && i < nNodes; i++)
      if (replies[i].status != VrcReply::success)
        TRACE_X(TRACE_PIT, 1, 0x5E130903, "ParallelInodeTraverse: start on node %d status %d err %d\n",
                nodes[i], replies[i].status, replies[i].err);
    vrcFreeReplyData(nNodes, replies);
    delete[] replies;
  }
  PIT_worker(PITWorker{sg, myNodeAddr, pitForWhat, flags});
  // The manager's worker can end while others still hold ranges or are parked, so the result is
  // not final before this wait.
  pit->waitUntilEmpty();
  // Read before releasePIT, which may delete the object.
  e = pit->pitError;
  if (!pit->addressSearch)
    pit->PrintPercentage(true);
  releasePIT(sg);
  return e;
}

void pitNodeFailurePhase0(StripeGroup* sg)
{
  InodeScanStat* pit = getPIT(sg);
  if (pit == nullptr)
    return;
  pit->handleNodeFailurePhase0();
  releasePIT(sg);
}
