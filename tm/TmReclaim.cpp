// Token storage reclaim (see TmReclaim.h): measuring token storage, the
// threshold check, scheduling, the monitor thread and the drive of a
// reclaim over the domains.  The reclaim of one domain's byte ranges is in
// TmReclaimRange.cpp, the cache shares in TmCacheShares.cpp.
#include "tm/TmReclaim.h"

#include <pthread.h>

#include <algorithm>
#include <initializer_list>

#include <cstdlib>
#include <cstring>

#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tm/BRTree.h"
#include "tm/BRTreeNode.h"
#include "tm/ClientNodeList.h"
#include "tm/HolderSet.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"

// Compares the storage that tokens and byte ranges take with their share of the memory pools, then
// reclaims ranges or adjusts the clients' cache shares to suit. CheckThresholds turns the pool
// figures into percentages, result bits and candidate domains. ScheduleTheReclaim leaves one
// request in ReclaimParams and wakes the monitor thread, which copies it, runs DriveReclaimStorage
// and checks once more to decide on the cache shares. ReclaimInProgress, set and cleared under
// GlobalClassTableMutex, admits one request at a time.
TmReclaimParams ReclaimParams = {nullptr, nullptr, 0, false, 0};
// Stays 1 from scheduling until the drive has ended, so it covers a waiting request as well as a
// running one. ReclaimIfNeeded reads it without the mutex as an early way out; ScheduleTheReclaim
// tests it again under the mutex.
int ReclaimInProgress = 0;
// The level last passed to ReclaimIfNeeded, stored even when that call schedules nothing; the
// monitor thread puts it back to 0 after each reclaim.
int statAgrLevel = 0;
TmWatermarks tmWatermarks = {0, 0, 0, 0, 0};
ThCond GlobalClassTableCond(&GlobalClassTableMutex, cvAGlobalClassTableThCond);

// ReclaimStorage asserts that it is given exactly this range, so a reclaim cannot be limited to
// part of a file.
constexpr TmByteRange wholeFile = {0, 0xFFFFFFFFFFFFFFFFull};

// ---- Storage figures ---------------------------------------------------------

namespace {

bool figuresSet = false;
// Holds meaningful figures only while figuresSet is true.
TmStorageFigures setFigures;
int64_t tokenPoolMax = 64ll << 20;
int64_t unpinnedPoolMax = 64ll << 20;

TmSubpoolFigures subpoolFigures(TmSubpoolId id)
{
  return {tmSubpoolInUse(id), tmSubpoolTotal(id), tmSubpoolObjSize(id)};
}

// Counts the free objects in the chunks too, because a chunk takes its full size from the pool
// however few of its objects are in use.
int64_t chunkBytes(const TmSubpoolFigures& s) { return s.total * s.objSize; }

// Without the segment's pools (test programs) a pool of the given maximum
// with the pools' own limits, 90 and 95 percent.
TmPoolFigures poolFigures(int64_t max, int64_t inUse)
{
  // Dividing first keeps the product within range but rounds down: 64 MiB (67108864) gives a limit
  // of 671088 * 90 = 60397920, and a maximum below 100 bytes gives limits of 0.
  return {max, inUse, max / 100 * 90, max / 100 * 95, 0, 0};
}

TmPoolFigures poolFigures(const StoragePool* p)
{
  return {p->allocatorP->absoluteMaxBytes, p->bytesInUse, p->storageLimit, p->hardStorageLimit,
          p->bytesInUseBy[muTmTokens], p->bytesInUseBy[muTmBitmap]};
}

}  // namespace

void tmSetPoolMaxBytes(int64_t tokenPool, int64_t unpinnedPool)
{
  tokenPoolMax = tokenPool;
  unpinnedPoolMax = unpinnedPool;
}

void tmSetStorageFigures(const TmStorageFigures* fP)
{
  figuresSet = fP != nullptr;
  if (fP != nullptr) setFigures = *fP;
}

void tmReadStorageFigures(TmStorageFigures* fP)
{
  if (figuresSet) {
    *fP = setFigures;
    return;
  }
  for (int i = 0; i < nTmSubpools; i++) fP->sub[i] = subpoolFigures((TmSubpoolId)i);
  // The subpools' chunks are blocks of these pools: their bytes in use hold them.
  if (StoragePool* tm = tmSegmentPool(false)) {
    fP->tokenPool = poolFigures(tm);
    fP->unpinnedPool = poolFigures(tmSegmentPool(true));
    return;
  }
  // Without a segment the subpools' chunks are not part of tmPoolBytesInUse, so the server-side
  // ones are added to the token pool here and the two client subpools make up the unpinned pool.
  int64_t server = 0;
  for (TmSubpoolId id : {spServerBRTree, spServerBRTreeNode, spHolderBitmap, spHolderList, spClientNode, spSuperToken})
    server += chunkBytes(fP->sub[id]);
  fP->tokenPool = poolFigures(tokenPoolMax, tmPoolBytesInUse() + server);
  fP->tokenPool.tokensBytes = tmPoolBytesInUseBy(muTmTokens);
  fP->tokenPool.bitmapBytes = tmPoolBytesInUseBy(muTmBitmap);
  fP->unpinnedPool =
      poolFigures(unpinnedPoolMax, chunkBytes(fP->sub[spClientBRTree]) + chunkBytes(fP->sub[spClientBRTreeNode]));
}

// ---- The check -----------------------------------------------------------------

namespace {

const TmSubpoolId rangeSubpools[4] = {spServerBRTree, spServerBRTreeNode, spHolderBitmap, spHolderList};
const TmSubpoolId tokenSubpools[2] = {spSuperToken, spClientNode};

// Objects that the subpool can still hand out without taking another chunk from the pool;
// measure() subtracts them from the use as reserve.
int64_t freeBytes(const TmSubpoolFigures& s) { return (s.total - s.inUse) * s.objSize; }
int64_t usedBytes(const TmSubpoolFigures& s) { return s.inUse * s.objSize; }
// A subpool without objects yet counts as unused.
double utilisation(const TmSubpoolFigures& s) { return s.total > 0 ? (double)s.inUse / (double)s.total : 0.0; }

struct Measure {
  int U, R, T;
};

Measure measure(const TmStorageFigures& f, bool client)
{
  int64_t M, used, reserve = 0, rangeBytes = 0, tokenBytes = 0;
  if (client) {
    // T stays 0 on the client side, as only range storage is counted against the unpinned pool.
    M = f.unpinnedPool.maxBytes;
    used = f.unpinnedPool.inUse;
    for (TmSubpoolId id : {spClientBRTree, spClientBRTreeNode}) {
      reserve += freeBytes(f.sub[id]);
      rangeBytes += usedBytes(f.sub[id]);
    }
  } else if (f.tokenPool.inUse < f.tokenPool.limit) {
    M = f.tokenPool.maxBytes;
    used = f.tokenPool.inUse;
    for (TmSubpoolId id : rangeSubpools) rangeBytes += usedBytes(f.sub[id]), reserve += freeBytes(f.sub[id]);
    for (TmSubpoolId id : tokenSubpools) tokenBytes += usedBytes(f.sub[id]), reserve += freeBytes(f.sub[id]);
    rangeBytes += f.tokenPool.bitmapBytes;
    tokenBytes += f.tokenPool.tokensBytes;
  } else {
    // Near the limit the fullest subpool of each kind stands for its kind.
    M = f.tokenPool.maxBytes;
    used = f.tokenPool.inUse;
    // The reserve is scaled by the fullest subpool of either kind, so a single full one (m = 1)
    // brings it to 0 even if the others are half empty. U then shows the pool's whole use.
    double a = 0, b = 0;
    for (TmSubpoolId id : rangeSubpools) a = std::max(a, utilisation(f.sub[id]));
    for (TmSubpoolId id : tokenSubpools) b = std::max(b, utilisation(f.sub[id]));
    double m = std::max(a, b);
    for (TmSubpoolId id : rangeSubpools) {
      const TmSubpoolFigures& s = f.sub[id];
      rangeBytes += (int64_t)((double)(s.total * s.objSize) * a);
      reserve += (int64_t)((double)(s.total * s.objSize) * (1 - m));
    }
    for (TmSubpoolId id : tokenSubpools) {
      const TmSubpoolFigures& s = f.sub[id];
      tokenBytes += (int64_t)((double)(s.total * s.objSize) * b);
      reserve += (int64_t)((double)(s.total * s.objSize) * (1 - m));
    }
    rangeBytes += f.tokenPool.bitmapBytes;
    tokenBytes += f.tokenPool.tokensBytes;
  }
  // The floor of 1 avoids a division by zero for a pool under 100 bytes. With M = 1000, used = 900
  // and reserve = 100, pct is 10 and U is 80.
  int64_t pct = M / 100 > 0 ? M / 100 : 1;
  return {(int)((used - reserve) / pct), (int)(rangeBytes / pct), (int)(tokenBytes / pct)};
}

bool near(int a, int b) { return a - b <= 1 && b - a <= 1; }

bool servedHere(const TokenClass* tcP) { return tcP->tcServerNode == tmOwnNode(); }

// Picks the range domain and the cache domain over the class table.
void pickDomains(int flags, int r, TokenClass** xPP, TokenClass** yPP)
{
  bool client = flags & CT_CLIENT;
  TokenClass* x = nullptr;
  TokenClass* y = nullptr;
  for (int i = 0; i < tmClassTableHWM; i++) {
    ClassTableEntry* eP = &tmClassTableP[i];
    eP->lock.acquireShared();
    TokenClass* d = eP->tcP;
    // A client may give back ranges in any domain in normal state, while the server side can only
    // act on domains that this node serves.
    if (d != nullptr && d->tcRecoveryState == tcNormal && (client || servedHere(d))) {
      if (x == nullptr) {
        x = d;
      } else {
        // The domain with the most server ranges wins, or with CT_PICK_GROW the one with the
        // fewest. On a client, equal server counts are decided by the client's own: at 0 and 0, a
        // domain with 40 client ranges replaces one with 10.
        int dS = d->tcStats.ServerRanges, xS = x->tcStats.ServerRanges;
        bool better = (flags & CT_PICK_GROW) ? dS < xS : dS > xS;
        if (client && dS >= xS && d->tcStats.ClientRanges > x->tcStats.ClientRanges) better = true;
        if (better) x = d;
      }
      if (y == nullptr) {
        y = d;
      } else if (r & CT_CACHE_MORE) {
        // To grow, the smallest share wins and a tie goes to the domain with fewer tokens; to
        // shrink, both comparisons are reversed. With neither bit set the first eligible domain
        // stays.
        if (d->tcPctMaxFilesToCache < y->tcPctMaxFilesToCache ||
            (d->tcPctMaxFilesToCache == y->tcPctMaxFilesToCache && d->nTokens < y->nTokens))
          y = d;
      } else if (r & CT_CACHE_FEWER) {
        if (d->tcPctMaxFilesToCache > y->tcPctMaxFilesToCache ||
            (d->tcPctMaxFilesToCache == y->tcPctMaxFilesToCache && d->nTokens > y->nTokens))
          y = d;
      }
      // A domain whose clients cache all they may cannot grow.
      if ((r & CT_CACHE_MORE) && y != nullptr && y->tcPctMaxFilesToCache >= 100) y = nullptr;
    }
    eP->lock.releaseShared();
  }
  *xPP = x;
  *yPP = y;
}

}  // namespace

int tmThresholdBits(int U, int R, int T, int L, int flags, const TmWatermarks* wP)
{
  bool client = flags & CT_CLIENT;
  int S = R + T;
  int r = 0;
  // The unchanged bits are worked out first and kept on every return path. They say that a figure
  // is within one point of its mark, which lets ReclaimIfNeeded avoid scheduling the same reclaim
  // again.
  if (flags & CT_WATERMARK) {
    int w = wP->lastCheckThreshold;
    if ((w & CT_RECLAIM_RANGES) && near(U, wP->pctStorageUseWM) &&
        near(R, client ? wP->pctClientRangeWM : wP->pctRangeTokensWM))
      r = CT_RANGES_UNCHANGED;
    if (w == 0 && near(U, wP->pctStorageUseWM) && near(T, wP->pctTokensWM)) r |= CT_TOKENS_UNCHANGED;
  }
  // The early return keeps CT_CACHE_MORE and CT_CACHE_FEWER apart, which CheckThresholds asserts.
  // From 70 to 79 percent neither this step nor the next ones set a bit, so the shares do not
  // swing back and forth.
  if (U < 70 && S < L) {
    if (T < L / 2) r |= CT_CACHE_MORE;
    return r;
  }
  // With L = 60, U = 85, R = 25 and T = 35, S is 60: R > 20 and T > 30 set both bits here, and as
  // S has reached L the next step adds both very-high bits.
  if (U > 79 && S >= L - 1) {
    if (R > L / 3) r |= CT_RECLAIM_RANGES;
    if (T > L / 2) r |= CT_CACHE_FEWER;
  }
  // Above 90 percent even a small share has to give way: with L = 60, U = 95, R = 5 and T = 8, S
  // is 13, so only T passes the bound of 6 and only the token bits are set.
  if ((U > 90 && S >= L / 10) || (S >= L && (r & (CT_RECLAIM_RANGES | CT_CACHE_FEWER)))) {
    if (R > L / 10) r |= CT_RECLAIM_RANGES | CT_RANGES_VERY_HIGH;
    if (T > L / 10) r |= CT_CACHE_FEWER | CT_TOKENS_VERY_HIGH;
  }
  return r;
}

int CheckThresholds(TokenClass** rangeTcPP, TokenClass** cacheTcPP, int flags)
{
  *rangeTcPP = *cacheTcPP = nullptr;
  bool client = flags & CT_CLIENT;
  TmStorageFigures f;
  tmReadStorageFigures(&f);
  Measure m = measure(f, client);
  // The marks are copied so that the mutex is not held while the class table is searched; it is
  // taken again below to store the new ones.
  GlobalClassTableMutex.acquire();
  TmWatermarks w = tmWatermarks;
  GlobalClassTableMutex.release();
  int r = tmThresholdBits(m.U, m.R, m.T, TokenMgrStorageUse, flags, &w);

  // CT_PICK asks for domains whatever the result; the other pick flags do so only when the
  // matching bits came out. Otherwise both output pointers stay null.
  bool pick = (flags & CT_PICK) || ((flags & CT_PICK_GROW) && (r & CT_CACHE_MORE)) ||
              ((flags & CT_PICK_HIGH) && (r & (CT_RECLAIM_RANGES | CT_CACHE_FEWER))) ||
              ((flags & CT_PICK_VERY_HIGH) && (r & (CT_RANGES_VERY_HIGH | CT_TOKENS_VERY_HIGH)));
  if (pick) {
    int rc = r;
    ASSERT(!((rc & 0x0010) && (rc & 0x0020)));
    TokenClass* x;
    TokenClass* y;
    pickDomains(flags, r, &x, &y);
    // Bits that no domain can act on are dropped: the low four concern ranges, the high four the
    // cache shares.
    if (x == nullptr) r &= ~0x0F;
    if (y == nullptr) r &= ~0xF0;
    if ((flags & CT_WATERMARK) && y != nullptr &&
        (((r & CT_TOKENS_VERY_HIGH) && !(r & CT_TOKENS_UNCHANGED) && y->tcPctMaxFilesToCache == 10) ||
         ((r & CT_CACHE_MORE) && y->tcPctMaxFilesToCache == 100)))
      r |= CT_TOKENS_UNCHANGED;
    *rangeTcPP = x;
    *cacheTcPP = y;
  }
  if (flags & CT_WATERMARK) {
    GlobalClassTableMutex.acquire();
    tmWatermarks.lastCheckThreshold = r;
    tmWatermarks.pctStorageUseWM = m.U;
    // A figure judged unchanged keeps its old mark, so slow growth adds up: with a range mark of
    // 30, R = 31 leaves it at 30 and R = 32 then counts as a change.
    if (!(r & CT_TOKENS_UNCHANGED)) tmWatermarks.pctTokensWM = m.T;
    if (!(r & CT_RANGES_UNCHANGED)) (client ? tmWatermarks.pctClientRangeWM : tmWatermarks.pctRangeTokensWM) = m.R;
    GlobalClassTableMutex.release();
  }
  // With T at 0 a client's check can raise CT_CACHE_MORE, but the shares are the server's to set,
  // so only the range bits are returned.
  if (client) r &= CT_RECLAIM_RANGES | CT_RANGES_VERY_HIGH | CT_RANGES_UNCHANGED;
  return r;
}

// ---- Scheduling ------------------------------------------------------------------

void ScheduleTheReclaim(TokenClass* rangeTcP, TokenClass* cacheTcP, int result, int level, bool client)
{
  GlobalClassTableMutex.acquire();
  // A request that arrives while another is waiting or running is dropped, not queued.
  if (!ReclaimInProgress) {
    ReclaimParams = {rangeTcP, cacheTcP, level, client, result};
    ReclaimInProgress = 1;
    GlobalClassTableCond.broadcast(E_OK);
  }
  GlobalClassTableMutex.release();
}

// ---- The drive ------------------------------------------------------------------------

namespace {

// Reclaims at LEVEL in every domain in state 1 (on the server side those
// this node serves) other than SKIPP.
void reclaimEverywhere(int level, bool client, TokenClass* skipP)
{
  for (int i = 0; i < tmClassTableHWM; i++) {
    TokenClass* d = tmClassTableP[i].tcP;
    if (d == nullptr || d == skipP || d->tcRecoveryState != tcNormal || (!client && !servedHere(d))) continue;
    (void)d->ReclaimStorage(wholeFile, level, client);
  }
}

}  // namespace

void DriveReclaimStorage(const TmReclaimParams& p)
{
  bool c = p.client;
  // CT_PICK with CT_CLIENT or CT_NONE: a check that picks domains whatever the thresholds say.
  int F = c ? 0x21 : 0x41;
  TokenClass* x = p.rangeTcP;
  TokenClass* y;
  switch (p.level) {
  case 0: {
    // A level 0 request raised only for the cache shares has no ranges to reclaim; the monitor
    // thread deals with the shares after the drive.
    if (!(p.result & CT_RECLAIM_RANGES)) break;
    TokenClass* last = nullptr;
    int r2 = 0;
    // The first round runs at level 1, which takes only the file with the most ranges, and the
    // second at level 2, which takes all files. The check in between may move x to another domain,
    // or to null when the range bit is gone.
    for (int i = 1; i <= 2 && x != nullptr; i++) {
      (void)x->ReclaimStorage(wholeFile, i, c);
      last = x;
      r2 = CheckThresholds(&x, &y, c ? 0x24 : 0x44);
      if (!(r2 & CT_RECLAIM_RANGES)) break;
    }
    if (r2 != 0) reclaimEverywhere(3, c, last);
    break;
  }
  case 1:
  // Requests with a level arrive from ReclaimIfNeeded without domains, so one is picked here.
  case 2:
    (void)CheckThresholds(&x, &y, F);
    if (x != nullptr) {
      (void)x->ReclaimStorage(wholeFile, p.level, c);
      (void)CheckThresholds(&x, &y, F);
    }
    break;
  case 3:
    reclaimEverywhere(3, c, nullptr);
    (void)CheckThresholds(&x, &y, F);
    break;
  default:
    break;
  }
  // Every case has to end here, an unknown level included: while the flag is set,
  // ScheduleTheReclaim turns away all further requests.
  GlobalClassTableMutex.acquire();
  ReclaimInProgress = 0;
  GlobalClassTableMutex.release();
}

// ---- The monitor thread -------------------------------------------------------------

void monitorStorageLevel()
{
  tmSetMonitorThread(true);
  for (;;) {
    GlobalClassTableMutex.acquire();
    while (!ReclaimInProgress) GlobalClassTableCond.wait(0, "REASON_WAIT_FOR_WORK");
    // Copied under the mutex, because a new request may overwrite ReclaimParams as soon as the
    // drive clears the flag. The mutex is released first since the drive takes it itself.
    TmReclaimParams p = ReclaimParams;
    GlobalClassTableMutex.release();
    DriveReclaimStorage(p);
    TokenClass* x;
    TokenClass* y;
    // The server side picks domains for growth as well as for high use (0x46). A client's check
    // returns no cache bits, so neither share change below follows it.
    int r = CheckThresholds(&x, &y, p.client ? 0x24 : 0x46);
    if ((r & CT_CACHE_FEWER) && y != nullptr && y->tcRecoveryState == tcNormal) (void)sendChangeCacheSize(y, -5, 0);
    if ((r & CT_CACHE_MORE) && y != nullptr) (void)sendChangeCacheSize(y, 5, 0);
    statAgrLevel = 0;
    // A request scheduled during the pause is not lost: its flag is already set when the loop
    // comes round, so the wait is skipped.
    tmDelayFor(5.0, "delayed");
  }
}

namespace {
void* monitorBody(void*)
{
  monitorStorageLevel();
  return nullptr;
}
}  // namespace

Errno tmStartMonitorThread()
{
  pthread_t t;
  if (pthread_create(&t, nullptr, monitorBody, nullptr) != 0) return E_NOMEM;
  pthread_setname_np(t, "TM monitor");
  // The body loops forever and is never joined, so the thread is detached.
  pthread_detach(t);
  return 0;
}
