// The life of the mounted block allocation map: building it over the map
// file when the file system is opened, rebuilding it after the disks
// changed, the whole-map flush, relinquish and clean check, the online
// check's hooks and the dumps.  The allocation search is SGAllocMapAlloc.cpp.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "classes/basic/Suballocator.h"
#include "disk/Disk.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/SGAllocMap.h"
#include "lockmgr/LockModes.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_MAP_INIT = 0x30810601;
constexpr int allocMapInode = 1;
constexpr int initialReport = 8;
constexpr int reinitReport = 10;

// A disk has an area in the map records unless it has no segment or its
// status keeps it out.
bool diskHasMapArea(const SGDiskData* d)
{
  return d->allocSegNum >= 0 && d->status != DiskNotInUse &&
         d->status != DiskReferencesBeingRemoved && d->status != DiskBeingFormatted;
}

// The disks whose segments the descriptor must count.
bool diskIsValidForMap(int status)
{
  return status == DiskInUse || status == DiskSuspended || status == DiskBeingEmptied ||
         status == DiskBeingReplaced || status == DiskReplacement;
}

}  // namespace

SGAllocMap::SGAllocMap(StripeGroup* sg, LogFile* log, LLOpenFile* inodeFile, Errno* errP)
    : sgP(sg), almsvP(nullptr), lfP(log)
{
  if (*errP != E_OK)
    return;
  sgP->llMetadataMutex.acquire();
  if (sgP->fsP != nullptr)
    sgP->fsP->blockAllocMapP = this;
  ownFileP = new LLOpenFile(sgP, inodeFile, errP);
  if (*errP == E_OK)
    *errP = ownFileP->open(allocMapInode, 0, sgP->sgDesc.bytesPerAllocSegment,
                           *RepDiskAddr::nullRepDA);
  sgP->llMetadataMutex.release();
  allocFileP = ownFileP;
  if (*errP == E_OK)
    *errP = init(0, 1);
  if (*errP == E_OK)
    *errP = allocFileP->useAllocator(this);
  curRegion = -1;
}

SGAllocMap::~SGAllocMap()
{
  // As for the inode map: the per-mount object never ends a map twice.
  if (sgP->fsP != nullptr && sgP->fsP->blockAllocMapP == this)
    sgP->fsP->blockAllocMapP = nullptr;
  releaseSegments();
  dropDeallocQueue();
  delete ownFileP;
  delete ownedTriedP;
}

Errno SGAllocMap::init(unsigned reinit, unsigned excludeAdded)
{
  releaseSegments();
  int nSegments = 0, maxValid = 0;
  for (int i = 0; i < sgP->getNDisks(); i++) {
    const SGDiskData* d = sgP->diskItem(i);
    if (d == nullptr || !diskHasMapArea(d))
      continue;
    if (!(excludeAdded && d->status == DiskBeingAdded) && d->allocSegNum + 1 > nSegments)
      nSegments = d->allocSegNum + 1;
    if (diskIsValidForMap(d->status) && d->allocSegNum + 1 > maxValid)
      maxValid = d->allocSegNum + 1;
    TRACE_X(TRACE_ALLOC, 2, HOOK_MAP_INIT,
            "  disk[%d]: status %d TotalSize %d, BitsPerRegion %d, SegOffset %d\n", i, d->status,
            getDiskSubblocks(short(i)), d->allocBitsPerRegion, d->allocSegOffset);
  }
  ASSERT_TEXT(maxValid <= sgP->sgDesc.nSegmentsPerRegion,
              "nSegmentsValid <= sgDescP->nSegmentsPerRegion");
  sgP->almServerMutex.acquire();
  AllocMgrServer* sv = sgP->fsP != nullptr ? sgP->fsP->allocMgrP : almsvP;
  sgP->almServerMutex.release();
  Errno e = E_OK;
  if (sv != nullptr) {
    sv->allocMapP = this;
    e = sv->resetAllocManager(0, 1);
  } else {
    sv = new AllocMgrServer(this, sgP, &e);
    if (sv == nullptr)
      return E_NOMEM;
    if (e != E_OK) {
      delete sv;
      return e;
    }
    sgP->almServerMutex.acquire();
    if (sgP->fsP != nullptr)
      sgP->fsP->allocMgrP = sv;
    sgP->almServerMutex.release();
    sv->deallocSSI();
  }
  almsvP = sv;
  if (e == E_OK)
    e = initSegments(allocFileP, lfP, nSegments);
  // The records of a file system being formatted are written by the format
  // after this: there is nothing to report before then.
  if (e == E_OK && !sgP->beingFormatted) {
    e = allocMgrSegmentsInfo(this, -1, 0, reinit ? reinitReport : initialReport);
    if (e == E_NOTREADY)
      e = E_OK;
  }
  return e;
}

namespace {

// The frees still queued for a segment's owner when the map is rebuilt.
struct LeftChain {
  int r, s, n;
  deallocFuncshipElement* elems;
};

}  // namespace

Errno SGAllocMap::reInitialize()
{
  ASSERT(almsvP != nullptr);
  // No free may have a segment locked or its table in hand while the
  // segments go.
  acquireFlushFlag(flushExclusive, nullptr);
  allocMutex.acquire();
  std::vector<LeftChain> left;
  Errno e = E_OK;
  // Every segment is written and dropped with its token, as if another
  // node wanted it.
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions() && e == E_OK; i++) {
    AllocSegment* seg = segsP[i];
    e = seg->access(LkObj::lx, 0, 0, nullptr, 1);
    ASSERT_TEXT(e == E_OK, "e == E_OK");
    e = seg->flushAndDiscardData();
    seg->unlock(LkObj::lx);
  }
  if (e == E_OK) {
    // Frees queued for the segments' owners and not shipped yet would go
    // with the segment objects: they are carried into the rebuilt map.
    for (int i = 0; segsP != nullptr && i < nSegs * nRegions(); i++) {
      LeftChain c{segsP[i]->regNo, segsP[i]->segNo, 0, nullptr};
      c.elems = almsvP->detachChain(&segsP[i]->alm, &c.n);
      if (c.n > 0)
        left.push_back(c);
    }
    releaseSegments();
    ASSERT(almsvP->headOWN == nullptr);
    almsvP->headOWN = nullptr;
    e = almsvP->deallocSSI();
  }
  // The report of init says that this mutex is held.
  if (e == E_OK)
    e = init(1, 0);
  allocMutex.release();
  for (const LeftChain& c : left) {
    AllocSegment* seg = segsP != nullptr && c.r < nRegions() && c.s < nSegs ? segment(c.r, c.s)
                                                                           : nullptr;
    for (int k = 0; seg != nullptr && k < c.n; k++) {
      // A free on a disk that left the file system has no space to give back.
      int d = c.elems[k].diskIndex;
      if (d < 0 || d >= sgP->sgDesc.nDiskDataItems || sgP->sgDesc.diskDataPP[d]->status == DiskNotInUse)
        continue;
      (void)seg->alm.pushDeallocFuncshipChain((short)d, c.elems[k].subblock, c.elems[k].nSubblocks);
    }
    std::free(c.elems);
  }
  releaseFlushFlag();
  return e;
}

Errno SGAllocMap::flush()
{
  allocMutex.acquire();
  Errno last = E_OK;
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions(); i++) {
    AllocSegment* seg = segsP[i];
    Errno e = seg->access(LkObj::lx, 0, 0, nullptr, 1);
    if (e == E_OK) {
      long long lsn = 0;
      e = seg->flush(&lsn);
      seg->unlock(LkObj::lx);
    }
    if (e != E_OK) {
      TRACE_X(TRACE_ALLOC, 1, HOOK_MAP_INIT, "flush seg(%d,%d): err %d\n", seg->segNo, seg->regNo, e);
      last = e;
    }
  }
  allocMutex.release();
  return last;
}

Errno SGAllocMap::relinquishAll()
{
  allocMutex.acquire();
  Errno e = E_OK;
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions() && e == E_OK; i++) {
    AllocSegment* seg = segsP[i];
    e = seg->access(LkObj::lx, 0, 0, nullptr, 1);
    ASSERT_TEXT(e == E_OK, "e == E_OK");
    e = seg->flushAndDiscardData();
    seg->unlock(LkObj::lx);
  }
  allocMutex.release();
  return e;
}

bool SGAllocMap::isClean()
{
  ASSERT(almsvP != nullptr);
  ASSERT_TEXT(sgP->getUseCount() == 0, "sgP->getUseCount() == 0");
  if (almsvP->nTotDeallocFuncship != 0)
    return false;
  long long forced = lfP != nullptr ? lfP->getForceLsn() : 0;
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions(); i++) {
    AllocSegment* seg = segsP[i];
    if (seg->dataP != nullptr || seg->hasTokens() ||
        seg->allocUpdate.lastUpdateLsn > forced)
      return false;
  }
  return true;
}

int64_t SGAllocMap::get_total_subblks() const
{
  int64_t n = 0;
  for (int i = 0; i < sgP->getNDisks(); i++)
    n += getDiskSubblocks(short(i));
  return n;
}

void SGAllocMap::allocMapCheckBegin(int checker, unsigned firstRegion, unsigned lastRegion,
                                    NotifyRtn rtn)
{
  allocMutex.acquire();
  for (unsigned r = firstRegion; r <= lastRegion && int(r) < nRegions(); r++)
    for (int s = 0; s < nSegs; s++) {
      segment(int(r), s)->checkerNode = checker;
      segment(int(r), s)->checkRtn = rtn;
    }
  allocMutex.release();
}

void SGAllocMap::allocMapCheckEnd()
{
  allocMutex.acquire();
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions(); i++) {
    segsP[i]->checkerNode = -1;
    segsP[i]->checkRtn = nullptr;
  }
  allocMutex.release();
}

Errno SGAllocMap::callNotifyRtn(int diskNumber, int sector, int nSubblocks)
{
  allocMutex.acquire();
  unsigned r = 0;
  int p = 0;
  diskSector2AllocSubblk(sector, short(diskNumber), &sgP->sgDesc, r, p);
  const SGDiskData* d = sgP->diskItem(diskNumber - 1);
  NotifyRtn rtn = nullptr;
  int checker = -1;
  if (d != nullptr && d->allocSegNum >= 0 && d->allocSegNum < nSegs && int(r) < nRegions()) {
    rtn = segment(int(r), d->allocSegNum)->checkRtn;
    checker = segment(int(r), d->allocSegNum)->checkerNode;
  }
  allocMutex.release();
  if (rtn != nullptr)
    rtn(checker, sgP, diskNumber, int(r), p, nSubblocks);
  return E_OK;
}

void SGAllocMap::dump(int level)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  int64_t total = get_total_subblks();
  int spb = d.subblocksPerFullBlock > 0 ? d.subblocksPerFullBlock : 1;
  dprintf("\nSpace allocation dump for stripe group %s:\n", sgP->nameP != nullptr ? sgP->nameP : "");
  dprintf("  nDisks %d, nRegions %d, nSegments %d (%d valid), bytesPerAllocSegment %d\n",
          sgP->getNDisks(), nRegions(), nSegs, d.nSegmentsPerRegion, d.bytesPerAllocSegment);
  dprintf("  curRegion %d\n", curRegion);
  dprintf("  total disk space: %5d subblocks (%d blocks, %.2f MB)\n", int(total), int(total / spb),
          double(total) * double(d.fullBlockSize) / spb / double(1 << 20));
  for (int i = 0; i < sgP->getNDisks(); i++) {
    const SGDiskData* x = sgP->diskItem(i);
    dprintf("  disk %2d: subblocks %d, per region %d, segment %d, offset %d, bytes per region %d\n",
            i, getDiskSubblocks(short(i)), x->allocBitsPerRegion, x->allocSegNum,
            x->allocSegOffset,
            x->allocSegNum < 0 ? 0 : Suballocator::dataSize(x->allocBitsPerRegion / spb) + 4);
  }
  for (int i = 0; level >= 1 && segsP != nullptr && i < nSegs * nRegions(); i++)
    segsP[i]->dump(level);
}

void SGAllocMap::dumpAlmCsi()
{
  dprintf("\nClient_segment_info for stripe group %s:\n", sgP->nameP != nullptr ? sgP->nameP : "");
  dprintf("  Number of token_revokes = %d\n",
          almsvP != nullptr ? almsvP->statTotal[AllocMgrServer::statRevokes] : 0);
  for (int i = 0; segsP != nullptr && i < nSegs * nRegions(); i++)
    segsP[i]->alm.dump();
}
