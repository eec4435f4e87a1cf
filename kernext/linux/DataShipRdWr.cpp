// Reads and writes of a file in data shipping: the request is cut into
// chunks that each lie in one block of one partition.  A chunk of a
// partition this node serves goes through its own cache under the file's
// agent instance; every other chunk goes to its agent through the daemon
// (request 47) in a transfer buffer drawn from the node's byte budget,
// which grants in arrival order.  The blocks the instance's access pattern
// predicts ride along, four at the most per chunk, for their agents to
// read ahead.  No inode lock is held while a chunk is out, so the agent's
// node can take the tokens it needs.
#include <cstring>

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/DataShipParms.h"
#include "kernext/KernelRequest.h"
#include "classes/basic/WaitReasons.h"
#include "kernext/linux/ReadWrite.h"
#include "platform/host/Cxi.h"
#include "tasking/SharedSeg.h"

namespace {

constexpr Errno E_NFS_WRITE = 26;

DsBufferQ* budget()
{
  return SharedSegmentBase != nullptr ? static_cast<DsBufferQ*>(SharedSegmentBase->dsQueueP)
                                      : nullptr;
}

// The budget with its mutex held; 307 when no daemon made it.
Errno lockBudget(DsBufferQ** qP)
{
  *qP = budget();
  return *qP == nullptr ? E_DAEMON_DEATH : (*qP)->mutex.kAcquire();
}

}  // namespace

Errno requestDSBytes(int n)
{
  DsBufferQ* q = nullptr;
  Errno e = lockBudget(&q);
  if (e != E_OK)
    return e;
  if (q->nWaiters == 0 && n <= q->bytesAvail) {
    q->nGranted++;
    q->bytesAvail -= n;
    q->mutex.release();
    return E_OK;
  }
  q->nWaited++;
  uint32_t ticket = q->nextTicket++;
  q->nWaiters++;
  while (q->serving != ticket || n > q->bytesAvail) {
    e = q->spaceCond.kWait(wrWaitingForDsBufferBytesToBecomeAvailable,
                           "waiting for ds buffer bytes to become available");
    if (e != E_OK)
      return e;   // the daemon is gone: the queue goes with it
  }
  q->bytesAvail -= n;
  q->serving++;
  q->nWaiters--;
  // The next in line may fit too.
  q->spaceCond.broadcast(0);
  q->mutex.release();
  return E_OK;
}

Errno relinquishDSBytes(int n)
{
  DsBufferQ* q = nullptr;
  Errno e = lockBudget(&q);
  if (e != E_OK)
    return e;
  q->bytesAvail += n;
  if (q->nWaiters > 0)
    q->spaceCond.broadcast(0);
  q->mutex.release();
  return E_OK;
}

namespace {

constexpr int LARGE_ACCESS_BLOCKS = 3;

ThMutex& listMutex() { return gblFS()->prefetchListMutex; }

// The access in the instance's history: a changed pattern, or a large
// random access, chooses the strategy anew and queues its prefetches.
Errno planDSPrefetch(OpenInstance* oiP, bool isRead, const cxiUio_t* uioP, const BlockGeometry& g,
                     bool* largeP)
{
  if (Errno e = listMutex().kAcquire(); e != E_OK)
    return e;
  PrefetchState& pre = oiP->pre;
  unsigned changed =
      pre.updateAccessHistoryM(isRead, uioP->uio_offset, g.blockOf(uioP->uio_offset), uioP->uio_resid);
  *largeP = pre.accPattern == accRandom &&
            uioP->uio_resid >= (int64_t)LARGE_ACCESS_BLOCKS * g.blockSize;
  if (changed || *largeP) {
    if (pre.accPattern == accRandom)
      oiP->clearDSPrefetchesM();
    pre.initPrefetchStrategyM(g.blockSize, g.log2);
    oiP->queueDSPrefetchesM();
  }
  listMutex().release();
  return E_OK;
}

// Up to four queued prefetches move to the sent ones and into the request.
void takeDSPrefetchesM(OpenInstance* oiP, DsRWRequest* q)
{
  q->nPrefetch = 0;
  while (q->nPrefetch < 4) {
    PrefetchSpec* p = oiP->pendingPrefetchList.preDequeueM();
    if (p == nullptr)
      break;
    q->prefetch[q->nPrefetch++] = p->blk;
    oiP->pendingReleaseList.preEnqueueM(p);
  }
  PrefetchState& pre = oiP->pre;
  if (pre.prev1Block != pre.prev2Block)
    pre.dsAccessHistory = (int32_t)(((uint32_t)pre.dsAccessHistory << 1) | 0x80000000u | 1u);
}

// After a whole chunk the prefetches move on as the access pattern says.
void advanceDSPrefetches(OpenInstance* oiP, int64_t block, bool endsBlock, bool large)
{
  if (listMutex().kAcquire() != E_OK)
    return;
  PrefetchState& pre = oiP->pre;
  bool moves = false;
  int64_t drop = block;
  switch (pre.accPattern) {
    case accRandom: moves = large; break;
    case accSeq: moves = endsBlock; break;
    case accFuzzySeq:
      moves = block >= pre.accData + 2;
      drop = pre.accData;
      if (moves)
        pre.advanceWindowM();
      break;
    default: break;
  }
  if (moves) {
    oiP->dequeueDSPrefetchesM(drop);
    pre.nextAccessBlock++;
    if (pre.accPattern != accRandom && pre.nBuffersCouldUse < 0x7FFF)
      pre.nBuffersCouldUse++;
    oiP->queueDSPrefetchesM();
  }
  listMutex().release();
}

struct Chunk {
  int64_t offset;
  int len;
  bool cut;       // shorter than the block for the budget's sake
  int32_t agent;
  int64_t partition;
};

// The next chunk: the rest of the block, within the request and the budget.
Chunk nextChunk(const OpenFile* ofP, const DataShipMapping* map, const cxiUio_t* uioP,
                int budgetBytes)
{
  const int bs = ofP->metadata.dataBytesPerFileBlock;
  Chunk c;
  c.offset = uioP->uio_offset;
  c.len = bs - (int)(c.offset % bs);
  if (c.len > uioP->uio_resid)
    c.len = uioP->uio_resid;
  c.cut = c.len + DS_BUF_HDR > budgetBytes;
  if (c.cut)
    c.len = budgetBytes - DS_BUF_HDR;
  c.partition = c.offset / map->dsPartitionSize;
  int64_t inPart = map->dsPartitionSize - c.offset % map->dsPartitionSize;
  if (c.len > inPart)
    c.len = (int)inPart;
  c.agent = map->dsAgentListP[c.partition % map->nDSMapSlots].value();
  return c;
}

// One chunk shipped and answered; *doneP the bytes the agent moved.
Errno shipChunk(KernelOperation* kop, OpenInstance* oiP, const Chunk& c, bool isRead, bool append,
                int appendLen, cxiUio_t* uioP, DsRWReply* a)
{
  OpenFile* ofP = oiP->ofP;
  int msgLen = c.len + DS_BUF_HDR;
  Errno e = requestDSBytes(msgLen);
  if (e != E_OK)
    return e;
  {
    KernelRequest req;
    e = req.take(kop, MBDataShipXfer);
    char* buf = e == E_OK ? static_cast<char*>(req.buffer(msgLen, "DataShipBuffer", &e)) : nullptr;
    if (buf != nullptr) {
      std::memset(buf, 0, DS_BUF_HDR);
      std::memcpy(buf + 4, &c.len, 4);
      DsRWRequest q;
      q.f = dsFileIdOf(ofP);
      q.dsId = oiP->dsOIState.localDataShipID != 0 ? oiP->dsOIState.localDataShipID
                                                   : ofP->dsOFState.dataShipID;
      q.op = isRead ? 0 : append ? 2 : 1;
      q.append = append;
      q.offset = c.offset;
      q.bufLen = c.len;
      q.appendLen = append ? appendLen : 0;
      q.partition = c.partition;
      if ((e = listMutex().kAcquire()) == E_OK) {
        takeDSPrefetchesM(oiP, &q);
        listMutex().release();
      }
      dsPutRW(reinterpret_cast<unsigned char*>(buf + 8), q);
      if (!isRead) {
        oiP->flags |= OIF_HAS_WRITTEN;
        e = cxiUXfer(buf + DS_BUF_HDR, c.len, CXI_UIO_WRITE, uioP);
      }
      auto* p = req.parms<MBDataShipXferParms>();
      p->agent = c.agent;
      p->bufP = buf;
      if (e == E_OK && (e = req.send()) == E_OK)
        e = p->result;
      if (e == E_OK) {
        ByteReader r(p->reply, DS_RW_REPLY, std::endian::native == std::endian::big);
        if (!dsGetReply(r, a) || a->nBytesXfered > c.len)
          e = E_INVAL;
      }
      if (e == E_OK && isRead)
        e = cxiUXfer(buf + DS_BUF_HDR, a->nBytesXfered, CXI_UIO_READ, uioP);
    }
  }
  (void)relinquishDSBytes(msgLen);
  return e;
}

// Raises *p to v at least.
void raiseTo(int64_t* p, int64_t v)
{
  int64_t cur = __atomic_load_n(p, __ATOMIC_ACQUIRE);
  while (v > cur &&
         !__atomic_compare_exchange_n(p, &cur, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

// This node's view of the size follows its own shipped writes; the agents
// record the blocks and the size the metanode learns, so the view counts
// no change of the inode here.  The last block moves first, with the size:
// on the metanode a size ahead of it would answer a peer's fetch of those
// blocks' addresses with "past the end", and the peer would read holes.
void raiseSizeView(OpenFile* ofP, int64_t end, const BlockGeometry& g)
{
  if (end <= 0)
    return;
  raiseTo(&ofP->metadata.lastDataBlock, g.blockOf(end - 1));
  raiseTo(&ofP->metadata.inode.h.fileSize, end);
}

Errno shipRequest(KernelOperation* kop, OpenInstance* oiP, OpenFile* ofP, cxiUio_t* uioP,
                  FileUID fileId, LkObj::LockModeEnum* heldModeP, int tag, bool isRead, bool append,
                  int appendLen, const BlockGeometry& g, bool large, OpenInstance* agentP,
                  cxiNode_t* cnP);

}  // namespace

Errno dsRdWr(KernelOperation* kop, KARVVInfo* vinfoP, OpenFile* ofP, int, cxiUio_t* uioP,
             FileUID fileId, LkObj::LockModeEnum* heldModeP, int tag, int isRead, ext_cred_t*,
             cxiNode_t* cnP)
{
  OpenInstance* oiP = instanceOf(vinfoP);
  if (!isRead && (oiP->flags & OIF_IS_NFS))
    return E_NFS_WRITE;
  if (oiP->dsOIState.dsStale)
    return E_NOT_MOUNTED;
  DsBufferQ* q = budget();
  if (q == nullptr)
    return E_DAEMON_DEATH;
  const bool append = !isRead && (oiP->openFlags & RW_O_APPEND);
  const int appendLen = uioP->uio_resid;
  const BlockGeometry g = geometryOf(ofP);
  bool large = false;
  if (Errno e = planDSPrefetch(oiP, isRead != 0, uioP, g, &large); e != E_OK)
    return e;
  // This node's agent instance serves the chunks of its own partitions.
  auto* agentP = static_cast<OpenInstance*>(ofP->dsOFState.dsAgentOiP);
  if (agentP != nullptr && agentP->holdInst() != E_OK)
    return E_DS_NOT_IN_EPISODE;
  Errno e = shipRequest(kop, oiP, ofP, uioP, fileId, heldModeP, tag, isRead != 0, append, appendLen,
                        g, large, agentP, cnP);
  if (agentP != nullptr)
    agentP->releaseInst();
  // The prefetches of a large access, or of an episode that ended, go.
  if ((large || e == E_AGAIN) && listMutex().kAcquire() == E_OK) {
    oiP->clearDSPrefetchesM();
    listMutex().release();
  }
  return e;
}

namespace {

Errno shipRequest(KernelOperation* kop, OpenInstance* oiP, OpenFile* ofP, cxiUio_t* uioP,
                  FileUID fileId, LkObj::LockModeEnum* heldModeP, int tag, bool isRead, bool append,
                  int appendLen, const BlockGeometry& g, bool large, OpenInstance* agentP,
                  cxiNode_t* cnP)
{
  DsBufferQ* q = budget();
  bool first = true;
  while (uioP->uio_resid > 0) {
    if (!inDataShipping(ofP))
      return E_AGAIN;
    const auto* map = static_cast<const DataShipMapping*>(ofP->dsOFState.dsAgentMapP);
    if (map == nullptr)
      return E_AGAIN;
    if (append && first)
      uioP->uio_offset = fileSizeOf(ofP);
    if (!isRead && uioP->uio_offset >= cxiGetMaxFileSize()) {
      cxiSendSigThread(SIG_XFSZ);
      return E_FBIG;
    }
    Chunk c = nextChunk(ofP, map, uioP, q->totalBytes);
    // An agent knows the bytes of its own blocks but not how far the others
    // grew the file: the end is this node's view of the size.
    if (isRead) {
      int64_t size = fileSizeOf(ofP);
      if (c.offset >= size)
        break;
      if (c.len > size - c.offset)
        c.len = (int)(size - c.offset);
    }
    // An append, and a write that needs the partial last block expanded,
    // go to the daemon's agent on this node too: it does both.
    if (c.agent == myNodeAddr && agentP != nullptr && !append &&
        (isRead || !needsExpansion(ofP, g, g.blockOf(c.offset), lastByteOf(c.offset, c.len)))) {
      Errno e = dsLockForLocalChunk(kop, ofP, uioP, c.offset, &c.len, isRead, fileId, heldModeP,
                                    tag, g);
      if (e == E_AGAIN)
        continue;
      if (e == E_OK)
        e = dsLocalChunk(kop, oiP, agentP, c.offset, c.len, isRead, uioP, cnP, g);
      if (e != E_OK)
        return e;
      if (!isRead)
        raiseSizeView(ofP, uioP->uio_offset, g);
      first = false;
      if (!c.cut)
        advanceDSPrefetches(oiP, g.blockOf(c.offset), g.inBlock(c.offset + c.len) == 0, large);
      continue;
    }
    // The agent's node may need tokens this node holds: none stay locked.
    LkObj::LockModeEnum remembered = *heldModeP;
    if (*heldModeP != LkObj::LockModeEnum(LkObj::nl)) {
      ofP->inodeLk.unlock_vfs(ofP, *heldModeP);
      *heldModeP = LkObj::LockModeEnum(LkObj::nl);
    }
    DsRWReply a;
    Errno e = shipChunk(kop, oiP, c, isRead != 0, append && first, appendLen, uioP, &a);
    if (e == E_DS_NOT_IN_EPISODE) {
      if (oiP->dsOIState.dsStale)
        return E_NOT_MOUNTED;
      if ((e = lockFileHeld(kop, ofP, fileId, remembered, tag)) == E_OK)
        *heldModeP = remembered;
      return e == E_OK ? E_AGAIN : e;
    }
    if (e != E_OK)
      return e;
    if ((e = lockFileHeld(kop, ofP, fileId, LkObj::LockModeEnum(LkObj::ro), tag)) != E_OK)
      return e;
    *heldModeP = LkObj::LockModeEnum(LkObj::ro);
    countRw(isRead ? &RwCounters::bytesReadFetched : &RwCounters::bytesWritten,
            (uint64_t)a.nBytesXfered);
    if (append && first)
      uioP->uio_offset = a.appendOffset + a.nBytesXfered;
    if (!isRead)
      raiseSizeView(ofP, uioP->uio_offset, g);
    first = false;
    if (a.nBytesXfered < c.len)
      break;   // the agent's end of file
    if (!c.cut)
      advanceDSPrefetches(oiP, g.blockOf(c.offset), g.inBlock(c.offset + c.len) == 0, large);
  }
  return E_OK;
}

}  // namespace
