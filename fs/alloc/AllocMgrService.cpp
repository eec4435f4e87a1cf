// The manager's side of a node's report: its free-space deltas, changed
// segments and inode counts applied to the manager's tables, a segment
// chosen from the to-try list, and the owners asked for answered.  The RPC
// handler around it is AllocMgrRpc.cpp.
#include <cstring>
#include <new>

#include "fs/alloc/AllocMgrMsg.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

using llmsg::ld32;
using llmsg::st32;
using namespace almmsg;

namespace {

const unsigned HOOK_ALM_MSG = 0x30811001;
constexpr double spaciousShare = 0.02;
constexpr double almostFullCountShare = 0.25;
// An offered segment has room for this many runs of the size asked for.
constexpr int64_t offerRuns = 3;

// One received almMsgServerSegments, walked part by part.
struct ServerSegmentsRequest {
  uint8_t* p;
  uint32_t len;
  const NodeChar* nc;
  Counts c;
  int32_t sender;
  AllocMgrServer* sv;
  int almostFull = 0;   // judged before the manager's locks, see almServeSegments

  LLMsgView at(int off) const { return LLMsgView{nc, len - uint32_t(off), p + off}; }
  int fiOff() const { return hLen; }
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
  return sv->allocMapP->segment(r, s)->alm.clientMutex;
}

void ServerSegmentsRequest::applySEGI(const uint8_t* e)
{
  int s = ld32(e, sgS), r = ld32(e, sgR);
  if (!sv->ssi.holds(s, r))
    return;   // refused before the tables were locked; see checkCoordinates
  server_segment_info* R = sv->ssi.at(s, r);
  HiResTime t = getTime(e, sgSec);
  if (t < R->time) {
    TRACE_X(TRACE_ALLOCMGR, 3, HOOK_ALM_MSG, "SEGI seg(%d,%d) older than the record\n", s, r);
    return;
  }
  ThMutex& m = clientMutexOf(sv, s, r);
  m.acquire();
  int dFree = ld32(e, sgDFree), mFree = ld32(e, sgMFree);
  switch (ld32(e, sgState)) {
    case OWNED:
      sv->total_free_data_space += int64_t(dFree) - R->dFree;
      sv->total_free_metadata_space += int64_t(mFree) - R->mFree;
      if ((R->dFree > AllocMgrServer::spaciousFree) != (dFree > AllocMgrServer::spaciousFree))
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

bool ServerSegmentsRequest::chooseSegment(uint8_t* replySegi)
{
  int forData = ld32(p, hForData), segIndex = ld32(p, hSegIndex);
  int nSubblocks = ld32(p, hNSubblocks);
  int64_t N = int64_t(sv->ssi.nSegs) * sv->ssi.nRegions;
  int64_t count = 0;
  server_segment_info* start = sv->headTT;
  for (server_segment_info* q = start; q != nullptr;) {
    if (sv->num_spacious_segments < double(N) * spaciousShare || !forData) {
      if (almostFull && double(count) > double(N) * almostFullCountShare)
        break;
    }
    count++;
    int64_t freeSpace = forData ? q->dFree : q->mFree;
    bool ownedBySender = q->state == OWNED && q->owner == sender;
    bool offeredToSender = q->state == TO_TRY && q->offeredTo == sender;
    server_segment_info* next = q->next;
    if (q->s == segIndex && freeSpace >= offerRuns * nSubblocks && !ownedBySender &&
        !offeredToSender) {
      q->state = TO_TRY;
      q->offeredTo = sender;
      putSEGI(replySegi, q->s, q->r, q->time, q->dFree, q->mFree, q->owner, q->state, q->offeredTo);
      sv->MoveToListTailTT(q);
      return true;
    }
    // Segments that are owned or offered elsewhere drift to the tail.
    bool elsewhere = (q->state == OWNED && q->owner != sender) ||
                     (q->state == TO_TRY && q->offeredTo != -1 && q->offeredTo != sender);
    if (forData && q->s == segIndex && elsewhere)
      sv->MoveToListTailTT(q);
    if (next == start || count >= N)
      break;
    q = next;
  }
  TRACE_X(TRACE_ALLOCMGR, 3, HOOK_ALM_MSG, "no segment: spacious %d almostFull %d count %lld\n",
          sv->num_spacious_segments, almostFull, (long long)count);
  return false;
}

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

}  // namespace

Errno almServeSegments(AllocMgrServer* sv, const NodeChar* nc, int32_t sender, uint8_t* msg,
                       uint32_t len, uint8_t** replyP, uint32_t* replyLenP)
{
  ServerSegmentsRequest q{msg, len, nc, Counts{}, sender, sv};
  rpc_almMsgServerSegments h{{nc, len, msg}};
  if (h.cnvmsg(&q.c) != E_OK)
    return E_INVAL;
  for (int i = 0; i < q.c.nFI; i++) {
    rpc_almMsgServerSegmentsFI v{q.at(q.fiOff() + i * fiLen)};
    v.cnvmsg();
  }
  Errno e = q.convertParts();
  // The fullness reads the descriptor under its mutex, which a disk command
  // holds while it waits for the manager's locks: it is judged before them.
  if (e == E_OK && ld32(msg, hWantSegment))
    q.almostFull = sv->allocMapP->isFileSystemAlmostFull(0, unsigned(ld32(msg, hForData)));
  if (e == E_OK)
    e = sv->initServerDataStructures(0);
  if (e != E_OK)
    return e;
  if (!checkCoordinates(q)) {
    sv->releaseServerLocks();
    return E_INVAL;
  }
  for (int i = 0; i < q.c.nFI && i < sv->nDisks; i++) {
    freeInfoPerDisk d = getFI(msg + q.fiOff() + i * fiLen);
    sv->serverView[i].full += d.full;
    sv->serverView[i].sub += d.sub;
  }
  if (q.c.nFI >= 1)
    sv->serverInfoVersion++;
  // The server view goes into the reply as it is now; without room for it
  // the reply carries no disks.
  int numDisks = sv->nDisks;
  int segiOff = rLen + q.c.nOWN * ownLen, fiOffR = segiOff + ssiLen;
  auto* reply = new (std::nothrow) uint8_t[size_t(fiOffR) + size_t(numDisks) * fiLen]();
  if (reply == nullptr) {
    numDisks = 0;
    reply = new (std::nothrow) uint8_t[size_t(fiOffR)]();
  }
  if (reply == nullptr) {
    sv->releaseServerLocks();
    return E_NOMEM;
  }
  for (int i = 0; i < numDisks; i++)
    putFI(reply + fiOffR + i * fiLen, sv->serverView[i]);
  for (int i = 0; i < q.c.nSEGI; i++)
    q.applySEGI(msg + q.segiOff() + i * sgLen);
  // With no segment offered the record stays all zero; the link words are
  // never sent.
  int got = ld32(msg, hWantSegment) ? q.chooseSegment(reply + segiOff) : 0;
  q.answerOwners();
  std::memcpy(reply + rLen, msg + q.ownOff(), size_t(q.c.nOWN) * ownLen);
  q.applyICLI();
  putReply(reply, got, q.c.nOWN, sv->total_free_data_space, sv->total_free_metadata_space,
           sv->total_free_inodes, numDisks);
  sv->releaseServerLocks();
  *replyP = reply;
  *replyLenP = uint32_t(fiOffR + numDisks * fiLen);
  return E_OK;
}
