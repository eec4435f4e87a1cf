// The mounted map's allocation search: this node's owned segments first,
// then the segment the manager offered last, then fresh offers from the
// manager, and at last a sweep over the disk's regions from a random start.
#include <cstdlib>

#include "classes/basic/Bitmap.h"
#include "classes/basic/RandomInteger.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_ALLOC_RESULT = 0x30806101;
constexpr int unlimitedReads = 0x7FFFFFFF;
constexpr double desperateShare = 0.75;

// The errors after which no other segment is tried.
bool endsSearch(Errno e)
{
  return e == E_NO_REPLICA_WRITTEN || e == E_NO_LOG || e == E_PANIC || e == E_REGION_BUDGET;
}

// One search: its disk, its request and what it found.
struct AllocSearch {
  SGAllocMap* amP;
  AllocMgrServer* sv;
  short diskIndex;
  int s;
  int nSubblocks;
  long long* lsnP;
  int* readsP;
  int* triesP;
  unsigned isData;
  int region = -1;
  int position = -1;
  int attempts = 0;
  Errno err = E_OK;

  // An attempt on (s, r); true when it found space.
  bool attempt(int r, int* reads)
  {
    int p = -1;
    err = amP->segment(r, s)->alloc(diskIndex, nSubblocks, &p, lsnP, reads);
    if (err == E_OK && p != -1) {
      region = r;
      position = p;
      return true;
    }
    return false;
  }
  // Takes one try of the caller's budget; false (and 252) when none is left.
  bool takeTry()
  {
    if (*triesP <= 0) {
      err = E_REGION_BUDGET;
      return false;
    }
    --*triesP;
    attempts++;
    return true;
  }
  bool found() const { return position != -1; }
  bool fromOwned(bool ownedOnly, int* versionSeen);
  bool fromCurrent();
  bool fromServer();
  bool desperate(int versionSeen);
};

// A change of the list restarts the walk from its head, but each segment is
// tried once per search: reading a segment moves it to the head, so while
// the page pool keeps taking the buffers of segments that cannot serve, a
// walk that tried them again would read them for ever.
bool AllocSearch::fromOwned(bool ownedOnly, int* versionSeen)
{
  Bitmap* tried = amP->ownedTriedP;
  client_segment_info* c = sv->headOWN;
  *versionSeen = sv->ownListVersion;
  while (c != nullptr) {
    const AllocSegment* seg = c->segP;
    bool candidate = seg->segNo == s && !tried->testBit(seg->regNo) &&
                     (isData ? c->dFree >= nSubblocks && c->tryForData
                             : c->mFree >= nSubblocks);
    if (!candidate) {
      c = c->next;
      continue;
    }
    tried->setToOne(seg->regNo, nullptr);
    int reads = ownedOnly ? 1 : unlimitedReads;
    if (attempt(seg->regNo, &reads)) {
      bool stale = c->state != OWNED && TokenPermits[seg->lk.eff_token_mode][LkObj::xw];
      if (!stale) {
        amP->curRegion = region;
        if (c != sv->headOWN && c->dFree >= amP->sgP->sgDesc.subblocksPerFullBlock)
          sv->MoveToListHeadOWN(c);
      }
      sv->count(AllocMgrServer::statOwnedOk);
      return true;
    }
    sv->count(AllocMgrServer::statOwnedFail);
    if (ownedOnly)
      err = E_REGION_BUDGET;
    if (endsSearch(err))
      return false;
    if (isData && c->dFree <= nSubblocks)
      c->tryForData = 0;
    if (sv->ownListVersion != *versionSeen) {
      *versionSeen = sv->ownListVersion;
      c = sv->headOWN;
    } else {
      c = c->next;
    }
  }
  return false;
}

bool AllocSearch::fromCurrent()
{
  SegCoord cur = sv->currentSeg;
  if (cur.s != s || cur.r == -1 || !takeTry())
    return false;
  if (attempt(cur.r, readsP)) {
    amP->curRegion = region;
    return true;
  }
  return false;
}

bool AllocSearch::fromServer()
{
  for (int i = 0; i < amP->nRegions(); i++) {
    if (!takeTry())
      return false;
    Errno e = allocMgrSegmentsInfo(amP, s, nSubblocks,
                                   almWantSegment | almHoldsMapMutex | (isData ? almForData : 0));
    if (e == E_PANIC)
      err = e;
    SegCoord cur = sv->currentSeg;
    if (e != E_OK || cur.r == -1 || cur.s != s)
      return false;
    if (attempt(cur.r, readsP)) {
      amP->curRegion = region;
      sv->count(AllocMgrServer::statServerOk);
      return true;
    }
    sv->count(AllocMgrServer::statServerFail);
    if (endsSearch(err))
      return false;
    sv->forgetCurrentSeg();
  }
  return false;
}

bool AllocSearch::desperate(int versionSeen)
{
  int nRegions = amP->nRegions();
  bool almostFull = amP->isDiskAlmostFull(diskIndex) != 0;
  if (almostFull && attempts >= desperateShare * nRegions)
    return false;
  int r = (int)(RandomInteger::lockedRandom() % nRegions);
  int limit = almostFull ? (int)(desperateShare * nRegions) : nRegions;
  for (int i = 0; i < limit; i++, r = (r + 1) % nRegions) {
    if (!takeTry())
      return false;
    if (sv->ownListVersion == versionSeen && sv->IsInOwnedList(r, s))
      continue;
    if (attempt(r, readsP)) {
      amP->curRegion = region;
      sv->count(AllocMgrServer::statDesperateOk);
      return true;
    }
    sv->count(AllocMgrServer::statDesperateFail);
    if (endsSearch(err))
      return false;
  }
  return false;
}

}  // namespace

Errno SGAllocMap::alloc(short diskIndex, int nSubblocks, DiskAddr48* daP, long long* lsnP,
                        int* readsP, int* triesP, unsigned isData)
{
  ASSERT_TEXT(almsvP != nullptr, "almsvP != __null");
  ASSERT_TEXT(diskIndex >= 0 && diskIndex < sgP->getNDisks(),
              "diskIndex >= 0 && diskIndex < nDisks");
  *daP = *DiskAddr48::invalidDiskAddrP;
  int s = sgP->sgDesc.diskDataPP[diskIndex]->allocSegNum;
  if (s < 0 || s >= nSegs) {
    almsvP->count(AllocMgrServer::statNoSpace);
    return E_NOSPC;
  }
  allocMutex.acquire();
  ownedTriedP = reuseBitmap(ownedTriedP, nRegions(), ZeroBit);
  if (ownedTriedP == nullptr) {
    allocMutex.release();
    return E_NOMEM;
  }
  AllocSearch a{this, almsvP, diskIndex, s, nSubblocks, lsnP, readsP, triesP, isData};
  bool ownedOnly = *readsP == 0 && *triesP == -1;
  int versionSeen = 0;
  bool done = a.fromOwned(ownedOnly, &versionSeen) || endsSearch(a.err) || a.fromCurrent() ||
              endsSearch(a.err) || a.fromServer() || endsSearch(a.err) ||
              a.desperate(versionSeen);
  // Failures of single segments only move the search on.
  Errno e = done && a.found() ? E_OK : endsSearch(a.err) ? a.err : E_NOSPC;
  if (e == E_NOSPC)
    almsvP->count(AllocMgrServer::statNoSpace);
  int sector = -1;
  if (e == E_OK) {
    sector = allocSubblk2DiskSector((unsigned)a.region, a.position, (short)(diskIndex + 1),
                                    &sgP->sgDesc);
    *daP = DiskAddr48(diskIndex + 1, (uint32_t)sector);
  }
  allocMutex.release();
  TRACE_X(TRACE_ALLOC, 2, HOOK_ALLOC_RESULT,
          "alloc: disk %d sector %d region %d nSubblocks %d sg %s attempts %d err %d\n",
          (int)diskIndex, sector, a.region, nSubblocks, sgP->nameP, a.attempts, (int)e);
  return e;
}
