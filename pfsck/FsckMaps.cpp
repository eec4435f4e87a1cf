// The allocation-map passes of a check run: each fragment the scans find
// marked in the rebuilt map (and duplicates listed), the block map and the
// inode map compared with it and corrected with the user's consent, and
// fragments freed through the mounted file system's map.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/FatBitmap.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsSync.h"
#include "logger/Assert.h"
#include "pfsck/DupFrag.h"
#include "pfsck/FsckBitmap.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckSegCache.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr int S = FsckMsgSet;
}  // namespace

// The words have opposite senses: a set bit in want is a subblock found in use, a set bit in have
// is one the map holds free. For want 0x000000FF and have 0x0000000F the result is 0xFFFFFF00
// offline, 0xFFFFFF0F online and 0 with OptOneInode, which is tested first and so wins over
// OptOnline.
uint32_t fsckCorrectMapWord(uint32_t want, uint32_t have, uint32_t flags)
{
  if (flags & OptOneInode)
    return ~want & have;   // one inode checked: its blocks become allocated, nothing is freed
  if (flags & OptOnline)
    return ~want | have;   // online only unreferenced subblocks become free
  return ~want;
}

// Puts each question once: queryState is 0 until then, 1 after a no and 2 after a yes, and later
// calls answer from it without printing. The text table is indexed by type, so its rows must keep
// the order of the enum.
int Fsck::queryMapUpdate(FsckQueryType type)
{
  static const struct {
    int msgNo;
    const char* text;
  } why[] = {{158, "Lost blocks were found.\n"},
             {156, "Corrections are needed in the block allocation map.\n"},
             {86, "Corrections are needed in the inode allocation map.\n"}};
  ASSERT(type >= QueryLostBlocks && type <= QueryInodeMap);
  if (queryState[type] == 0) {
    rprintf(RemoteStderr, 0, 0, "\n");
    rprintf(RemoteStderr, S, why[type].msgNo, "%s", why[type].text);
    int yes = getAnswer(S, 87, "Correct the allocation map? ");
    queryState[type] = yes ? 2 : 1;
    // Consent to block map corrections covers lost blocks too, unless that question already has
    // its answer. A yes to lost blocks does not extend to the block map.
    if (yes && type == QueryBlockMap && queryState[QueryLostBlocks] == 0)
      queryState[QueryLostBlocks] = 2;
  }
  return queryState[type] == 2;
}

int Fsck::checkDup(int, int, CheckPhase phase, int disk, int region, int subblock, int nSubblocks)
{
  int s = subblock, n = nSubblocks;
  switch (phase) {
    case Inodes:
      // Marking comes before the online test, so an online run still builds the map but lists no
      // duplicates.
      if (!subblockMapP->markFrag(disk, region, subblock, nSubblocks) || (flags & OptOnline))
        return 0;
      dupFragListP->newDupFrag(disk, region, subblock, nSubblocks, 0);
      return 1;
    case ClearFrags:
      if (!subblockMapP->clearFrag(disk, region, subblock, nSubblocks))
        return 0;
      break;
    case DupFrags:
      break;
    default:
      ASSERT_FAIL("checkDup phase");
  }
  // intersects widens s and n to the whole listed run: subblock 15 of a run 10 to 15 gives s 10
  // and n 6. The call below thus adds a reference to that run and not a new piece.
  if (!dupFragListP->intersects(disk, region, s, n))
    return 0;
  dupFragListP->newDupFrag(disk, region, s, n, 0);
  return 1;
}

// A lock on the mounted file system's cached segment makes every other
// holder write its copy back, so that the record read next is current.
static Errno onlineLockAllocSegment(AllocSegment** segP, StripeGroup* sg, int segRecord, int mode)
{
  FileSystem* fsP = sg->getFsP();
  if (fsP == nullptr || fsP->blockAllocMapP == nullptr)
    return E_NOENT;
  auto* map = static_cast<SGAllocMap*>(fsP->blockAllocMapP);
  const int nRegions = sg->sgDesc.nAllocRegions;
  // The remainder is the region and the quotient the segment: with 10 regions, record 23 is
  // segment 2 of region 3. *segP is set only on success, and the caller must then unlock it with
  // the same mode.
  AllocSegment* seg = map->segment(segRecord % nRegions, segRecord / nRegions);
  if (seg == nullptr)
    return E_NOENT;
  Errno e = seg->access(mode, 1, 0, nullptr, 0);
  if (e != E_OK)
    return e;
  *segP = seg;
  return E_OK;
}

// Differing words are not errors: they show in the status, and E_OK comes back even when the user
// refused the corrections. An error code means the pass stopped early, with some corrections
// possibly made already.
Errno Fsck::checkAndFixBlockMap()
{
  const bool online = (flags & OptOnline) != 0;
  if (online) {
    Errno e = syncFSWait(sgP, 0);
    if (e != E_OK)
      return e;
  }
  if (blockSegCacheP == nullptr)
    return E_NOENT;
  BlockSegmentCache* cache = blockSegCacheP;
  const int type = sgdP->blockMapType == 0 ? 1 : 0;
  int64_t mapFree = 0, correctFree = 0;
  bool changed = false, unavailSaid = false;
  for (int r = subblockMapP->getStartRegion(); r <= subblockMapP->getEndRegion(); r++) {
    // Remembers only the preceding disk's record, so the lock and flush are saved only when disks
    // sharing a segment come in a row.
    int lastSeg = -1;
    for (int i = 0; i < nDisks; i++) {
      const int disk = diskInfoP->getSegmentSortedDiskNum(i);
      if (diskInfoP->isDiskDeleted(disk))
        continue;
      const int segRecord = r + diskInfoP->getAllocSegNum(disk) * nRegions;
      Errno e = E_OK;
      uint8_t* rec = nullptr;
      if (!online || segRecord == lastSeg) {
        rec = cache->getSegment(segRecord, &e);
      } else {
        AllocSegment* seg = nullptr;
        if ((e = onlineLockAllocSegment(&seg, sgP, segRecord, LkObj::xw)) != E_OK)
          return e;
        // The lock has the other nodes write their copies back, but this
        // node's own changes (the frees of a deletion it ran) may not be on
        // disk yet: the record is read from disk.
        if ((e = seg->flush(nullptr)) == E_OK)
          rec = cache->getSegment(segRecord, &e);
        seg->unlock(LkObj::xw);
      }
      lastSeg = segRecord;
      if (rec == nullptr)
        return e != E_OK ? e : E_NOENT;
      // E_VALIDATE passes with a record in hand, because offline its words can still be compared
      // and its headers rebuilt.
      if (e != E_OK && e != E_VALIDATE)
        return e;
      const int off = diskInfoP->getAllocSegOff(disk);
      // Each disk's area in the record opens with a tag made from the disk number less one; a
      // wrong tag is treated like a failed validation of the record.
      if (getBE32(rec + off) != areaTag(disk - 1))
        e = E_VALIDATE;
      if (e == E_VALIDATE) {
        if (flags & (OptOnline | OptOneInode)) {
          setFsckStatus(StatusUncorrectable);
          rprintf(RemoteStderr, S, 197, "Block map has a validation error.\n");
          return E_VALIDATE;
        }
        if (queryMapUpdate(QueryBlockMap)) {
          cache->rebuildHeaders = 1;
          cache->modified = 1;
          setFsckStatus(StatusRepaired);
        } else {
          setFsckStatus(StatusDamaged);
        }
      }
      const int per = diskInfoP->getSubblocksPerRegion(disk);
      Suballocator sa(per, unsigned(type), reinterpret_cast<SuballocData*>(rec + off + AREA_TAG_SIZE));
      if (!sa.isValid())
        return E_NOMEM;
      for (int s = 0; s + 32 <= per; s += 32) {
        const int c = s / 32;
        const uint32_t want = subblockMapP->getMapWord(disk, r, s);
        const uint32_t have = sa.getStatus(c);
        const uint32_t correct = fsckCorrectMapWord(want, have, flags);
        mapFree += __builtin_popcount(have);
        correctFree += __builtin_popcount(correct);
        if (correct == have)
          continue;
        const uint32_t diff = correct ^ have;
        // Set when at least one subblock marked free should be allocated. A mixed word counts as
        // bad: have 0x0000000F against correct 0xFFFFFF00 is 4 bad and 24 lost subblocks, and
        // needs consent to the block map question.
        const bool bad = (~correct & have) != 0;
        if (flags & OptDumpAll) {
          long sector = SGAllocMap::allocSubblk2DiskSector(unsigned(r), s, short(disk), sgdP);
          if (bad)
            rprintf(RemoteStdout, S, 160, "Bad block  %d:%ld  map status is 0x%08X  should be 0x%08X\n",
                    disk, sector, have, correct);
          else
            rprintf(RemoteStdout, S, 159, "Lost block %d:%ld  map status is 0x%08X  should be 0x%08X\n",
                    disk, sector, have, correct);
        }
        if (!diskInfoP->isDiskAvailable(disk) && (flags & OptNo)) {
          if (!unavailSaid)
            rprintf(RemoteStderr, S, 175,
                    "Block allocation map mismatch found.  The inability to\nscan an unavailable "
                    "disk may have caused this.\n");
          unavailSaid = true;
          setFsckStatus(StatusDamaged);
          continue;
        }
        if (!queryMapUpdate(bad ? QueryBlockMap : QueryLostBlocks)) {
          setFsckStatus(StatusDamaged);
          continue;
        }
        if (online) {
          // With OptOnline alone, correct keeps the bits of have, so diff holds just the subblocks
          // to free: 0x0000000F against 0xFFFFFF0F gives 0xFFFFFF00, one run of 24. They go
          // through the mounted file system's map, and the last argument spares a flush after each
          // run.
          if ((e = onlineDealloc(diff, r, disk, s, 1)) != E_OK)
            return e;
        } else {
          sa.setStatus(static_cast<unsigned short>(c), correct);
          cache->modified = 1;
        }
        changed = true;
      }
      // Checked after the loop, so that it judges the area with the corrected words in it.
      if (!online && sa.checkStructure() != E_OK) {
        if (queryMapUpdate(QueryBlockMap)) {
          cache->rebuildHeaders = 1;
          cache->modified = 1;
          setFsckStatus(StatusRepaired);
        } else {
          setFsckStatus(StatusDamaged);
        }
      }
      if ((e = cache->flushCache()) != E_OK)
        return e;
    }
  }
  if (!stats.noCount) {
    // Bad subblocks offset lost ones: going from 4 free to 24 gives 20. A positive net enters
    // subblocks[3] even when the corrections were refused.
    const int64_t net = correctFree - mapFree;
    if (net > 0)
      stats.subblocks[3] += net;
    if (changed) {
      if (online) {
        FileSystem* fsP = sgP->getFsP();
        if (fsP != nullptr && fsP->blockAllocMapP != nullptr)
          static_cast<SGAllocMap*>(fsP->blockAllocMapP)->flush();
      } else if (net > 0) {
        // Offline only: online, deallocFrags has already added the freed subblocks to this
        // counter, and net would count them twice.
        stats.subblocks[5] += net;
      }
    }
    stats.subblocks[1] += correctFree;
  }
  if (changed)
    setFsckStatus(StatusRepaired);
  return E_OK;
}

// Unlike the block map pass, this one edits the cached record first and asks afterwards. A changed
// segment is written at once after a yes; after a no the edited copy is dropped, so that no later
// flush writes it.
Errno Fsck::checkAndFixInodeMap()
{
  if (inodeSegCacheP == nullptr)
    return E_NOENT;
  InodeSegmentCache* cache = inodeSegCacheP;
  const InodeAllocMapLayout layout = InodeAllocMapLayout::of(*sgdP);
  const int nSegs = segmentsPerInodeRegion * nInodeRegions;
  for (int seg = 0; seg < nSegs; seg++) {
    Errno e = E_OK;
    uint8_t* rec = cache->getSegment(seg, &e);
    if (rec == nullptr)
      return e != E_OK ? e : E_NOENT;
    if (e != E_OK && e != E_VALIDATE)
      return e;
    bool segChanged = false;
    if (e == E_VALIDATE) {
      if (flags & OptOneInode) {
        setFsckStatus(StatusUncorrectable);
        rprintf(RemoteStderr, S, 198, "Inode map has a validation error.\n");
        return E_VALIDATE;
      }
      // The header is made again on the write.
      putBE32(rec + ia_off::magic, 0);
      // Has the question asked and the header written even if the inode bits all turn out right.
      segChanged = true;
    }
    const uint32_t version = getBE32(rec + ia_off::version);
    const int inodesHere =
        version == IALLOC_SEG_OLD_VERSION ? getMaxInodesPerSegment(sgP, 1) : maxInodesPerSegment;
    const int words = FatBitmap::calcNWords(inodesHere);
    // Counts the 32-bit words left after the header. Refusing a larger bitmap here keeps the
    // accesses below inside the record.
    const int room = (cache->llFileP->dataBytesPerFileBlock - IALLOC_SEG_HEADER_SIZE) / 4;
    if (words > room)
      return E_INVAL;
    int len = int(getBE32(rec + ia_off::length));
    if (len - IALLOC_SEG_HEADER_SIZE < 4 * words || e == E_VALIDATE) {
      putBE32(rec + ia_off::length, uint32_t(IALLOC_SEG_HEADER_SIZE + 4 * words));
      segChanged = true;
    }
    // Clears what follows an old version's bitmap. This does not set segChanged, so by itself it
    // raises no question.
    if (version == IALLOC_SEG_OLD_VERSION && sgdP->curFmtVersion >= IMAP_V2_FORMAT_VERSION)
      std::memset(rec + IALLOC_SEG_HEADER_SIZE + 4 * words, 0,
                  size_t(4 * (room - words)));
    FatBitmap map(inodesHere, reinterpret_cast<BigEndUInt32*>(rec + IALLOC_SEG_HEADER_SIZE),
                  4 * words, &e);
    if (e != E_OK)
      return e;
    // Consecutive segments go to different regions: with 4 inode regions, segment 9 is number 2
    // within region 1.
    const int region = seg % nInodeRegions, segInRegion = seg / nInodeRegions;
    for (int i = 0; i < inodesHere; i++) {
      const int ino = SGInodeMap::iAllocSeg2Inode(layout, region, segInRegion, i);
      if (ino < 0 || ino >= nInodes)
        continue;
      FatBit v;
      e = map.getValue(i, &v);
      ASSERT(e == E_OK);
      FatBit old;
      // ZeroFatBit stands for in use and OneFatBit for free. Each test is against the wanted
      // value, not its opposite, so an entry holding anything else is corrected too.
      if (inodeMapP->testInode(ino)) {
        if (v == ZeroFatBit)
          continue;
        if (flags & OptDumpAll)
          rprintf(RemoteStdout, S, 182, "Inode %d in use but not marked (0x%X).\n", ino, unsigned(v));
        map.setToValue(i, ZeroFatBit, &old);
      } else {
        // With OptOneInode the other inodes were not checked, so their absence from inodeMapP is
        // no ground for freeing them.
        if ((flags & OptOneInode) || v == OneFatBit)
          continue;
        if (flags & OptDumpAll)
          rprintf(RemoteStdout, S, 183, "Inode %d not in use but marked (0x%X).\n", ino, unsigned(v));
        map.setToValue(i, OneFatBit, &old);
      }
      segChanged = true;
    }
    if (!segChanged)
      continue;
    if (queryMapUpdate(QueryInodeMap)) {
      cache->modified = 1;
      if ((e = cache->flushCache()) != E_OK)
        return e;
      setFsckStatus(StatusRepaired);
    } else {
      setFsckStatus(StatusDamaged);
      cache->drop();
    }
  }
  return E_OK;
}

Errno Fsck::deallocFrags(int disk, int region, int subblock, int nSubblocks, unsigned noFlush)
{
  FileSystem* fsP = sgP->getFsP();
  ASSERT(fsP != nullptr && fsP->blockAllocMapP != nullptr);
  if (blockSegCacheP != nullptr) {
    // The dealloc below makes the cached record out of date, so it is dropped. It must hold no
    // unwritten correction, which the drop would lose.
    ASSERT(!blockSegCacheP->isModified());
    blockSegCacheP->drop();
  }
  fsDiskAddr fda;
  fda.append(DiskAddr48(disk, uint32_t(SGAllocMap::allocSubblk2DiskSector(
                                  unsigned(region), subblock, short(disk), sgdP))));
  fda.setNSubblocks(nSubblocks);
  auto* map = static_cast<SGAllocMap*>(fsP->blockAllocMapP);
  Errno e = map->dealloc(fda, 0, 0);
  if (e == E_OK && !noFlush)
    e = map->flush();
  if (!stats.noCount)
    __atomic_add_fetch(&stats.subblocks[5], nSubblocks, __ATOMIC_SEQ_CST);
  return e;
}

// The most significant bit of mask is firstSubblock, and each run of set bits is freed with one
// call: 0xF000000F with firstSubblock 64 frees 64 to 67 and 92 to 95. After an error the earlier
// runs stay freed and the rest are not tried.
Errno Fsck::onlineDealloc(uint32_t mask, int region, int disk, int firstSubblock, unsigned noFlush)
{
  ASSERT(mask != 0);
  for (int j = 0; j < 32;) {
    if (!(mask & (0x80000000u >> j))) {
      j++;
      continue;
    }
    int n = 0;
    // The bound is tested first, since a shift by 32 would be undefined.
    while (j + n < 32 && (mask & (0x80000000u >> (j + n))))
      n++;
    Errno e = deallocFrags(disk, region, firstSubblock + j, n, noFlush);
    if (e != E_OK)
      return e;
    j += n;
  }
  return E_OK;
}

// An inode being deleted gives back only what no other inode claims: a
// listed duplicate loses one reference and is freed with its last.
Errno Fsck::releaseFrag(int disk, int region, int subblock, int nSubblocks)
{
  int s = subblock, n = nSubblocks;
  // s and n become the whole listed run. With run 10 to 15 at two references, releasing 12 to 15
  // only lowers the count to 1; the next release brings it to 0 and frees all of 10 to 15.
  if (dupFragListP != nullptr && dupFragListP->intersects(disk, region, s, n)) {
    if (dupFragListP->decrementRef(disk, region, s, n) != 0)
      return E_OK;
    return deallocFrags(disk, region, s, n, 0);
  }
  return deallocFrags(disk, region, subblock, nSubblocks, 0);
}
