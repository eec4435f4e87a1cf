// Restripe reselection (see Restripe.h): the per-disk measures of how far
// each disk lies from its fair share, the draw of a target disk by need, and
// each stripe method's decision whether a block (or, for round robin, a run
// of blocks) stays on its disk or moves.
#include <cmath>
#include <new>

#include "classes/basic/RandomInteger.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/alloc/StripeMethods.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr float uniformScale = 4.656613e-10f;   // 2^-31

// The draw takes the random source's mutex itself.
long drawRandom() { return RandomInteger::lockedRandom(); }

}  // namespace

// The remainder is at most 0x7FFFFFFE, so the result stays below 1 and a probability of 1 always
// passes the test r <= p. The result can be 0, which would pass for p = 0 too, so the random
// methods test for a positive probability before they draw.
double BaseStripeMethod::uniformDraw() { return (double)(drawRandom() % 0x7FFFFFFF) * uniformScale; }

// Only the first n entries of fgs are read. Callers pass the replica's index as n, so a replica is
// held against the earlier replicas of its block, and the first replica never conflicts.
bool BaseStripeMethod::groupUsed(int d, const int* fgs, int n) const
{
  int fg = faP->sgP->getFailureGroupIndex(d);
  for (int i = 0; i < n; i++)
    if (fgs[i] == fg)
      return true;
  return false;
}

// Needs the descriptor mutex held, since the counting step gives it up and takes it again. On
// success the data is complete; on any error it is dropped, so the next reselection, which tests
// resDataP for null, starts over.
Errno BaseStripeMethod::resetRestripeData(StripeMethod method)
{
  StripeGroup* sg = faP->sgP;
  int* counter = resDataP != nullptr ? &sg->restripeAllocResets : &sg->restripeAllocCreates;
  __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
  // diskP has one entry per disk, so a changed disk count needs a new array. The counter was
  // chosen before this, so such a rebuild still counts as a reset.
  if (resDataP != nullptr && resDataP->nDisks != sg->getNDisks())
    cleanStripeMethod();
  if (resDataP == nullptr) {
    resDataP = new (std::nothrow) RestripeData;
    if (resDataP == nullptr)
      return E_NOMEM;
    resDataP->nDisks = sg->getNDisks();
    resDataP->diskP = new (std::nothrow) RestripeDiskInfo[resDataP->nDisks > 0 ? resDataP->nDisks : 1]();
    if (resDataP->diskP == nullptr) {
      delete resDataP;
      resDataP = nullptr;
      return E_NOMEM;
    }
  }
  nDisks = sg->getNDisks();
  resDataP->totAlloc = resDataP->totCap = resDataP->toMov = 0;
  // With curSeq at 0, the next round robin call with a positive seqLen makes a fresh decision
  // instead of following the old cycle.
  resDataP->maxSeq = resDataP->curSeq = 0;
  Errno e = getPerDiskAllocCounts();
  if (e == E_OK)
    e = initDiskProbability(method);
  if (e != E_OK)
    cleanStripeMethod();
  return e;
}

Errno BaseStripeMethod::getPerDiskAllocCounts()
{
  StripeGroup* sg = faP->sgP;
  RestripeData& r = *resDataP;
  // The disks may change while the mutex is released below. These values are compared after it is
  // taken again, and any difference discards the counts.
  int changes = sg->diskStatusChangeCount, version = sg->sgDesc.diskConfigVersion;
  int n = r.nDisks;
  sg->sgMutex.release();
  for (int d = 0; d < n; d++) {
    r.diskP[d].capacity = faP->allocMapP->getDiskSubblocks((short)d);
    // The field holds the free count for now; the second loop turns it into used subblocks.
    r.diskP[d].alloc = faP->allocMapP->getDiskFreeSpace((short)d);
  }
  sg->sgMutex.acquire();
  if (changes != sg->diskStatusChangeCount || version != sg->sgDesc.diskConfigVersion ||
      n != sg->getNDisks())
    return E_DISK_CONFIG_CHANGED;
  r.totAlloc = r.totCap = r.maxSeq = 0;
  for (int d = 0; d < n; d++) {
    RestripeDiskInfo& di = r.diskP[d];
    int free = di.alloc;
    // Zeros take the disk out of both totals and out of maxSeq, and capacity 0 is what later steps
    // test to leave it without a target.
    if (!faP->availDisksBitmapP->testBit(d) || di.capacity <= 0) {
      di.alloc = di.capacity = 0;
      continue;
    }
    // The free count is clamped to the capacity: with capacity 100, free 30 gives 70 used, free
    // 120 gives 0 and free -1 gives 100.
    di.alloc = free <= 0 ? di.capacity : free >= di.capacity ? 0 : di.capacity - free;
    r.maxSeq++;
    r.totAlloc += di.alloc;
    r.totCap += di.capacity;
  }
  return E_OK;
}

// Turns the counts into a signed diskProb for each disk. Example: capacities 10, 100, 100 with 0,
// 70, 20 used give targets 10, 40, 40 and toMov 30. The second disk gets 30/70 = 0.43, the first
// -10/30 = -0.33 and the third -20/30 = -0.67.
Errno BaseStripeMethod::initDiskProbability(StripeMethod method)
{
  ASSERT_TEXT(resDataP != nullptr, "resDataP != __null");
  ASSERT_TEXT(resDataP->diskP != nullptr, "resDataP->diskP != __null");
  RestripeData& r = *resDataP;
  // This also catches the case of no eligible disk, where both totals are 0, so the division by
  // totCap below is never by 0.
  if (r.totAlloc >= r.totCap)
    return E_NOSPC;
  bool equalTargets =
      method == StripeRandom || method == StripeRoundRobin || method == StripeBalancedRoundRobin;
  double t = r.maxSeq > 0 ? (double)r.totAlloc / r.maxSeq : 0;
  if (equalTargets) {
    // Disks too small for the share are filled; the rest share what is left.
    double prev = 0, S = 0;
    int s = 0;
    // Each pass takes out the disks whose capacity lies in (prev, t], so none is counted twice,
    // and spreads the rest over the others. With 90 used on capacities 10, 100, 100, t starts at
    // 30, the small disk is taken out, and t becomes (90 - 10) / 2 = 40; the next pass finds none
    // and ends.
    for (;;) {
      int added = 0;
      for (int d = 0; d < r.nDisks; d++) {
        int c = r.diskP[d].capacity;
        if (c > 0 && prev < c && c <= t) {
          added++;
          S += c;
        }
      }
      if (added == 0)
        break;
      s += added;
      // Leaving here keeps the divisor below positive and the new share above 0.
      if ((double)r.totAlloc <= S || s >= r.maxSeq)
        return E_NOSPC;
      prev = t;
      t = ((double)r.totAlloc - S) / (r.maxSeq - s);
    }
  }
  auto target = [&](int d) {
    return equalTargets ? t : (double)r.diskP[d].capacity * r.totAlloc / r.totCap;
  };
  r.toMov = 0;
  for (int d = 0; d < r.nDisks; d++) {
    int64_t tt = (int64_t)std::trunc(target(d));
    if (r.diskP[d].capacity > 0 && r.diskP[d].alloc > tt)
      r.toMov += r.diskP[d].alloc - tt;
  }
  for (int d = 0; d < r.nDisks; d++) {
    RestripeDiskInfo& di = r.diskP[d];
    // For a filled small disk t lies above its capacity, so its need is measured to the capacity
    // instead, in the last branch.
    int64_t tt = (int64_t)std::trunc(target(d));
    if (di.capacity <= 0)
      di.diskProb = 0;
    else if (di.alloc > target(d))
      di.diskProb = (float)(di.alloc - tt) / (float)di.alloc;
    else if (r.toMov == 0)
      // A balanced file system moves nothing: no disk needs blocks.
      di.diskProb = 0;
    else
      di.diskProb = (float)(di.alloc - (tt < di.capacity ? tt : di.capacity)) / (float)r.toMov;
  }
  return E_OK;
}

// Draws a candidate in proportion to its need, the size of its negative probability, taken from
// diskProb or, when useDiskProb is 0, from seqProb. Returns -1 when there is no candidate, which
// callers report as no space.
int BaseStripeMethod::getRandomTargetDisk(unsigned useDiskProb, const Bitmap* candidates)
{
  ASSERT_TEXT(resDataP != nullptr, "resDataP != __null");
  ASSERT_TEXT(resDataP->diskP != nullptr, "resDataP->diskP != __null");
  RestripeDiskInfo* di = resDataP->diskP;
  auto p = [&](int d) { return useDiskProb ? di[d].diskProb : di[d].seqProb; };
  auto invalid = [&](int d) {
    TRACE_X(TRACE_ALLOC, 1, 0x50812501, "getRandomTargetDisk 0x%lX invalid disk %d prob %f seq %f\n",
            (unsigned long)this, d, d >= 0 ? di[d].diskProb : 0.0, d >= 0 ? di[d].seqProb : 0.0);
    ASSERT_FAIL("invalid restripe target");
    return -1;
  };
  int n = 0;
  double need = 0;
  for (int d = 0; d < nDisks; d++) {
    if (!candidates->testBit(d))
      continue;
    n++;
    if (p(d) < -1.0f || p(d) > 1.0f)
      return invalid(d);
    if (p(d) < 0)
      need -= p(d);
  }
  if (need > 0) {
    // The limit scales the draw to lie below need: a need of 0.25 gives 536870912 and so r below
    // 0.25.
    long limit = need >= 1.0 ? 0x7FFFFFFF : (long)std::trunc(need * 2147483648.0);
    // A need below 2^-31 still draws its disk rather than dividing by 0.
    double r = limit > 0 ? (double)(drawRandom() % limit) * uniformScale : 0;
    // The walk subtracts each need until r falls within one. With needs 0.33 and 0.67, r = 0.5
    // passes the first disk, leaves 0.17 and picks the second.
    for (int d = 0; d < nDisks; d++) {
      if (!candidates->testBit(d) || p(d) >= 0)
        continue;
      if (r <= -p(d))
        return d;
      r -= -p(d);
    }
    return invalid(-1);
  }
  if (n == 0)
    return -1;
  // No candidate needs blocks here, so every p is 0 or more. Adding 1/n keeps each weight
  // positive; three candidates at 0 weigh 1/3 each and are equally likely.
  double W = 0;
  for (int d = 0; d < nDisks; d++)
    if (candidates->testBit(d))
      W += p(d) + 1.0 / n;
  // Each p is at most 1, so W is at most n + 1, which 2 * nDisks covers, and W * maxInt stays
  // within 31 bits.
  long maxInt = 0x7FFFFFFF / (2 * nDisks);
  ASSERT_TEXT(W >= 0.0 && W <= maxInt, "(sumProb >= 0.0) && (sumProb <= maxInt)");
  long span = (long)std::trunc(W * maxInt);
  double r = span > 0 ? (double)(drawRandom() % span) / maxInt : 0;
  for (int d = 0; d < nDisks; d++) {
    if (!candidates->testBit(d))
      continue;
    if (r < p(d) + 1.0 / n)
      return d;
    r -= p(d) + 1.0 / n;
  }
  ASSERT_TEXT(false, "diskIndex < nDisks");
  return -1;
}

// ---- Random ----

int RandomStripeMethod::reselectDisk(int old, int seqLen, int replicaIndex, int* fgs, Errno* errP)
{
  ASSERT(nDisks == faP->sgP->getNDisks());
  *errP = E_OK;
  if (resDataP == nullptr && (*errP = resetRestripeData(StripeRandom)) != E_OK)
    return -1;
  // These conditions force a move without a draw: no present disk, a disk no longer available or
  // allocatable, or a failure group that an earlier replica of the block already uses.
  bool move = old < 0 || !faP->availDisksBitmapP->testBit(old) ||
              !faP->allocDisksBitmapP->testBit(old) || groupUsed(old, fgs, replicaIndex);
  // Only a disk above its target gives blocks away. At diskProb 0.43, about 30 of 70 used
  // subblocks leave over the whole restripe, without any count being kept.
  if (!move && resDataP->diskP[old].diskProb > 0) {
    double r = uniformDraw();
    move = r <= resDataP->diskP[old].diskProb;
    TRACE_X(TRACE_ALLOC, 3, 0x50812502, "Random reselectDisk %d seqLen %d prob %f >= %f %s block\n",
            old, seqLen, resDataP->diskP[old].diskProb, r, move ? "MOVE" : "leave");
  }
  int d = old;
  if (move) {
    Bitmap::AND(faP->availDisksBitmapP, faP->allocDisksBitmapP, choosableDisksBitmapP);
    // All disks in the groups of earlier replicas are removed, so the draw cannot put two replicas
    // in one failure group.
    unionOfGroups(fgs, replicaIndex, replicaDisksBitmapP);
    Bitmap::ANDNOT(choosableDisksBitmapP, replicaDisksBitmapP, choosableDisksBitmapP);
    d = getRandomTargetDisk(1, choosableDisksBitmapP);
  }
  if (d < 0)
    *errP = replicaIndex == 0 ? E_NOSPC : E_NO_REPLICA_SPACE;
  else
    fgs[replicaIndex] = faP->sgP->getFailureGroupIndex(d);
  return d;
}

// ---- Balanced random ----

int BalancedRandomStripeMethod::reselectDisk(int old, int seqLen, int replicaIndex, int* fgs,
                                             Errno* errP)
{
  *errP = E_OK;
  if (resDataP == nullptr && (*errP = resetRestripeData(method)) != E_OK) {
    fgs[replicaIndex] = -1;
    return -1;
  }
  WeightedBitmap* map = replicaIndex == 0 ? primaryDiskmapP : replicaDiskmapP;
  bool move = old < 0 || groupUsed(old, fgs, replicaIndex) || !faP->availDisksBitmapP->testBit(old) ||
              !faP->allocDisksBitmapP->testBit(old);
  // The draw is made only for a seqLen below the map's cycle length; from there on only the
  // weights decide.
  if (!move && seqLen < map->getCycleLength() && resDataP->diskP[old].diskProb > 0) {
    double r = uniformDraw();
    move = r <= resDataP->diskP[old].diskProb;
    TRACE_X(TRACE_ALLOC, 3, 0x50812503,
            "BalancedRandom reselectDisk %d seqLen %d prob %f >= %f %s block\n", old, seqLen,
            resDataP->diskP[old].diskProb, r, move ? "MOVE" : "leave");
  }
  bool refreshed = false;
  // A disk whose bit is clear has no turn left in the map, so the block moves, unless the whole
  // map is used up; then the weights are refreshed and the disk is tested again.
  if (!move && !map->testBit(old)) {
    if (map->numberOfOnes(nullptr) == 0) {
      map->RefreshWeights();
      refreshed = true;
    }
    move = !map->testBit(old);
  }
  int d = old;
  if (move) {
    // At most two rounds: if no disk is left outside the used groups, the weights are refreshed
    // once and the search repeated. A refresh made above counts, so the loop cannot run on.
    for (d = -1;;) {
      // The used groups are cleared in a copy, so excluding them for this replica costs the map no
      // weights.
      map->copyCurrentDiskmap(tmpDisksBitmapP);
      for (int x = 0; x < nDisks; x++)
        if (tmpDisksBitmapP->testBit(x) && groupUsed(x, fgs, replicaIndex))
          tmpDisksBitmapP->setToZero(x, nullptr);
      if (tmpDisksBitmapP->getNumberOfOnes() > 0) {
        d = getRandomTargetDisk(1, tmpDisksBitmapP);
        break;
      }
      if (refreshed)
        break;
      map->RefreshWeights();
      refreshed = true;
    }
  }
  if (d < 0) {
    fgs[replicaIndex] = -1;
    *errP = replicaIndex == 0 ? E_NOSPC : E_NO_REPLICA_SPACE;
    return -1;
  }
  // A block that stays uses up a turn of its disk just as a moved one does.
  map->decrementWeight(d);
  fgs[replicaIndex] = faP->sgP->getFailureGroupIndex(d);
  return d;
}

// ---- Round robin ----

void RoundRobinStripeMethod::runSums(int diskIndex, int k, int64_t* movP, int64_t* allocP)
{
  // Walks k disks of the cycle from diskIndex and sums what they should lose, less what they
  // should receive, and what they hold.
  rr_cycle_struct* c = &originalCycle;
  resetAllocationCycle(c, 0);
  getFirstDiskInAllocationCycle(c, diskIndex);
  int fgs[1] = {-1};
  *movP = *allocP = 0;
  for (int i = 0, d = diskIndex; i < k && d >= 0; i++) {
    const RestripeDiskInfo& di = resDataP->diskP[d];
    // A positive diskProb is a fraction of the disk's own blocks, a negative one a fraction of
    // toMov, so each needs its own base to become subblocks.
    double base = di.diskProb > 0 ? di.alloc : (double)resDataP->toMov;
    *movP += (int64_t)std::trunc(di.diskProb * base);
    *allocP += di.alloc;
    if (i + 1 < k)
      d = getNextDiskInAllocationCycle(c, 0, 0, fgs);
  }
}

// Picks a new start disk for a run by judging all the disks it would touch, not only the first.
int RoundRobinStripeMethod::moveRun(int seqLen, int replicaIndex, int* fgs)
{
  Bitmap::COPY(allocCycleBitmapP, choosableDisksBitmapP);
  for (int x = 0; x < nDisks; x++)
    if (choosableDisksBitmapP->testBit(x) && groupUsed(x, fgs, replicaIndex))
      choosableDisksBitmapP->setToZero(x, nullptr);
  if (choosableDisksBitmapP->getNumberOfOnes() == 0)
    return -1;
  int n = allocCycleBitmapP->getNumberOfOnes();
  // Whole cycles load every disk alike, so only the remainder depends on the start: seqLen 10 over
  // 4 disks gives k = 2.
  int k = n > 0 ? seqLen % n : 0;
  if (k < 1)
    k = 1;
  Bitmap cands(nDisks, ZeroBit);
  Bitmap::COPY(choosableDisksBitmapP, &cands);
  for (int d = 0; d < nDisks; d++) {
    resDataP->diskP[d].seqProb = 0;
    if (!cands.testBit(d))
      continue;
    // With 30 to leave the second disk, 20 to reach the third and toMov 30, a run of 2 from the
    // second disk gives (30 - 20) / 30 = 0.33, which is no need, so a start with a negative sum is
    // preferred.
    int64_t mov = 0, alloc = 0;
    runSums(d, k, &mov, &alloc);
    if (resDataP->toMov != 0)
      resDataP->diskP[d].seqProb = (float)mov / (float)resDataP->toMov;
    else
      resDataP->diskP[d].seqProb = mov < 0 ? -1.0f : mov > 0 ? 1.0f : 0.0f;
  }
  int d = getRandomTargetDisk(0, &cands);
  if (d >= 0) {
    // The cycle restarts at the chosen disk so that the following blocks of the run continue from
    // there.
    resetAllocationCycle(cycleFor(replicaIndex), 0);
    getFirstDiskInAllocationCycle(cycleFor(replicaIndex), d);
  }
  return d;
}

int RoundRobinStripeMethod::reselectDisk(int old, int seqLen, int replicaIndex, int* fgs,
                                         Errno* errP)
{
  ASSERT_TEXT(nDisks == faP->sgP->getNDisks(), "nDisks == sgP->getNDisks()");
  *errP = E_OK;
  if (resDataP == nullptr && (*errP = resetRestripeData(StripeRoundRobin)) != E_OK)
    return -1;
  rr_cycle_struct* cycle = cycleFor(replicaIndex);
  int d;
  // Only a seqLen above the last decided one starts a new decision. After a decision at 10, calls
  // with 10 or less take the next disk of the cycle, and a call with 12 decides again.
  if (seqLen <= resDataP->curSeq) {
    d = getNextDiskInAllocationCycle(cycle, replicaIndex == 0, replicaIndex, fgs);
  } else {
    resDataP->curSeq = seqLen;
    int n = allocCycleBitmapP->getNumberOfOnes();
    bool move = old < 0 || !allocCycleBitmapP->testBit(old) || groupUsed(old, fgs, replicaIndex);
    int k = n > 0 ? seqLen % n : 0;
    // The run stays when its start hardly matters or nothing is to move. With 4 disks, seqLen 4
    // and 8 stay, while 6 leaves k = 2 and goes on to the draw.
    if (!move && !(seqLen >= 2 * n || k == 0 || resDataP->toMov == 0)) {
      int64_t mov = 0, alloc = 0;
      runSums(old, k, &mov, &alloc);
      // The net loss over what the disks hold: 10 of 90 gives 0.11. A run over disks that gain on
      // balance gets a negative p, which no draw can meet, and so does one over empty disks.
      double p = alloc > 0 ? (double)mov / (double)alloc : -1.0;
      double r = uniformDraw();
      move = r <= p;
      TRACE_X(TRACE_ALLOC, 3, 0x50812504,
              "RR reselectDisk %d seqLen %d/%d  nBlocks %d/%d prob %f >= %f %s\n", old, seqLen,
              resDataP->curSeq, k, n, p, r, move ? "MOVE block" : "leave block");
    }
    if (move) {
      d = moveRun(seqLen, replicaIndex, fgs);
    } else {
      d = old;
      // Even a run that stays must set the cycle to its disk, or its next blocks would follow an
      // earlier run's position.
      resetAllocationCycle(cycle, 0);
      getFirstDiskInAllocationCycle(cycle, old);
    }
  }
  if (d < 0) {
    *errP = replicaIndex == 0 ? E_NOSPC : E_NO_REPLICA_SPACE;
    return -1;
  }
  fgs[replicaIndex] = faP->sgP->getFailureGroupIndex(d);
  return d;
}
