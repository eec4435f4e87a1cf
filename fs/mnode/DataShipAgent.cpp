// The agent's side of shipped I/O: a request is checked against the
// episode (mode, id, the partition this node serves, a sender that uses
// the file), then read from or written into this node's cache block by
// block through its agent instance.  Written blocks stay dirty here and go
// to disk with the agent's write-behind and the episode's final flush.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/DataShipMapping.h"
#include "fs/mnode/Metanode.h"
#include "fs/mnode/MetanodeMsg.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/MNodeToken.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// The blocks take no byte-range token of their own: the request's
// whole-file lock in sx covers them.
constexpr int READ_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;
constexpr int WRITE_FLAGS = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;
constexpr int MAX_HOLDERS = 8192;

// The senders seen to use the file, per episode: the token server is asked
// once per sender and episode, not once per request.
std::mutex knownMutex;
std::unordered_map<uint64_t, std::vector<int32_t>> knownSenders;

bool senderUsesFile(OpenFile* of, uint64_t dsId, int32_t node)
{
  if (node == myNodeAddr)
    return true;
  {
    std::lock_guard<std::mutex> g(knownMutex);
    auto it = knownSenders.find(dsId);
    if (it != knownSenders.end() &&
        std::find(it->second.begin(), it->second.end(), node) != it->second.end())
      return true;
  }
  std::vector<int32_t> v(MAX_HOLDERS);
  int n = 0;
  if (of->mnodeLk.getTokenDests(reinterpret_cast<uint32_t*>(v.data()), &n, 1) != E_OK)
    return false;
  if (std::find(v.begin(), v.begin() + n, node) == v.begin() + n)
    return false;
  std::lock_guard<std::mutex> g(knownMutex);
  if (knownSenders.size() > 64)
    knownSenders.clear();
  knownSenders[dsId].push_back(node);
  return true;
}

int64_t sizeOf(const OpenFile* of)
{
  return __atomic_load_n(&of->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE);
}

// One shipped request on this node: the file held and locked in the
// operation's mode, in data shipping with the request's episode, and the
// whole file's byte-range lock in sx.  The agents of an episode share that
// lock's token (sx is granted as a shared ro), so that agents writing
// blocks of their own never take each other's ranges.
struct AgentRequest {
  StripeGroup* sg = nullptr;
  OpenFile* of = nullptr;
  OpenInstance* agent = nullptr;
  FSOperation op;
  void* rangeHandle = nullptr;
  bool ranged = false;
  ~AgentRequest()
  {
    if (ranged)
      of->brl.brUnlock(wholeFile(), BRLock::sx, rangeHandle);
    op.relAllLocks();
    if (agent != nullptr)
      agent->releaseInst();
    if (of != nullptr) {
      of->mutex.acquire();
      of->cacheObjReleM();
    }
    if (sg != nullptr)
      sg->EndUse();
  }
  Errno begin(const DsRWRequest& q, int32_t sender);
  static ByteRange wholeFile() { return ByteRange{0, ByteRange::infinity}; }
};

Errno AgentRequest::begin(const DsRWRequest& q, int32_t sender)
{
  if (dsUseFileSystem(q.f, &sg) != E_OK)
    return E_DS_NOT_IN_EPISODE;
  CacheObj* c = nullptr;
  if (fileHashTab()->lookupAndHold(&c, dsFileKey(sg, q.f), sg, 0) != E_OK)
    return E_DS_NOT_IN_EPISODE;
  of = static_cast<OpenFile*>(c);
  of->mutex.release();
  int mode = q.op == 0 ? LkObj::rf : q.op == 1 ? LkObj::wf : LkObj::wa;
  Errno e = op.CheckSGUse(sg);
  for (;;) {
    if (e == E_OK)
      e = op.getFileLock(of, mode, q.op == 0 ? olmRead : olmWrite, FSOP_READ_INODE);
    if (e != E_OK)
      return e;
    of->mutex.acquire();
    DataShipOpenFileState& s = of->dsOFState;
    if (s.dsMode != enteringP2DataShipping || s.dataShipID != q.dsId)
      break;
    // The begin message is still on its way here.
    of->mutex.release();
    op.relFileLock();
    of->mutex.acquire();
    if (of->dsOFState.dsMode == enteringP2DataShipping && of->dsOFState.dataShipID == q.dsId)
      of->dsCond.wait(wrDSAgentWaitingForBeginMsg, "DS agent waiting for begin msg");
    of->mutex.release();
  }
  DataShipOpenFileState& s = of->dsOFState;
  const auto* map = static_cast<const DataShipMapping*>(s.dsAgentMapP);
  bool inEpisode = s.dsMode == inDataShippingMode && s.dataShipID == q.dsId && map != nullptr &&
                   s.dsAgentOiP != nullptr;
  if (inEpisode) {
    agent = static_cast<OpenInstance*>(s.dsAgentOiP);
    if (agent->holdInst() != E_OK)
      agent = nullptr;
  }
  of->mutex.release();
  if (!inEpisode || agent == nullptr)
    return E_DS_NOT_IN_EPISODE;
  // A request names its partition; this node must serve it, and the bytes
  // must stay inside it.
  if (map->dsAgentListP[q.partition % map->nDSMapSlots].value() != myNodeAddr ||
      q.offset / map->dsPartitionSize != q.partition ||
      q.offset % map->dsPartitionSize + (int64_t)q.bufLen > map->dsPartitionSize)
    return E_INVAL;
  if (!senderUsesFile(of, q.dsId, sender))
    return E_INVAL;
  Errno r = of->brl.brLock(wholeFile(), BRLock::sx, &rangeHandle, 0, 0, nullptr);
  ranged = r == E_OK;
  return r;
}

ThMutex& prefetchMutex() { return gblFS()->prefetchListMutex; }

// A block a client expects to need, queued on this node's agent instance
// (prefetch mutex held).  Blocks past the file's end are not read ahead.
void prefetchLocalM(OpenInstance* agent, int64_t blk)
{
  const OpenFile* of = agent->ofP;
  const auto* map = static_cast<const DataShipMapping*>(of->dsOFState.dsAgentMapP);
  const int bs = of->metadata.dataBytesPerFileBlock;
  if (blk >= 0 && agent->dsAgentKeepsBlocks() && map != nullptr && bs > 0 &&
      map->agentOfBlock(blk, bs).value() == myNodeAddr &&
      blk <= __atomic_load_n(&of->metadata.lastDataBlock, __ATOMIC_ACQUIRE))
    agent->doLocalDSPrefetchM(blk);
}

// An access of block b recorded in the agent instance's history and in its
// count of the blocks it keeps for its clients.
Errno noteAccess(OpenInstance* agent, bool isRead, int64_t off, int64_t b, int len)
{
  if (!agent->dsAgentKeepsBlocks())
    return E_OK;
  prefetchMutex().acquire();
  (void)agent->pre.updateAccessHistoryM(isRead, off, b, len);
  unsigned found = 0;
  Errno e = agent->dsBufCacheUpdateM(b, 0, &found);
  prefetchMutex().release();
  return e;
}

// The blocks a request names for prefetch go to their agents, once for
// the buffer of the request's first block; this node's own are queued.
void forwardPrefetches(const AgentRequest& rq, const DsRWRequest& q, BufferDesc* bd)
{
  const auto* map = static_cast<const DataShipMapping*>(rq.of->dsOFState.dsAgentMapP);
  const int bs = rq.of->metadata.dataBytesPerFileBlock;
  if (q.nPrefetch == 0 || map == nullptr || bd == nullptr || bs <= 0)
    return;
  prefetchMutex().acquire();
  for (int i = 0; i < q.nPrefetch && i < 4; i++) {
    int64_t blk = q.prefetch[i];
    if (blk < 0 || bd->lookupAndAddDSBlockM(blk))
      continue;
    int32_t agent = map->agentOfBlock(blk, bs).value();
    if (agent == myNodeAddr) {
      prefetchLocalM(rq.agent, blk);
      continue;
    }
    unsigned char msg[DS_PREFETCH_MSG];
    dsPutPrefetch(msg, q.f, rq.agent->dsOIState.localDataShipID, blk);
    prefetchMutex().release();
    vrcSendVa(DS_SERVICE_WORD, dsMsgPrefetch, 1, &agent, nullptr, DS_PREFETCH_MSG, msg, -1);
    prefetchMutex().acquire();
  }
  prefetchMutex().release();
}

Errno expandFragment(FSOperation& op, OpenFile* of)
{
  FileMetadata& m = of->metadata;
  if (m.fragmentSubblocks == 0 || m.fragmentSubblocks == m.subblocksPerFileBlock)
    return E_OK;
  unsigned relocked = 0;
  Errno e = op.changeFileLock(LkObj::wa, &relocked, 0);
  if (e == E_OK && m.fragmentSubblocks != 0 && m.fragmentSubblocks != m.subblocksPerFileBlock)
    e = op.expandLastBlock(of, __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE), 1);
  return e;
}

// A block's buffer for writing, under the request's whole-file lock, which
// was taken with no flush flag held: a revoke that it causes elsewhere may
// need that node's flush flag, whose holder may be waiting for this
// node's.  Only a block that needs new space or a deeper tree then takes
// the flag.
Errno writeBlock(FSOperation& op, OpenFile* of, int64_t offset, const char* data, int len,
                 const DsRWRequest* first, const AgentRequest* rq)
{
  FileMetadata& m = of->metadata;
  const int bs = m.dataBytesPerFileBlock;
  int64_t b = offset / bs;
  bool beyond = b > __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
  Errno e = beyond ? expandFragment(op, of) : Errno(E_OK);
  if (e == E_OK)
    e = op.acquireBuffer(b, LkObj::lx, of, WRITE_FLAGS);
  if (e != E_OK)
    return e;
  bool flushFlag = false;
  if (beyond || op.bgP->synchedStale || !(op.bgP->assigned.isOK() || m.isIndBlockCached(b))) {
    op.releaseBuffer(b, 0, LkObj::nl, 1);
    if ((e = of->AcquireFlushFlag(0, 0)) != E_OK)
      return e;
    flushFlag = true;
    e = op.acquireBuffer(b, LkObj::lx, of, WRITE_FLAGS);
  }
  if (e == E_OK && first != nullptr)
    forwardPrefetches(*rq, *first, op.bgP);
  if (e == E_OK) {
    FilePosition pos{offset, b, (int32_t)(offset % bs)};
    e = op.bgP->modifyBuffer(&op, data, len, &pos, 0);
    if (e == E_OK)
      m.setInodeDirtyAndVerify(0);
    else
      op.bgP->discardBuffer();
    op.releaseBuffer(b, 1, LkObj::nl, 0);
  }
  if (flushFlag)
    of->ReleaseFlushFlag(0);
  return e;
}

}  // namespace

// A block to read ahead for the clients of this node's episode: 250 when
// the file is not in it here, 22 for another episode's.
Errno dsAgentPrefetch(const DsFileId& f, uint64_t dsId, int64_t blk)
{
  StripeGroup* sg = nullptr;
  if (dsUseFileSystem(f, &sg) != E_OK)
    return E_DS_NOT_IN_EPISODE;
  CacheObj* c = nullptr;
  if (fileHashTab()->lookupAndHold(&c, dsFileKey(sg, f), sg, 0) != E_OK) {
    sg->EndUse();
    return E_DS_NOT_IN_EPISODE;
  }
  auto* of = static_cast<OpenFile*>(c);
  DataShipOpenFileState& s = of->dsOFState;
  auto* agent = static_cast<OpenInstance*>(s.dsAgentOiP);
  Errno e = s.dsMode != inDataShippingMode || agent == nullptr ? E_DS_NOT_IN_EPISODE
            : agent->dsOIState.localDataShipID != dsId        ? Errno(E_INVAL)
                                                               : agent->holdInst();
  of->mutex.release();
  if (e == E_OK) {
    prefetchMutex().acquire();
    prefetchLocalM(agent, blk);
    prefetchMutex().release();
    agent->releaseInst();
  }
  of->mutex.acquire();
  of->cacheObjReleM();
  sg->EndUse();
  return e;
}

Errno dsAgentRead(const DsRWRequest& q, int32_t sender, DsRWReply* a, char* out)
{
  a->nBytesXfered = 0;
  AgentRequest rq;
  Errno e = rq.begin(q, sender);
  if (e != E_OK)
    return e;
  OpenFile* of = rq.of;
  // The requester bounds the read by its view of the size: the blocks of
  // this node's partitions are all here, but another agent may have grown
  // the file past what this node has seen.
  const int bs = of->metadata.dataBytesPerFileBlock;
  int64_t off = q.offset;
  int left = q.bufLen;
  while (e == E_OK && left > 0) {
    int64_t b = off / bs;
    int r = (int)(off % bs);
    int len = std::min(left, bs - r);
    if (b > __atomic_load_n(&of->metadata.lastDataBlock, __ATOMIC_ACQUIRE)) {
      std::memset(out + a->nBytesXfered, 0, (size_t)len);   // not written yet: a hole
      a->nBytesXfered += len;
      off += len;
      left -= len;
      continue;
    }
    if ((e = noteAccess(rq.agent, true, off, b, len)) != E_OK)
      break;
    e = rq.op.acquireBuffer(b, LkObj::lx, of, READ_FLAGS);
    if (e != E_OK)
      break;
    BufferDesc* bd = rq.op.bgP;
    if (off == q.offset)
      forwardPrefetches(rq, q, bd);
    e = bd->makeBufferValid(&rq.op, r, len, 0);
    if (e == E_OK)
      std::memcpy(out + a->nBytesXfered, bd->data() + (r - bd->blockOffset), (size_t)len);
    rq.op.releaseBuffer(b, 1, LkObj::nl, 0);
    a->nBytesXfered += len;
    off += len;
    left -= len;
  }
  TRACE_X(TRACE_DS, 3, 0x30C13001, "dsAgentRead: offset %lld len %d done %d err %d\n",
          (long long)q.offset, q.bufLen, a->nBytesXfered, e);
  return e;
}

Errno dsAgentWrite(const DsRWRequest& q, int32_t sender, const char* data, DsRWReply* a)
{
  a->nBytesXfered = 0;
  a->appendOffset = 0;
  AgentRequest rq;
  Errno e = rq.begin(q, sender);
  if (e != E_OK)
    return e;
  OpenFile* of = rq.of;
  bool appendEpisode = (of->dsOFState.openFlags & (int32_t)DS_O_APPEND) != 0;
  if ((q.op == 2) != appendEpisode)
    return E_INVAL;
  const int bs = of->metadata.dataBytesPerFileBlock;
  int64_t off = q.offset;
  if (q.append) {
    // The agent's end of file is where the append goes.
    off = sizeOf(of);
    a->appendOffset = off;
  }
  const int64_t sizeBefore = sizeOf(of);
  int left = q.bufLen;
  while (e == E_OK && left > 0) {
    int len = (int)std::min<int64_t>(left, bs - off % bs);
    if ((e = noteAccess(rq.agent, false, off, off / bs, len)) != E_OK)
      break;
    e = writeBlock(rq.op, of, off, data + a->nBytesXfered, len, a->nBytesXfered == 0 ? &q : nullptr,
                   &rq);
    if (e != E_OK)
      break;
    a->nBytesXfered += len;
    off += len;
    left -= len;
  }
  // The metanode learns of the growth before any of the new blocks'
  // addresses reach it: it takes an address only inside the file it knows.
  if (e == E_OK && sizeOf(of) > sizeBefore && !mnodeStatusIs(of, mnodeActive))
    e = mnPutInode(&of->metadata, true);
  TRACE_X(TRACE_DS, 3, 0x30C13002, "dsAgentWrite: offset %lld len %d done %d err %d\n",
          (long long)off, q.bufLen, a->nBytesXfered, e);
  return e;
}

Errno mhReadData(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  DsRWRequest q;
  if (!dsGetRW(r, &q) || q.op != 0)
    return E_INVAL;
  std::vector<char> buf((size_t)DS_RW_REPLY + (size_t)q.bufLen);
  DsRWReply a;
  Errno e = dsAgentRead(q, ctx->incarnationP->node, &a, buf.data() + DS_RW_REPLY);
  if (e != E_OK)
    return e;
  dsPutReply(reinterpret_cast<unsigned char*>(buf.data()), a);
  vrcSendReplyVa(ctx, DS_RW_REPLY + a.nBytesXfered, buf.data(), -1);
  return E_OK;
}

Errno mhWriteData(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  DsRWRequest q;
  if (!dsGetRW(r, &q) || q.op == 0 || !r.has((uint32_t)q.bufLen))
    return E_INVAL;
  DsRWReply a;
  Errno e = dsAgentWrite(q, ctx->incarnationP->node, reinterpret_cast<const char*>(r.rest()), &a);
  if (e != E_OK)
    return e;
  unsigned char out[DS_RW_REPLY];
  dsPutReply(out, a);
  vrcSendReplyVa(ctx, DS_RW_REPLY, out, -1);
  return E_OK;
}

Errno mhDSPrefetch(RpcContext* ctx, void* data)
{
  // Never answered; a malformed request is dropped.
  ByteReader r(data, ctx->msgP->msg_len, dsSenderBig(ctx));
  DsFileId f;
  uint64_t dsId = 0;
  int64_t blk = 0;
  if (dsGetPrefetch(r, &f, &dsId, &blk))
    (void)dsAgentPrefetch(f, dsId, blk);
  return E_NO_REPLY;
}
