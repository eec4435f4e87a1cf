// Growth of the inode file and the inode allocation map on the file-system
// manager: by a quarter of the inodes within the limits, segments added one
// at a time with the descriptor sent to every node after each, the new
// inodes freed in the map last; and the re-read of the map on every node.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/RandomInteger.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int EXPAND_OP_PRIORITY = 3;
constexpr int MIN_NEW_INODES_PER_REGION = 32;
constexpr double ENOUGH_FREE_SHARE = 0.25;
constexpr int INODE_FILE_JOB_THREADS = 1;
constexpr int MAP_FILE_JOB_THREADS = 8;
constexpr Errno E_CANNOT_GROW = 1;

TriggerPoint beforeDescBcastTP("beforeSGDescUpdateBroadcast",
                               "Kill daemon before sending SGDesc update broadcast");
TriggerPoint beforeInodeFileBcTP("beforeInodeFileUpdateBc",
                                 "Kill daemon before sending metadata update broadcast in "
                                 "expandInodeFile");
TriggerPoint beforeInodeMapBcTP("beforeInodeMapUpdateBc",
                                "Kill daemon before sending metadata update broadcast in "
                                "addInodeSegment");

// Writes one prepared block into every new block of a file.
class InodeExpandWork : public MultiThreadWork {
 public:
  InodeExpandWork(StripeGroup* sg, LLOpenFile* f, Buffer* image, long long first)
      : MultiThreadWork(sg, 0), fileP(f), imageP(image), firstBlock(first) {}
  Errno doOneStep(int step) override { return fileP->writeBlock(firstBlock + step, imageP); }

 private:
  LLOpenFile* fileP;
  Buffer* imageP;
  long long firstBlock;
};

long long roundUp(long long n, long long g) { return g > 0 ? (n + g - 1) / g * g : n; }

// The other nodes get the new blocks' addresses when they fit one update,
// else drop what they cached of the file.
Errno tellMetadataChanged(LLOpenFile* f, long long have, long long need)
{
  bool update = need > have && need - have < f->dataBlocksPerIndirectBlock;
  return f->updateOrInvalidateMetadata(update, have, need);
}

}  // namespace

// Appends blocks [have, need) to the file: with the image below format 9,
// empty and then written in parallel from 9 on.
Errno SGInodeMap::appendBlocks(LLOpenFile* f, Buffer* image, long long have, long long need,
                               int threads)
{
  bool parallel = sgDescP->curFmtVersion >= IMAP_PARALLEL_GROW_FORMAT_VERSION;
  Errno e = E_OK;
  for (long long b = have; b < need && e == E_OK; b++)
    e = f->append(parallel ? nullptr : image, nullptr);
  if (e == E_OK)
    e = f->sync();
  if (e == E_OK && parallel && need > have) {
    InodeExpandWork job(sgP, f, image, have);
    job.init(0, (int)(need - have), 0);
    e = job.doit(threads);
  }
  return e;
}

Errno SGInodeMap::expandInodeFile(int n)
{
  LLOpenFile* f = llFileP->inode0FileP;
  Errno e = E_OK;
  ASSERT_TEXT(f->inode().fileSize() % f->dataBytesPerFileBlock == 0,
              "inode0FileP->getFileSize() % inode0FileP->getDataBytesPerFileBlock() == 0");
  long long have = f->inode().fileSize() / f->dataBytesPerFileBlock;
  long long need = LLOpenFile::nBlocks(sgDescP, f->subblocksPerFileBlock, sgDescP->inodeSize,
                                       sgDescP->nInodes + n);
  if (need > have) {
    Buffer* image = newBuffer(f->dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
    if (image == nullptr)
      return E_NOMEM;
    // Empty inodes: deleted, size 0, every address invalid, no checksum.
    char* p = image->getDataAddr();
    std::memset(p, 0, f->dataBytesPerFileBlock);
    for (int off = 0; off + sgDescP->inodeSize <= f->dataBytesPerFileBlock;
         off += sgDescP->inodeSize) {
      std::memset(p + off + inode_off::diskAddrs, 0xFF, sgDescP->inodeSize - inode_off::diskAddrs);
      putBE32(reinterpret_cast<unsigned char*>(p + off + inode_off::checksum), NoChecksum);
    }
    e = appendBlocks(f, image, have, need, INODE_FILE_JOB_THREADS);
    delete image;
  }
  if (beforeInodeFileBcTP.fires())
    beforeInodeFileBcTP.abort(__FILE__, __LINE__);
  Errno u = tellMetadataChanged(f, have, need);
  return e != E_OK ? e : u;
}

Errno SGInodeMap::addInodeSegment()
{
  LLOpenFile* f = llFileP;
  ASSERT_TEXT(f->inode().fileSize() % f->dataBytesPerFileBlock == 0,
              "llFile.getFileSize() % llFile.getDataBytesPerFileBlock() == 0");
  long long have = f->inode().fileSize() / f->dataBytesPerFileBlock;
  long long need = LLOpenFile::nBlocks(sgDescP, sgDescP->subblocksPerIAllocMapBlock,
                                       bytesPerSegment, (nSegmentsPerIRegion + 1) * nRegions);
  Errno e = E_OK;
  if (need > have) {
    Buffer* image = newBuffer(f->dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
    if (image == nullptr)
      return E_NOMEM;
    // One empty record: every inode used.
    unsigned char* h = reinterpret_cast<unsigned char*>(image->getDataAddr());
    std::memset(h, 0, f->dataBytesPerFileBlock);
    putBE32(h + ia_off::magic, IALLOC_SEG_MAGIC);
    putBE32(h + ia_off::version, IALLOC_SEG_VERSION);
    putBE32(h + ia_off::length, (uint32_t)bytesPerSegment);
    putBE32(h + ia_off::checksum, NoChecksum);
    e = appendBlocks(f, image, have, need, MAP_FILE_JOB_THREADS);
    delete image;
  }
  if (beforeInodeMapBcTP.fires())
    beforeInodeMapBcTP.abort(__FILE__, __LINE__);
  Errno u = tellMetadataChanged(f, have, need);
  return e != E_OK ? e : u;
}

// Writes the changed descriptor and has every node re-read the map.
static Errno publishGrowth(StripeGroup* sgP)
{
  if (beforeDescBcastTP.fires())
    beforeDescBcastTP.abort(__FILE__, __LINE__);
  Errno e = sgWriteSGDescAndBcast(sgP, 0);
  if (e != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return sgReinitAllocMaps(sgP, SG_REINIT_INODE_MAP);
}

Errno SGInodeMap::Expand(unsigned wait, unsigned forceMin, int minInode)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  Errno e = mgr->acquireMgrMutex();
  if (e != E_OK)
    return e;
  e = mgr->sgm_op_start(EXPAND_OP_PRIORITY, 0);
  mgr->releaseMgrMutex();
  if (e != E_OK)
    return e;
  StripeGroupDesc& d = *sgDescP;
  long long n = 0;
  bool run = false;
  if (d.maxInodes <= d.nInodes || d.curFmtVersion < IMAP_GROW_FORMAT_VERSION) {
    e = E_CANNOT_GROW;
  } else if (minInode != -1 && forceMin && minInode >= d.maxInodes) {
    e = E_CANNOT_GROW;
  } else {
    n = std::min<long long>(std::min<long long>(d.nInodes / 4, d.maxInodes / 16),
                            (long long)nRegions * inodesPerSegment);
    if (minInode != -1)
      n = std::max<long long>(minInode - d.nInodes + 1, n);
    long long g = (long long)d.inodesPerBlock * d.nDiskDataItems;
    n = roundUp(n, g);
    if (n < (long long)nRegions * MIN_NEW_INODES_PER_REGION)
      n = roundUp((long long)nRegions * MIN_NEW_INODES_PER_REGION, g);
    n = std::min<long long>(n, d.maxInodes - d.nInodes);
    run = true;
    if (!forceMin) {
      int nFree = 0;
      e = getTotalNumberOfFreeInodes(&nFree);
      if (e != E_OK || (double)nFree / d.nInodes >= ENOUGH_FREE_SHARE)
        run = false;
    }
  }
  // A refusal waits for a growth still running: the inodes it adds are in
  // every node's descriptor before they are free, and a node that found
  // none asks again once they are.
  if (e == E_CANNOT_GROW && wait) {
    expandMutex.acquire();
    while (expandInProgress)
      expandCond.wait(0, "wait for inode files expansion to finish");
    expandMutex.release();
  }
  if (run) {
    expandMutex.acquire();
    if (expandInProgress) {
      while (wait && expandInProgress)
        expandCond.wait(0, "wait for inode files expansion to finish");
      run = false;
    } else {
      expandInProgress = true;
    }
    expandMutex.release();
  }
  if (run) {
    e = grow((int)std::min<long long>(n, d.maxInodes - d.nInodes));
    expandMutex.acquire();
    expandInProgress = false;
    expandCond.broadcast(0);
    expandMutex.release();
  }
  mgr->acquireMgrMutex();
  mgr->sgm_op_end(EXPAND_OP_PRIORITY, 0);
  mgr->releaseMgrMutex();
  return e;
}

// Steps 8 to 11 of an expansion: the inode file, the map's segments one at
// a time, the descriptor, and the new inodes freed.
Errno SGInodeMap::grow(int n)
{
  StripeGroupDesc& d = *sgDescP;
  Errno e = expandInodeFile(n);
  if (e != E_OK)
    return e;
  int old = d.nInodes, target = old + n;
  long long capacity = (long long)nRegions * inodesPerSegment * d.nSegmentsPerIRegion;
  while (capacity < target) {
    if ((e = addInodeSegment()) != E_OK)
      return e;
    capacity = (long long)nRegions * inodesPerSegment * (d.nSegmentsPerIRegion + 1);
    d.nInodes = (int)std::min<long long>(target, capacity);
    d.surplusInodes = (int)(capacity - d.nInodes);
    d.nSegmentsPerIRegion++;
    d.calcActiveInodesPerISegment();
    if ((e = publishGrowth(sgP)) != E_OK)
      return e;
  }
  if (d.nInodes < target) {
    d.nInodes = target;
    d.surplusInodes = (int)(capacity - d.nInodes);
    ASSERT_TEXT(d.surplusInodes >= 0, "sgDescP->surplusInodes >= 0");
    d.calcActiveInodesPerISegment();
    if ((e = publishGrowth(sgP)) != E_OK)
      return e;
  }
  markInodeRangeFree(old, d.nInodes);
  return E_OK;
}

// The inodes this node is creating stay in transit across a rebuild of the
// map: a recycled segment would forget them, and recovery could then free
// an inode whose creation still runs.
std::vector<Bitmap*> SGInodeMap::takeInTransitSets()
{
  std::vector<Bitmap*> sets;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      sets.push_back(segment(r, s)->inodesInTransit);
      segment(r, s)->inodesInTransit = nullptr;
    }
  return sets;
}

Errno SGInodeMap::restoreInTransitSets(std::vector<Bitmap*>& sets, int oldSegs)
{
  for (int s = 0; s < oldSegs && s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      Bitmap*& old = sets[s * nRegions + r];
      if (old == nullptr || old->countOnes() == 0)
        continue;
      auto* b = new (std::nothrow) Bitmap(activeInodesPerSegment, ZeroBit);
      if (b == nullptr)
        return E_NOMEM;
      Bit was;
      for (int i = 0; i < old->getSize() && i < activeInodesPerSegment; i++)
        if (old->testBit(i))
          b->setToOne(i, &was);
      segment(r, s)->inodesInTransit = b;
    }
  return E_OK;
}

Errno SGInodeMap::reinitMap()
{
  mapMutex.acquire();
  bool resized = sgDescP->nSegmentsPerIRegion != nSegmentsPerIRegion;
  Errno e = E_OK;
  for (int s = 0; s < nSegmentsPerIRegion; s++)
    for (int r = 0; r < nRegions; r++) {
      InodeAllocSegment* seg = segment(r, s);
      Errno l = seg->accessIAlloc(LkObj::xw, 0, 0);
      if (l == E_OK) {
        l = seg->flushAndDiscard();
        seg->unlock(LkObj::xw);
      }
      if (e == E_OK)
        e = l;
    }
  // Growth inside the segments gives each of them new free entries: a
  // segment this node found full is worth a look again.
  bool widened = activeInodesPerSegment != sgDescP->activeInodesPerISegment;
  activeInodesPerSegment = sgDescP->activeInodesPerISegment;
  if (e == E_OK && widened && !resized)
    for (int s = 0; s < nSegmentsPerIRegion; s++)
      for (int r = 0; r < nRegions; r++)
        setHint(r, s, ProbablyHasInodes);
  if (e == E_OK && resized) {
    // The manager's per-segment counts have the old map's rows: reports of
    // the new segments would fall outside them.  Its next use counts anew.
    AllocMgrServer* sv = sgP->fsP != nullptr ? sgP->fsP->allocMgrP : nullptr;
    if (sv != nullptr)
      sv->deallocISSI();
    std::vector<Bitmap*> inTransit = takeInTransitSets();
    int oldSegs = nSegmentsPerIRegion;
    releaseSegments();
    nSegmentsPerIRegion = sgDescP->nSegmentsPerIRegion;
    e = buildSegments();
    if (e == E_OK)
      e = restoreInTransitSets(inTransit, oldSegs);
    for (Bitmap* b : inTransit)
      delete b;
    RandomInteger::mutex.acquire();
    curRegion = (int)(random() % nRegions);
    RandomInteger::mutex.release();
    curSegment = 0;
    deallocPrefetchCursor = 0;
  }
  mapMutex.release();
  if (e != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
  return e;
}

// The manager's side of a request for more inodes (minInode -1: any).
Errno sgExpandInodes(StripeGroup* sg, int64_t inodeNum)
{
  if (sg->fsP == nullptr || sg->fsP->inodeAllocMapP == nullptr)
    return E_OK;
  return sg->fsP->inodeAllocMapP->Expand(1, inodeNum >= 0, (int)inodeNum);
}

// A node's part of the manager's request to re-read its maps.
Errno sgReinitLocalAllocMaps(StripeGroup* sg, int what)
{
  if (sg->fsP == nullptr)
    return E_OK;
  // The block map again from the descriptor's disks, after disks came or
  // went.
  if (what != SG_REINIT_INODE_MAP) {
    auto* map = static_cast<SGAllocMap*>(sg->fsP->blockAllocMapP);
    return map != nullptr ? map->reInitialize() : E_OK;
  }
  if (sg->fsP->inodeAllocMapP == nullptr)
    return E_OK;
  return sg->fsP->inodeAllocMapP->reinitMap();
}

// A new log file's inode, made in transit by the metadata-file creation,
// becomes in use once the manager has recorded the log.
void sgInodeFinishAllocation(StripeGroup* sg, int32_t inodeNum)
{
  if (sg->fsP != nullptr && sg->fsP->inodeAllocMapP != nullptr)
    (void)sg->fsP->inodeAllocMapP->finishAllocation(inodeNum, 0);
}
