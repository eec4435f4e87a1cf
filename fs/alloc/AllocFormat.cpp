// The map's segments bound to their records, and the map written as a
// whole: every record built from nothing when a file system is created
// (with the format-time allocator's space in use), every record rewritten
// when disks are added or deleted, and the map file grown by segments.
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"

namespace {

// Builds, rewrites and grows the block allocation map, one record for each pair of region and
// segment. initSegments has to run first: it fills segsP with held cache objects, and the parallel
// jobs then reach each record through segment(). A job turns its step number into a region and a
// segment and hands the work to AllocSegment::format or AllocSegment::rewrite, while runMapJob
// holds allocMutex for the whole run. Growing the map file is a separate step that changes neither
// nSegs nor the descriptor. releaseSegments gives the holds back and also cleans up after a partly
// failed initSegments.
constexpr int MAP_JOB_THREADS = 8;

// The first two words are the file system's uid, which keeps equal region and segment numbers of
// different file systems apart in the one hash table.
ObjKey segmentKey(StripeGroup* sgP, int r, int s)
{
  ObjKey k{};
  std::memcpy(k.w, sgP->uidBytes(), 2 * sizeof(uint32_t));
  k.w[2] = (uint32_t)r;
  k.w[3] = (uint32_t)s;
  return k;
}

class AllocFormatWork : public MultiThreadWork {
 public:
  AllocFormatWork(SGAllocMap* map, LLAllocMap* llmap, int jobKind)
      : MultiThreadWork(map->sgP, jobKind), amP(map), llmapP(llmap) {}
  Errno doOneStep(int step) override
  {
    // Steps count records region first, the order of segsP: with 10 regions, step 23 is region 3
    // of segment 2.
    return amP->segment(step % amP->nRegions(), step / amP->nRegions())->format(llmapP);
  }

 private:
  SGAllocMap* amP;
  LLAllocMap* llmapP;
};

class AllocRewriteWork : public MultiThreadWork {
 public:
  AllocRewriteWork(SGAllocMap* map, int jobKind) : MultiThreadWork(map->sgP, jobKind), amP(map) {}
  Errno doOneStep(int step) override
  {
    return amP->segment(step % amP->nRegions(), step / amP->nRegions())->rewrite();
  }

 private:
  SGAllocMap* amP;
};

Errno runMapJob(SGAllocMap* amP, MultiThreadWork* job)
{
  job->init(0, amP->nSegments() * amP->nRegions(), 0);
  // The mutex stays held until doit returns, so a step must not acquire allocMutex itself.
  amP->allocMutex.acquire();
  Errno e = job->doit(MAP_JOB_THREADS);
  amP->allocMutex.release();
  return e;
}

}  // namespace

int SGAllocMap::nRegions() const { return sgP->sgDesc.nAllocRegions; }

AllocSegment* SGAllocMap::segment(int r, int s) const
{
  ASSERT(r >= 0 && r < nRegions() && s >= 0 && s < nSegs);
  return segsP[r + s * nRegions()];
}

// A negative nSegments takes the count from the descriptor; a larger count binds segments that are
// not in the descriptor yet, which rewrite then treats as new.
Errno SGAllocMap::initSegments(LLOpenFile* mapFileP, LogFile* logP, int nSegments)
{
  ASSERT(segsP == nullptr);
  allocFileP = mapFileP;
  lfP = logP;
  nSegs = nSegments >= 0 ? nSegments : sgP->sgDesc.nSegmentsPerRegion;
  int n = nSegs * nRegions();
  // The trailing () sets every slot to null, which lets releaseSegments skip the slots not reached
  // when a lookup fails midway.
  segsP = new (std::nothrow) AllocSegment*[n > 0 ? n : 1]();
  if (segsP == nullptr)
    return E_NOMEM;
  for (int s = 0; s < nSegs; s++) {
    for (int r = 0; r < nRegions(); r++) {
      CacheObj* cP = nullptr;
      Errno e = AllocHashTabP->lookupAndHold(&cP, segmentKey(sgP, r, s), sgP, LO_CREAT);
      if (e != E_OK) {
        releaseSegments();
        return e;
      }
      auto* seg = static_cast<AllocSegment*>(cP);
      seg->init(this, r, s);
      // The lookup hands the object over with its mutex held, so init runs before another thread
      // can lock the segment.
      seg->mutex.release();   // the map keeps the hold
      segsP[r + s * nRegions()] = seg;
    }
  }
  return E_OK;
}

void SGAllocMap::releaseSegments()
{
  if (segsP == nullptr)
    return;
  for (int i = 0; i < nSegs * nRegions(); i++) {
    AllocSegment* seg = segsP[i];
    if (seg == nullptr)
      continue;
    seg->recycle();
    // The hold taken in initSegments is dropped under the segment's mutex, after recycle has
    // undone the binding.
    seg->mutex.acquire();
    seg->cacheObjReleM();
  }
  delete[] segsP;
  segsP = nullptr;
  nSegs = 0;
}

Errno SGAllocMap::format(LLAllocMap* llmap, int jobKind)
{
  AllocFormatWork job(this, llmap, jobKind);
  return runMapJob(this, &job);
}

Errno SGAllocMap::rewriteAllocMaps(int jobKind)
{
  AllocRewriteWork job(this, jobKind);
  return runMapJob(this, &job);
}

// Grows the file one block at a time until it has room for newSegs segments in every region. A
// file that is already long enough is left alone, so a repeated call does nothing. With 4 blocks
// present and 7 needed, a failure of the third append truncates the two added blocks and returns
// the append's error.
Errno SGAllocMap::addSegmentToAllocMapFile(int newSegs)
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  LLOpenFile* f = allocFileP;
  long long have = f->inode().fileSize() / f->dataBytesPerFileBlock;
  long long need = LLOpenFile::nBlocks(descP, f->subblocksPerFileBlock,
                                       descP->bytesPerAllocSegment, newSegs * nRegions());
  if (have >= need)
    return E_OK;
  long long added = 0;
  Errno e = E_OK;
  while (have + added < need) {
    RepDiskAddr da;
    if ((e = f->append(nullptr, &da)) != E_OK)
      break;
    added++;
  }
  if (e == E_OK)
    return f->sync();
  for (; added > 0; added--) {
    Errno t = f->trunc();
    // A failed truncation ends the undoing and its error replaces that of the append; the blocks
    // still added stay in the file.
    if (t != E_OK) {
      e = t;
      break;
    }
  }
  // The result of this sync is dropped because the earlier error is the one to report.
  f->sync();
  return e;
}

// Starts with everything free, then marks the reserved space and the format-time allocator's space
// for each disk that has a suballocator. The record is flushed only if all of this succeeded; the
// lock is released either way.
Errno AllocSegment::format(LLAllocMap* llmap)
{
  Errno e = access(LkObj::lx, 0, 1, nullptr, 0);
  if (e != E_OK)
    return e;
  e = markAllFree();
  for (short i = 0; e == E_OK && i < dataP->nDisks; i++) {
    if (dataP->subAllocPP[i] == nullptr)
      continue;
    if ((e = markReserved(i)) != E_OK)
      break;
    int first, n;
    llmap->getSectorRangeInUse(i, &first, &n);
    // The whole range is marked in use first and the holes inside it are freed afterwards. In the
    // opposite order the range would cover the holes again and their space would be lost.
    Errno m = markSectorRange(i, first, n, 0);
    ASSERT_TEXT(m == E_OK, "e == E_OK");
    int list = 0;
    HoleInfo* cursor = nullptr;
    // list and cursor carry the position from one call to the next, so both are reset for each
    // disk; any result but E_OK ends the walk.
    while (llmap->getNextHole(i, &list, &cursor, &first, &n) == E_OK) {
      m = markSectorRange(i, first, n, 1);
      ASSERT_TEXT(m == E_OK, "e == E_OK");
    }
  }
  if (e == E_OK)
    e = flushAndDiscardData();
  unlock(LkObj::lx);
  return e;
}

// Brings one record in line with the disk statuses: areas of disks being deleted are cleared and
// retagged, areas of disks being added are built, and the other areas keep their contents.
// Segments numbered at or above the descriptor's count are new and get a fresh header.
Errno AllocSegment::rewrite()
{
  ASSERT_TEXT(amP->almsvP != nullptr, "almsvP != __null");
  const StripeGroupDesc* descP = &sgP->sgDesc;
  // Sampled before access, which may itself make the segment valid; the answer decides at the end
  // whether the data stays cached.
  bool wasValid = isValid();
  bool existing = segNo < descP->nSegmentsPerRegion;
  Errno e = access(LkObj::xw, existing, 1, nullptr, 0);
  if (e != E_OK)
    return e;
  // Disks being deleted have no bitmap in the cache; their areas are found
  // by the descriptor.
  auto hasArea = [&](int i) {
    const SGDiskData* di = descP->diskDataPP[i];
    return di != nullptr && di->allocSegNum == segNo && diskHasArea(di->status);
  };
  // Reads the disk item without a null test, so hasArea(i) has to be asked first.
  auto beingDeleted = [&](int i) {
    int st = descP->diskDataPP[i]->status;
    return st == DiskBeingDeleted || st == DiskBeingDeletedP;
  };
  if (existing) {
    e = flush(nullptr);
  } else {
    e = amP->allocFileP->setCachedRecAddr(recordNo, activeBytes, 0, &dataP->recda);
    // The map file has no block for this new record. That is fine if no disk, or only disks being
    // deleted, have an area in it; otherwise the file was not grown far enough and the rewrite
    // fails.
    if (e == E_HOLE) {
      bool allDeleted = true;
      for (int i = 0; i < dataP->nDisks; i++)
        if (hasArea(i) && !beingDeleted(i))
          allDeleted = false;
      e = allDeleted ? Errno(E_OK) : Errno(E_VALIDATE);
      unlock(LkObj::xw);
      return e;
    }
  }
  if (e != E_OK) {
    unlock(LkObj::xw);
    return e;
  }
  bool begun = false;
  if (amP->lfP != nullptr) {
    e = allocUpdate.beginUpdate(amP->lfP, AllocSegmentBlock, &dataP->recda, nullptr, 0, 0);
    begun = e == E_OK;
  }
  unsigned char* h = (unsigned char*)dataP->hdrP;
  if (e == E_OK) {
    if (!existing) {
      std::memset(h, 0, ALLOC_SEG_HEADER_SIZE);
      putBE32(h + as_off::magic, ALLOC_SEG_MAGIC);
      putBE32(h + as_off::format, ALLOC_SEG_FORMAT);
      putBE32(h + as_off::checksum, NoChecksum);
    }
    // The new length leaves out disks being deleted, so it shrinks when such a disk had the last
    // area.
    putBE32(h + as_off::dataLen, (uint32_t)calcNewSegmentDataLen());
  }
  for (short i = 0; e == E_OK && i < dataP->nDisks; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    if (hasArea(i) && beingDeleted(i)) {
      // The disk index stays readable above the low tag byte, and the changed tag sets the area
      // apart from one in use.
      putBE32(h + di->allocSegOffset, ((uint32_t)i << 8) | DELETED_AREA_TAG);
      std::memset(h + di->allocSegOffset + AREA_TAG_SIZE, 0,
                  Suballocator::dataSize(di->allocBitsPerRegion / descP->subblocksPerFullBlock));
    } else if (di->status == DiskBeingAdded && dataP->subAllocPP[i] != nullptr) {
      Suballocator* sa = dataP->subAllocPP[i];
      putBE32(h + di->allocSegOffset, areaTag(i));
      if ((e = sa->reinit(descP->blockMapType == 0)) == E_OK && (e = markReserved(i)) == E_OK)
        e = amP->almsvP->formattedPerDiskFreeSpace(this, i);
    }
  }
  // Depends on begun and not on e, so that an update once begun is also ended when an area failed.
  if (begun)
    allocUpdate.cancelUpdate();
  if (e == E_OK) {
    setValid(true);
    dataP->modified = true;
    setObjectVersion(objectVersion() + 1);
    // A segment that was not cached before is written and dropped again, so a rewrite of the whole
    // map does not fill the cache.
    e = wasValid ? flush(nullptr) : flushAndDiscardData();
  }
  if (e != E_OK) {
    // The cached copy may be half changed here; dropping it makes the next user start from the
    // record.
    setValid(false);
    deleteData();
  }
  unlock(LkObj::xw);
  return e;
}
