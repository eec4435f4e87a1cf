// The inode allocation map of an opened file system (see InodeAllocMap.h):
// construction over the map file, the map-level operations on one inode,
// the scan for inodes to delete, formatting and freeing ranges as one
// parallel job, flushing, relinquishing and the dump.
#include <cstring>
#include <new>

#include "classes/basic/RandomInteger.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"

namespace {

// The thread count that format and free jobs hand to doit. A step covers one whole segment, so two
// steps of a job never work on the same segment.
constexpr int IALLOC_JOB_THREADS = 8;
constexpr int HINTS_PER_LINE = 50;
constexpr int HINTS_PER_GROUP = 10;
constexpr int HISTORY_PER_LINE = 10;

// The first 8 bytes of the stripe group's uid lead the key, so that segments with the same region
// and number stay apart in the shared hash table when they belong to different file systems.
ObjKey segmentKey(StripeGroup* sgP, int r, int s)
{
  ObjKey k{};
  std::memcpy(k.w, sgP->uidBytes(), 2 * sizeof(uint32_t));
  k.w[2] = (uint32_t)r;
  k.w[3] = (uint32_t)s;
  return k;
}

// Formats, or frees a range of inodes, in every segment: step i is region
// i mod nRegions of segment i / nRegions.
class IAllocFormatWork : public MultiThreadWork {
 public:
  IAllocFormatWork(SGInodeMap* map, bool format, int first, int end, int jobKind)
      : MultiThreadWork(map->sgP, jobKind), imP(map), isFormat(format), firstInode(first),
        endInode(end) {}
  Errno doOneStep(int step) override
  {
    // With 4 regions, step 9 is region 1 of segment 2. setHint and the dump number the segments
    // the same way.
    int r = step % imP->nRegions, s = step / imP->nRegions;
    const InodeAllocMapLayout& l = imP->layout();
    // Turns the inode range into the bit range [from, to) of this segment, each bound being the
    // first bit whose inode is at or above the given number. Scatter example with 4 regions of
    // 8-bit segments: inode 10 is bit 2 of region 2, so region 1 starts at bit 3 (inode 13) and
    // region 3 at bit 2 (inode 11).
    int from = SGInodeMap::ino2imapboundary(l, firstInode, r, s);
    int to = SGInodeMap::ino2imapboundary(l, endInode, r, s);
    // Bits from activeInodesPerSegment on stand for no inode, even where the range reaches beyond
    // them.
    if (to > imP->activeInodesPerSegment)
      to = imP->activeInodesPerSegment;
    // A segment wholly below firstInode yields from = nBitsPerSegment, which the cap on to can
    // undercut: from 8 and to 6 become the empty range 6 to 6.
    if (from > to)
      from = to;
    InodeAllocSegment* seg = imP->segment(r, s);
    return isFormat ? seg->formatIAlloc(from, to) : seg->markInodeRangeFree(from, to);
  }

 private:
  SGInodeMap* imP;
  bool isFormat;
  int firstInode;
  int endInode;
};

}  // namespace

void SGInodeMap::classInit()
{
  // These record types share one recovery routine, which therefore has to tell them apart by
  // itself.
  const LogRecordType types[] = {lrtIalloc, lrtIdealloc, lrtImarkToBeDeleted, lrtUnused2};
  for (LogRecordType t : types) {
    Errno e = LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t),
                                                 RecoverInodeAllocSegment,
                                                 LogConfig::specifiedFlags(t));
    ASSERT_TEXT(e == E_OK, "SGInodeMap::classInit");
  }
}

// The file-system layer's start registers the map's record types.
void sgInodeMapClassInit() { SGInodeMap::classInit(); }

// The file system's allocation manager learns of the map (or of its end).
// Its inode table, built before the map existed, has no rows for it: that
// table goes, and the manager's next use builds it from the map's segments.
void SGInodeMap::attachToServer(StripeGroup* sg, SGInodeMap* m)
{
  // Without an allocation manager on this node there is nothing to tell.
  AllocMgrServer* sv = sg->fsP != nullptr ? sg->fsP->allocMgrP : nullptr;
  if (sv == nullptr)
    return;
  sg->almServerMutex.acquire();
  sv->inodeMapP = m;
  sg->almServerMutex.release();
  if (m != nullptr)
    sv->deallocISSI();
}

// Copies sizes only. Whatever can fail, such as memory, segments and the map file, is left to
// newSGInodeMap, which can return an error.
SGInodeMap::SGInodeMap(StripeGroup* sg, LogFile* logFile)
    : sgP(sg), sgDescP(&sg->sgDesc), lfP(logFile)
{
  lay = InodeAllocMapLayout::of(*sgDescP);
  nRegions = lay.nRegions;
  // The map's own copy, which matches the rows of segsPP. The descriptor's count may already be
  // higher during a growth; reinitMap compares the two to see that segments must be rebuilt, so
  // loops over segments must use this copy.
  nSegmentsPerIRegion = sgDescP->nSegmentsPerIRegion;
  inodesPerSegment = lay.nBitsPerSegment;
  activeInodesPerSegment = sgDescP->activeInodesPerISegment;
  bytesPerSegment = calcBytesPerSegment(inodesPerSegment);
}

// Builds the map in stages, with e carrying the first failure past the later ones. On success the
// map is handed to the caller and also published in the FileSystem object; on failure nothing of
// it remains and *mapPP stays null.
Errno SGInodeMap::newSGInodeMap(StripeGroup* sg, LogFile* logFile, LLOpenFile* inodeFile,
                                BaseAllocMap* blockAllocMap, SGInodeMap** mapPP)
{
  *mapPP = nullptr;
  auto* m = new (std::nothrow) SGInodeMap(sg, logFile);
  if (m == nullptr)
    return E_NOMEM;
  ASSERT_TEXT(m->nRegions > 0, "nRegions > 0");
  ASSERT_TEXT(m->inodesPerSegment > 0, "inodesPerSegment > 0");
  RandomInteger::mutex.acquire();
  m->curRegion = (int)(random() % m->nRegions);
  RandomInteger::mutex.release();
  // A capacity of 0 leaves the map without a history array. Otherwise -1 marks an unused slot,
  // which no valid inode number can equal.
  m->historyCapacity = maxInodeDeallocHistory;
  Errno e = E_OK;
  if (m->historyCapacity > 0) {
    m->deallocHistoryP = new (std::nothrow) int[m->historyCapacity];
    if (m->deallocHistoryP == nullptr)
      e = E_NOMEM;
    else
      for (int i = 0; i < m->historyCapacity; i++)
        m->deallocHistoryP[i] = -1;
  }
  if (e == E_OK)
    e = m->buildSegments();
  if (e == E_OK) {
    // The constructor reports its failure through e, so e is tested again before the file is
    // opened.
    m->llFileP = new LLOpenFile(sg, inodeFile, &e);
    if (e == E_OK)
      e = m->llFileP->open(IALLOC_MAP_INODE, 0, m->bytesPerSegment, *RepDiskAddr::nullRepDA);
  }
  if (e == E_OK) {
    // A segment's record has to fit into a single block of the map file. The record is the header
    // plus 4 bytes for every 16 inodes begun: 1000 inodes take 63 words, or 252 bytes after the
    // header.
    ASSERT_TEXT(m->bytesPerSegment <=
                    LLOpenFile::effBlockSize(sg->sgDesc.subblockSize,
                                             m->llFileP->subblocksPerFileBlock),
                "bytesPerSegment <= LLOpenFile::effBlockSize(sgDescP->subblockSize, "
                "llFile.getSubblocksPerFileBlock())");
    if (blockAllocMap != nullptr)
      e = m->llFileP->useAllocator(blockAllocMap);
  }
  if (e != E_OK) {
    // The destructor also copes with a map whose segments are only partly built.
    delete m;
    if (sg->fsP != nullptr)
      sg->fsP->inodeAllocMapP = nullptr;
    return e;
  }
  // Published only now, so that nobody finds a half-built map through the file system.
  if (sg->fsP != nullptr)
    sg->fsP->inodeAllocMapP = m;
  attachToServer(sg, m);
  *mapPP = m;
  return E_OK;
}

// Fills segsPP with one held segment per region and segment number. An error returns at once and
// leaves the partial arrays in place for releaseSegments. reinitMap calls this again after a
// growth.
Errno SGInodeMap::buildSegments()
{
  int n = nRegions * nSegmentsPerIRegion;
  // The trailing parentheses zero the array, here and for each row; releaseSegments relies on null
  // to recognize what was never built.
  segsPP = new (std::nothrow) InodeAllocSegment**[nSegmentsPerIRegion > 0 ? nSegmentsPerIRegion : 1]();
  segmentHints = newFatBitmap(n > 0 ? n : 1, WideFatBit, nullptr);
  if (segsPP == nullptr || segmentHints == nullptr)
    return E_NOMEM;
  for (int s = 0; s < nSegmentsPerIRegion; s++) {
    segsPP[s] = new (std::nothrow) InodeAllocSegment*[nRegions]();
    if (segsPP[s] == nullptr)
      return E_NOMEM;
    for (int r = 0; r < nRegions; r++) {
      CacheObj* cP = nullptr;
      // The segment comes back held and with its mutex locked, hence the release after init on
      // success and failure alike.
      Errno e = InodeAllocHashTabP->lookupAndHold(&cP, segmentKey(sgP, r, s), sgP, LO_CREAT);
      if (e != E_OK)
        return e;
      auto* seg = static_cast<InodeAllocSegment*>(cP);
      // Stored before init runs, so that a segment whose init fails still has its hold dropped by
      // releaseSegments.
      segsPP[s][r] = seg;
      e = seg->init(this, r, s);
      seg->mutex.release();   // the map keeps the hold
      if (e != E_OK)
        return e;
    }
  }
  return E_OK;
}

// Undoes buildSegments, complete or not, and leaves null pointers, so a second call does nothing.
// It walks nSegmentsPerIRegion rows, so that count may change only after this call.
void SGInodeMap::releaseSegments()
{
  if (segsPP != nullptr) {
    for (int s = 0; s < nSegmentsPerIRegion; s++) {
      if (segsPP[s] == nullptr)
        continue;
      for (int r = 0; r < nRegions; r++) {
        InodeAllocSegment* seg = segsPP[s][r];
        if (seg == nullptr)
          continue;
        // Recycling a segment would forget the inodes being created on this node. reinitMap takes
        // these sets out beforehand and puts them back into the new segments.
        ASSERT_TEXT(seg->inodesInTransit == nullptr || seg->inodesInTransit->countOnes() == 0 ||
                        sgP->isPanicked(),
                    "rP->inodesInTransit == __null || "
                    "rP->inodesInTransit->getNumberOfOneBits() == 0 || sgP->isPanicked()");
        seg->recycle();
        seg->mutex.acquire();
        seg->cacheObjReleM();
      }
      delete[] segsPP[s];
    }
    delete[] segsPP;
    segsPP = nullptr;
  }
  delete segmentHints;
  segmentHints = nullptr;
}

SGInodeMap::~SGInodeMap()
{
  // The per-mount object ends the map it holds; one ended by its owner
  // first must not be ended twice.
  if (sgP->fsP != nullptr && sgP->fsP->inodeAllocMapP == this)
    sgP->fsP->inodeAllocMapP = nullptr;
  AllocMgrServer* sv = sgP->fsP != nullptr ? sgP->fsP->allocMgrP : nullptr;
  // Only a manager that still points at this map is detached, and before the segments go, so that
  // it is not left with a pointer to a dying map.
  if (sv != nullptr && sv->inodeMapP == this)
    attachToServer(sgP, nullptr);
  releaseSegments();
  delete[] deallocHistoryP;
  delete llFileP;
}

SegmentHint SGInodeMap::hint(int r, int s)
{
  FatBit v = ZeroFatBit;
  hintMutex.acquire();
  // Hints lie row by row by segment number: with 4 regions, region 1 of segment 2 is entry 9.
  segmentHints->getValue(s * nRegions + r, &v);
  hintMutex.release();
  return (SegmentHint)v;
}

void SGInodeMap::setHint(int r, int s, SegmentHint h)
{
  // setToValue hands back the previous hint, which is not needed here.
  FatBit old;
  hintMutex.acquire();
  segmentHints->setToValue(s * nRegions + r, (FatBit)h, &old);
  hintMutex.release();
}

// Translates an inode number and guards the segment array: callers may index segsPP only after
// E_OK. With 3 segments in each of 4 scatter regions of 8 bits, inode 95 is segment 2, region 3,
// bit 7, while 96 would be segment 3 and gives E_INVAL. A number above the inode count but inside
// the last segment passes.
Errno SGInodeMap::positionOf(int ino, IMapPos* posP) const
{
  if (ino < 0)
    return E_INVAL;
  *posP = inode2IAllocSeg(lay, ino);
  return posP->s >= nSegmentsPerIRegion ? E_INVAL : E_OK;
}

Errno SGInodeMap::finishAllocation(int ino, long long lsn)
{
  IMapPos p;
  // Held from the translation to the end of the segment's work, because reinitMap replaces
  // segments and their count under this mutex. The other single-inode operations do the same.
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  if (e == E_OK)
    e = segment(p.r, p.s)->finishAllocation(p.b, lsn, 0);
  mapMutex.release();
  return e;
}

// Differs from finishAllocation only in the last argument given to the segment.
Errno SGInodeMap::markAllocated(int ino, long long lsn)
{
  IMapPos p;
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  if (e == E_OK)
    e = segment(p.r, p.s)->finishAllocation(p.b, lsn, 1);
  mapMutex.release();
  return e;
}

Errno SGInodeMap::deallocInode(int ino, unsigned allowFree, unsigned* wasFreeP)
{
  return freeInode(ino, allowFree, 0, wasFreeP);
}

Errno SGInodeMap::deallocDestroyed(int ino, unsigned* wasFreeP)
{
  return freeInode(ino, 1, 1, wasFreeP);
}

// Common path of deallocInode and deallocDestroyed, which differ in allowFree and keepCreation. An
// invalid inode number reports wasFree as 0 along with the error.
Errno SGInodeMap::freeInode(int ino, unsigned allowFree, unsigned keepCreation,
                            unsigned* wasFreeP)
{
  IMapPos p;
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  unsigned wasFree = 0;
  if (e == E_OK)
    e = segment(p.r, p.s)->markInode(p.b, InodeFreeBit, allowFree, &wasFree, keepCreation);
  // Only an inode that this call really freed enters the history; freeing a free one again must
  // not list it twice.
  if (e == E_OK && !wasFree)
    enqueueDeallocHistory(ino);
  mapMutex.release();
  if (wasFreeP != nullptr)
    *wasFreeP = wasFree;
  return e;
}

Errno SGInodeMap::markToBeDeleted(int ino)
{
  IMapPos p;
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  if (e == E_OK)
    e = segment(p.r, p.s)->markInode(p.b, ToBeDeletedBit, 0, nullptr, 0);
  mapMutex.release();
  // E_BUSY from the segment panics the file system, after mapMutex is released; other errors just
  // go back to the caller.
  if (e == E_BUSY)
    sgP->SGPanic(__FILE__, __LINE__, E_BUSY, 0, 0);
  return e;
}

Errno SGInodeMap::queryInode(int ino, FatBit* stateP)
{
  IMapPos p;
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  if (e == E_OK)
    e = segment(p.r, p.s)->queryInode(p.b, stateP);
  mapMutex.release();
  return e;
}

// The answer and an invalid number share the return value: E_INVAL can come from the translation,
// before any segment is asked.
Errno SGInodeMap::IsInTransit(int ino)
{
  IMapPos p;
  mapMutex.acquire();
  Errno e = positionOf(ino, &p);
  if (e == E_OK)
    e = segment(p.r, p.s)->IsInTransit(p.b);
  mapMutex.release();
  return e;
}

// Resumable scan: *inoP holds the inode found last, or a negative number to start, and receives
// the next one or -1. The order is region, segment, bit, not inode number: with 4 scatter regions
// of 8-bit segments, inode 32 (region 0, segment 1) comes before inode 1 (region 1). An error also
// leaves -1, so the return code must be checked to recognize the end.
Errno SGInodeMap::findNextToBeDeleted(int* inoP, FatBit* stateP)
{
  mapMutex.acquire();
  IMapPos p{0, 0, 0};
  if (*inoP >= 0) {
    p = inode2IAllocSeg(lay, *inoP);
    // Resumes one bit after the last find. If that moves p.s past the last segment, the inner loop
    // is empty for this region and the next region starts at segment 0.
    if (++p.b >= inodesPerSegment) {
      p.b = 0;
      p.s++;
    }
  }
  *inoP = -1;
  Errno e = E_OK;
  for (int r = p.r; r < nRegions && *inoP < 0 && e == E_OK; r++) {
    for (int s = r == p.r ? p.s : 0; s < nSegmentsPerIRegion && *inoP < 0 && e == E_OK; s++) {
      // Only the segment where the scan resumes starts in the middle.
      int from = r == p.r && s == p.s ? p.b : 0;
      int bit = -1;
      if (from < activeInodesPerSegment)
        e = segment(r, s)->findToBeDeleted(from, &bit, stateP);
      if (e == E_OK && bit >= 0)
        *inoP = iAllocSeg2Inode(lay, r, s, bit);
    }
  }
  mapMutex.release();
  return e;
}

// Expand weighs this sum against the inode count to decide whether a growth is needed. On an error
// *nP holds only the sum of the segments counted so far.
Errno SGInodeMap::getTotalNumberOfFreeInodes(int* nP)
{
  *nP = 0;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      int n = 0;
      Errno e = segment(r, s)->getNumberOfFreeInodes(&n, 0);
      if (e != E_OK)
        return e;
      *nP += n;
    }
  return E_OK;
}

// The sign of jobKind selects the work: negative frees the range, 0 or more formats and is passed
// on as the job's kind.
Errno SGInodeMap::runIAllocJob(int firstInode, int endInode, int jobKind)
{
  IAllocFormatWork job(this, jobKind >= 0, firstInode, endInode, jobKind < 0 ? 0 : jobKind);
  job.init(0, nRegions * nSegmentsPerIRegion, 0);
  // The segments must not be replaced while the job runs. The steps therefore go to the segments
  // directly, not through methods that take mapMutex themselves.
  mapMutex.acquire();
  Errno e = job.doit(IALLOC_JOB_THREADS);
  mapMutex.release();
  return e;
}

Errno SGInodeMap::formatIAlloc(int firstInode, int jobKind)
{
  // A negative kind is raised to 0, since runIAllocJob would take it as a request to free.
  return runIAllocJob(firstInode, sgDescP->nInodes, jobKind < 0 ? 0 : jobKind);
}

// Works with the map's own segment count and active size, so after a growth reinitMap must have
// run first; grow publishes the descriptor before it frees the new inodes.
Errno SGInodeMap::markInodeRangeFree(int from, int to) { return runIAllocJob(from, to, -1); }

// A failing segment does not keep the others from being flushed; the last error seen is returned.
Errno SGInodeMap::flushIAlloc()
{
  Errno last = E_OK;
  mapMutex.acquire();
  for (int r = 0; r < nRegions; r++)
    for (int s = 0; s < nSegmentsPerIRegion; s++) {
      InodeAllocSegment* seg = segment(r, s);
      Errno e = seg->accessIAlloc(LkObj::lx, 0, 0);
      if (e == E_OK) {
        e = seg->flushIAlloc(nullptr);
        seg->unlock(LkObj::lx);
      }
      if (e != E_OK)
        last = e;
    }
  mapMutex.release();
  return last;
}

// Unlike flushIAlloc, this also discards the cached segments and stops at the first failure, with
// later segments untouched. The failing segment is still unlocked.
Errno SGInodeMap::relinquishAll()
{
  Errno e = E_OK;
  mapMutex.acquire();
  for (int r = 0; r < nRegions && e == E_OK; r++)
    for (int s = 0; s < nSegmentsPerIRegion && e == E_OK; s++) {
      InodeAllocSegment* seg = segment(r, s);
      Errno l = seg->accessIAlloc(LkObj::lx, 0, 0);
      ASSERT(l == E_OK);
      e = seg->flushAndDiscard();
      seg->unlock(LkObj::lx);
    }
  mapMutex.release();
  return e;
}

// A segment counts as clean only if it is unmodified, holds no lock and its last update lies
// within the forced part of the log: doneLsn 120 with the log forced to 100 gives false. Without a
// log file the limit is 0.
bool SGInodeMap::isClean()
{
  long long forced = lfP != nullptr ? lfP->highestForceLsn : 0;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segment(r, s);
      if (seg->modified || seg->lk.lock_state != 0 || seg->allocUpdate.doneLsn > forced)
        return false;
    }
  return true;
}

void SGInodeMap::display(int level) { display(level, DumpOut::debugOutput()); }

void SGInodeMap::display(int level, const DumpOut& o)
{
  o.printf("\nInode allocation dump for stripe group %s:\n", sgP->nameP);
  o.printf("  total inodes %d nRegions %d nSegmentsPerIRegion %d\n", sgDescP->nInodes, nRegions,
           nSegmentsPerIRegion);
  o.printf("  curRegion %d curSegment %d deallocPrefetchCursor %d\n", curRegion, curSegment,
           deallocPrefetchCursor);
  o.printf("  %d inodes on list of prefetched/deleted inodes that were not free\n",
           historyNotFree);
  o.printf("  %d inodes allocated from list of prefetched/deleted inodes\n",
           allocCount[srcHistory]);
  o.printf("  %d inodes allocated from current ialloc segment\n", allocCount[srcCurrent]);
  o.printf("  %d inodes allocated from random 'HasInodes' segment\n", allocCount[srcHas]);
  o.printf("  %d inodes allocated from random 'ProbablyHasInodes' segment\n",
           allocCount[srcProbablyHas]);
  o.printf("  %d inodes allocated from random 'ProbablyNoInodes' segment\n",
           allocCount[srcProbablyNo]);
  o.printf("  IAlloc segment status:");
  // Indexed by the raw hint value, so the order must follow the numeric values of SegmentHint, and
  // a fifth value would need a letter here.
  static const char letters[] = {'N', 'n', 'i', 'I'};
  for (int i = 0; i < nRegions * nSegmentsPerIRegion; i++) {
    if (i % HINTS_PER_LINE == 0)
      o.printf("\n    %3d: ", i);
    else if (i % HINTS_PER_GROUP == 0)
      o.printf(" ");
    FatBit v = ZeroFatBit;
    segmentHints->getValue(i, &v);
    o.printf("%c", letters[v]);
  }
  o.printf("\n  Recently deallocated or prefetched inodes:\n");
  o.printf("    size %d oldestIndex %d nextIndex %d prefetchThreads %d", size, oldestIndex,
           nextIndex, prefetchThreads);
  // Prints the raw slots in array order, not by age; unused ones show as -1.
  for (int i = 0; i < historyCapacity; i++) {
    if (i % HISTORY_PER_LINE == 0)
      o.printf("\n    ");
    o.printf("%d ", deallocHistoryP[i]);
  }
  o.printf("\n");
  if (level >= 1)
    for (int s = 0; s < nSegmentsPerIRegion; s++)
      for (int r = 0; r < nRegions; r++)
        segment(r, s)->display(level, o);
}
