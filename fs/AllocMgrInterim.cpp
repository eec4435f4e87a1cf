// Interim answers of the allocation manager's server object; the
// allocation manager replaces them.
#include "fs/AllocMgr.h"
#include "fs/AllocMgrInterim.h"

__attribute__((weak)) int64_t almTotalFreeSubblocks(AllocMgrServer*, unsigned) { return 0; }

__attribute__((weak)) int64_t almFreeLocalViewForDisk(AllocMgrServer*, int) { return 0; }

__attribute__((weak)) Errno almFreeBlockCounts(AllocMgrServer*, int64_t*, int, int*)
{
  return E_NODEV;
}

__attribute__((weak)) int almServerInfoVersion(AllocMgrServer*) { return 0; }

__attribute__((weak)) Errno almSetAllocDisksBitmap(AllocMgrServer*, short, unsigned, int)
{
  return E_OK;
}
