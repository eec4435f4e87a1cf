// The general paths' share of prefetch and write-behind: the access is
// recorded in the instance's history, the strategy follows a changed
// pattern, and finished buffers are handed back so that the daemon's
// prefetch window moves on.  All under the prefetch-list mutex, in short
// sections that never span a request to the daemon.
#include "kernext/linux/ReadWrite.h"

#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelOperation.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"

namespace {

// The limit is on the bytes asked for, not on the blocks touched: with 256 KiB blocks, a random
// access counts as large from 768 KiB on, wherever it starts.
constexpr int LARGE_ACCESS_BLOCKS = 3;

ThMutex& listMutex() { return gblFS()->prefetchListMutex; }

}  // namespace

// Fills the plan that claimIfActive, prefetchFollowUp and endLargeAccess later act on, so they
// need not work out the pattern again. On an error the plan is incomplete and must not be used.
Errno planPrefetch(OpenInstance* oiP, bool isRead, int rdwrOptions, const cxiUio_t* uioP,
                   const BlockGeometry& g, int64_t fileLastBlock, HiResTime now,
                   bool keepVinfoLocked, PrefetchPlan* planP)
{
  PrefetchState& pre = oiP->pre;
  Errno e = listMutex().kAcquire();
  if (e != E_OK)
    return e;
  unsigned changed = 0;
  int64_t firstBlock = g.blockOf(uioP->uio_offset);
  if (!(rdwrOptions & RDWR_NO_HISTORY))
    changed = pre.updateAccessHistoryM(isRead, uioP->uio_offset, firstBlock, uioP->uio_resid);
  // Tested after the history update, since this very access may have turned the pattern random.
  planP->large = pre.accPattern == accRandom &&
                 uioP->uio_resid >= (int64_t)LARGE_ACCESS_BLOCKS * g.blockSize;
  if (changed || planP->large) {
    if (pre.accPattern == accRandom) {
      // Buffers owned under the previous pattern go before the strategy is set up anew; if that
      // fails, the strategy stays as it was.
      e = oiP->releaseOwnedBuffersM(0);
      if (e != E_OK) {
        listMutex().release();
        return e;
      }
    }
    pre.initPrefetchStrategyM(g.blockSize, g.log2);
  }
  unsigned largeWrite = 0;
  if (!isRead && !(rdwrOptions & RDWR_NO_HISTORY))
    largeWrite = (unsigned)pre.isLastAccessLargeWriteM(g.blockSize, g.log2);
  oiP->changeActiveM(&now, largeWrite, fileLastBlock);
  listMutex().release();
  // nextFirst and nextCount are set for the strided pattern alone, the one case in which
  // prefetchFollowUp reads them.
  if (pre.accPattern == accStrided)
    pre.findBlocksOfNextAccess(&planP->nextFirst, &planP->nextCount, g.blockSize, g.log2);
  planP->brlFlag = pre.computeBRLFlag();
  planP->active = oiP->active != 0;
  planP->randomNoBook = pre.accPattern == accRandom && !planP->large && !keepVinfoLocked;
  return E_OK;
}

// The unlocked owner test spares the mutex when the instance already holds the buffer.
Errno claimIfActive(OpenInstance* oiP, const PrefetchPlan& plan, BufferDesc* bdP)
{
  if (!plan.active || bdP->ownerInstP == oiP)
    return E_OK;
  ASSERT_TEXT(!plan.randomNoBook, "!randomNoBook");
  Errno e = listMutex().kAcquire();
  if (e != E_OK)
    return e;
  oiP->claimBufferM(bdP);
  listMutex().release();
  return E_OK;
}

namespace {

// The fuzzy window's first block, two behind, is handed back when cached.
void handBackWindowStart(KernelOperation* kop, OpenInstance* oiP, LocalFileId key,
                         int64_t fileSize)
{
  SharedHashTab* htP = tableOfClass(ocData);
  // The block number fills the key's last two words, high half first: block 0x100000002 gives 1
  // and 2.
  uint64_t b = (uint64_t)oiP->pre.accData;
  ObjKey k{{key.word0, key.word1, (uint32_t)(b >> 32), (uint32_t)b}};
  CacheObj* cP = nullptr;
  // LO_NOFETCH keeps this to blocks already cached; a miss needs no work, and a hit's hold is
  // dropped below.
  if (htP != nullptr && htP->lookupAndHold(&cP, k, kop->sgP, LO_NOFETCH) == E_OK) {
    oiP->doneWithBufferM(static_cast<BufferDesc*>(cP), fileSize);
    cP->cacheObjReleM();
  }
}

bool outsideNextAccess(const PrefetchPlan& plan, int64_t block)
{
  // The range is half open: with nextFirst 10 and nextCount 3, blocks 10 to 12 are inside and 13
  // is outside.
  return block < plan.nextFirst || block >= plan.nextFirst + plan.nextCount;
}

}  // namespace

// When releasedP comes back true, bdP has been released here and the caller must not release it
// again.
Errno prefetchFollowUp(KernelOperation* kop, OpenInstance* oiP, const PrefetchPlan& plan,
                       LocalFileId key, BufferDesc* bdP, int64_t block, bool toBlockEnd,
                       int64_t fileSize, LkObj::LockModeEnum bufMode,
                       cxiIOBufferAttachment_t* attachP, bool* releasedP)
{
  *releasedP = false;
  if (plan.randomNoBook)
    return E_OK;
  PrefetchState& pre = oiP->pre;
  Errno e = listMutex().kAcquire();
  if (e != E_OK)
    return e;
  switch (pre.accPattern) {
    case accSeq:
    case accRandom:
    case accStrided:
      if (pre.accPattern == accRandom && !plan.large)
        break;
      if (pre.accPattern == accStrided && !outsideNextAccess(plan, block))
        break;
      if (toBlockEnd) {
        oiP->doneWithBufferM(bdP, fileSize);
        pre.nextAccessBlock++;
      }
      break;
    case accFuzzySeq:
      // With accData at 5, an access to block 7 releases its own buffer and hands back block 5.
      // This reads accData, so it comes before advanceWindowM.
      if (block >= pre.accData + 2) {
        releaseBlock(bdP, attachP, bufMode);
        *releasedP = true;
        handBackWindowStart(kop, oiP, key, fileSize);
      }
      pre.nextAccessBlock++;
      pre.advanceWindowM();
      break;
    default:
      break;
  }
  listMutex().release();
  return E_OK;
}

// Does nothing if the mutex cannot be had; the caller gets no error.
void endLargeAccess(OpenInstance* oiP, const PrefetchPlan& plan)
{
  if (!plan.large || listMutex().kAcquire() != E_OK)
    return;
  ASSERT_TEXT(oiP->pre.accPattern == accRandom, "accPattern == accRandom");
  oiP->pre.resetAccToRandomM(oiP);
  listMutex().release();
}
