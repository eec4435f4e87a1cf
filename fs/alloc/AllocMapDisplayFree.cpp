// The free-space report of vrdf: each disk's size and free space in whole
// blocks and in fragments, counted from every segment of the block map (or
// taken from the allocation manager's view), with the data, metadata and
// total lines; and the inode lines from the descriptor and the inode map.
#include <cstdlib>
#include <utility>
#include <new>

#include "cfgmgr/CmdOutput.h"
#include "classes/basic/CmdOutputSink.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

#include <langinfo.h>

namespace {

constexpr int MsgSet = 8;

struct Sums {
  long long size = 0, full = 0, sub = 0;
  void add(long long s, long long f, long long b)
  {
    size += s;
    full += f;
    sub += b;
  }
};

// The zero check keeps a disk of no size, or a subtotal to which no disk was added, from dividing
// by zero; 250 of 1000 gives 25.0.
double percent(long long part, long long total) { return total == 0 ? 0.0 : part * 100.0 / total; }

bool shownState(DiskConfigStatus s)
{
  return s == DiskInUse || s == DiskSuspended || s == DiskBeingEmptied || s == DiskBeingReplaced ||
         s == DiskReplacement;
}

// Narrower than shownState: a suspended disk, or one being emptied or replaced, still gets its
// line, marked with an asterisk, but stays out of the sums.
bool countedState(DiskConfigStatus s) { return s == DiskInUse || s == DiskReplacement; }

void printSum(int sock, int num, const char* format, const Sums& s)
{
  sinkCprintf(sock, MsgSet, num, format, s.size, s.full, percent(s.full, s.size), s.sub,
              percent(s.sub, s.size));
}

}  // namespace

Errno SGAllocMap::collectFree(freeInfoPerDisk* info, unsigned quick, int sock)
{
  int n = sgP->getNDisks();
  if (quick) {
    ASSERT_TEXT(almsvP != nullptr, "almsvP != __null");
    return almsvP->get_free_info_local_view_per_disk(info, &n);
  }
  // A segment that fails costs only a printed message: the walk goes on and the result is still
  // E_OK, so the report appears without that segment's full counts.
  for (int r = 0; r < nRegions(); r++)
    for (int s = 0; s < nSegs; s++) {
      // The mutex is held for one segment at a time, so the counts of different segments can come
      // from different moments.
      allocMutex.acquire();
      Errno e = segment(r, s)->collectPerdiskStats(info, n - 1);
      allocMutex.release();
      if (e != E_OK)
        printErrnoMsg(sock, e, sgP);
    }
  return E_OK;
}

void SGAllocMap::displayFree(int sock, unsigned showData, unsigned showMetadata, unsigned quick)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  int changes = sgP->diskStatusChangeCount;
  int n = sgP->getNDisks();
  // The trailing parentheses zero the counters before collectFree fills them. A failed allocation
  // gives null, which becomes E_NOMEM below.
  auto* info = new (std::nothrow) freeInfoPerDisk[n > 0 ? n : 1]();
  auto* order = new (std::nothrow) int[n > 0 ? n : 1];
  char* yes = nullptr;
  char* no = nullptr;
  Errno e = info != nullptr && order != nullptr ? collectFree(info, quick, sock) : E_NOMEM;
  if (e == E_OK) {
    for (int i = 0; i < n; i++)
      order[i] = i;
    // Sorts disk indexes by failure group through swaps, leaving the descriptor's own order alone.
    // Disks of one group may change places: groups 2, 1, 1 give the order 2, 1, 0.
    for (int i = 0; i < n; i++)
      for (int j = n - 1; j > i; j--)
        if (d.diskDataPP[order[j]]->failureGroupId < d.diskDataPP[order[i]]->failureGroupId)
          std::swap(order[i], order[j]);
    sinkCprintf(sock, MsgSet, 102,
                "disk            disk size  failure holds    holds         free KB         free KB\n"
                "name                in KB    group metadata data   in full blocks    in fragments\n"
                "--------------- --------- -------- -------- ----- --------------- ---------------\n");
    if ((e = get_std_nls_str(sock, YESSTR, &yes)) == E_OK)
      e = get_std_nls_str(sock, NOSTR, &no);
  }
  if (e != E_OK) {
    printErrnoMsg(sock, e, sgP);
  } else {
    long long z = d.subblockSize;
    Sums total, data, meta;
    bool subtotals = false;
    for (int k = 0; k < n; k++) {
      int i = order[k];
      const SGDiskData* x = d.diskDataPP[i];
      if (!shownState(x->status) || !((showData && x->holdsData) || (showMetadata && x->holdsMetadata)))
        continue;
      // Subblocks become whole KB, rounded down: 3 subblocks of 512 bytes count as 1 KB. The sums
      // add these rounded values, so the total agrees with the printed lines.
      long long size = getDiskSubblocks(short(i)) * z / 1024;
      long long full = info[i].full * z / 1024, sub = info[i].sub * z / 1024;
      sinkCprintf(sock, MsgSet, 103, "%-15s %9lld %8d %-8s %-5s %9lld (%2.0f%%) %9lld (%2.0f%%) %s\n",
                  x->devNameHintP != nullptr ? x->devNameHintP : "", size, x->failureGroupId,
                  x->holdsMetadata ? yes : no, x->holdsData ? yes : no, full, percent(full, size),
                  sub, percent(sub, size), countedState(x->status) ? "" : "*");
      // Subtotals are worth printing once a shown disk holds just one of the two kinds. This comes
      // before the state check, so a disk left out of the sums can also bring them up.
      if (x->holdsData != x->holdsMetadata)
        subtotals = true;
      if (!countedState(x->status))
        continue;
      // A disk that holds both kinds goes into both subtotals but only once into the total, so
      // data plus metadata can exceed the total.
      total.add(size, full, sub);
      if (x->holdsData)
        data.add(size, full, sub);
      if (x->holdsMetadata)
        meta.add(size, full, sub);
    }
    if (subtotals) {
      sinkCprintf(sock, MsgSet, 104,
                  "                ---------                          -------------- --------------\n");
      printSum(sock, 105, "(data)          %9lld                         %9lld (%2.0f%%) %9lld (%2.0f%%)\n", data);
      printSum(sock, 106, "(metadata)      %9lld                         %9lld (%2.0f%%) %9lld (%2.0f%%)\n", meta);
    }
    printSum(sock, 107,
             "                ---------                          -------------- --------------\n"
             "(total)         %9lld                         %9lld (%2.0f%%) %9lld (%2.0f%%)\n",
             total);
    // The count was taken before the disks were read; a difference means that the lines above may
    // mix two configurations.
    if (sgP->diskStatusChangeCount != changes)
      sinkCprintf(sock, MsgSet, 108,
                  "Warning: disk configuration for %s has changed while vrdf was running\n",
                  sgP->nameP);
  }
  // Failures come through here too; freeing a pointer that is still null does nothing.
  std::free(yes);
  std::free(no);
  delete[] info;
  delete[] order;
}

void printInodeLines(int sock, const StripeGroupDesc& d, long long countedFree)
{
  long long total = d.maxInodes;
  // Inodes not yet created count as free: with a maximum of 1000, 400 created and 150 of them
  // counted free, 750 are free.
  long long free = total - d.nInodes + countedFree;
  // Keeps the result between zero and the maximum: a counted 450 in that example would give 1050
  // and is cut to 1000.
  free = free < 0 ? 0 : free > total ? total : free;
  sinkCprintf(sock, MsgSet, 124, "\nInode Information\n------------------\n");
  sinkCprintf(sock, MsgSet, 125, "Total number of inodes: %d\nTotal number of free inodes: %d\n",
              int(total), int(free));
}
