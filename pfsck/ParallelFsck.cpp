// The parallel inode scan: the manager's steps of a pass and its serving of
// participants' requests, the participant's start, step loop and sending of
// work information in turns, the merge of received work information, the
// stop and the giving back of a failed node's steps.
#include "pfsck/ParallelFsck.h"

#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfigCalls.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "pfsck/FsckWire.h"
#include "pfsck/InodeProblem.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

namespace {
// On the manager, doCheckRegions divides the inodes into steps, sends the start message and scans
// steps itself in managerLoop, while getStepMH and workInfoMH serve the other nodes. A participant
// runs clientCheckRegions: one message reports the step just done and asks for the next, and
// before that report clientWorkInfoSend waits for its turn and ships the results. The manager
// merges data from one node at a time, the one named by nodeInfoIntransit, and notes per step what
// it has merged, so that a step done again is not merged twice. pwMutex guards the steps, the
// turns and these notes.
const unsigned HOOK_PFSCK = 0x30D11303;
}  // namespace

// A null sender counts as one of this node's own byte order.
bool pfsckOtherOrder(const NodeChar* nc) { return nc != nullptr && nc->bigEndian != myNodeChar.bigEndian; }

// ---- wire records

void pfsckStartMsg::encode(char* p) const
{
  putAt(p, 0, int32_t(phase));
  putAt(p, 4, mgrNode);
  putAt(p, 8, lowRegion);
  putAt(p, 12, highRegion);
  putAt(p, 16, flags);
  putAt(p, 20, nThreads);
  putAt(p, 24, inodesPerStep);
  putAt(p, 28, dupFragLength);
}

void pfsckStartMsg::decode(const char* p, bool swap)
{
  phase = CheckPhase(getAt<int32_t>(p, 0, swap));
  mgrNode = getAt<int32_t>(p, 4, swap);
  lowRegion = getAt<int32_t>(p, 8, swap);
  highRegion = getAt<int32_t>(p, 12, swap);
  flags = getAt<uint32_t>(p, 16, swap);
  nThreads = getAt<int32_t>(p, 20, swap);
  inodesPerStep = getAt<int32_t>(p, 24, swap);
  dupFragLength = getAt<int32_t>(p, 28, swap);
}

// Bytes 28 to 31 are a gap that puts the 64-bit inode numbers on 8-byte offsets; the memset keeps
// it zero. The id is copied as raw bytes, here and in decode, and is not swapped.
void pfsckStepMsg::encode(char* p) const
{
  std::memset(p, 0, Length);
  std::memcpy(p, sgId, 8);
  putAt(p, 8, int32_t(phase));
  putAt(p, 12, err);
  putAt(p, 16, lowRegion);
  putAt(p, 20, highRegion);
  putAt(p, 24, step);
  putAt(p, 32, startInode);
  putAt(p, 40, endInode);
}

void pfsckStepMsg::decode(const char* p, const NodeChar* sender)
{
  bool swap = pfsckOtherOrder(sender);
  std::memcpy(sgId, p, 8);
  phase = CheckPhase(getAt<int32_t>(p, 8, swap));
  err = getAt<int32_t>(p, 12, swap);
  // The mapping works on the number in this node's byte order, so it has to follow the swapped
  // read.
  if (sender != nullptr && sender->osKind == 0)
    err = OruToLinuxErrno(err);
  lowRegion = getAt<int32_t>(p, 16, swap);
  highRegion = getAt<int32_t>(p, 20, swap);
  step = getAt<int32_t>(p, 24, swap);
  startInode = getAt<int64_t>(p, 32, swap);
  endInode = getAt<int64_t>(p, 40, swap);
}

// Called after a message has gone out, so that the next one does not announce the same parts
// again. The id, phase, step and message type stay as they are.
void pfsckWorkInfoMsg::clearParts()
{
  repStatsLength = repStatsOffset = dupFragLength = dupFragOffset = 0;
  problemListLength = problemListOffset = statsLength = statsOffset = 0;
  inodeMapStartInode = inodeMapEndInode = 0;
  inodeMapLength = inodeMapOffset = 0;
  subblockStartRegion = subblockEndRegion = subblockMapLength = subblockMapOffset = 0;
}

void pfsckWorkInfoMsg::encode(char* p) const
{
  std::memset(p, 0, Length);
  std::memcpy(p, sgID, 8);
  putAt(p, 8, msgType);
  putAt(p, 12, int32_t(phase));
  // These nine words fill bytes 16 to 51, and 52 to 55 stay zero ahead of the 64-bit fields at 56.
  // The order must match the pointer array in decode, since position alone decides which field a
  // word belongs to.
  const int32_t words[] = {step,           repStatsLength,    repStatsOffset,    dupFragLength,
                           dupFragOffset,  problemListLength, problemListOffset, statsLength,
                           statsOffset};
  for (int i = 0; i < 9; i++)
    putAt(p, 16 + 4 * i, words[i]);
  putAt(p, 56, inodeMapStartInode);
  putAt(p, 64, inodeMapEndInode);
  const int32_t tail[] = {inodeMapLength,      inodeMapOffset,    subblockStartRegion,
                          subblockEndRegion,   subblockMapLength, subblockMapOffset};
  for (int i = 0; i < 6; i++)
    putAt(p, 72 + 4 * i, tail[i]);
}

void pfsckWorkInfoMsg::decode(const char* p, bool swap)
{
  std::memcpy(sgID, p, 8);
  msgType = getAt<uint32_t>(p, 8, swap);
  phase = CheckPhase(getAt<int32_t>(p, 12, swap));
  int32_t* words[] = {&step,          &repStatsLength,    &repStatsOffset,    &dupFragLength,
                      &dupFragOffset, &problemListLength, &problemListOffset, &statsLength,
                      &statsOffset};
  for (int i = 0; i < 9; i++)
    *words[i] = getAt<int32_t>(p, 16 + 4 * i, swap);
  inodeMapStartInode = getAt<int64_t>(p, 56, swap);
  inodeMapEndInode = getAt<int64_t>(p, 64, swap);
  int32_t* tail[] = {&inodeMapLength,    &inodeMapOffset,    &subblockStartRegion,
                     &subblockEndRegion, &subblockMapLength, &subblockMapOffset};
  for (int i = 0; i < 6; i++)
    *tail[i] = getAt<int32_t>(p, 72 + 4 * i, swap);
}

void pfsckWorkInfoMsg::dump(int fd) const
{
  uint32_t w[2];
  std::memcpy(w, sgID, 8);
  dcprintf(fd, "  pfsckWorkInfoMsg:\n");
  dcprintf(fd, "    sgID...............%08X:%08X\n", w[0], w[1]);
  dcprintf(fd, "    step...............%d\n", step);
  dcprintf(fd, "    phase..............%d\n", phase);
  dcprintf(fd, "    msgType............%u\n", msgType);
  dcprintf(fd, "    repStats...........%d at %d\n", repStatsLength, repStatsOffset);
  dcprintf(fd, "    dupFrags...........%d at %d\n", dupFragLength, dupFragOffset);
  dcprintf(fd, "    problemList........%d at %d\n", problemListLength, problemListOffset);
  dcprintf(fd, "    stats..............%d at %d\n", statsLength, statsOffset);
  dcprintf(fd, "    inodeMap...........%lld to %lld, %d at %d\n", (long long)inodeMapStartInode,
           (long long)inodeMapEndInode, inodeMapLength, inodeMapOffset);
  dcprintf(fd, "    subblockMap........%d to %d, %d at %d\n", subblockStartRegion,
           subblockEndRegion, subblockMapLength, subblockMapOffset);
}

void pfsckWorkInfoReceived::dump(int fd) const
{
  dcprintf(fd, "  pfsckWorkInfoReceived:\n");
  dcprintf(fd, "    step...............%d\n", step);
  dcprintf(fd, "    dupFrags...........%d\n", (flags & dupFrags) != 0);
  dcprintf(fd, "    problemList........%d\n", (flags & problemList) != 0);
  dcprintf(fd, "    stats..............%d\n", (flags & stats) != 0);
  dcprintf(fd, "    inodeMap...........%d\n", (flags & inodeMap) != 0);
  dcprintf(fd, "    subblockMap........%d\n", (flags & subblockMap) != 0);
  dcprintf(fd, "    startInode.........%d\n", startInode);
  dcprintf(fd, "    endInode...........%d\n", endInode);
  dcprintf(fd, "    startRegion........%d\n", startRegion);
  dcprintf(fd, "    endRegion..........%d\n", endRegion);
}

// ---- the object

ParallelFsck::ParallelFsck(Fsck* f, StripeGroup* sg, Errno* errP) : sgP(sg), fsckP(f)
{
  // The buffer holds a message header and at least one full block of data, and never less than the
  // fixed minimum.
  int block = sg->sgDesc.fullBlockSize + pfsckWorkInfoMsg::Length;
  msgDataLength = block > 0x100060 ? block : 0x100060;
  msgData = new (std::nothrow) char[size_t(msgDataLength)];
  waitToSend = new (std::nothrow) int32_t[PfsckMaxNodes];
  *errP = msgData == nullptr || waitToSend == nullptr ? E_NOMEM : E_OK;
}

ParallelFsck::~ParallelFsck()
{
  delete[] msgData;
  delete[] waitToSend;
  while (received != nullptr) {
    pfsckWorkInfoReceived* n = received->next;
    delete received;
    received = n;
  }
}

// Both ends are inclusive, and the last step is cut at the last inode. With 1000 inodes per step
// and 2500 inodes, step 2 covers 2000 to 2499. The product is taken in 64 bits, so the uncut end
// cannot overflow an int.
void ParallelFsck::stepRange(int step, int64_t* startP, int64_t* endP) const
{
  *startP = int64_t(step) * inodesPerStep;
  int64_t end = (int64_t(step) + 1) * inodesPerStep - 1;
  *endP = end < fsckP->nInodes - 1 ? end : fsckP->nInodes - 1;
}

void ParallelFsck::printStep(int msgNo, const char* text, int32_t node, int step)
{
  if (!(fsckP->flags & OptVerbose) || fsckP->sock < 0)
    return;
  int64_t s, e;
  stepRange(step, &s, &e);
  fsckP->rprintf(RemoteStdout, FsckMsgSet, msgNo, text, NodeAddr::tostringx(NodeAddr(node)),
                 int(s), int(e));
}

// Returns the note for a step, adding an empty one at the head when there is none, or null when
// memory runs out. The caller holds pwMutex.
pfsckWorkInfoReceived* ParallelFsck::receivedQueue(int step)
{
  for (pfsckWorkInfoReceived* r = received; r != nullptr; r = r->next)
    if (r->step == step)
      return r;
  auto* r = new (std::nothrow) pfsckWorkInfoReceived{step, 0, 0, 0, 0, 0, received};
  if (r != nullptr)
    received = r;
  return r;
}

void ParallelFsck::receivedDequeue(int step)
{
  // Walking the links instead of the notes lets the first one be removed like any other. A step
  // without a note is left as it is.
  for (pfsckWorkInfoReceived** pp = &received; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->step == step) {
      pfsckWorkInfoReceived* r = *pp;
      *pp = r->next;
      delete r;
      return;
    }
}

// ---- the manager's pass

// Every node, the manager among them, gets about one share of the inode
// blocks.
int ParallelFsck::stepsOf(int nInodes, int inodesPerBlock, int nNodes, int* inodesPerStepP)
{
  // Both divisions round up to whole inode blocks, so no block is split between steps. With 1000
  // inodes, 32 per block and 3 nodes there are 32 blocks, a share of 8 for each of the 4 nodes,
  // 256 inodes per step and 4 steps. No inodes or no block size gives zero steps.
  int units = inodesPerBlock > 0 ? (nInodes + inodesPerBlock - 1) / inodesPerBlock : 0;
  int share = (units + nNodes) / (nNodes + 1);
  *inodesPerStepP = inodesPerBlock * share;
  return share > 0 ? (units + share - 1) / share : 0;
}

// Scans steps until getStep yields none or a scan fails. pwMutex is dropped only around the scan,
// so that requests from other nodes can be served meanwhile.
Errno ParallelFsck::managerLoop(CheckPhase ph)
{
  const int32_t me = myNodeAddr;
  for (;;) {
    pwMutex.acquire();
    int step = -1;
    if (getStep(me, &step, 1) != E_OK) {
      pwMutex.release();
      return E_OK;
    }
    printStep(195, "Node %s starting inode scan %d to %d\n", me, step);
    pfsckWorkInfoReceived* r = receivedQueue(step);
    // A step may have been with another node that failed after delivering part of its results.
    // Whatever is marked here is already in the manager's own data, so those parts are shut out of
    // the new scan.
    uint32_t merged = r != nullptr ? r->flags : 0;
    int exLow = r != nullptr ? r->startRegion : 0, exHigh = r != nullptr ? r->endRegion : -1;
    if (merged & pfsckWorkInfoReceived::subblockMap)
      fsckP->excludeRegions(exLow, exHigh, 1);
    if (merged & pfsckWorkInfoReceived::stats)
      fsckP->stats.noCount = 1;
    if (merged & pfsckWorkInfoReceived::dupFrags)
      fsckP->freezeDupFrags(1);
    pwMutex.release();
    int64_t s, e;
    stepRange(step, &s, &e);
    Errno rc = fsckP->checkRegions(ph, lowRegion, highRegion, int(s), int(e), me);
    pwMutex.acquire();
    endStep(me, step, rc, 1);
    printStep(196, "Node %s ending inode scan %d to %d\n", me, step);
    // Undoes the settings made before the scan, using the flags and region range copied then, so
    // that each is lifted exactly when it was applied.
    if (merged & pfsckWorkInfoReceived::subblockMap)
      fsckP->excludeRegions(exLow, exHigh, 0);
    fsckP->stats.noCount = 0;
    if (merged & pfsckWorkInfoReceived::dupFrags)
      fsckP->freezeDupFrags(0);
    // The note goes only once the step has ended; from then on the step's results are complete.
    receivedDequeue(step);
    pwMutex.release();
    if (rc != E_OK)
      return rc;
  }
}

Errno ParallelFsck::doCheckRegions(CheckPhase ph, int low, int high, int nInodes,
                                   int inodesPerBlock, int runFlags, int threads, int nNodesArg,
                                   int32_t* nodesArg)
{
  // At least one reply is allocated, so a pass without other nodes takes the same path.
  auto* replies = new (std::nothrow) VrcReply[size_t(nNodesArg > 0 ? nNodesArg : 1)];
  if (replies == nullptr)
    return E_NOMEM;
  int perStep = 0;
  Errno e = init(sgP, 0, stepsOf(nInodes, inodesPerBlock, nNodesArg, &perStep));
  pwMutex.acquire();
  // Only the pointer is kept, and doStop sends to this array later, so the caller's array must
  // outlive that use.
  nodes = nodesArg;
  nNodes = nNodesArg;
  phase = ph;
  lowRegion = low;
  highRegion = high;
  inodesPerStep = perStep;
  const char* name = sgP->nameP != nullptr ? sgP->nameP : "";
  int nameLen = int(std::strlen(name)) + 1;
  pfsckStartMsg start{ph, myNodeAddr, low, high, uint32_t(runFlags), threads, inodesPerStep, 0};
  // The message is the file system name with its terminator, then the start record, then any
  // fragment data, all in one buffer.
  char* body = msgData + nameLen;
  if (e == E_OK && ph == DupFrags) {
    int room = msgDataLength - nameLen - pfsckStartMsg::Length;
    // This fills in start.dupFragLength, so it must run before the record is encoded below.
    e = fsckP->exportDupFrags(room, &start.dupFragLength, body + pfsckStartMsg::Length);
  }
  std::memcpy(msgData, name, size_t(nameLen));
  start.encode(body);
  int len = nameLen + pfsckStartMsg::Length + start.dupFragLength;
  pwMutex.release();
  int failures = 0;
  if (e == E_OK && nNodesArg > 0) {
    failures = vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_START, nNodesArg, nodesArg, replies, len,
                         msgData, -1);
    // A node that could not be reached is only traced. Steps are handed out on request, so the
    // pass goes on without it.
    for (int i = 0; i < nNodesArg; i++)
      if (replies[i].status != VrcReply::success)
        TRACE_X(TRACE_FSCK, 1, HOOK_PFSCK, "PFSCK_START to %d: status %d err %d\n", nodesArg[i],
                replies[i].status, replies[i].err);
    vrcFreeReplyData(nNodesArg, replies);
  }
  delete[] replies;
  if (e != E_OK)
    return e;
  // The manager stays out of the scan only when the option is set, there are other nodes and every
  // start was delivered. Otherwise it begins scanning at once.
  bool noSteps = (runFlags & OptMgrNoSteps) && nNodesArg > 0 && failures == 0;
  int again = noSteps ? waitWorkers() : 1;
  // managerLoop's own result is not used here; the outcome of the pass is read from error below. A
  // nonzero value from waitWorkers sends the manager back for another round.
  while (again) {
    managerLoop(ph);
    again = waitWorkers();
  }
  pwMutex.acquire();
  // Closes the pass: getStepMH requires lowRegion >= 0, so a late request is answered with step
  // -1.
  lowRegion = highRegion = -1;
  e = error;
  pwMutex.release();
  return e;
}

// ---- serving steps (manager)

Errno ParallelFsck::getStepMH(RpcContext* ctx, const pfsckStepMsg& req)
{
  const int32_t sender = ctx->incarnationP->node;
  pfsckStepMsg reply = req;
  pwMutex.acquire();
  // The phase and both region bounds must match, so a message left over from an earlier pass can
  // neither end a step nor obtain one.
  bool samePass = req.phase == phase && req.lowRegion == lowRegion && req.highRegion == highRegion &&
                  lowRegion >= 0;
  if (req.step != -1 && samePass) {
    // A step is ended only while it is still recorded for this sender. If it has been given back
    // or handed to another node, the late report is ignored.
    bool held = false;
    for (ParallelWorkItem* it = items; it != nullptr; it = it->next)
      held = held || (it->node == sender && it->step == req.step);
    if (held) {
      endStep(sender, req.step, req.err, 1);
      receivedDequeue(req.step);
      printStep(196, "Node %s ending inode scan %d to %d\n", sender, req.step);
    }
  }
  // The manager's current pass goes into the reply, which lets the participant see that it is
  // working on a different one.
  reply.phase = phase;
  reply.lowRegion = lowRegion;
  reply.highRegion = highRegion;
  reply.err = E_OK;
  reply.step = -1;
  reply.startInode = reply.endInode = -1;
  // A node that reported an error gets no further step; the -1 set above tells it to finish.
  if (req.err == E_OK && samePass && getStep(sender, &reply.step, 1) == E_OK) {
    stepRange(reply.step, &reply.startInode, &reply.endInode);
    printStep(195, "Node %s starting inode scan %d to %d\n", sender, reply.step);
  }
  pwMutex.release();
  char buf[pfsckStepMsg::Length];
  reply.encode(buf);
  vrcSendReplyVa(ctx, int(sizeof buf), buf, -1);
  return E_OK;
}

// ---- the participant

Errno ParallelFsck::sendGetStep(int32_t mgr, pfsckStepMsg* msg)
{
  char buf[pfsckStepMsg::Length];
  msg->encode(buf);
  VrcReply reply;
  vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_GETSTEP, 1, &mgr, &reply, int(sizeof buf), buf, -1);
  Errno e = E_OK;
  if (reply.status != VrcReply::success) {
    e = reply.err != E_OK ? reply.err : E_IO;
  } else if (reply.reply_data == nullptr || reply.reply_len < uint32_t(pfsckStepMsg::Length)) {
    e = E_INVAL;
  } else {
    msg->decode(static_cast<const char*>(reply.reply_data), reply.nodeCharP);
  }
  // The reply data is released after decode has read it, and on the error paths as well.
  vrcFreeReplyData(1, &reply);
  return e;
}

Errno ParallelFsck::clientCheckRegions(const NodeChar* mgrChar, CheckPhase ph, int32_t mgr,
                                       int low, int high, int dupLen, const char* dupFrags)
{
  Errno err = E_OK;
  // The node must be able to hold all regions of the pass at once; regions 4 to 7 need room for 4.
  // A shortfall is not returned here but goes to the manager in the first request, which then
  // hands out no step.
  if (fsckP->regionsPerPass < high - low + 1)
    err = E_NOMEM;
  if (err == E_OK && ph == DupFrags && dupLen > 0)
    err = fsckP->importDupFrags(mgrChar, dupLen, dupFrags);
  pfsckStepMsg msg{};
  std::memcpy(msg.sgId, &sgP->uid, 8);
  int step = -1;
  int64_t start = -1, end = -1;
  for (;;) {
    // The previous answer was decoded into msg, so the request fields are written again on each
    // round.
    msg.phase = ph;
    msg.err = err;
    msg.lowRegion = low;
    msg.highRegion = high;
    msg.step = step;
    msg.startInode = start;
    msg.endInode = end;
    Errno e = sendGetStep(mgr, &msg);
    // A manager that has gone or refuses ends this node's part; the check
    // itself goes on or ends on the manager.
    if (e != E_OK) {
      TRACE_X(TRACE_FSCK, 1, HOOK_PFSCK, "PFSCK_GETSTEP to %d: err %d\n", mgr, e);
      return e;
    }
    // After a failed step the manager answers -1, and the error already reported is returned to
    // the caller as well.
    if (msg.step == -1)
      return err;
    // The manager has moved on to another phase or region range, so the step does not belong to
    // this scan.
    if (msg.phase != ph || msg.lowRegion != low || msg.highRegion != high)
      return E_INVAL;
    step = msg.step;
    start = msg.startInode;
    end = msg.endInode;
    err = fsckP->checkRegions(ph, low, high, int(start), int(end), mgr);
    // The results go out before the next request reports the step as done, because that report
    // makes the manager drop its note of what was merged.
    if (err == E_OK)
      err = clientWorkInfoSend(ph, step, low, high, int(start), int(end), mgr);
    fsckP->reinit();
  }
}

// The caller has already placed dataLen bytes behind the header space in msgData; the header is
// written in front of them just before the send. The answer's type is read directly from byte 8,
// where encode puts it, and replyType is set only on success.
Errno ParallelFsck::sendWorkInfo(int32_t mgr, pfsckWorkInfoMsg* hdr, int dataLen,
                                 uint32_t* replyType)
{
  hdr->encode(msgData);
  VrcReply reply;
  vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_WORKINFO, 1, &mgr, &reply,
            pfsckWorkInfoMsg::Length + dataLen, msgData, -1);
  Errno e = E_OK;
  if (reply.status != VrcReply::success)
    e = reply.err != E_OK ? reply.err : E_IO;
  else if (reply.reply_data == nullptr || reply.reply_len < uint32_t(pfsckWorkInfoMsg::Length))
    e = E_INVAL;
  else
    *replyType = getAt<uint32_t>(static_cast<const char*>(reply.reply_data), 8,
                                 pfsckOtherOrder(reply.nodeCharP));
  vrcFreeReplyData(1, &reply);
  return e;
}

// Asks for a turn, waits for it, then sends the results of one step as a run of messages ending in
// LastData. Every message but the first carries just a piece of a map, or nothing.
Errno ParallelFsck::clientWorkInfoSend(CheckPhase ph, int step, int low, int high, int startInode,
                                       int endInode, int32_t mgr)
{
  pfsckWorkInfoMsg h{};
  std::memcpy(h.sgID, &sgP->uid, 8);
  h.phase = ph;
  h.step = step;
  h.msgType = pfsckWorkInfoMsg::Request;
  uint32_t answer = 0;
  // The mutex is held from the request until the wait begins. GoAhead is handled under the same
  // mutex, so it cannot clear waiting before it has been set here, which would leave this thread
  // asleep.
  pwMutex.acquire();
  Errno e = sendWorkInfo(mgr, &h, 0, &answer);
  if (e == E_OK && answer == pfsckWorkInfoMsg::Wait) {
    waiting = 1;
    while (waiting && e == E_OK) {
      pwCond.wait(wrParallelFsckWorkExportWaitingOnServer,
                  "Parallel fsck work export waiting on server.\n");
      // Checked after every wake-up, because stopRequest clears waiting too and the end of the
      // wait alone does not prove that the turn has come.
      e = fsckP->checkTerminated();
    }
  } else if (e == E_OK && answer != pfsckWorkInfoMsg::GoAhead) {
    e = E_INVAL;
  }
  pwMutex.release();
  if (e != E_OK)
    return e;

  char* data = msgData + pfsckWorkInfoMsg::Length;
  const int room = msgDataLength - pfsckWorkInfoMsg::Length;
  int used = 0;
  // The export runs while the arguments are evaluated, so its length is known when the offset is
  // taken and used moves on. Lengths of 100 and 80 give offsets 0 and 100 and leave used at 180.
  auto part = [&](int* lenP, int* offP, Errno r) {
    *offP = used;
    used += *lenP;
    return r;
  };
  h.clearParts();
  e = part(&h.dupFragLength, &h.dupFragOffset,
           fsckP->exportDupFrags(room - used, &h.dupFragLength, data + used));
  if (e == E_OK)
    e = part(&h.problemListLength, &h.problemListOffset,
             fsckP->problemListP->Export(room - used, &h.problemListLength, data + used));
  if (e == E_OK && ph == DupFrags) {
    // This phase sends no maps or statistics, so its single message also ends the turn.
    h.msgType = pfsckWorkInfoMsg::LastData;
    return sendWorkInfo(mgr, &h, used, &answer);
  }
  if (e == E_OK)
    e = part(&h.repStatsLength, &h.repStatsOffset,
             fsckP->repStats.Export(room - used, &h.repStatsLength, data + used));
  if (e == E_OK)
    e = part(&h.statsLength, &h.statsOffset,
             fsckP->stats.Export(room - used, &h.statsLength, data + used));
  if (e != E_OK)
    return e;
  bool lastSent = false;
  // The first piece of the map shares its message with the parts gathered above; later pieces have
  // the whole room. The export sets the last inode it covered in to, and the next piece starts one
  // past it.
  for (int64_t from = startInode; !fsckP->inodeMapIsEmpty() && from <= endInode;) {
    int64_t to = endInode;
    h.inodeMapOffset = used;
    e = fsckP->exportInodeMap(from, endInode, room - used, &h.inodeMapLength, data + used, &to);
    if (e != E_OK)
      return e;
    h.inodeMapStartInode = from;
    h.inodeMapEndInode = to;
    h.msgType = pfsckWorkInfoMsg::Data;
    if ((e = sendWorkInfo(mgr, &h, used + h.inodeMapLength, &answer)) != E_OK)
      return e;
    h.clearParts();
    used = 0;
    from = to + 1;
  }
  for (int from = low; !fsckP->subblockMapIsEmpty() && from <= high;) {
    int to = high;
    h.subblockMapOffset = used;
    e = fsckP->exportSubblockMap(from, high, room - used, &h.subblockMapLength, data + used, &to);
    if (e != E_OK)
      return e;
    h.subblockStartRegion = from;
    h.subblockEndRegion = to;
    // When the piece reaches the last region of the file system, it closes the turn itself and
    // saves a separate closing message.
    lastSent = to >= fsckP->nRegions - 1;
    h.msgType = lastSent ? pfsckWorkInfoMsg::LastData : pfsckWorkInfoMsg::Data;
    if ((e = sendWorkInfo(mgr, &h, used + h.subblockMapLength, &answer)) != E_OK)
      return e;
    h.clearParts();
    used = 0;
    from = to + 1;
  }
  if (lastSent)
    return E_OK;
  // LastData must go out even with no data in it, since it is what makes the manager free the
  // turn. If both maps were empty, it also carries the parts gathered above.
  h.msgType = pfsckWorkInfoMsg::LastData;
  return sendWorkInfo(mgr, &h, used, &answer);
}

// ---- receiving work information (manager)

Errno ParallelFsck::mergeMaps(const NodeChar* sender, const pfsckWorkInfoMsg* m, const char* data,
                              int dataLen, pfsckWorkInfoReceived* r)
{
  Errno e = E_OK;
  if (m->inodeMapLength > 0) {
    if (m->inodeMapEndInode < m->inodeMapStartInode ||
        m->inodeMapOffset + int64_t(m->inodeMapLength) > dataLen)
      return E_INVAL;
    bool have = (r->flags & pfsckWorkInfoReceived::inodeMap) != 0;
    // One start and one end describe everything merged for the step, so pieces must join up. With
    // 0 to 999 merged, a piece for 0 to 499 is skipped as known, 1000 to 1499 extends the range,
    // and 1200 to 1499 is refused.
    bool inside = have && m->inodeMapStartInode >= r->startInode && m->inodeMapEndInode <= r->endInode;
    if (!inside) {
      if (have && m->inodeMapStartInode != r->endInode + 1)
        return E_INVAL;
      e = fsckP->importInodeMap(sender, m->inodeMapStartInode, m->inodeMapEndInode,
                                m->inodeMapLength, data + m->inodeMapOffset);
      if (e != E_OK)
        return e;
      if (!have)
        r->startInode = int32_t(m->inodeMapStartInode);
      // The range moves only after the import has succeeded, so a failed piece does not count as
      // merged.
      r->endInode = int32_t(m->inodeMapEndInode);
      r->flags |= pfsckWorkInfoReceived::inodeMap;
    }
  }
  if (m->subblockMapLength > 0) {
    if (m->subblockEndRegion < m->subblockStartRegion ||
        m->subblockMapOffset + int64_t(m->subblockMapLength) > dataLen)
      return E_INVAL;
    bool have = (r->flags & pfsckWorkInfoReceived::subblockMap) != 0;
    // The subblock map is the last thing merged, so a known piece can end the method here.
    if (have && m->subblockStartRegion >= r->startRegion && m->subblockEndRegion <= r->endRegion)
      return E_OK;
    if (have && m->subblockStartRegion != r->endRegion + 1)
      return E_INVAL;
    e = fsckP->importSubblockMap(sender, m->subblockStartRegion, m->subblockEndRegion,
                                 m->subblockMapLength, data + m->subblockMapOffset);
    if (e != E_OK)
      return e;
    if (!have)
      r->startRegion = m->subblockStartRegion;
    r->endRegion = m->subblockEndRegion;
    r->flags |= pfsckWorkInfoReceived::subblockMap;
  }
  return E_OK;
}

Errno ParallelFsck::serverWorkInfoReceive(const NodeChar* sender, const pfsckWorkInfoMsg* m,
                                          const char* data, int dataLen)
{
  if (fsckP->flags & OptDumpAll)
    m->dump(-1);
  pfsckWorkInfoReceived* r = receivedQueue(m->step);
  if (r == nullptr)
    return E_NOMEM;
  struct Part {
    int32_t len, off;
    uint32_t bit;
  } parts[] = {{m->repStatsLength, m->repStatsOffset, pfsckWorkInfoReceived::repStats},
               {m->dupFragLength, m->dupFragOffset, pfsckWorkInfoReceived::dupFrags},
               {m->problemListLength, m->problemListOffset, pfsckWorkInfoReceived::problemList},
               {m->statsLength, m->statsOffset, pfsckWorkInfoReceived::stats}};
  for (const Part& p : parts) {
    // A part already merged for this step is passed over. When another node repeats the step, its
    // counts would otherwise be added a second time.
    if (p.len <= 0 || (r->flags & p.bit))
      continue;
    // The sum is taken in 64 bits, so a large offset and length cannot wrap past the test.
    if (p.off < 0 || int64_t(p.off) + p.len > dataLen)
      return E_INVAL;
    const char* at = data + p.off;
    Errno e = p.bit == pfsckWorkInfoReceived::repStats ? fsckP->repStats.import(sender, p.len, at)
            : p.bit == pfsckWorkInfoReceived::dupFrags ? fsckP->importDupFrags(sender, p.len, at)
            : p.bit == pfsckWorkInfoReceived::problemList
                ? fsckP->problemListP->import(sender, p.len, at)
                : fsckP->stats.import(sender, p.len, at);
    if (e != E_OK)
      return e;
    // Set only after the import succeeded, so a part that failed is taken when it is sent again.
    r->flags |= p.bit;
  }
  return mergeMaps(sender, m, data, dataLen, r);
}

// Handles both directions: Request and the data types arrive at the manager, GoAhead at a waiting
// participant. A refused message returns its error before any reply is sent here, whereas a merge
// error is returned only after the reply and the passing on of the turn.
Errno ParallelFsck::workInfoMH(RpcContext* ctx, const pfsckWorkInfoMsg& m, const char* data,
                               int dataLen)
{
  const int32_t sender = ctx->incarnationP->node;
  pfsckWorkInfoMsg reply{};
  reply.msgType = m.msgType;
  Errno merge = E_OK;
  Errno e = E_OK;
  pwMutex.acquire();
  switch (m.msgType) {
    case pfsckWorkInfoMsg::Request:
      if (sender == nodeInfoIntransit || waitIndex + 1 >= PfsckMaxNodes)
        e = E_INVAL;
      else
        waitToSendQueue(sender);
      // A request is answered with Wait even when nobody has the turn; the turn itself comes as a
      // separate GoAhead.
      reply.msgType = pfsckWorkInfoMsg::Wait;
      break;
    case pfsckWorkInfoMsg::GoAhead:
      waiting = 0;
      pwCond.broadcast(0);
      break;
    case pfsckWorkInfoMsg::Data:
    case pfsckWorkInfoMsg::LastData:
      // Data is accepted only from the node whose turn it is.
      if (sender != nodeInfoIntransit) {
        e = E_INVAL;
        break;
      }
      merge = serverWorkInfoReceive(ctx->nodeCharP, &m, data, dataLen);
      // The turn ends with the last message even if its merge failed, so the other waiting nodes
      // are not held up.
      if (m.msgType == pfsckWorkInfoMsg::LastData)
        nodeInfoIntransit = -1;
      break;
    default:
      e = E_INVAL;
  }
  pwMutex.release();
  if (e != E_OK)
    return e;
  char buf[pfsckWorkInfoMsg::Length];
  reply.encode(buf);
  vrcSendReplyVa(ctx, int(sizeof buf), buf, -1);
  // The reply must leave before the next turn is offered. The requester holds its own pwMutex
  // until the reply arrives, and its GoAhead handler needs that mutex; offering the turn first
  // would leave both nodes waiting for each other.
  if (m.msgType != pfsckWorkInfoMsg::GoAhead) {
    pwMutex.acquire();
    if (nodeInfoIntransit == -1)
      informNextWaiter();
    pwMutex.release();
  }
  return merge;
}

// ---- turns

void ParallelFsck::waitToSendQueue(int32_t node)
{
  // waitIndex is the index of the last entry, -1 when there is none, so the test keeps the new
  // slot inside the array.
  ASSERT(waitIndex + 1 < PfsckMaxNodes && node != nodeInfoIntransit);
  waitToSend[++waitIndex] = node;
}

// With -1 it takes the newest entry: after 3, 5 and 8 have queued, 8 comes out first. With a node
// number it removes that node and closes the gap, keeping the order of the rest. It returns -1
// when nothing was removed.
int32_t ParallelFsck::waitToSendDequeue(int32_t node)
{
  if (waitIndex < 0)
    return -1;
  if (node == -1)
    return waitToSend[waitIndex--];
  for (int i = 0; i <= waitIndex; i++)
    if (waitToSend[i] == node) {
      for (int j = i; j < waitIndex; j++)
        waitToSend[j] = waitToSend[j + 1];
      waitIndex--;
      return node;
    }
  return -1;
}

// Called with pwMutex held and no turn in progress. A node that cannot be reached has its failure
// handled and the next one is tried, until one accepts or none is left and nodeInfoIntransit stays
// -1.
void ParallelFsck::informNextWaiter()
{
  for (;;) {
    int32_t next = waitToSendDequeue(-1);
    nodeInfoIntransit = next;
    if (next == -1)
      return;
    pfsckWorkInfoMsg go{};
    std::memcpy(go.sgID, &sgP->uid, 8);
    go.msgType = pfsckWorkInfoMsg::GoAhead;
    go.phase = phase;
    char buf[pfsckWorkInfoMsg::Length];
    go.encode(buf);
    VrcReply reply;
    vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_WORKINFO, 1, &next, &reply, int(sizeof buf), buf, -1);
    bool ok = reply.status == VrcReply::success;
    vrcFreeReplyData(1, &reply);
    if (ok)
      return;
    handleNodeFailure(1, &next);
  }
}

// Packs the nodes that are up towards the front in place; j never passes i, so no entry is
// overwritten before it is read. With none left waitIndex becomes -1, the empty state.
void ParallelFsck::cleanFailedWaiters()
{
  int j = 0;
  for (int i = 0; i <= waitIndex; i++)
    if (nodeStatusFn(waitToSend[i]) == NodeStatusValues::nsUp)
      waitToSend[j++] = waitToSend[i];
  waitIndex = j - 1;
}

// ---- stop and node failure

void ParallelFsck::doStop()
{
  pwMutex.acquire();
  // The count and the pointer are copied under the mutex, which is then released, so it is not
  // held while the nodes answer.
  int n = nNodes;
  int32_t* dests = nodes;
  pwMutex.release();
  if (n <= 0 || dests == nullptr)
    return;
  auto* replies = new (std::nothrow) VrcReply[size_t(n)];
  if (replies == nullptr) {
    error = E_NOMEM;
    return;
  }
  uint8_t id[8];
  std::memcpy(id, &sgP->uid, 8);
  vrcSendVa(PFSCK_SERVICE_WORD, PFSCK_STOP, n, dests, replies, 8, id, -1);
  vrcFreeReplyData(n, replies);
  delete[] replies;
}

// The stop mark is set and waiting cleared under one hold of the mutex, so a sender that wakes
// finds both changes.
void ParallelFsck::stopRequest()
{
  pwMutex.acquire();
  fsckP->stopRequested = 1;
  waiting = 0;
  pwCond.broadcast(0);
  pwMutex.release();
}

// Leaves waiting as it is: the sender wakes, calls checkTerminated again and goes back to sleep if
// there is no reason to end.
void ParallelFsck::wakeSender()
{
  pwMutex.acquire();
  pwCond.broadcast(0);
  pwMutex.release();
}

void ParallelFsck::handleNodeFailurePhase0(int32_t mgr)
{
  if (mgr != myNodeAddr) {
    // On a participant only the manager's state matters, since without it no turn or further step
    // would come.
    if (nodeStatusFn(mgr) != NodeStatusValues::nsUp)
      stopRequest();
    return;
  }
  pwMutex.acquire();
  int32_t any = -1;
  handleNodeFailure(1, &any);
  // Failed nodes leave the queue before a turn is passed on below, so that the turn is not offered
  // to a node known to be down.
  cleanFailedWaiters();
  // The LastData of a failed node will not come, so its turn is ended here; otherwise the queue
  // would stand still.
  if (nodeInfoIntransit != -1 && nodeStatusFn(nodeInfoIntransit) != NodeStatusValues::nsUp) {
    nodeInfoIntransit = -1;
    informNextWaiter();
  }
  pwCond.broadcast(0);
  pwMutex.release();
}

void ParallelFsck::dump(int fd)
{
  dcprintf(fd, "  ParallelFsck:\n");
  dcprintf(fd, "    sgP................%s\n", sgP->nameP != nullptr ? sgP->nameP : "");
  dcprintf(fd, "    msgDataLength......%d\n", msgDataLength);
  dcprintf(fd, "    nodeInfoIntransit..%s\n", NodeAddr::tostringx(NodeAddr(nodeInfoIntransit)));
  dcprintf(fd, "    waitIndex..........%d\n", waitIndex);
  // The entry printed last is the one that gets the next turn.
  for (int i = 0; i <= waitIndex; i++)
    dcprintf(fd, "    waitToSend[%d].....%s\n", i, NodeAddr::tostringx(NodeAddr(waitToSend[i])));
  for (pfsckWorkInfoReceived* r = received; r != nullptr; r = r->next)
    r->dump(fd);
  ParallelWork::dump(fd);
}
