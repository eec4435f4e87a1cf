// The decision for one replica of a fragment on a disk of the current pass:
// move it into a hole of a plate of the same disk (allocated there with a
// logged record), or leave it and update the disk's plates and done list so
// that later fragments find better places.
#include "cfgmgr/CmdOutput.h"
#include "defrag/DefragData.h"
#include "defrag/DefragPerDisk.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckSegCache.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

// Judges one replica of a fragment: defragAnalysis finds the disk's working set, builds an
// Analysis for this one call and turns its code into a DEFRAG_ result. Analysis::run leaves early
// for blocks that are full or nearly so, already plates or already done. Otherwise it tries exact
// holes, then larger ones, and last makes the block a plate or puts it on the done list. Plates,
// holes and done list outlive the call, so one verdict steers those after it.
constexpr int FRAGM_ALLOCATED_NEW = 2, FRAGM_IN_FULL_BLK = 4, FRAGM_IN_CURRENT_PLATES = 5,
              FRAGM_IN_DONE_LIST = 6, FRAGM_IN_ALMOST_FULL_BLK = 7, FRAGM_MOVED_TO_DONELIST = 8,
              FRAGM_BECOME_PLATE = 9, FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT = 10,
              QUEUE_INTERNAL_ERROR = 128, BLKMAP_ERROR = 256, FRAGM_ALLOC_ERROR = 512;
constexpr int ATTEMPTS = 4;

const char* codeName(int code)
{
  switch (code) {
    case FRAGM_ALLOCATED_NEW: return "FRAGM_ALLOCATED_NEW";
    case FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT: return "FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT";
    case FRAGM_IN_FULL_BLK: return "FRAGM_IN_FULL_BLK";
    case FRAGM_IN_CURRENT_PLATES: return "FRAGM_IN_CURRENT_PLATES";
    case FRAGM_IN_DONE_LIST: return "FRAGM_IN_DONE_LIST";
    case FRAGM_IN_ALMOST_FULL_BLK: return "FRAGM_IN_ALMOST_FULL_BLK";
    case FRAGM_MOVED_TO_DONELIST: return "FRAGM_MOVED_TO_DONELIST";
    case FRAGM_BECOME_PLATE: return "FRAGM_BECOME_PLATE";
    case FRAGM_ALLOC_ERROR: return "FRAGM_ALLOC_ERROR";
    case QUEUE_INTERNAL_ERROR: return "QUEUE_INTERNAL_ERROR";
    case BLKMAP_ERROR: return "BLKMAP_ERROR";
    default: return "??";
  }
}

// One analysis: the disk's lists, the geometry and the fragment.
class Analysis {
 public:
  Analysis(defragData* dP, defragDataPerDisk* pd, int d, int n)
      : dP(dP), pd(pd), d(d), n(n), map(static_cast<SGAllocMap*>(dP->sgP->getFsP()->blockAllocMapP))
  {
  }
  int run(DiskAddr48& da, DiskAddr48& tda, long long* lsnOut);

 private:
  int tryHoles(int size, DiskAddr48& tda, long long* lsnOut, bool* tookP);
  int allocated(blockObj* plate, fragmHole* h, const defragAllocResults& res, bool exact);
  DiskAddr48 holeAddr(const blockObj* plate, int first) const;
  void rebuild(blockObj* plate, unsigned mask);
  bool consistent() { return pd->checkConsistency(48) == 0; }

  defragData* dP;
  defragDataPerDisk* pd;
  int d, n;
  SGAllocMap* map;
  // The fragment's own block, held outside the plate pool. insertPlate copies it; it must never be
  // given to blockPool.free, hence the 0 in the updatedoneList calls.
  blockObj cur;
  int nFree = 0;
  int fp = -1;
  bool alone = false;
};

// Inverse of the block calculation in run. With 32 subblocks a block, 16 sectors a subblock and an
// alignment of 8, subblock 4 of block 10 gives (10 * 32 + 4) * 16 - 8 = 5176; run adds the 8 back
// and divides down to block 10. Disk numbers in addresses start at 1, d at 0.
DiskAddr48 Analysis::holeAddr(const blockObj* plate, int first) const
{
  int align = dP->diskInfoP->getAlignSectors(d + 1);
  long long sector = ((long long)plate->blockNum * dP->nSubblkBlk + first) * dP->nSecSubblk - align;
  return DiskAddr48(d + 1, (uint32_t)sector);
}

// Replaces the plate by one built from the new mask, which also recuts its holes. The description
// is a separate object because updatePlate frees the old plate before it reads the new one.
void Analysis::rebuild(blockObj* plate, unsigned mask)
{
  blockObj fresh;
  fresh.blockNum = plate->blockNum;
  fresh.freeMask = mask;
  fresh.nUsed = (uint8_t)(32 - countFree(mask));
  pd->updatePlate(plate, &fresh);
}

// A successful allocation in hole h of plate: the plate and its hole follow
// the block's new mask.
int Analysis::allocated(blockObj* plate, fragmHole* h, const defragAllocResults& res, bool exact)
{
  if (res.result == ALLOCATED_OK) {
    // The full list is keyed by free subblocks, so the key is taken before nUsed grows;
    // updateFullList needs it to find the plate's present queue.
    int oldKey = 32 - plate->nUsed;
    plate->freeMask = res.mask;
    plate->nUsed = (uint8_t)(plate->nUsed + n);
    if (exact) {
      plate->removeHole(&pd->holes, &pd->holePool, h);
    } else {
      // The fragment takes the front of the hole: n = 2 in a hole at 4 of length 6 leaves one at 6
      // of length 4, which moves from key 6 to key 4.
      int oldLen = h->length;
      h->first += n;
      h->length -= n;
      pd->updateHoleList(oldLen, h);
    }
    pd->updateFullList(oldKey, plate);
  } else {
    // Copied first, since rebuild gives the plate's object back to the pool. A plate missing
    // afterwards still yields a code that counts as a move, because the subblocks are already
    // allocated.
    uint32_t blk = plate->blockNum;
    rebuild(plate, res.mask);
    if (pd->findPlate(blk) == nullptr)
      return FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT;
  }
  dP->segCacheP->modified = 1;
  return consistent() ? FRAGM_ALLOCATED_NEW : QUEUE_INTERNAL_ERROR;
}

// Up to four holes of one size; *tookP when the search ended with a code.
int Analysis::tryHoles(int size, DiskAddr48& tda, long long* lsnOut, bool* tookP)
{
  *tookP = true;
  for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
    auto* h = static_cast<fragmHole*>(pd->holes.get_next_item(size));
    if (h == nullptr)
      break;
    blockObj* plate = h->plate;
    if (plate == nullptr || plate->searchHole(h) != 0)
      return QUEUE_INTERNAL_ERROR;
    tda = holeAddr(plate, h->first);
    defragAllocResults res;
    res.clear(plate->freeMask);
    Errno e = map->allocFromHole((short)d, n, tda, lsnOut, &res);
    if (e == E_OK)
      return allocated(plate, h, res, size == n);
    if (e == E_PANIC)
      return -1;
    // Only a hole without enough room is worth another attempt: the rebuild below replaces the
    // outdated mask, so the next lookup sees the block's present holes.
    if (res.result != CHANGED_NOT_ALLOCATED)
      return FRAGM_ALLOC_ERROR;
    rebuild(plate, res.mask);
  }
  *tookP = false;
  return 0;
}

int Analysis::run(DiskAddr48& da, DiskAddr48& tda, long long* lsnOut)
{
  int align = dP->diskInfoP->getAlignSectors(d + 1);
  long long sub = ((long long)da.getSector() + align) / dP->nSecSubblk;
  uint32_t blk = (uint32_t)(dP->nSubblkBlk < 1 ? 1 : sub / dP->nSubblkBlk);
  unsigned mask = 0;
  if (dP->da2blkMap(&da, mask) != E_OK)
    return BLKMAP_ERROR;
  nFree = countFree(mask);
  int nUsed = 32 - nFree;
  // The fragment is all the block holds, so moving it would empty the block. Such a block becomes
  // a plate only after the larger holes have failed too.
  alone = nUsed == n;
  cur.blockNum = blk;
  cur.freeMask = mask;
  cur.nUsed = (uint8_t)nUsed;
  if (nFree == 0)
    return FRAGM_IN_FULL_BLK;
  if (pd->findPlate(blk) != nullptr)
    return FRAGM_IN_CURRENT_PLATES;
  if (pd->isDone(blk))
    return FRAGM_IN_DONE_LIST;
  if (nUsed == 31) {
    pd->updatedoneList(&cur, 0);
    return FRAGM_IN_ALMOST_FULL_BLK;
  }
  if (!consistent())
    return QUEUE_INTERNAL_ERROR;
  // Step 4: a hole of exactly the fragment's size.
  bool took = false;
  int code = 0;
  if (pd->holes.get_next_item(n) == nullptr) {
    // Retiring full plates gives their objects back to blockPool, which may make room for this
    // block as a plate.
    pd->retireFullPlates();
    if (!consistent())
      return QUEUE_INTERNAL_ERROR;
    fp = pd->fulls.fullest_plate();
    if (nFree <= fp && nFree < 2) {
      pd->updatedoneList(&cur, 0);
      return FRAGM_MOVED_TO_DONELIST;
    }
    if (pd->blockPool.nFree > 0 && !alone) {
      pd->insertPlate(&cur);
      return FRAGM_BECOME_PLATE;
    }
  } else {
    code = tryHoles(n, tda, lsnOut, &took);
    if (took)
      return code;
  }
  // Step 5: larger holes.
  for (int size = n + 1; size <= 31; size++) {
    code = tryHoles(size, tda, lsnOut, &took);
    if (took)
      return code;
  }
  // Step 6.
  if (pd->blockPool.nFree > 0) {
    pd->insertPlate(&cur);
    return FRAGM_BECOME_PLATE;
  }
  if (fp < 0)
    fp = pd->fulls.fullest_plate();
  // A block with no more free subblocks than the fullest plate gains nothing as a plate: with fp =
  // 5, one with 4 free is done, while one with 6 free takes that plate's place.
  if (nFree <= fp) {
    pd->updatedoneList(&cur, 0);
    return FRAGM_MOVED_TO_DONELIST;
  }
  pd->replace_fullest_plate(&cur);
  return FRAGM_BECOME_PLATE;
}

}  // namespace

int defragData::check_analysis_return(int code) const
{
  int r;
  switch (code) {
    case FRAGM_ALLOCATED_NEW:
    case FRAGM_ALLOCATED_NEW_QUEUE_INCONSISTENT:
      r = DEFRAG_MOVE;
      break;
    case FRAGM_IN_FULL_BLK:
    case FRAGM_IN_CURRENT_PLATES:
    case FRAGM_IN_DONE_LIST:
    case FRAGM_IN_ALMOST_FULL_BLK:
    case FRAGM_MOVED_TO_DONELIST:
    case FRAGM_BECOME_PLATE:
    // A failed allocation is an ordinary stay; the queue and block map errors reach the default.
    case FRAGM_ALLOC_ERROR:
      r = DEFRAG_STAY;
      break;
    default:
      r = DEFRAG_STAY_ERROR;
  }
  TRACE_X(TRACE_DEFRAG, 5, 0x19133002, "defragAnalysis: code %d %s result %d\n", code,
          codeName(code), r);
  return r;
}

// The block's free mask comes from the map's cached segment, which is
// authoritative; the records on disk lag behind segments that mounting
// nodes hold changed.
Errno defragData::da2blkMap(const DiskAddr48* da, unsigned& mask)
{
  auto* map = static_cast<SGAllocMap*>(sgP->getFsP()->blockAllocMapP);
  if (map == nullptr)
    return E_INVAL;
  return map->blockFreeMask((short)(da->getDiskNum() - 1), *da, &mask);
}

int defragData::defragAnalysis(int d, int nSubblk, DiskAddr48& da, DiskAddr48& tda,
                               long long* lsnOut)
{
  defragDataPerDisk** pdP = getdPerDiskPP(d);
  tda = *DiskAddr48::invalidDiskAddrP;
  if (pdP == nullptr || *pdP == nullptr)
    return DEFRAG_NO_DISK;
  Analysis a(this, *pdP, d, nSubblk);
  int code = a.run(da, tda, lsnOut);
  // -1 must be caught before check_analysis_return, which would turn it into DEFRAG_STAY_ERROR.
  if (code == -1)
    return DEFRAG_PANIC;
  (*pdP)->retireFullPlates();
  int r = check_analysis_return(code);
  // tryHoles writes each address it tries into tda, so one left by a failed attempt is wiped here.
  if (r != DEFRAG_MOVE)
    tda = *DiskAddr48::invalidDiskAddrP;
  return r;
}
