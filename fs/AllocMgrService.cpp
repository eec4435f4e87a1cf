// The handler of service 8 on the receiving node: a node's report and
// segment request on the file-system manager, shipped frees on a segment's
// owner (always refused, so that the sender frees itself), and the request
// to flush this node's deallocation queue.
#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "fs/AllocMgrMsg.h"
#include "fs/FileSystem.h"
#include "fs/FsOpenInterim.h"
#include "fs/InodeMapInterim.h"
#include "fs/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

using llmsg::ld32;
using llmsg::st32;
using namespace almmsg;

namespace {

const unsigned HOOK_ALM_MSG = 0x30811001;
constexpr int almOpPriority = 6;
// Below this share of spacious segments a data search starts asking whether the file system is
// almost full. With 1000 records in the tables that means fewer than 20.
constexpr double spaciousShare = 0.02;
constexpr double almostFullCountShare = 0.25;
// The comparison is strict: a segment with 96 free data subblocks is not spacious, one with 97 is.
constexpr int spaciousFree = 96;

// One received almMsgServerSegments, walked part by part.
struct ServerSegmentsRequest {
  RpcContext* ctx;
  uint8_t* p;
  uint32_t len;
  // All part offsets below are computed from these counts, so they are meaningful only after the
  // header conversion has filled them in.
  Counts c{};
  int32_t sender;
  AllocMgrServer* sv;

  // The view carries the length left from off to the end of the message, not the full length.
  LLMsgView at(int off) const { return LLMsgView{ctx->nodeCharP, len - uint32_t(off), p + off}; }
  int fiOff() const { return hLen; }
  // Parts lie back to back behind the header: FI, OWN, SEGI, ICLI. With 2 FI and 3 OWN parts, the
  // SEGI parts start at hLen + 2 * fiLen + 3 * ownLen.
  int ownOff() const { return fiOff() + c.nFI * fiLen; }
  int segiOff() const { return ownOff() + c.nOWN * ownLen; }
  int icliOff() const { return segiOff() + c.nSEGI * sgLen; }
  // Every OWN and SEGI part converted and its segment inside the tables.
  Errno convertParts();
  void applySEGI(const uint8_t* e);
  bool chooseSegment(uint8_t* replySegi);
  void answerOwners();
  void applyICLI();
};

// Later steps load fields straight from the message with ld32, so this has to succeed before any
// of them runs. ICLI parts are converted as well; the table bounds are tested separately by
// checkCoordinates.
Errno ServerSegmentsRequest::convertParts()
{
  for (int i = 0; i < c.nOWN; i++) {
    rpc_almMsgServerSegmentsOWN v{at(ownOff() + i * ownLen)};
    if (v.cnvmsg() != E_OK)
      return E_INVAL;
  }
  for (int i = 0; i < c.nSEGI; i++) {
    rpc_almMsgServerSegmentsSEGI v{at(segiOff() + i * sgLen)};
    if (v.cnvmsg() != E_OK)
      return E_INVAL;
  }
  for (int i = 0; i < c.nICLI; i++) {
    rpc_almMsgServerSegmentsICLI v{at(icliOff() + i * icLen)};
    if (v.cnvmsg() != E_OK)
      return E_INVAL;
  }
  return E_OK;
}

// The manager's own client record of a segment guards its record's changes.
ThMutex& clientMutexOf(AllocMgrServer* sv, int s, int r)
{
  // The map takes region before segment, the reverse of ssi.at(s, r). Both are plain ints, so a
  // swap would compile unnoticed.
  return sv->allocMapP->segment(r, s)->alm.clientMutex;
}

void ServerSegmentsRequest::applySEGI(const uint8_t* e)
{
  int s = ld32(e, sgS), r = ld32(e, sgR);
  if (!sv->ssi.holds(s, r))
    return;   // refused before the tables were locked; see checkCoordinates
  server_segment_info* R = sv->ssi.at(s, r);
  HiResTime t = getTime(e, sgSec);
  // Only strictly older reports are dropped; one with the same time as the record is still
  // applied.
  if (t < R->time) {
    TRACE_X(TRACE_ALLOCMGR, 3, HOOK_ALM_MSG, "SEGI seg(%d,%d) older than the record\n", s, r);
    return;
  }
  ThMutex& m = clientMutexOf(sv, s, r);
  m.acquire();
  int dFree = ld32(e, sgDFree), mFree = ld32(e, sgMFree);
  switch (ld32(e, sgState)) {
    case OWNED:
      // Totals move by the difference to the old record, so this must precede the assignment of
      // dFree and mFree. A record going from 40 to 100 free adds 60, and because it crosses 96 it
      // also raises the spacious count by one.
      sv->total_free_data_space += int64_t(dFree) - R->dFree;
      sv->total_free_metadata_space += int64_t(mFree) - R->mFree;
      if ((R->dFree > spaciousFree) != (dFree > spaciousFree))
        sv->num_spacious_segments += dFree > R->dFree ? 1 : -1;
      R->dFree = dFree;
      R->mFree = mFree;
      // The owner is the sender whose incarnation was checked, whatever
      // the part names.
      R->owner = sender;
      R->time = t;
      R->state = OWNED;
      sv->MoveToListTailTT(R);
      break;
    case UNKNOWN:
      // The sender gives the segment up, which counts only while the record still names it as
      // owner. An unwanted segment goes to the head, where the next search begins; a wanted one
      // goes to the tail.
      if (R->owner == sender) {
        R->owner = -1;
        R->state = TO_TRY;
        if (ld32(e, sgWanted) == 0)
          sv->MoveToListHeadTT(R);
        else
          sv->MoveToListTailTT(R);
      }
      break;
    case TO_TRY:
      // The sender returns an offer made by chooseSegment. If the segment was meanwhile offered
      // elsewhere or became owned, the record stays as it is.
      if (R->offeredTo == sender && R->state == TO_TRY) {
        R->offeredTo = -1;
        sv->MoveToListHeadTT(R);
        R->time = t;
      }
      break;
    default:
      break;
  }
  m.release();
  char buf[256];
  TRACE_X(TRACE_ALLOCMGR, 4, HOOK_ALM_MSG, "%s\n", AllocMgrServer::printSSI("SSIupdating", R, buf));
}

// Walks the circular list from its head and offers the sender the first fitting segment, recording
// the offer before the reply is built. On false, replySegi is left untouched.
bool ServerSegmentsRequest::chooseSegment(uint8_t* replySegi)
{
  int forData = ld32(p, hForData), segIndex = ld32(p, hSegIndex);
  int nSubblocks = ld32(p, hNSubblocks);
  int64_t N = int64_t(sv->ssi.nSegs) * sv->ssi.nRegions;
  int64_t count = 0;
  server_segment_info* start = sv->headTT;
  int almostFull = 0;
  for (server_segment_info* q = start; q != nullptr;) {
    // Metadata requests ask for fullness on each step, data requests only when spacious segments
    // are scarce. If the answer is yes, the search ends once more than a quarter of the records
    // were examined: with 1000 records, after 251.
    if (sv->num_spacious_segments < double(N) * spaciousShare || !forData) {
      almostFull = sv->allocMapP->isFileSystemAlmostFull(0, unsigned(forData));
      if (almostFull && double(count) > double(N) * almostFullCountShare)
        break;
    }
    count++;
    int64_t freeSpace = forData ? q->dFree : q->mFree;
    bool ownedBySender = q->state == OWNED && q->owner == sender;
    bool offeredToSender = q->state == TO_TRY && q->offeredTo == sender;
    // The successor is read before q can be moved to the tail, since the move changes its links.
    server_segment_info* next = q->next;
    // The segment must hold three times the request: 32 subblocks need at least 96 free. A segment
    // owned by another node qualifies too, and its owner stays in the record and so reaches the
    // sender in the reply.
    if (q->s == segIndex && freeSpace >= 3 * int64_t(nSubblocks) && !ownedBySender &&
        !offeredToSender) {
      q->state = TO_TRY;
      q->offeredTo = sender;
      putSEGI(replySegi, q->s, q->r, q->time, q->dFree, q->mFree, q->owner, q->state, q->offeredTo);
      sv->MoveToListTailTT(q);
      return true;
    }
    // Data searches push segments held by or offered to other nodes to the tail, so that later
    // searches meet them last.
    if (forData && q->s == segIndex && (q->state == OWNED || q->state == TO_TRY) &&
        !ownedBySender && !offeredToSender && (q->state == OWNED || q->offeredTo != -1))
      sv->MoveToListTailTT(q);
    // Moving start to the tail does not break this test. With A, B, C and A moved, the order is B,
    // C, A, and the walk still ends when C's successor is A. The count bounds the walk in any
    // case.
    if (next == start || count >= N)
      break;
    q = next;
  }
  TRACE_X(TRACE_ALLOCMGR, 3, HOOK_ALM_MSG, "no segment: spacious %d almostFull %d count %lld\n",
          sv->num_spacious_segments, almostFull, (long long)count);
  return false;
}

// Writes the owners into the received message itself, whose OWN parts then go back as part of the
// reply. It runs after the search, so a segment just offered is answered with -1.
void ServerSegmentsRequest::answerOwners()
{
  for (int i = 0; i < c.nOWN; i++) {
    uint8_t* o = p + ownOff() + i * ownLen;
    int s = ld32(o, ownS), r = ld32(o, ownR);
    ThMutex& m = clientMutexOf(sv, s, r);
    m.acquire();
    const server_segment_info* R = sv->ssi.at(s, r);
    st32(o, ownOwner, R->state == OWNED ? R->owner : -1);
    m.release();
  }
}

void ServerSegmentsRequest::applyICLI()
{
  for (int i = 0; i < c.nICLI; i++) {
    const uint8_t* e = p + icliOff() + i * icLen;
    int s = ld32(e, icS), r = ld32(e, icR);
    if (!sv->sisi.holds(s, r) || sv->sisi.at(s, r) == nullptr)
      continue;
    iserver_segment_info* Q = sv->sisi.at(s, r);
    HiResTime t = getTime(e, icSec);
    // Unlike the segment reports, a report with an equal time is ignored here. The total changes
    // by the difference: 500 free inodes becoming 450 adds -50.
    if (Q->time < t) {
      int64_t n = llmsg::ld64(e, icFree);
      sv->total_free_inodes += int32_t(n - Q->freeInodes);
      Q->freeInodes = n;
      Q->time = t;
    }
  }
}

// Segments a peer names must lie inside the manager's tables.
bool checkCoordinates(const ServerSegmentsRequest& q)
{
  // All parts are checked before the first is applied, so a refused message leaves no partial
  // update in the tables.
  for (int i = 0; i < q.c.nOWN; i++) {
    const uint8_t* o = q.p + q.ownOff() + i * ownLen;
    if (!q.sv->ssi.holds(ld32(o, ownS), ld32(o, ownR)))
      return false;
  }
  for (int i = 0; i < q.c.nSEGI; i++) {
    const uint8_t* e = q.p + q.segiOff() + i * sgLen;
    if (!q.sv->ssi.holds(ld32(e, sgS), ld32(e, sgR)))
      return false;
  }
  for (int i = 0; i < q.c.nICLI; i++) {
    const uint8_t* e = q.p + q.icliOff() + i * icLen;
    if (!q.sv->sisi.holds(ld32(e, icS), ld32(e, icR)))
      return false;
  }
  return true;
}

void warnInodeLimit(StripeGroup* sgP, AllocMgrServer* sv)
{
  int64_t nInodes = sgP->sgDesc.nInodes;
  // The positive-count test must come before the division. With 1000000 inodes, already at the
  // maximum, the warning appears once 50000 or fewer are free, and the flag keeps it from
  // repeating.
  if (sv->inodeLimitWarned || !sgP->isMounted() || nInodes <= 0 ||
      nInodes != sgP->sgDesc.maxInodes ||
      double(sv->total_free_inodes + sv->local_inode_activity) / double(nInodes) > 0.05)
    return;
  char text[200];
  std::snprintf(text, sizeof text,
                "File system %s is approaching the limit for the maximum number of inodes/files.",
                sgP->nameP != nullptr ? sgP->nameP : "");
  consprintf(stdout, "%s\n", text);
  sv->inodeLimitWarned = 1;
}

// Handles a report in fixed stages: convert and check, start a manager operation, lock the tables,
// apply the report, choose a segment, build the reply, unlock, send. After sgm_op_start succeeds,
// each return must be preceded by sgm_op_end.
Errno serverSegments(RpcContext* ctx, StripeGroup* sgP, uint8_t* msg, uint32_t len)
{
  ServerSegmentsRequest q{ctx, msg, len, Counts{}, -1, nullptr};
  rpc_almMsgServerSegments h{{ctx->nodeCharP, len, msg}};
  if (h.cnvmsg(&q.c) != E_OK)
    return E_INVAL;
  for (int i = 0; i < q.c.nFI; i++) {
    rpc_almMsgServerSegmentsFI v{q.at(q.fiOff() + i * fiLen)};
    v.cnvmsg();
  }
  SGMgrData* mgr = SGMgrData::of(sgP);
  if (mgr == nullptr)
    return E_NOMEM;
  Errno e = mgr->sgm_rpc_mh_check(*ctx->incarnationP);
  if (e != E_OK)
    return e;
  // The node number comes from the incarnation that just passed the check, not from the message
  // body.
  q.sender = ctx->incarnationP->node;
  FileSystem* fs = sgP->fsP;
  q.sv = fs != nullptr ? fs->allocMgrP : nullptr;
  if (fs == nullptr || fs->blockAllocMapP == nullptr || q.sv == nullptr || q.sv->allocMapP == nullptr) {
    TRACE_X(TRACE_ALLOCMGR, 1, HOOK_ALM_MSG, "almMsgServerSegments: maps not ready\n");
    return E_NOTREADY;
  }
  mgr->mgrMutex.acquire();
  e = mgr->sgm_op_start(almOpPriority, 0);
  mgr->mgrMutex.release();
  if (e != E_OK)
    return e;
  e = q.convertParts();
  if (e == E_OK)
    e = q.sv->initServerDataStructures(0);
  // The bounds can be tested only once the tables are set up. From here on the server locks are
  // held and must be released on each path; after a failed initialisation they are not released
  // here.
  if (e == E_OK && !checkCoordinates(q)) {
    q.sv->releaseServerLocks();
    e = E_INVAL;
  }
  if (e != E_OK) {
    mgr->mgrMutex.acquire();
    mgr->sgm_op_end(almOpPriority, 0);
    mgr->mgrMutex.release();
    return e;
  }
  AllocMgrServer* sv = q.sv;
  for (int i = 0; i < q.c.nFI && i < sv->nDisks; i++) {
    freeInfoPerDisk d = getFI(msg + q.fiOff() + i * fiLen);
    // The reported values are increments added to the view, not replacements. Entries beyond
    // nDisks are ignored.
    sv->serverView[i].full += d.full;
    sv->serverView[i].sub += d.sub;
  }
  if (q.c.nFI >= 1)
    sv->serverInfoVersion++;
  int numDisks = sv->nDisks;
  // The per-disk view is copied under the locks because the reply is sent after they are released.
  // If the allocation fails, the reply simply carries no disk entries.
  uint8_t* fiCopy = new (std::nothrow) uint8_t[size_t(numDisks > 0 ? numDisks : 1) * fiLen];
  if (fiCopy == nullptr)
    numDisks = 0;
  for (int i = 0; i < numDisks; i++)
    putFI(fiCopy + i * fiLen, sv->serverView[i]);
  for (int i = 0; i < q.c.nSEGI; i++)
    q.applySEGI(msg + q.segiOff() + i * sgLen);
  uint8_t reply[rLen];
  uint8_t segi[ssiLen] = {};   // no segment offered: all zero, links never sent
  // The sender's own segment reports were applied first, so the search sees its latest free counts
  // and the segments it just gave back.
  int got = ld32(msg, hWantSegment) ? q.chooseSegment(segi) : 0;
  q.answerOwners();
  q.applyICLI();
  putReply(reply, got, q.c.nOWN, sv->total_free_data_space, sv->total_free_metadata_space,
           sv->total_free_inodes, numDisks);
  sv->releaseServerLocks();
  vrcSendReplyVa(ctx, rLen, reply, q.c.nOWN * ownLen, msg + q.ownOff(), ssiLen, segi,
                 numDisks * fiLen, fiCopy, -1);
  delete[] fiCopy;
  warnInodeLimit(sgP, sv);
  mgr->mgrMutex.acquire();
  mgr->sgm_op_end(almOpPriority, 0);
  mgr->mgrMutex.release();
  return E_OK;
}

Errno deallocFuncship(RpcContext* ctx, StripeGroup* sgP)
{
  FileSystem* fs = sgP->fsP;
  if (fs == nullptr || fs->blockAllocMapP == nullptr)
    return E_NOTREADY;
  // The reply without parts is sent only after the flush succeeded; a failure travels back as the
  // return code.
  Errno e = sgAllocMapFlushDeallocQueue(fs->blockAllocMapP, ALLOC_FLUSH_FAKE_SYNC);
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

// The owner never performs shipped frees: the sender does them itself when
// it gets 125.
Errno ownerDealloc(RpcContext* ctx, StripeGroup* sgP, uint8_t* msg, uint32_t len)
{
  FileSystem* fs = sgP->fsP;
  if (fs == nullptr || fs->blockAllocMapP == nullptr)
    return E_NOTREADY;
  rpc_almMsgOwnerDealloc v{{ctx->nodeCharP, len, msg}};
  if (v.cnvmsg() != E_OK)
    return E_INVAL;
  auto* map = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  // Nothing is done under the mutex; taking it merely waits until a current holder has let go.
  map->allocMutex.acquire();
  map->allocMutex.release();
  return E_NOTREADY;
}

}  // namespace

Errno ALMHandleMsg(RpcContext* ctx, void* message)
{
  auto* msg = static_cast<uint8_t*>(message);
  uint32_t len = ctx->msgP->msg_len;
  int type = ctx->msgP->msg_type;
  // A type without a handler or a message without its file-system id is
  // refused, not an assertion: it comes from a peer.
  if (type > almMsgDeallocFuncship || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  std::memcpy(&uid, msg, sizeof uid);
  StripeGroup* sgP = nullptr;
  // A successful lookup holds a use of the stripe group, which EndUse drops at the single exit
  // below. The handlers therefore return their error instead of ending the use themselves.
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK)
    return E_NOT_MANAGER;
  // This value stands when the stripe group has panicked, since no handler is then called.
  Errno e = E_PANIC;
  if (!sgP->isPanicked()) {
    if (type == almMsgServerSegments)
      e = serverSegments(ctx, sgP, msg, len);
    else if (type == almMsgOwnerDealloc)
      e = ownerDealloc(ctx, sgP, msg, len);
    else
      e = deallocFuncship(ctx, sgP);
  }
  sgP->EndUse();
  return e;
}

Errno init_alm_comm()
{
  static const VrcMsgDesc table[ALM_HANDLER_SLOTS] = {
      {ALMHandleMsg, "almMsgServerSegments", 0},
      {ALMHandleMsg, "almMsgOwnerDealloc", 0},
      {ALMHandleMsg, "almMsgDeallocFuncship", 0},
      {nullptr, nullptr, 0},
      {nullptr, nullptr, 0},
      {nullptr, nullptr, 0},
  };
  Errno e = vrcRegisterService(ALM_SERVICE, 1, ALM_HANDLER_SLOTS, table);
  if (e != E_OK)
    TRACE_X(TRACE_ALLOCMGR, 0, HOOK_ALM_MSG, "init_alm_comm: registration err %d\n", e);
  return e;
}
