// The page pool's dump for the console's dump command: the pool's numbers,
// every non-empty buffer queue, the counters since the last sync, the
// reaccess statistics, the mount list, the descriptor lists and ring, the
// memory mappings and the steal history.
#include <cstdio>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/MountList.h"
#include "bufmgr/PageAllocator.h"
#include "tasking/DebugOutput.h"

namespace {

// Two hex digits for each byte of a pointer, so 16 where pointers take 8 bytes. It is passed as
// the width of %0*lX, which zero-fills addresses and keeps the columns aligned.
const int AddrWidth = 2 * (int)sizeof(void*);
const char Rule[] =
    "  ----------------------------------------------------------------------------\n";

const char* bufTypeName(int t)
{
  // The type value is the index, so btData, which is 6, gives "data". A type added at or below
  // btIScanBuf needs its name at the same position, because the range check below relies on the
  // table reaching that far.
  static const char* const names[] = {
      "??", "free", "metadata", "temp", "disk desc", "sg desc", "data", "ind block",
      "inode", "LL data", "LL ind block", "LL inode", "alloc seg", "ialloc seg",
      "log data", "log desc", "log recov buf", "log wrap buf", "iscan buf"};
  return t >= 1 && t <= btIScanBuf ? names[t] : "??";
}

const char* memStateCode(int s)
{
  // Codes are padded to three characters, so the columns after them stay in place whichever state
  // is printed.
  switch (s) {
    case Buffer::memUnassigned: return "U  ";
    case Buffer::memAssigned: return "A  ";
    case Buffer::memBeingPinned: return "p+ ";
    case Buffer::memPinned: return "P  ";
    case Buffer::memBeingUnpinned: return "p- ";
    default: return "?  ";
  }
}

unsigned long addr(const void* p) { return (unsigned long)p; }

void queueTitle(const char* name, int sizeIndex)
{
  dprintf("\n");
  // A negative sizeIndex marks a queue that is not divided by size. Seven blanks then stand where
  // "[00]   " would, so the data column starts at the same place in both titles.
  if (sizeIndex < 0)
    dprintf("    %*s       %*s            type st   %*s   KB pin  io use s label\n", 8, name,
            8, "data", 8, "parm");
  else
    dprintf("    %*s[%02d]   %*s            type st   %*s   KB pin  io use s label\n", 8, name,
            sizeIndex, 8, "data", 8, "parm");
  dprintf("%s", Rule);
}

void dumpDescLine(const cxiMemoryDesc_t* d, const char* lead)
{
  dprintf("  0x%0*lX%s%3d  %3d %4d 0x%08X 0x%0*lX\n", AddrWidth, addr(d), lead, d->vindex,
          d->buddyNum, d->klength, d->offset, AddrWidth, addr(d->bufP));
}

// One free-descriptor list (linked through inactive) with its title.
void dumpDescList(const DLink_t* head, const char* name, int sizeIndex)
{
  if (head->isEmpty())
    return;
  dprintf("\n");
  if (sizeIndex < 0)
    dprintf("    %*s       vindex bnum   KB  segOffset   %*s\n", 8, name, 8, "buf");
  else
    dprintf("    %*s[%03d] vindex bnum   KB  segOffset   %*s\n", 8, name, sizeIndex, 8, "buf");
  dprintf("%s", Rule);
  dprintf("  0x%0*lX (head)\n", AddrWidth, addr(head));
  // The head is a bare link outside any descriptor, so the walk has to stop on it before
  // DLINK_OWNER would turn it into a descriptor address.
  for (DLink_t* l = head->next; l != head; l = l->next)
    dumpDescLine(DLINK_OWNER(l, cxiMemoryDesc_t, inactive), "         ");
}

const char* ringStatus(const cxiMemoryDesc_t* d)
{
  const Buffer* b = d->bufP;
  // The order of these tests decides the answer. The null check comes first because the later ones
  // read the buffer, and a buffer without holds is "free" whatever its queue or steal index. A
  // held buffer on the cold queue with steal index 3 passes them all and gets a blank.
  if (b == nullptr)
    return "inactive";
  if (b->inUse == 0)
    return "free";
  if (b->getOnQueue() == Buffer::onPrefetchQueue)
    return "prefetch";
  if (b->getStealIndex() < 3)
    return "nosteal";
  return " ";
}

void dumpRing(const cxiMemoryDesc_t* head)
{
  if (head == nullptr)
    return;
  dprintf("\n    %*s vindex bnum   KB  segOffset   %*s    status\n", 8, "sibling", 8, "buf");
  dprintf("%s", Rule);
  const cxiMemoryDesc_t* d = head;
  // The ring has no null end, so the loop prints the head first and stops on coming back to it. A
  // ring of one descriptor gives one line.
  do {
    dprintf("  0x%0*lX    %3d  %3d %4d 0x%08X 0x%0*lX %9s\n", AddrWidth, addr(d), d->vindex,
            d->buddyNum, d->klength, d->offset, AddrWidth, addr(d->bufP), ringStatus(d));
    d = d->nextInRing();
  } while (d != head);
}

void dumpMountList(const MountList* ml)
{
  if (ml == nullptr || ml->arrayInUse == 0)
    return;
  dprintf("\n  MountFS:   %*s wantBufs prefetchBufs allocIndex             sgUID\n", 8, "buf");
  dprintf("%s", Rule);
  for (int i = 0; i < ml->arrayInUse; i++) {
    const MountList::Element& e = ml->elementsP[i];
    char uid[40];
    e.sgUID.asString(uid, sizeof uid);
    dprintf("           0x%0*lX %8d     %8d   %8d %17s\n", AddrWidth, addr(e.fsP), e.wantBufs,
            e.prefetchBufs, e.allocIndex, uid);
  }
}

}  // namespace

// Both links are embedded in Buffer, and viaSizeLink says which of them this queue is threaded
// through. It must match the head: the wrong choice subtracts the wrong offset and yields an
// address that is not a buffer. The caller keeps the queue from changing during the walk.
void PageAllocator::dumpBufQueue(DLink_t* head, unsigned int viaSizeLink)
{
  // Slots 1 to btIScanBuf count the known types and the last slot gathers all other values. Slot 0
  // stays zero.
  int counts[btIScanBuf + 2] = {};
  int printed = 0;
  dprintf("  0x%0*lX (head)\n", AddrWidth, addr(head));
  for (DLink_t* l = head->next; l != head; l = l->next) {
    Buffer* b = viaSizeLink ? DLINK_OWNER(l, Buffer, LRUSizeQueue) : DLINK_OWNER(l, Buffer, LRUQueue);
    int t = b->getType();
    dprintf("  0x%0*lX     0x%0*lX %15s %2d 0x%0*lX %4d %3s %3d %3d %1s %s\n", AddrWidth,
            addr(b), AddrWidth, addr(b->getDataAddr()), bufTypeName(t), b->getStealIndex(),
            AddrWidth, addr(b->objP), b->getMemoryLen() / 1024, memStateCode(b->getMemState()),
            (int)b->getIOUseCount(), (int)b->inUse, b->getBeingStolen() ? "s" : " ",
            b->inUse ? "in use" : "(free)");
    counts[t >= 1 && t <= btIScanBuf ? t : btIScanBuf + 1]++;
    printed++;
  }
  dprintf("\n");
  if (printed == 0)
    return;
  dprintf("  Total: ");
  int shown = 0;
  for (int t = 1; t <= btIScanBuf + 1; t++) {
    if (counts[t] == 0)
      continue;
    // Three types fit on a line, so the break comes before the fourth, the seventh and so on. Its
    // nine blanks match the width of "  Total: ".
    if (shown > 0 && shown % 3 == 0)
      dprintf("\n         ");
    dprintf("%15s (%d) ", bufTypeName(t), counts[t]);
    shown++;
  }
  dprintf("\n");
}

void PageAllocator::dumpPlat()
{
  dprintf("\n  mapping      vaddr     KB vindex\n");
  dprintf("  --------------------------------\n");
  // Each slot of the table is printed, including those not in use.
  for (int i = 0; i < MAX_MEMORY_MAPPINGS; i++)
    dprintf("  %7d 0x%08lX %6d    %3d\n", i, (unsigned long)mappingsP[i].address,
            (int)mappingsP[i].size, (int)mappingsP[i].index);
}

void PageAllocator::dumpQueues()
{
  // Skips an empty queue together with its title. The viaSize argument has to be true for the
  // per-size queues, which link buffers through LRUSizeQueue, and false for the others, which use
  // LRUQueue.
  auto one = [this](DLink_t* head, bool viaSize, const char* name, int index) {
    if (head->isEmpty())
      return;
    queueTitle(name, index);
    dumpBufQueue(head, viaSize);
  };
  one(&hotQueue, false, "Hot", -1);
  for (int i = 0; i < NumSizeClasses; i++)
    one(&coldSizeQueue[i], true, "Cold", i);
  for (int i = 0; i < NumSizeClasses; i++)
    one(&freeSizeQueue[i], true, "Free", i);
  for (int i = 0; i < NumSizeClasses; i++)
    one(&doneSizeQueue[i], true, "Done", i);
  one(&prefetchQueue, false, "Prefetch", -1);
  one(&noStealQueue, false, "NoSteal", -1);
}

// With takeLock set, the mutex is held from the first number to the last section, so they describe
// one state of the pool. The mutex is not recursive: a caller that already holds it must pass 0,
// or acquire would spin forever.
void PageAllocator::dump(unsigned int takeLock)
{
  if (takeLock)
    mutex.acquire();
  dprintf("\n\n");
  dprintf("Page Allocator Information:\n\n");
  dprintf("  PagePoolP 0x%lX, PAGE_SIZE %d, totalPages %d, pinnedPages %d\n", addr(this),
          PoolPageSize, totalPages, (int)(nBytesPinned / PoolPageSize));
  dprintf("  maxPrefetchPages %d, curPrefetchPages %d, curPrefetchPct %d\n", maxPrefetchPages,
          curPrefetchPages, curPrefetchPct);
  dprintf("  maxHotListPages %d, curHotListPages %d, curHotListPct %d\n", maxHotListPages,
          curHotListPages, curHotListPct);
  dprintf("  numDataBuffers %d, mountCountTotal %d, minPages %d\n", numDataBuffers,
          mountListP ? mountListP->arrayInUse : 0, minPages);
  dprintf("  lowerMapBoundary 0x%lX, upperMapBoundary 0x%lX\n", (unsigned long)lowerMapBoundary,
          (unsigned long)upperMapBoundary);
  dprintf("  currentMapBoundary 0x%lX, nBytesPinned %lld\n", (unsigned long)currentMapBoundary,
          (long long)nBytesPinned);
  dumpQueues();
  dprintf("\n");
  dprintf("  Allocation stats since last sync\n");
  dprintf("  --------------------------------\n");
  dprintf("    buffer allocs %d\n", bufferAllocs);
  dprintf("    waits after all queues examined %d\n", waitsAfterAllQueuesExamined);
  dprintf("    consecutive syncs where waits occurred %d\n", consecutiveSyncsWithWaits);
  dumpReaccessStats(this, &curStats);
  dumpReaccessStats(this, &prevStats);
  dumpMountList(mountListP);
  dumpDescList(&outsideList, "outside", -1);
  for (int i = 0; i < NumSizeClasses; i++)
    dumpDescList(&inactiveList[i], "inactive", i);
  for (int i = 0; i < NumSizeClasses; i++)
    dumpDescList(&noStealList[i], "noSteal", i);
  // Unlike the lists above, the ring also shows descriptors that have a buffer, next to their free
  // neighbours.
  dumpRing(headDescP);
  dumpPlat();
  // A pool can run without a steal history, in which case the pointer is null and the section is
  // left out.
  if (keyHistoryP != nullptr)
    keyHistoryP->dump();
  if (takeLock)
    mutex.release();
}
