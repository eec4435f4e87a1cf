// The checker's disk snapshot: built from the stripe group's disk table,
// with the tests of disk addresses and fragments that the passes use.
#include "pfsck/FsckDiskInfo.h"

#include <new>

#include "classes/basic/Suballocator.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

// Copies the disks' sizes and states out of the stripe group descriptor once and answers the
// range, state and size queries from that copy; sector2Subblock and the status lines of dump go
// back to the live descriptor. The constructor gives the disks that are not deleted consecutive
// ranges of subblocks within one allocation region, and subblock2Disknum searches those ranges to
// turn a subblock back into a disk. Disk numbers start at 1, the arrays at 0. Queries are allowed
// only after the constructor has set E_OK: after E_NOMEM nDisks is already set although an array
// may be null.
FsckDiskInfo::FsckDiskInfo(StripeGroup* sg, Errno* errP) : sgP(sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  nRegions = d.nAllocRegions;
  nInodeRegions = d.imapLayout.nRegions;
  subblocksPerBlock = d.subblocksPerFullBlock;
  sectorsPerSubblock = d.sectorsPerSubblock;
  nDisks = d.nDiskDataItems;
  // The trailing () zeroes the entries, so an empty slot, for which only the status is set, has
  // size 0 and segment number 0.
  disksP = new (std::nothrow) FsckDiskEntry[size_t(nDisks > 0 ? nDisks : 1)]();
  sortedDisks = new (std::nothrow) int32_t[size_t(nDisks > 0 ? nDisks : 1)];
  if (disksP == nullptr || sortedDisks == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  int64_t off = 0;
  for (int i = 0; i < nDisks; i++) {
    const SGDiskData* dd = d.diskDataPP[i];
    FsckDiskEntry& e = disksP[i];
    if (dd == nullptr) {
      e.status = 1;   // an empty slot counts as a deleted disk
      continue;
    }
    e.status = dd->status;
    e.availability = dd->availability;
    e.subblocks = sectorsPerSubblock > 0 ? dd->nSectors / sectorsPerSubblock : 0;
    e.subblocksPerRegion = dd->allocBitsPerRegion;
    // The regions together may hold more bits than the disk has subblocks: 10 regions of 1000 bits
    // over 9990 subblocks leave 10 unavailable.
    e.subblocksUnavail = e.subblocksPerRegion * nRegions - e.subblocks;
    e.bitmapOff = off;
    e.allocSegOff = dd->allocSegOffset;
    e.bytesPerAllocRegion =
        Suballocator::dataSize(subblocksPerBlock > 0 ? e.subblocksPerRegion / subblocksPerBlock : 0) +
        4;
    e.allocSegNum = dd->allocSegNum;
    e.alignSectors = dd->alignSectors;
    // A deleted disk is given the current offset but takes up no room: region sizes of 1000, 800
    // (deleted) and 500 give the offsets 0, 1000 and 1000, and regionSubblocks ends at 1500.
    if (!deleted(e.status)) {
      off += e.subblocksPerRegion;
      totalSubblocks += e.subblocks;
      regionSubblocks += e.subblocksPerRegion;
    }
  }
  // The array holds disk numbers, hence the - 1 at each lookup. Segment numbers 2, 0, 2 for disks
  // 1 to 3 give the order 2, 1, 3.
  for (int i = 0; i < nDisks; i++)
    sortedDisks[i] = i + 1;
  // A stable exchange sort: equal segment numbers keep disk order.
  for (int i = 0; i < nDisks; i++)
    for (int j = 0; j + 1 < nDisks - i; j++)
      if (disksP[sortedDisks[j] - 1].allocSegNum > disksP[sortedDisks[j + 1] - 1].allocSegNum) {
        int32_t t = sortedDisks[j];
        sortedDisks[j] = sortedDisks[j + 1];
        sortedDisks[j + 1] = t;
      }
  *errP = E_OK;
}

FsckDiskInfo::~FsckDiskInfo()
{
  delete[] disksP;
  delete[] sortedDisks;
}

const FsckDiskEntry& FsckDiskInfo::entry(int d) const
{
  ASSERT(d >= 1 && d <= nDisks);
  return disksP[d - 1];
}

int FsckDiskInfo::isDiskAvailable(int d) const
{
  // A number out of range gives 0 here and in the two tests below, whereas entry() asserts. A 0
  // from isDiskDeleted therefore does not prove that the disk exists.
  return d >= 1 && d <= nDisks && disksP[d - 1].availability != 2;
}

int FsckDiskInfo::isDiskDeleted(int d) const
{
  return d >= 1 && d <= nDisks && deleted(disksP[d - 1].status);
}

int FsckDiskInfo::isDiskSuspended(int d) const
{
  return d >= 1 && d <= nDisks && disksP[d - 1].status == 3;
}

void FsckDiskInfo::subblock2Disknum(int, int subblock, int& diskNum, int& subblockInDisk) const
{
  for (int i = 0; i < nDisks; i++) {
    const FsckDiskEntry& e = disksP[i];
    // A deleted disk shares its offset with the disk after it, so without this skip it could match
    // first. With offsets 0, 1000 and 1000, subblock 1200 is subblock 200 of disk 3, but the range
    // of the deleted disk 2 would cover it too.
    if (deleted(e.status))
      continue;
    if (e.bitmapOff <= int64_t(subblock) && int64_t(subblock) < e.bitmapOff + e.subblocksPerRegion) {
      diskNum = i + 1;
      subblockInDisk = int(subblock - e.bitmapOff);
      return;
    }
  }
  ASSERT_FAIL("subblock on no disk");
}

Errno FsckDiskInfo::sector2Subblock(int sector, int disk, int& region, int& subblock,
                                    unsigned verify) const
{
  unsigned r = 0;
  SGAllocMap::diskSector2AllocSubblk(sector, short(disk), &sgP->sgDesc, r, subblock);
  region = int(r);
  // The result is converted back, and a sector that does not come out again is refused. region and
  // subblock are filled in even then.
  if (verify && SGAllocMap::allocSubblk2DiskSector(r, subblock, short(disk), &sgP->sgDesc) != sector)
    return E_INVAL;
  return E_OK;
}

int FsckDiskInfo::isDiskAddrFeasible(int disk, int sector) const
{
  if (disk < 1 || disk > nDisks || sectorsPerSubblock <= 0)
    return 0;
  const FsckDiskEntry& e = disksP[disk - 1];
  // With 32 sectors per subblock, alignSectors 8 and 100 subblocks, the sector must lie below 3192
  // and be 8 short of a multiple of 32: 24 and 3160 pass, 32 and 3192 do not.
  return int64_t(sector) < int64_t(e.subblocks) * sectorsPerSubblock - e.alignSectors &&
         (sector + e.alignSectors) % sectorsPerSubblock == 0;
}

int FsckDiskInfo::isFragmentFeasible(int subblock, int nSubblocks) const
{
  // A fragment may not cross a block boundary. With 32 subblocks per block, subblock 70 is at
  // position 6 of its block, so 26 subblocks fit and 27 do not.
  return subblocksPerBlock > 0 && subblock % subblocksPerBlock + nSubblocks <= subblocksPerBlock;
}

int FsckDiskInfo::getSegmentSortedDiskNum(int index) const
{
  ASSERT(index >= 0 && index < nDisks);
  return sortedDisks[index];
}

namespace {
const char* statusName(int s)
{
  static const char* const names[] = {"NotInUse",       "InUse",     "Suspended",
                                      "BeingFormatted", "BeingAdded", "BeingEmptied",
                                      "BeingDeleted",   "BeingDeleted-p",
                                      "ReferencesBeingRemoved", "BeingReplaced", "Replacement"};
  if (s == -1)
    return "Unchanged";
  return s >= 1 && s <= 11 ? names[s - 1] : "??";
}
const char* availName(int a)
{
  static const char* const names[] = {"OK", "Unavailable", "Recovering"};
  if (a == -1)
    return "Unchanged";
  return a >= 1 && a <= 3 ? names[a - 1] : "??";
}
}  // namespace

void FsckDiskInfo::dump(int fd) const
{
  for (int i = 0; i < nDisks; i++) {
    const FsckDiskEntry& e = disksP[i];
    // Status and availability are read live, the figures below them come from the snapshot, so the
    // two can belong to different moments.
    const SGDiskData* live = sgP->sgDesc.diskDataPP[i];
    dcprintf(fd, "  Disk %d\n", i + 1);
    dcprintf(fd, "    Status..................%s\n", live != nullptr ? statusName(live->status) : "??");
    dcprintf(fd, "    Availability............%s\n",
             live != nullptr ? availName(live->availability) : "??");
    dcprintf(fd, "    Subblocks...............%d\n", e.subblocks);
    dcprintf(fd, "    Subblocks per region....%d\n", e.subblocksPerRegion);
    dcprintf(fd, "    Subblocks unavail.......%d\n", e.subblocksUnavail);
    dcprintf(fd, "    Bytes per alloc region..%d\n", e.bytesPerAllocRegion);
    dcprintf(fd, "    Alloc segment number....%d\n", e.allocSegNum);
    dcprintf(fd, "    Align sectors...........%d\n", e.alignSectors);
  }
}
