// Writing the replicated descriptor: choosing the replica disks and their
// quorums, writing copies up to the write quorum (or to every disk), the
// migration of the replica set with its propagation to all other disks,
// and the rewriting of copies on recovering disks.
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/HiResTime.h"
#include "disk/Disk.h"
#include "disk/DiskIOParms.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/TriggerPoint.h"

// While armed, this makes one propagation step fail with E_IO. The step that fires disarms it
// again, so one arming yields a single simulated failure.
TriggerPoint failPropagateSGDesc("failPropagateSGDesc", "Simulate I/O error in propagateSGDesc");

namespace {
constexpr int ErrRecoveryQueue = 2;
constexpr int DescWriteThreads = 8;
constexpr int NoProgress = -1;
// Must stay distinct from E_OK and from real errors: writeSome uses it to find disks it may still
// try, and judgePropagation does not count it as a failure.
constexpr Errno NotTried = -1;

bool inUse(const SGDiskData* d) { return d->status == DiskInUse || d->status == DiskReplacement; }

bool beingRemoved(const SGDiskData* d)
{
  return d->status == DiskBeingDeleted || d->status == DiskBeingDeletedP ||
         d->status == DiskReferencesBeingRemoved;
}

// A small generator for the replica picks; spreading, not secrecy.
unsigned nextRandom()
{
  static thread_local unsigned long long x = 0;
  // A xorshift state of zero would stay zero for good, so the seed has its lowest bit forced on.
  if (x == 0)
    x = (unsigned long long)HiResTime::now().nanoseconds * 2654435761ULL | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return unsigned(x >> 11);
}

enum Kind { kNone, kPrimary, kSecondary, kOther };

// The candidates of one assignment, with their failure-group keys.
struct Candidates {
  // Group keys below MaxSGDisks are failure-group indexes. A disk without a group gets MaxSGDisks
  // plus its own index, which makes it a group of its own and is why arrays indexed by key have 2
  // * MaxSGDisks entries.
  int n = 0;
  Kind kind[MaxSGDisks];
  int group[MaxSGDisks];
  bool chosen[MaxSGDisks];
  // Failure groups of the current rounds, by key.
  bool inRound[2][2 * MaxSGDisks];

  int count(Kind k) const
  {
    int c = 0;
    for (int i = 0; i < n; i++)
      c += kind[i] == k;
    return c;
  }
  int groups(Kind k) const
  {
    // The array outlives the call, so it has to be cleared each time or groups from an earlier
    // count would be missed.
    static thread_local bool seen[2 * MaxSGDisks];
    std::memset(seen, 0, sizeof seen);
    int c = 0;
    for (int i = 0; i < n; i++)
      if (kind[i] == k && !seen[group[i]])
        seen[group[i]] = true, c++;
    return c;
  }
  // A random unchosen disk of kind k (in group g when g >= 0); -1 none.
  int pickDisk(Kind k, int g)
  {
    int c = 0;
    for (int i = 0; i < n; i++)
      c += kind[i] == k && !chosen[i] && (g < 0 || group[i] == g);
    if (c == 0)
      return -1;
    // The second loop must test the same condition as the count above. r only drops on a matching
    // disk, so with three matches and r = 1 the first is passed over and the second is taken.
    int r = int(nextRandom() % unsigned(c));
    for (int i = 0; i < n; i++)
      if (kind[i] == k && !chosen[i] && (g < 0 || group[i] == g) && r-- == 0)
        return chosen[i] = true, i;
    return -1;
  }
  // Takes a random group out of round r; -1 when the round is empty.
  int takeGroup(int r)
  {
    int c = 0;
    for (int g = 0; g < 2 * MaxSGDisks; g++)
      c += inRound[r][g];
    if (c == 0)
      return -1;
    // The drawn group leaves the round, so no group is drawn twice before a refill. That spreads
    // the replicas over the failure groups.
    int k = int(nextRandom() % unsigned(c));
    for (int g = 0; g < 2 * MaxSGDisks; g++)
      if (inRound[r][g] && k-- == 0)
        return inRound[r][g] = false, g;
    return -1;
  }
  // Fills round r with the groups that still have unchosen disks of kind k.
  bool refill(int r, Kind k)
  {
    // Only adds groups and never clears any. A false result means that all disks of this kind are
    // already chosen.
    bool any = false;
    for (int i = 0; i < n; i++)
      if (kind[i] == k && !chosen[i])
        inRound[r][group[i]] = any = true;
    return any;
  }
  // Picks from a round: a random group of it and a random disk of that group.
  int pickFromRound(int r, Kind k)
  {
    for (int g; (g = takeGroup(r)) >= 0;)
      if (int i = pickDisk(k, g); i >= 0)
        return i;
    return -1;
  }
};

bool decideCount(const Candidates& c, int* N, short* rq, short* wq)
{
  // In each case the read and write quorums together exceed N, so any read set overlaps any write
  // set: 3 + 4 > 6, 3 + 3 > 5, 2 + 2 > 3. The conditions also guarantee enough available disks to
  // reach the write quorum without a secondary. The last case is reached with one or two available
  // disks, and then all of them are needed for both quorums.
  int PF = c.groups(kPrimary), SF = c.groups(kSecondary);
  int P = c.count(kPrimary), O = c.count(kOther), S = c.count(kSecondary);
  if (PF + SF >= 10 && PF >= 4)
    *N = 6, *rq = 3, *wq = 4;
  else if (PF + SF >= 5 && PF >= 3)
    *N = 5, *rq = 3, *wq = 3;
  else if (P + O + S >= 3 && P + O >= 2)
    *N = 3, *rq = 2, *wq = 2;
  else if (P + O >= 1)
    *N = P + O, *rq = *wq = short(P + O);
  else
    return false;
  return true;
}

// One pick of the choice; -1 when nothing can be taken without a refill.
int pickOne(Candidates& c, int nChosen, int P, short wq, bool secondaries)
{
  if (int i = c.pickFromRound(0, kPrimary); i >= 0)
    return i;
  // Unchosen primaries remain although each group has had its turn, so a new round starts. With
  // four primaries in two groups and N = 3, the first two picks take one disk from each group and
  // the third comes from this refill.
  if (nChosen < P) {
    c.refill(0, kPrimary);
    return c.pickFromRound(0, kPrimary);
  }
  // Available disks must fill the write quorum before an unavailable secondary gets a place. With
  // one primary, two others, one secondary, N = 3 and a write quorum of 2, the picks are primary,
  // other, secondary.
  if (nChosen < wq || !secondaries)
    return c.pickDisk(kOther, -1);
  return c.pickFromRound(1, kSecondary);
}

// Describes a replica set for deciding whether to migrate.
struct SetShape {
  int size = 0, notInUse = 0, unavail = 0, fgs = 0;
};

SetShape describe(const StripeGroupDesc& d, const short* weights)
{
  // The weights are passed in so that the current set and a proposed one can be measured against
  // the same disk table. Disks without weight are not part of the set.
  SetShape s;
  static thread_local bool seen[2 * MaxSGDisks];
  std::memset(seen, 0, sizeof seen);
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (weights[i] <= 0)
      continue;
    s.size += weights[i];
    s.notInUse += !inUse(x);
    s.unavail += x->availability == DiskUnavailable;
    int g = x->fgIndex >= 0 ? x->fgIndex : MaxSGDisks + i;
    if (!seen[g])
      seen[g] = true, s.fgs++;
  }
  return s;
}

// Encodes the descriptor into the descriptor buffer, cleared to whole
// sectors; the encoded length, or -1 with the error in *rcP.
int encode(const StripeGroupDesc& d, Errno* rcP)
{
  int len = d.calcSize();
  int s = d.sectorSize > 0 ? d.sectorSize : DEFAULT_SECTOR_SIZE;
  // Rounds up to whole sectors: 700 bytes with 512-byte sectors give an area of 1024. The caller
  // still gets 700 back. The buffer is shared, so callers hold DescIoMutex from here until their
  // last write from it.
  long area = (long(len) + s - 1) / s * s;
  // No copy may be written from past the buffer.
  if (area > StripeGroupDesc::DescIoBufferBytes) {
    *rcP = E_2BIG;
    return -1;
  }
  *rcP = d.writeToBuf(StripeGroupDesc::DescIoBufferP->getDataAddr(), len, int(area));
  return *rcP == E_OK ? len : -1;
}

class WriteSGDescWork : public MultiThreadWork {
 public:
  WriteSGDescWork(StripeGroup* sg, StripeGroupDesc* d, int len, Errno* res)
      : MultiThreadWork(sg, NoProgress), desc(d), nBytes(len), results(res)
  {
  }
  Errno doOneStep(int i) override
  {
    Disk* d = sgP->diskP[i];
    // An empty disk slot counts as written, not as an error.
    Errno rc = d != nullptr ? desc->writeToOneDisk(d, StripeGroupDesc::DescIoBufferP, nBytes) : E_OK;
    results[i + 1] = rc;
    return rc;
  }

 private:
  StripeGroupDesc* desc;
  int nBytes;
  Errno* results;
};

class PropagateSGDescWork : public MultiThreadWork {
 public:
  PropagateSGDescWork(StripeGroup* sg, StripeGroupDesc* d, int len, Errno* res)
      : MultiThreadWork(sg, NoProgress), desc(d), nBytes(len), results(res)
  {
  }
  Errno doOneStep(int i) override
  {
    // The step itself reports E_OK; a failure is visible only in the results array, which
    // judgePropagation evaluates once all steps are done.
    results[i + 1] = step(i);
    return E_OK;
  }

 private:
  Errno step(int i)
  {
    const SGDiskData* x = desc->diskDataPP[i];
    const SGDiskData* live = sgP->diskItem(i);
    // Replicas of either class were handled by the writeSGDesc call that precedes this work, and
    // Unavailable disks are not attempted. Both count as success here.
    if (x->quorumWeight[0] >= 1 || x->quorumWeight[1] >= 1 ||
        (live != nullptr && live->availability == DiskUnavailable))
      return E_OK;
    if (failPropagateSGDesc.armedCount >= 0 && failPropagateSGDesc.fires()) {
      TriggerPoint::arm(failPropagateSGDesc.name, -1);
      return E_IO;
    }
    Disk* d = sgP->diskP[i];
    return d != nullptr && d->isOpen ? desc->writeToOneDisk(d, StripeGroupDesc::DescIoBufferP, nBytes)
                                     : E_NOT_OPEN_HERE;
  }
  StripeGroupDesc* desc;
  int nBytes;
  Errno* results;
};

// A result array: the leading slot and one per disk, all not yet tried.
Errno* newResults()
{
  Errno* r = new (std::nothrow) Errno[MaxSGDisks + 1];
  if (r != nullptr) {
    for (int i = 0; i <= MaxSGDisks; i++)
      r[i] = NotTried;
    // Slot 0 belongs to no disk; the result of disk i is in slot i + 1.
    r[0] = E_DISK_NOT_OPEN;
  }
  return r;
}

// Results that never replace the summary of a missed quorum: a copy that
// was written counts as no failure at all.
bool insignificant(Errno rc)
{
  return rc == E_OK || rc == NotTried || rc == E_IO || rc == E_DISK_NOT_OPEN || rc == E_SOME_COPIES_FAILED;
}
}  // namespace

Errno StripeGroupDesc::assignQuorums(short* readQ, short* writeQ, short* catWeight,
                                     short* diskWeights) const
{
  Candidates* c = new (std::nothrow) Candidates;
  if (c == nullptr)
    return E_NOMEM;
  // Only n has an initializer, so without this the chosen and inRound flags would start with
  // arbitrary values.
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  c->n = nDiskDataItems;
  for (int i = 0; i < nDiskDataItems; i++) {
    const SGDiskData* x = diskDataPP[i];
    diskWeights[i] = 0;
    c->group[i] = x->fgIndex >= 0 ? x->fgIndex : MaxSGDisks + i;
    bool avail = x->availability != DiskUnavailable;
    // In-use disks are primary when available and secondary when not. A disk of another status
    // qualifies only if it is available and not on its way out.
    if (x->status == DiskNotInUse)
      c->kind[i] = kNone;
    else if (inUse(x))
      c->kind[i] = avail ? kPrimary : kSecondary;
    else
      c->kind[i] = avail && !beingRemoved(x) ? kOther : kNone;
  }
  int N = 0;
  if (!decideCount(*c, &N, readQ, writeQ)) {
    delete c;
    return E_NO_USABLE_REPLICA;
  }
  *catWeight = 0;
  int P = c->count(kPrimary);
  bool secondaries = c->count(kSecondary) > 0;
  c->refill(0, kPrimary);
  c->refill(1, kSecondary);
  for (int chosen = 0; chosen < N;) {
    int i = pickOne(*c, chosen, P, *writeQ, secondaries);
    if (i < 0) {
      // pickOne does not refill the secondary round, so that happens here before one more try.
      // Once primaries and secondaries are used up, other disks are taken even beyond the write
      // quorum. The breaks keep the loop from spinning when no disk is left.
      bool prim = c->refill(0, kPrimary);
      secondaries = secondaries && c->refill(1, kSecondary);
      if (!prim && !secondaries && (i = c->pickDisk(kOther, -1)) < 0)
        break;
      if (i < 0 && (i = pickOne(*c, chosen, P, *writeQ, secondaries)) < 0)
        break;
    }
    diskWeights[i] = 1;
    chosen++;
  }
  delete c;
  return E_OK;
}

Errno StripeGroupDesc::assignQuorums()
{
  short rq, wq, cw;
  short* w = new (std::nothrow) short[MaxSGDisks];
  if (w == nullptr)
    return E_NOMEM;
  Errno rc = assignQuorums(&rq, &wq, &cw, w);
  if (rc == E_OK) {
    // Both classes get the same set, so no migration is in progress afterwards. If the choice
    // fails, the descriptor is left unchanged.
    for (int c = 0; c < NQuorumClasses; c++) {
      readQuorum[c] = rq;
      writeQuorum[c] = wq;
      catQuorumWeight[c] = cw;
      for (int i = 0; i < nDiskDataItems; i++)
        diskDataPP[i]->quorumWeight[c] = w[i];
    }
  }
  delete[] w;
  return rc;
}

Errno StripeGroupDesc::migrate(StripeGroup* sg)
{
  short rq, wq, cw;
  short* w = new (std::nothrow) short[MaxSGDisks];
  short* old = new (std::nothrow) short[MaxSGDisks];
  Errno rc = w != nullptr && old != nullptr ? assignQuorums(&rq, &wq, &cw, w) : E_NOMEM;
  if (rc == E_OK) {
    // Class 1 holds the current set; class 0 holds the previous one while a migration is under
    // way.
    for (int i = 0; i < nDiskDataItems; i++)
      old[i] = diskDataPP[i]->quorumWeight[1];
    SetShape a = describe(*this, old), b = describe(*this, w);
    ASSERT(rq <= b.size && wq <= b.size && (b.size == 0 || rq + wq > b.size));
    // The picks are random, so a proposed set may differ without being better. The current set
    // stays if size and quorums match and it has no more unused or unavailable disks and no fewer
    // failure groups. An old set over two groups gives way to a new one over three.
    bool keep = a.size == b.size && readQuorum[1] == rq && writeQuorum[1] == wq &&
                a.notInUse <= b.notInUse && a.unavail <= b.unavail && a.fgs >= b.fgs;
    if (!keep) {
      readQuorum[0] = readQuorum[1], readQuorum[1] = rq;
      writeQuorum[0] = writeQuorum[1], writeQuorum[1] = wq;
      catQuorumWeight[0] = catQuorumWeight[1], catQuorumWeight[1] = cw;
      for (int i = 0; i < nDiskDataItems; i++) {
        // Class 0 must take over the old weight before class 1 is overwritten.
        diskDataPP[i]->quorumWeight[0] = diskDataPP[i]->quorumWeight[1];
        diskDataPP[i]->quorumWeight[1] = w[i];
      }
      diskDataVersion++;
      configVersion++;
      // Must be set before propagateSGDesc, which otherwise returns at once. The write keeps both
      // classes, so it has to reach the write quorum of the old set as well as that of the new
      // one.
      descMigratePending = 1;
      rc = writeSGDesc(sg, SGDescWriteKeepClasses);
      if (rc == E_OK)
        rc = propagateSGDesc(sg);
    }
  }
  delete[] w;
  delete[] old;
  return rc;
}

Errno StripeGroupDesc::writeSGDesc(StripeGroup* sg, int flags)
{
  ASSERT(!sg->isBeingFormatted());
  if (sg->isPanicked())
    return E_PANIC;
  // configVersionOnDisk advances only after a successful write, so a caller may raise
  // configVersion by at most one between successful writes.
  ASSERT(configVersion <= configVersionOnDisk + 1);
  if (!(flags & SGDescWriteKeepClasses)) {
    bool changed = false;
    // Ends a migration by copying class 1 over class 0: a quorum pair {2, 3} becomes {3, 3}. Such
    // a change alters the descriptor, hence the assertion that the caller has already raised
    // configVersion.
    auto promote = [&changed](int16_t* pair) {
      changed = changed || pair[0] != pair[1];
      pair[0] = pair[1];
    };
    promote(readQuorum);
    promote(writeQuorum);
    promote(catQuorumWeight);
    for (int i = 0; i < nDiskDataItems; i++)
      promote(diskDataPP[i]->quorumWeight);
    if (changed) {
      ASSERT(configVersion != configVersionOnDisk);
      diskDataVersion++;
    }
  }
  TraceDescReplicaSet(*this, nullptr);
  Errno rc = writeSome(sg, flags);
  if (rc == E_OK)
    configVersionOnDisk = configVersion;
  return rc;
}

Errno StripeGroupDesc::writeSome(StripeGroup* sg, int flags)
{
  // Held from encoding to the last write, because all writers share one descriptor buffer.
  DescIoMutex.acquire();
  Errno* res = newResults();
  Errno rc = E_OK;
  int len = res != nullptr ? encode(*this, &rc) : (rc = E_NOMEM, -1);
  if (len < 0) {
    DescIoMutex.release();
    delete[] res;
    return rc;
  }
  // This path goes to all disks, replicas or not, and returns the result of the parallel work
  // without counting quorums.
  if (flags & SGDescWriteAll) {
    WriteSGDescWork work(sg, this, len, res);
    work.init(0, nDiskDataItems, 0);
    rc = work.doit(DescWriteThreads);
    DescIoMutex.release();
    delete[] res;
    return rc;
  }
  int W[NQuorumClasses] = {0, 0};
  bool done = false;
  // The first pass leaves out Unavailable disks; the second tries them only if a quorum is still
  // missing. SGDescWriteAllReplicas keeps the first pass going after the quorums are met, so that
  // every available replica is attempted.
  for (int pass = 0; pass < 2 && !done; pass++)
    for (int i = 0; i < nDiskDataItems && !done; i++) {
      if (W[0] >= writeQuorum[0] && W[1] >= writeQuorum[1] &&
          (!(flags & SGDescWriteAllReplicas) || pass == 1)) {
        done = true;
        break;
      }
      Disk* d = sg->diskP[i];
      const SGDiskData* x = diskDataPP[i];
      const SGDiskData* live = sg->diskItem(i);
      if (d == nullptr || (x->quorumWeight[0] < 1 && x->quorumWeight[1] < 1) || res[i + 1] != NotTried ||
          (pass == 0 && live != nullptr && live->availability == DiskUnavailable))
        continue;
      Errno r;
      if (d->isOpen) {
        r = writeToOneDisk(d, DescIoBufferP, len);
      } else {
        r = d->devOpen(sg, DEVOPEN_HAS_LABEL, DescIoBufferP);
        Errno again;
        // Needed even when the open failed, since later disks in this loop are written from the
        // same buffer.
        encode(*this, &again);   // the open read the label through the buffer
        if (r == E_OK) {
          r = writeToOneDisk(d, DescIoBufferP, len);
          d->devClose(0, r);
        }
      }
      res[i + 1] = r;
      // A disk in both sets counts for both. With old set d1, d2, d3, new set d2, d3, d4 and
      // quorums of 2, the totals go {1,0}, {2,1}, {2,2}, and an ordinary write stops before d4.
      if (r == E_OK)
        W[0] += x->quorumWeight[0], W[1] += x->quorumWeight[1];
    }
  rc = E_OK;
  if (W[0] < writeQuorum[0] || W[1] < writeQuorum[1]) {
    rc = E_NO_USABLE_REPLICA;
    // The first telling error replaces the general one: after E_IO on one disk and E_NOT_FORMATTED
    // on another, the caller gets E_NOT_FORMATTED.
    for (int i = 0; i < nDiskDataItems; i++)
      if (!insignificant(res[i + 1])) {
        rc = res[i + 1];
        break;
      }
  }
  DescIoMutex.release();
  delete[] res;
  return rc;
}

Errno StripeGroupDesc::writeToOneDisk(Disk* disk, Buffer* buf, int nBytes)
{
  if (!disk->isOpen)
    return E_DISK_NOT_OPEN;
  if (disk->notFormatted)
    return E_NOT_FORMATTED;
  int s = disk->sectorSize == -1 ? DEFAULT_SECTOR_SIZE : disk->sectorSize;
  // With a start at sector 2, six sectors end at 7 and may precede an inode 0 at sector 8; a
  // seventh would overwrite it and is refused below.
  int n = (nBytes + s - 1) / s;
  if (n > disk->descAreaSectors)
    return E_DESC_NO_SPACE;
  long first = long(disk->descAreaStart);
  const SGDiskData* x = disk->diskNum >= 0 && disk->diskNum < nDiskDataItems ? diskDataPP[disk->diskNum] : nullptr;
  // The copy must not reach inode 0's sector; it may end just before it.
  if (x != nullptr && x->inode0Sector >= first && x->inode0Sector < first + n)
    return E_DESC_NO_SPACE;
  ASSERT(first != 0);
  return disk->doIO(diskWrite, int(first), n, buf, nullptr, nullptr, 0, ErrRecoveryQueue, 0);
}

namespace {
// After propagation: the failure groups of failed or Unavailable disks
// decide between giving up and marking the failed disks down.
Errno judgePropagation(StripeGroupDesc& d, StripeGroup* sg, const Errno* res)
{
  Errno first = E_OK;
  static thread_local bool seen[2 * MaxSGDisks];
  std::memset(seen, 0, sizeof seen);
  int fgs = 0;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    bool failed = res[i + 1] != E_OK && res[i + 1] != NotTried;
    if (failed && first == E_OK)
      first = res[i + 1];
    // Failures are counted by group, so two failed disks of one group weigh as one.
    int g = x->fgIndex >= 0 ? x->fgIndex : MaxSGDisks + i;
    if ((failed || x->availability == DiskUnavailable) && x->status != DiskNotInUse && !seen[g])
      seen[g] = true, fgs++;
  }
  if (first == E_OK)
    return E_OK;
  const StripeGroupDesc& own = sg->sgDesc;
  // With a limit of 2, failures within one group are tolerated and the disks marked down. Failures
  // in two groups return the first error and leave the disk table untouched.
  int limit = own.maxAllowedReplicas != 0 ? own.maxAllowedReplicas : own.inode0Addr.nValidDiskAddrs;
  if (panicOnDiskFail || fgs >= limit)
    return first;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    if (res[i + 1] == E_OK || res[i + 1] == NotTried)
      continue;
    SGDiskData* x = d.diskDataPP[i];
    // A disk that was already not OK keeps the version recorded for its earlier failure.
    if (x->availability == DiskOK)
      x->failureConfigVersion = int32_t(d.configVersion);
    x->availability = DiskUnavailable;
    if (Disk* disk = sg->diskP[i]; disk != nullptr && disk->isOpen)
      disk->devClose(0, 1);
  }
  d.diskDataVersion++;
  return E_OK;
}
}  // namespace

Errno StripeGroupDesc::propagateSGDesc(StripeGroup* sg)
{
  if (!descMigratePending)
    return E_OK;
  // Every write needs its own version. Starting from 9, migrate writes 10, this step 11, and the
  // final write 12.
  configVersion++;
  Errno rc = writeSGDesc(sg, SGDescWriteAllReplicas);
  if (rc != E_OK)
    return rc;
  DescIoMutex.acquire();
  // writeSGDesc released the mutex, so the buffer may have been reused since and has to be encoded
  // again.
  int len = encode(*this, &rc);
  ASSERT(len >= 0);
  Errno* res = newResults();
  if (res == nullptr) {
    DescIoMutex.release();
    return E_NOMEM;
  }
  PropagateSGDescWork work(sg, this, len, res);
  work.init(0, nDiskDataItems, 0);
  work.doit(DescWriteThreads);
  DescIoMutex.release();
  rc = judgePropagation(*this, sg, res);
  delete[] res;
  if (rc != E_OK)
    return rc;
  configVersion++;
  // Cleared only after the propagation has been accepted; an earlier return leaves it set, so a
  // later call repeats the work.
  descMigratePending = 0;
  return writeSGDesc(sg, SGDescWriteOrdinary);
}

Errno StripeGroupDesc::repairSGDesc(StripeGroup* sg)
{
  // sgMutex is taken before DescIoMutex and released after it; taking them in the opposite order
  // elsewhere could deadlock.
  sg->sgMutex.acquire();
  DescIoMutex.acquire();
  Errno rc = E_OK;
  int len = encode(*this, &rc);
  ASSERT(len >= 0);
  for (int i = 0; i < nDiskDataItems; i++) {
    if (diskDataPP[i]->availability != DiskRecovering)
      continue;
    Disk* d = sg->diskP[i];
    Errno r = d != nullptr && d->isOpen ? writeToOneDisk(d, DescIoBufferP, len) : E_NOT_OPEN_HERE;
    // The first error is kept, but the loop goes on so that the other recovering disks still get
    // their copy.
    if (r != E_OK && rc == E_OK)
      rc = r;
  }
  DescIoMutex.release();
  sg->sgMutex.release();
  return rc;
}
