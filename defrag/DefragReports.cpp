// The defragmenter's reports on the command's standard output: the geometry
// dump (-v), the per-disk free-space report and the before/after results
// report, whose lowest "after" utilisation drives the run's stop rule.
#include <cmath>

#include "cfgmgr/CmdOutput.h"
#include "defrag/DefragData.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "pfsck/FsckDiskInfo.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 36;

// A disk without a name hint gives an empty string, so the %s conversions of the reports are not
// handed a null pointer.
const char* diskName(const SGDiskData* x) { return x->devNameHintP != nullptr ? x->devNameHintP : ""; }

const char* statusText(int s)
{
  return s >= DiskStatusUnchanged && s <= DiskReplacement ? diskStatusName(s) : "??";
}

// Both figures are in subblocks. The division is done in double, so 320 free of 1280 gives 25.0,
// and a disk with no subblocks gives 0.0 instead of a division by zero.
double pctFree(long long full, long long n) { return n > 0 ? (double)full / (double)n * 100.0 : 0.0; }

}  // namespace

// Ascending size in sectors, by the exchange the reports have always used.
void defragData::sortedDisks(int* order) const
{
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int i = 0; i < nDisk; i++)
    order[i] = i;
  // After round i, order[i] holds the smallest of the disks not yet placed. Sizes 30, 10, 20 start
  // as {0, 1, 2}; the first round swaps twice, to {2, 1, 0} and then {1, 2, 0}, and the second
  // changes nothing.
  for (int i = 0; i < nDisk; i++)
    for (int j = nDisk - 1; j > i; j--)
      if (d.diskDataPP[order[j]]->nSectors < d.diskDataPP[order[i]]->nSectors) {
        int t = order[i];
        order[i] = order[j];
        order[j] = t;
      }
}

// Whether disk d gets a figures row; a shown disk that is not processed
// gets its status line instead.
bool defragData::figuresRow(int d)
{
  const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
  // The status line is printed here as a side effect, so a report calls this once per disk. A null
  // descriptor is not shown and not processed, hence x is not dereferenced for it.
  if (shownDisk(d) && !processedDisk(d))
    cprintf(sock, MsgSet, 28, "%-15s DISK \"%s\"\n", diskName(x), statusText(x->status));
  return processedDisk(d);
}

// The argument is indexed by disk index, not by row. Rows follow the sorted order, and only disks
// with a figures row enter the totals.
void defragData::print_perdisk_info(const freeInfoPerDisk* a)
{
  cprintf(sock, MsgSet, 26,
          "                         free subblk    free \ndisk            disk size  in full  subblk in      %%       %%\n"
          "name          in nSubblk   blocks   fragments free blk blk util\n"
          "--------------- --------- --------- --------- --------  -------\n");
  // The length is at least one because an array of length zero is not valid, even when there is no
  // disk.
  int order[nDisk > 0 ? nDisk : 1];
  sortedDisks(order);
  long long sumSize = 0, sumFull = 0, sumSub = 0;
  double sumUtil = 0.0;
  int rows = 0;
  for (int k = 0; k < nDisk; k++) {
    int d = order[k];
    const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
    if (!figuresRow(d))
      continue;
    // getSubblocks takes the disk number, which starts at 1, while d is an index from 0.
    long long n = diskInfoP->getSubblocks(d + 1);
    // A disk whose subblocks are all in free full blocks makes getDiskUtil divide 0 by 0. The NaN
    // is shown and summed as 0.0, since one NaN in sumUtil would spoil the total line.
    double util = getDiskUtil(a, d);
    cprintf(sock, MsgSet, 27, "%-15s %9lld %9lld %9lld   %5.3f   %5.3f\n", diskName(x), n,
            (long long)a[d].full, (long long)a[d].sub, pctFree(a[d].full, n),
            std::isnan(util) ? 0.0 : util);
    sumSize += n;
    sumFull += a[d].full;
    sumSub += a[d].sub;
    sumUtil += std::isnan(util) ? 0.0 : util;
    rows++;
  }
  // The total utilisation is the plain mean of the rows, not weighted by size: 90 and 70 give 80
  // however large the two disks are.
  cprintf(sock, MsgSet, 29,
          "                --------- --------- ---------           -------\n"
          "(total)         %9lld %9lld %9lld            %5.3f\n",
          sumSize, sumFull, sumSub, rows > 0 ? sumUtil / rows : 0.0);
  cprintf(sock, MsgSet, 6, "\n");
}

// Compares the before and after snapshots, so both must be filled first. Besides printing, it
// leaves the lowest utilisation in minUtilAfter, which startDefrag reads right after the report.
void defragData::print_defragResults()
{
  cprintf(sock, MsgSet, 10,
          "\n               free subblk              free\ndisk            in full                subblk in          %%             %%\n"
          "name            blocks        blk      fragments        free blk     blk util\n"
          "             before    after freed   before    after before after before after\n"
          "---------- ----------------------- ----------------- ------------ ------------\n");
  int order[nDisk > 0 ? nDisk : 1];
  sortedDisks(order);
  long long sFullB = 0, sFullA = 0, sFreed = 0, sSubB = 0, sSubA = 0;
  double sUtilB = 0.0, sUtilA = 0.0, lowest = 100.0;
  int rows = 0;
  for (int k = 0; k < nDisk; k++) {
    int d = order[k];
    const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
    if (!figuresRow(d))
      continue;
    long long n = diskInfoP->getSubblocks(d + 1);
    // The full counts are in subblocks, so the gain is divided by 32 to give blocks: 640 before
    // and 960 after is 10 freed. The figure is negative when a disk ends with fewer free full
    // blocks than it had.
    long long freed = (long long)(after[d].full - before[d].full) / 32;
    double ub = getDiskUtil(before, d), ua = getDiskUtil(after, d);
    // This must come before the NaN is replaced by 0.0. A NaN compares false, so a wholly free
    // disk leaves the minimum alone; as 0.0 it would become the minimum and hold minUtilAfter
    // below any target above zero.
    if (ua < lowest)
      lowest = ua;
    ub = std::isnan(ub) ? 0.0 : ub;
    ua = std::isnan(ua) ? 0.0 : ua;
    cprintf(sock, MsgSet, 9, "%-10s %8d %8d %5lld %8d %8d  %5.2f %5.2f  %5.2f %5.2f\n", diskName(x),
            before[d].full, after[d].full, freed, before[d].sub, after[d].sub,
            pctFree(before[d].full, n), pctFree(after[d].full, n), ub, ua);
    sFullB += before[d].full;
    sFullA += after[d].full;
    sFreed += freed;
    sSubB += before[d].sub;
    sSubA += after[d].sub;
    sUtilB += ub;
    sUtilA += ua;
    rows++;
  }
  cprintf(sock, MsgSet, 11,
          "           ----------------------- -----------------               ------------\n"
          "(total)    %8lld %8lld %5lld %8lld %8lld               %5.2f %5.2f\n\n",
          sFullB, sFullA, sFreed, sSubB, sSubA, rows > 0 ? sUtilB / rows : 0.0,
          rows > 0 ? sUtilA / rows : 0.0);
  // With no figures row this stays 100.0, which satisfies any target up to 100.
  minUtilAfter = lowest;
}

// The frees of the moves wait in this node's deallocation queue until the
// log is forced past them; a snapshot taken before they are done would show
// the new places taken and the old ones not yet free.
void defragData::takeFreeSpaceSnapshot(freeInfoPerDisk* info)
{
  // The result of the flush is dropped, so the snapshot is taken even if the flush fails, and
  // without a flush when there is no open file system or no block map.
  FileSystem* fs = sgP->getFsP();
  if (fs != nullptr && fs->blockAllocMapP != nullptr)
    (void)sgAllocMapFlushDeallocQueue(fs->blockAllocMapP, ALLOC_FLUSH_SYNC);
  SGAllocMap::getFreeSpaceInfo(sock, sgP, info);
}

// Mode 4 prints the present state and mode 2 the before/after comparison; another mode prints just
// the title. Both refill the after array. Mode 2 also needs the before array, which startDefrag
// fills at the start of each iteration.
void defragData::print_FSDefragStat(int mode, const char* title)
{
  if (title != nullptr)
    cprintf(sock, MsgSet, 12, "\n%s\n", title);
  if (mode == 4) {
    int freeInodes = 0;
    FileSystem* fs = sgP->getFsP();
    if (fs != nullptr && fs->inodeAllocMapP != nullptr)
      fs->inodeAllocMapP->getTotalNumberOfFreeInodes(&freeInodes);
    // The allocated count was computed in defragInit and the free count is read now, so they need
    // not add up to nInode if files came or went in between.
    cprintf(sock, MsgSet, 13, "\"%s\" %8d inodes:    %d allocated / %d free\n\n", sgP->nameP, nInode,
            nInodeInUse, freeInodes);
    takeFreeSpaceSnapshot(after);
    print_perdisk_info(after);
  } else if (mode == 2) {
    takeFreeSpaceSnapshot(after);
    print_defragResults();
  }

}

// Prints the geometry that defragInit stored, so it may be called only after defragInit has
// succeeded; diskInfoP is dereferenced without a test.
void print_defragData(defragData* dP)
{
  const StripeGroupDesc& d = dP->sgP->sgDesc;
  int sock = dP->sock;
  for (int i = 0; i < dP->nDisk; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    cprintf(sock, MsgSet, 19,
            "[%d] fgid=%d, allocBitsPerRegion=%d, allocSegOffset=%d, allocSegNum=%d, alignSectors=%d\n\n",
            i, x->fgIndex, x->allocBitsPerRegion, x->allocSegOffset, x->allocSegNum, x->alignSectors);
  }
  cprintf(sock, MsgSet, 20,
          "SG DESCRIPTOR: nReservedInodes %d, bytesPerAllocSegment %d\n\tnAllocRegions %d, "
          "nSegmentsPerRegion %d, nInodes %d, maxInodes %d\n\n",
          d.nReservedInodes, d.bytesPerAllocSegment, d.nAllocRegions, d.nSegmentsPerRegion,
          d.nInodes, d.maxInodes);
  cprintf(sock, MsgSet, 21,
          "nRegion = %d, nInode = %d, nInodeInUse = %d, nSubblk = %lld, nInodesPerInodeBlock = %d\n",
          dP->nRegion, dP->nInode, dP->nInodeInUse, (long long)dP->diskInfoP->totalSubblocks,
          dP->nInodesPerInodeBlock);
  cprintf(sock, MsgSet, 22, "inodeSize = %d, nDisk = %d\n", dP->inodeSize, dP->nDisk);
  cprintf(sock, MsgSet, 23, "nByteSubblk = %d, nSecSubblk = %d, nSecIndBlk = %d, nSubblkIndBlk = %d\n",
          dP->nByteSubblk, dP->nSecSubblk, dP->nSecIndBlk, dP->nSubblkIndBlk);
  cprintf(sock, MsgSet, 24, "nSubblkBlk = %d, nSubblkRegion = %lld\n", dP->nSubblkBlk,
          (long long)dP->diskInfoP->regionSubblocks);
  cprintf(sock, MsgSet, 25, "bytesPerAllocSegment = %d, nSegmentRegion = %d\n\n",
          dP->bytesPerAllocSegment, dP->nSegmentRegion);
  if (dP->sgP->getFsP() != nullptr) {
    // The snapshot goes into the after array, which the next report overwrites. The before array
    // is left for the first iteration to fill.
    dP->takeFreeSpaceSnapshot(dP->after);
    dP->print_perdisk_info(dP->after);
  }
}
