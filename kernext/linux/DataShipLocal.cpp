// The chunks of a shipped read or write that lie in a partition this node
// serves: they go through this node's own cache under the file's agent
// instance, as the daemon's agent takes the chunks other nodes send, with
// the whole file's byte-range lock in sx, which the agents of an episode
// share: its token stays with them while the episode runs.
#include "kernext/linux/ReadWrite.h"

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelOperation.h"
#include "stripe/StripeGroup.h"

namespace {

ThMutex& listMutex() { return gblFS()->prefetchListMutex; }

void shiftDSHistoryM(PrefetchState& pre)
{
  if (pre.prev1Block != pre.prev2Block)
    pre.dsAccessHistory = (int32_t)(((uint32_t)pre.dsAccessHistory << 1) | 0x80000000u);
}

// The chunk in the agent's access history and block model, and in the
// requester's history of shipped accesses.
Errno noteLocalAccess(OpenInstance* oiP, OpenInstance* agentP, bool isRead, int64_t offset,
                      int len, int64_t block)
{
  if (Errno e = listMutex().kAcquire(); e != E_OK)
    return e;
  Errno e = E_OK;
  if (agentP->dsAgentKeepsBlocks()) {
    (void)agentP->pre.updateAccessHistoryM(isRead, offset, block, len);
    shiftDSHistoryM(oiP->pre);
    shiftDSHistoryM(agentP->pre);
    unsigned found = 0;
    e = agentP->dsBufCacheUpdateM(block, 0, &found);
  }
  listMutex().release();
  return e;
}

// A written chunk's dirty block, times and size.
void finishWrite(KernelOperation* kop, OpenFile* ofP, BufferDesc* bdP, cxiNode_t* cnP,
                 int64_t offset, int len, int inBlock, int64_t block)
{
  bdP->markDirty();
  bdP->dataCopiedSnapId = maxSnapIdOf(ofP);
  if (kop->context < CONTEXT_INVISIBLE)
    setFileTimes(ofP, TIMES_MODIFY);
  bool grew = setFileSizeIfBigger(ofP, offset + len, block);
  updateOsNode(ofP, cnP, grew ? SU_SIZE2 | SU_TIMES : SU_TIMES);
  if (bdP->initializedDataLength < inBlock + len)
    bdP->initializedDataLength = inBlock + len;
}

// The whole file in sx.  Once this node holds the token in sx it keeps it
// for the episode (only a plain ro or xw lock elsewhere takes it back), so
// a chunk takes the lock from the token held, as the fast paths do, and
// asks the daemon only when it is not.
Errno lockWholeFile(RangeLock& br)
{
  Errno e = br.lock(0, ByteRange::infinity, BRLock::sx, BRL_FAST_PATH);
  if (e == E_WOULDBLOCK)
    e = br.lock(0, ByteRange::infinity, BRLock::sx, 0);
  return e;
}

}  // namespace

Errno dsLockForLocalChunk(KernelOperation* kop, OpenFile* ofP, const cxiUio_t* uioP,
                          int64_t offset, int* lenP, bool isRead, FileUID fileId,
                          LkObj::LockModeEnum* heldModeP, int tag, const BlockGeometry& g)
{
  bool beforeLast = g.blockOf(lastByteOf(uioP->uio_offset, uioP->uio_resid)) < lastBlockOf(ofP);
  LkObj::LockModeEnum want = isRead ? (beforeLast ? LockModes::ro : LockModes::rf)
                                    : (beforeLast ? LockModes::wo : LockModes::wf);
  if (!modeAtLeast(*heldModeP, want))
    if (Errno e = upgradeFileLock(kop, ofP, fileId, heldModeP, want, tag); e != E_OK)
      return e;
  if (isRead)
    return E_OK;
  int64_t max = cxiGetMaxFileSize();
  if (offset >= max)
    return E_FBIG;
  if (*lenP > max - offset)
    *lenP = (int)(max - offset);
  return E_OK;
}

Errno dsLocalChunk(KernelOperation* kop, OpenInstance* oiP, OpenInstance* agentP, int64_t offset,
                   int len, bool isRead, cxiUio_t* uioP, cxiNode_t* cnP, const BlockGeometry& g)
{
  OpenFile* ofP = oiP->ofP;
  const int64_t block = g.blockOf(offset);
  const int inBlock = g.inBlock(offset);
  const int sub = ofP->sgP->sgDesc.subblockSize;
  RangeLock br{ofP};
  Errno e = lockWholeFile(br);
  if (e == E_OK)
    e = noteLocalAccess(oiP, agentP, isRead, offset, len, block);
  if (e != E_OK)
    return e;
  BufferReq req = isRead ? BufferReq{brFileRead, agentP, nullptr, block, offset, len, BR_KERNEL_REQUEST}
                         : BufferReq{brFileWrite, agentP, nullptr, block, offset, len, 0};
  const LkObj::LockModeEnum mode = isRead ? LockModes::ro : LockModes::xw;
  BufferDesc* bdP = nullptr;
  cxiIOBufferAttachment_t attach{};
  unsigned fromCache = 0;
  e = lockBuffer(kop, blockKeyOf(nullptr, ofP), mode, 0, &req,
                 isRead ? 0 : (inBlock + len + sub - 1) / sub, &bdP, &attach, &fromCache);
  if (e != E_OK)
    return e;
  if (!isRead)
    __atomic_or_fetch(&oiP->flags, OIF_HAS_WRITTEN, __ATOMIC_ACQ_REL);
  if (cxiUXfer(bdP->data() + (inBlock - bdP->blockOffset), len,
               isRead ? CXI_UIO_READ : CXI_UIO_WRITE, uioP) != 0)
    e = E_FAULT;
  if (e == E_OK) {
    countRw(!isRead    ? &RwCounters::bytesWritten
            : fromCache ? &RwCounters::bytesReadCached
                        : &RwCounters::bytesReadFetched,
            (uint64_t)len);
    uint32_t s, ns;
    cxiGetTOD(&s, &ns);
    bdP->accessTime = HiResTime(s, ns);
    if (!isRead)
      finishWrite(kop, ofP, bdP, cnP, offset, len, inBlock, block);
  }
  releaseBlock(bdP, &attach, mode);
  return e;
}
