// Diagnostics of the storage pools: statistics, validation of the allocated
// lists, marking blocks permanent and listing the blocks allocated since
// (leak hunting), and the pool's fault-injection point.
#include <cstdio>
#include <cstring>

#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"
#include "pagemgr/StoragePool.h"

static const char* const MallocUseNames[NumMallocUses] = {
    "muGeneral",         "muTmTokens",          "muTmByteRanges",
    "muTmClientRanges",  "muFsBufferDesc",      "muFsIndBlockDesc",
    "muFsOpenFile",      "muFsCompactOpenFile", "muFsBuffer",
    "muTmBitmap",        "muTmTokenSubpool",    "muTmBitmapSubpool",
    "muDiskAddrBuff",    "muMemoryDesc"};

const char* MallocUseName(int use)
{
  return use >= 0 && use < NumMallocUses ? MallocUseNames[use] : "??";
}

void StoragePool::initTrigger()
{
  triggerNameP = new char[11];
  std::memcpy(triggerNameP, "nomemError", 11);
  // The point registered under this name is the unpinned pool's; a point
  // of the same name made for another pool stays unlisted, so only the
  // unpinned pool's can be armed.
  TriggerPoint* listed = TriggerPoint::find(triggerNameP);
  if (poolId == 2 && listed != nullptr)
    errorInjectorP = listed;
  else
    errorInjectorP = new TriggerPoint(triggerNameP, "Inject E_NOMEM errors");
}

void StoragePool::showStats()
{
  mutex.kAcquire();
  dprintf("\nStatistics for StoragePool id %d at 0x%lX:\n", poolId,
          (unsigned long)this);
  struct { int value; const char* text; } lines[] = {
      {bytesInUse, "bytes in use"},
      {storageLimit, "limit on storage usage"},
      {hardStorageLimit, "hard limit on storage usage"},
      {allocatorP->absoluteMaxBytes, "absolute maximum bytes"},
      {nReductions, "count of storage reductions"},
      {allocatorP->totalBytesAssigned, "bytes of underlying memory allocated"},
      {bytesCommitted, "bytes committed to regions"},
      {bigFreeBlock()->hdr.getLen(), "bytes contiguous and committed but unused"},
      {nAllocs, "allocations"},
      {nExamined, "free blocks examined when allocating"},
      {nSearchFails, "searches of the free list that did not succeed"},
      {nKernelAddRegion, "messages to daemon to perform addRegion for kernel"},
      {nExactMatches, "exact matches when allocating"},
      {nSplitLow, "blocks allocated by splitting low part from free block"},
      {nSplitHigh, "blocks allocated by splitting high part from free block"},
      {nBigSplitLow, "blocks allocated by splitting low part from big free block"},
      {nBigSplitHigh, "blocks allocated by splitting high part from big free block"},
      {nFrees, "frees"},
      {nMergePrior, "merges with prior free block when freeing"},
      {nMergeNext, "merges with next free block when freeing"},
  };
  for (auto& l : lines)
    dprintf("  %10d %s\n", l.value, l.text);
  dprintf("\n");
  for (int u = 0; u < NumMallocUses; u++)
    dprintf("  %10d bytes in use by %s\n", bytesInUseBy[u], MallocUseName(u));
  unsigned long first = (unsigned long)firstRegionP;
  unsigned long last = (unsigned long)lastRegionP;
  unsigned long scan = (unsigned long)startScanP;
  unsigned long big = (unsigned long)bigFreeBlock();
  dprintf("\nContents of StoragePool %d at 0x%lX:\n", poolId, (unsigned long)this);
  dprintf("  Start of first region 0x%lX (0x%lX)\n", first, first);
  dprintf("  End of last region 0x%lX (0x%lX)\n", last, last);
  dprintf("  largestFreeBlockHint %d totalFreeBytes %d\n", largestFreeBlockHint,
          totalFreeBytes);
  dprintf("  startScanP 0x%lX (0x%lX) bigFreeBlock 0x%lX (0x%lX)\n", scan, scan,
          big, big);
  allocatorP->dumpPool();
  mutex.release();
}

void StoragePool::resetStats()
{
  // The 13 words from the count of storage reductions through the merges
  // with the next block.
  std::memset(&nReductions, 0,
              (char*)(&nMergeNext + 1) - (char*)&nReductions);
}

void StoragePool::MarkBlocksPermanent()
{
  mutex.kAcquire();
  spliceAllocList(&transHdr, &permHdr);
  mutex.release();
}

void StoragePool::ValidateAllocatedList(int whichList, int* countP, int* bytesP)
{
  mutex.kAcquire();
  validateAllocList(whichList == 0 ? &permHdr : &transHdr, &mutex, countP, bytesP,
                    "Block 0x%lx has bad prev address 0x%lX (0x%lX) prev 0x%lX");
  mutex.release();
}

// A marker text in the daemon's constant data; texts of the daemon lie
// near it.
static const char DaemonTextMarker[] = "karv daemon text";
// At and above this address lies kernel memory.
static const uintptr_t KernelBoundary = 0x800000000000UL;

int classifyStringAddr(const void* addr)
{
  uintptr_t a = (uintptr_t)addr;
  uintptr_t m = (uintptr_t)DaemonTextMarker;
  if ((a >= m ? a - m : m - a) < 0x1000000)
    return 1;
  if (a >= KernelBoundary)
    return -1;
  return 0;
}

static void printPoolBlock(const UndeletedBlock& b)
{
  int kind = b.nameP == nullptr ? 2 : classifyStringAddr(b.nameP);
  char name[140];
  if (kind == 2)
    name[0] = '\0';
  else if (kind == 1)
    std::snprintf(name, sizeof(name), "%s", b.nameP);
  else if (kind == -1)
    // Kernel memory cannot be read on this platform.
    std::snprintf(name, sizeof(name), "<k>:");
  else
    std::snprintf(name, sizeof(name), "<?>: 0x%lX", (unsigned long)b.nameP);
  dprintf(" %5d bytes at 0x%08lX %s\n", (int)b.nBytes, (unsigned long)b.payload,
          name);
}

void StoragePool::ShowUndeletedBlocks()
{
  dprintf("\nTransient blocks allocated by xxMALLOC and not yet deleted:\n");
  listUndeletedBlocks(&transHdr, &mutex, printPoolBlock);
}
