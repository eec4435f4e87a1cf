// Which inode a new file gets: recently freed or prefetched inodes whose
// segment token this node holds, then the current segment, then segments
// drawn at random by their hints, and growth of the inode file when none
// is free.  Also the ring of recently freed inodes, the thread that reads
// ahead the inodes the current segment will hand out, and allocLogInode.
#include "cfgmgr/SGMgr.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/ThreadNames.h"
#include "fs/names/FSOperation.h"
#include "fs/names/LockTab.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

namespace {

// Requests for growth in a row that add nothing this node sees: the first
// without a least count, the others with one.
constexpr int MAX_UNSEEN_GROWTHS = 4;

TriggerPoint beforeSegmentAllocTP("InodeAllocBeforeSegmentAlloc",
                                  "Kill daemon after create cat file but before alloc inode or "
                                  "write cat file");

}  // namespace

void SGInodeMap::enqueueDeallocHistory(int ino)
{
  if (deallocHistoryP == nullptr)
    return;
  deallocHistoryP[nextIndex] = ino;
  int filled = nextIndex;
  nextIndex = (nextIndex + 1) % historyCapacity;
  if (size == 0) {
    oldestIndex = filled;
    size = 1;
  } else if (size < historyCapacity) {
    size++;
  } else {
    oldestIndex = nextIndex;
  }
}

int SGInodeMap::dequeueDeallocHistory()
{
  if (size == 0)
    return -1;
  ASSERT_TEXT(deallocHistoryP != nullptr, "deallocHistoryP != __null");
  int ino = deallocHistoryP[oldestIndex];
  oldestIndex = (oldestIndex + 1) % historyCapacity;
  size--;
  return ino;
}

Errno SGInodeMap::allocFromSegment(int r, int s, int* bitP, long long* lsnP, int* freeLeftP,
                                   unsigned exact, Errno* lastErrP)
{
  Errno e = segment(r, s)->allocInode(bitP, lsnP, freeLeftP, exact);
  *lastErrP = e;
  return e;
}

bool SGInodeMap::allocFromHistory(IMapPos* posP, long long* lsnP, int* freeLeftP,
                                  Errno* lastErrP)
{
  for (int ino = dequeueDeallocHistory(); ino >= 0; ino = dequeueDeallocHistory()) {
    IMapPos p = inode2IAllocSeg(lay, ino);
    // Entries outside the map are dropped, never used as an index.
    if (p.r < 0 || p.r >= nRegions || p.s < 0 || p.s >= nSegmentsPerIRegion)
      continue;
    InodeAllocSegment* seg = segment(p.r, p.s);
    if (!TokenPermits[seg->lk.eff_token_mode][LkObj::xw])
      continue;
    if (beforeSegmentAllocTP.fires())
      beforeSegmentAllocTP.abort(__FILE__, __LINE__);
    int bit = p.b;
    Errno e = allocFromSegment(p.r, p.s, &bit, lsnP, freeLeftP, 1, lastErrP);
    if (e == E_PANIC)
      return false;
    if (e == E_OK && bit >= 0) {
      *posP = {p.r, p.s, bit};
      return true;
    }
    historyNotFree++;
  }
  return false;
}

int SGInodeMap::tryAllocAt(int r, int s, int bit, IMapPos* posP, long long* lsnP, int* freeLeftP,
                           Errno* lastErrP)
{
  Errno e = allocFromSegment(r, s, &bit, lsnP, freeLeftP, 0, lastErrP);
  if (e == E_PANIC)
    return -1;
  if (e != E_OK || bit < 0)
    return 0;
  *posP = {r, s, bit};
  return 1;
}

bool SGInodeMap::allocFromRandom(SegmentHint h, IMapPos* posP, long long* lsnP, int* freeLeftP,
                                 Errno* lastErrP)
{
  int tries = nRegions * nSegmentsPerIRegion;
  for (int k = 0; k < tries; k++) {
    hintMutex.acquire();
    int i = segmentHints->findRandomFatBit((FatBit)h);
    hintMutex.release();
    if (i < 0)
      return false;
    int got = tryAllocAt(i % nRegions, i / nRegions, h == HasInodes ? 0 : -1, posP, lsnP,
                         freeLeftP, lastErrP);
    if (got != 0)
      return got > 0;
  }
  return false;
}

// This node's hints are its own: a segment it found full stays "no inodes"
// here while another node frees inodes in it (the manager's growth frees
// the inodes it adds after every node's map took the growth in).
bool SGInodeMap::allocFromAnySegment(IMapPos* posP, long long* lsnP, int* freeLeftP,
                                     Errno* lastErrP)
{
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      int got = tryAllocAt(r, s, -1, posP, lsnP, freeLeftP, lastErrP);
      if (got != 0)
        return got > 0;
    }
  return false;
}

Errno SGInodeMap::allocInode(int* inoP, long long* lsnP)
{
  *inoP = -1;
  if (lfP == nullptr)
    return E_NO_LOG;
  Errno lastErr = E_OK;
  int freeLeft = 0;
  IMapPos p{};
  AllocSource src = srcHistory;
  int unseenGrowths = 0;
  bool refusedBefore = false;
  mapMutex.acquire();
  for (;;) {
    bool got = allocFromHistory(&p, lsnP, &freeLeft, &lastErr);
    if (!got && lastErr != E_PANIC && hint(curRegion, curSegment) == HasInodes) {
      int bit = deallocPrefetchCursor - prefetchThreads;
      bit = bit > 0 && bit < NO_PREFETCH_CURSOR - prefetchThreads ? bit : 0;
      if (allocFromSegment(curRegion, curSegment, &bit, lsnP, &freeLeft, 0, &lastErr) == E_OK &&
          bit >= 0) {
        p = {curRegion, curSegment, bit};
        src = srcCurrent;
        got = true;
      }
    }
    const struct {
      SegmentHint h;
      AllocSource src;
    } rounds[] = {{HasInodes, srcHas}, {ProbablyHasInodes, srcProbablyHas},
                  {ProbablyNoInodes, srcProbablyNo}};
    for (const auto& round : rounds) {
      if (got || lastErr == E_PANIC)
        break;
      got = allocFromRandom(round.h, &p, lsnP, &freeLeft, &lastErr);
      src = round.src;
    }
    if (!got && lastErr != E_PANIC && refusedBefore) {
      got = allocFromAnySegment(&p, lsnP, &freeLeft, &lastErr);
      src = srcProbablyNo;
    }
    if (got || lastErr == E_PANIC)
      break;
    mapMutex.release();
    // Growth may answer 0 and add nothing this node sees: another node's
    // expansion was in the descriptor already while its inodes were being
    // freed, and the other nodes took them; or enough inodes count as free
    // in segments the others hold.  The request is then repeated with the
    // present count as the least, which grows the file or answers that it
    // cannot.  A manager that keeps adding nothing ends the search.
    int before = sgDescP->nInodes;
    Errno grown = sgCheckAndAddInodes(sgP, unseenGrowths > 0 ? before : -1);
    unseenGrowths = sgDescP->nInodes > before ? 0 : unseenGrowths + 1;
    // A refusal (the descriptor at its most inodes) can come while another
    // node's growth to the most still frees the inodes it added: asked with
    // a least count, the manager answers once that growth has ended, and
    // the search runs once more, over every segment.
    if (grown != E_OK && !refusedBefore) {
      refusedBefore = true;
      (void)sgCheckAndAddInodes(sgP, sgDescP->nInodes);
    } else if (grown != E_OK || unseenGrowths > MAX_UNSEEN_GROWTHS) {
      return lastErr;
    }
    mapMutex.acquire();
  }
  if (lastErr == E_PANIC) {
    mapMutex.release();
    return E_PANIC;
  }
  *inoP = iAllocSeg2Inode(lay, p.r, p.s, p.b);
  allocCount[src]++;
  if (p.r != curRegion || p.s != curSegment) {
    curRegion = p.r;
    curSegment = p.s;
    deallocPrefetchCursor = 0;
  }
  maybeStartPrefetch(freeLeft);
  mapMutex.release();
  return E_OK;
}

void SGInodeMap::maybeStartPrefetch(int freeLeft)
{
  if (deallocHistoryP == nullptr || size >= maxInodeDeallocPrefetch - prefetchThreads ||
      prefetchThreads >= freeLeft || deallocPrefetchCursor == NO_PREFETCH_CURSOR)
    return;
  sgP->BeginUse();
  if (newThread(thnUnusedInodePrefetch, unusedInodePrefetchThreadBody, sgP, ThPoolNonCritical) ==
      nullptr) {
    sgP->EndUse();
    return;
  }
  prefetchThreads++;
  sgP->xferUseCount(thnUnusedInodePrefetch);
}

void SGInodeMap::unusedInodePrefetchThreadBody(void* arg)
{
  auto* sg = static_cast<StripeGroup*>(arg);
  if (sg->fsP != nullptr && sg->fsP->inodeAllocMapP != nullptr)
    sg->fsP->inodeAllocMapP->prefetchUnusedInodes();
  sg->EndUse();
}

void SGInodeMap::prefetchUnusedInodes()
{
  FSOperation op;
  mapMutex.acquire();
  for (;;) {
    int bit = -1;
    if (hint(curRegion, curSegment) != HasInodes ||
        size >= maxInodeDeallocPrefetch - prefetchThreads + 1 ||
        deallocPrefetchCursor == NO_PREFETCH_CURSOR ||
        segment(curRegion, curSegment)->selectInodeForPrefetch(&bit) != E_OK)
      break;
    int ino = iAllocSeg2Inode(lay, curRegion, curSegment, bit);
    mapMutex.release();
    OpenFile* ofP = nullptr;
    unsigned created = 0;
    FileUID fid{ino, GenNum(GenNum::any), 0};
    // The inode is to be created here: its inode token comes with the
    // create's other tokens of the file (metanode, byte range, oplock) in
    // one request, so the create later asks the server for none of them.
    if (op.createLockedFile(sgP, fid, olmWrite, LkObj::xw, &ofP, &created, LT_CREATE_FLAGS) == E_OK) {
      ofP->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_FREE, nullptr);
      op.relAllLocks();
    }
    mapMutex.acquire();
    enqueueDeallocHistory(ino);
  }
  prefetchThreads--;
  mapMutex.release();
}

Errno SGInodeMap::allocLogInode(int* inoP, int* segIndexP)
{
  *inoP = -1;
  mapMutex.acquire();
  RandomInteger::mutex.acquire();
  int r0 = (int)(random() % nRegions);
  int s = (int)(random() % nSegmentsPerIRegion);
  RandomInteger::mutex.release();
  for (int k = 0; k < nRegions; k++) {
    int r = (r0 + k) % nRegions;
    for (int j = 0; j < nSegmentsPerIRegion; j++, s = (s + 1) % nSegmentsPerIRegion) {
      InodeAllocSegment* seg = segment(r, s);
      if (seg->accessIAlloc(LkObj::ro, 0, 1) != E_OK)
        continue;
      int bit = seg->mapP->findOneBit(-1);
      seg->unlock(LkObj::ro);
      if (bit < 0)
        continue;
      curRegion = r;
      curSegment = s;
      deallocPrefetchCursor = 0;
      *inoP = iAllocSeg2Inode(lay, r, s, bit);
      *segIndexP = r + s * nRegions;
      mapMutex.release();
      return E_OK;
    }
  }
  mapMutex.release();
  return E_NOSPC;
}
