// The daemon's side of data shipping's kernel requests (start, stop and
// abort hints, transfers, prefetches), the registration of the service and
// of the requests, and the node's byte budget of transfer space.
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "fs/cache/FsInit.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/DataShipParms.h"
#include "fs/mnode/Metanode.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"

namespace {

constexpr Errno E_START_NO_MNODE = 233;

bool nativeBig() { return std::endian::native == std::endian::big; }

int32_t metanodeOf(OpenFile* ofP)
{
  if (ofP->mnodeLk.getMetanodeStatus() != mnodeNotMetanode)
    return myNodeAddr;
  return MnodeAddr(ofP);
}

// One message to one node with its reply; a failed node is 116.
Errno sendOne(int32_t dest, int type, const ByteWriter& w, VrcReply* rep)
{
  vrcSendVa(DS_SERVICE_WORD, type, 1, &dest, rep, w.len(), w.data(), -1);
  if (rep->status == VrcReply::node_failed)
    return E_NOT_MOUNTED;
  if (rep->status != VrcReply::success)
    return rep->err != E_OK ? rep->err : E_NODE_FAILED;
  return E_OK;
}

// The agents named by node number, as node addresses; a partition must be
// whole blocks so that the agent rule and the prefetch division hold.
Errno agentAddrs(const MBDataShipStartHintParms* p, int blockSize, std::vector<int32_t>* out)
{
  if (p->nAgents == 0)
    return p->partitionSize == 0 ? Errno(E_OK) : E_INVAL;
  if (p->nAgents < 0 || p->nAgents > DS_MAX_NODES || p->agentListP == nullptr ||
      p->partitionSize < blockSize || p->partitionSize % blockSize != 0)
    return E_INVAL;
  for (int i = 0; i < p->nAgents; i++) {
    int32_t addr = -1;
    if (theClusterCfg == nullptr || theClusterCfg->getNodeAddr(p->agentListP[i], &addr, 0) != E_OK)
      return E_INVAL;
    out->push_back(addr);
  }
  return E_OK;
}

void HandleMBDataShipStartHint(KernelMailbox* mbP)
{
  auto* p = mbP->parms<MBDataShipStartHintParms>();
  p->dsId = 0;
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  OpenFile* of = p->ofP;
  std::vector<int32_t> agents;
  Errno e = of == nullptr ? E_INVAL : agentAddrs(p, of->metadata.dataBytesPerFileBlock, &agents);
  // Direct I/O bypasses the agents' caches: the two do not mix.
  if (e == E_OK && __atomic_load_n(&of->dioCount, __ATOMIC_ACQUIRE) > 0)
    e = E_INVAL;
  if (e == E_OK && p->nInstances < 1)
    e = E_INVAL;
  if (e == E_OK) {
    of->mutex.acquire();
    int32_t mode = of->dsOFState.dsMode;
    int32_t mn = metanodeOf(of);
    of->mutex.release();
    if (mode != notDataShipping && mode != enteringP1DataShipping)
      e = E_INVAL;
    else if (mn < 0)
      e = E_NO_MNODE;
    else {
      DsHintRequest h;
      h.f = dsFileIdOf(of);
      h.nInstances = p->nInstances;
      h.openFlags = p->openFlags;
      h.partitionSize = p->partitionSize;
      h.agents = agents;
      ByteWriter w(nativeBig());
      dsPutHint(w, h);
      VrcReply rep;
      e = sendOne(mn, dsMNStartHint, w, &rep);
      if (e == E_NOT_MOUNTED)
        e = E_NO_MNODE;
      ByteReader r(rep.reply_data, rep.reply_len, false);
      if (e == E_OK && !r.bytes(&p->dsId, 8))
        e = E_INVAL;
      vrcFreeReplyData(1, &rep);
    }
  }
  p->result = e;
  TRACE_X(TRACE_DS, 1, 0x30C14001, "HandleMBDataShipStartHint: result %d\n", e);
}

void HandleMBDataShipStopHint(KernelMailbox* mbP)
{
  auto* p = mbP->parms<MBDataShipStopHintParms>();
  if (p->ofP == nullptr) {
    p->result = E_INVAL;
    return;
  }
  ByteWriter w(nativeBig());
  dsPut(w, dsFileIdOf(p->ofP));
  dsPutId(w, p->dsId);
  VrcReply rep;
  p->result = sendOne(p->coordinator, dsMNStopHint, w, &rep);
  vrcFreeReplyData(1, &rep);
}

void HandleMBDataShipAbort(KernelMailbox* mbP)
{
  auto* p = mbP->parms<MBDataShipAbortParms>();
  if (p->ofP == nullptr)
    return;
  lockDSMNodeState(p->ofP);
  DataShipMetaNodeState* m = dsMNState(p->ofP);
  if (m != nullptr && m->mode == enteringP1DataShipping && m->mnDataShipID == p->dsId)
    doDSAbortM(p->ofP, 0, E_INTR);
  unlockDSMNodeState(p->ofP);
}

void HandleMBDataShipXfer(KernelMailbox* mbP)
{
  auto* p = mbP->parms<MBDataShipXferParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  char* buf = p->bufP;
  int32_t chunk = 0;
  std::memcpy(&chunk, buf + 4, 4);
  ByteReader r(buf + 8, DS_RW_HDR, nativeBig());
  DsRWRequest q;
  if (!dsGetRW(r, &q) || q.bufLen > chunk) {
    p->result = E_INVAL;
    return;
  }
  char* data = buf + DS_BUF_HDR;
  DsRWReply a;
  Errno e;
  if (p->agent == myNodeAddr) {
    e = q.op == 0 ? dsAgentRead(q, myNodeAddr, &a, data) : dsAgentWrite(q, myNodeAddr, data, &a);
  } else {
    VrcReply rep;
    int32_t dest = p->agent;
    if (q.op == 0)
      vrcSendVa(DS_SERVICE_WORD, dsReadData, 1, &dest, &rep, DS_RW_HDR, buf + 8, -1);
    else
      vrcSendVa(DS_SERVICE_WORD, dsWriteData, 1, &dest, &rep, DS_RW_HDR, buf + 8, q.bufLen, data,
                -1);
    e = rep.status == VrcReply::node_failed ? E_NOT_MOUNTED
        : rep.status == VrcReply::success   ? Errno(E_OK)
        : rep.err != E_OK                   ? rep.err
                                            : E_NODE_FAILED;
    ByteReader rr(rep.reply_data, rep.reply_len, rep.nodeCharP && rep.nodeCharP->bigEndian);
    // An agent's count never runs past what was asked or what it sent.
    if (e == E_OK && (!dsGetReply(rr, &a) || a.nBytesXfered > q.bufLen ||
                      (q.op == 0 && !rr.has((uint32_t)a.nBytesXfered))))
      e = E_INVAL;
    if (e == E_OK && q.op == 0)
      std::memcpy(data, rr.rest(), (size_t)a.nBytesXfered);
    vrcFreeReplyData(1, &rep);
  }
  if (e == E_OK)
    dsPutReply(p->reply, a);
  p->result = e;
  TRACE_X(TRACE_DS, 3, 0x30C14002, "HandleMBDataShipXfer: agent %d op %d result %d bytes %d\n",
          p->agent, q.op, e, e == E_OK ? a.nBytesXfered : 0);
}

void HandleMBDataShipPrefetch(KernelMailbox* mbP)
{
  auto* p = mbP->parms<MBDataShipPrefetchParms>();
  Errno unused = E_OK;
  if (requestRefused(READY_NONZERO, &unused))
    return;
  int32_t dest = p->agent;
  vrcSendVa(DS_SERVICE_WORD, dsMsgPrefetch, 1, &dest, nullptr, 40, p->prefetch, -1);
}

}  // namespace

DsBufferQ::DsBufferQ(int32_t total)
    : mutex(mtxDataShippingBufferQueueMutex), totalBytes(total), bytesAvail(total), nWaited(0),
      nGranted(0), nextTicket(0), serving(0), nWaiters(0),
      spaceCond(&mutex, cvDataShippingBufferSpaceWaiters)
{
}

void DataShipBuffer::classInit()
{
  static const VrcMsgDesc table[DS_MSG_TYPES] = {
      {mhReadData, "dsReadData", 0},        {mhWriteData, "dsWriteData", 0},
      {mhMNStartDSHint, "dsMNStartHint", 0}, {mhMNStopDSHint, "dsMNStopHint", 0},
      {mhDSVote, "dsVoteBegin", 0},         {mhBeginDS, "dsBegin", 0},
      {mhEndDS, "dsEnd", 0},                {mhFlushEndDS, "dsFlushEnd", 0},
      {mhAbortDS, "dsAbort", 0},            {mhDSQueryWriters, "dsQueryWriters", 0},
      {mhDSUpdateMode, "dsUpdateMode", 0},  {mhDSPrefetch, "dsMsgPrefetch", 0},
  };
  Errno rc = vrcRegisterService(DS_SERVICE, 1, DS_MSG_TYPES, table);
  ASSERT_TEXT(rc == E_OK, "rc == 0");
  if (SharedSegmentBase != nullptr && SharedSegmentBase->dsQueueP == nullptr) {
    Errno e = E_OK;
    void* mem = shAlloc(int(sizeof(DsBufferQ)), 3, 0, &e, "dsBufferQ");
    ASSERT_TEXT(mem != nullptr, "dsBufferQueueP != __null");
    SharedSegmentBase->dsQueueP = new (mem) DsBufferQ(DataShipBufSize);
  }
}

void DataShipBuffer::registerMBHandlers()
{
  struct Entry {
    MailboxMsgType type;
    MailboxHandler fn;
    int size;
    ThreadName name;
    MailboxMsgDisposition disp;
  };
  const Entry entries[] = {
      {MBDataShipPrefetch, HandleMBDataShipPrefetch, int(sizeof(MBDataShipPrefetchParms)),
       thnDSPrefetchHandler, sendReply},
      {MBDataShipXfer, HandleMBDataShipXfer, int(sizeof(MBDataShipXferParms)), thnDSXferHandler,
       sendReply},
      {MBDataShipStartHint, HandleMBDataShipStartHint, int(sizeof(MBDataShipStartHintParms)),
       thnDSStartHandler, sendReply},
      {MBDataShipStopHint, HandleMBDataShipStopHint, int(sizeof(MBDataShipStopHintParms)),
       thnDSStopHandler, sendReply},
      {MBDataShipAbort, HandleMBDataShipAbort, int(sizeof(MBDataShipAbortParms)),
       thnDSAbortHandler, returnToFreeList},
  };
  for (const Entry& e : entries)
    Mailbox::registerHandler(e.type, MBKernelWorker, e.fn, MB_PART_HEADER + e.size, e.name,
                             e.disp);
}
