// The allocation manager's free-space view as the block allocator's
// fullness and weight queries read it: the manager's last totals plus this
// node's activity since, and every disk's wholly free full blocks.  Alone
// in its file, so that tests of the queries can put their own view in place.
#include <new>

#include "fs/alloc/AllocMgrCalls.h"
#include "fs/alloc/AllocMgrServer.h"

int64_t almTotalFreeSubblocks(AllocMgrServer* sv, unsigned isData)
{
  if (isData)
    return __atomic_load_n(&sv->total_free_data_space, __ATOMIC_RELAXED) +
           __atomic_load_n(&sv->local_subblocks_activity, __ATOMIC_RELAXED);
  return __atomic_load_n(&sv->total_free_metadata_space, __ATOMIC_RELAXED) +
         __atomic_load_n(&sv->local_meta_subblocks_activity, __ATOMIC_RELAXED);
}

int64_t almFreeLocalViewForDisk(AllocMgrServer* sv, int diskIndex)
{
  if (diskIndex < 0 || diskIndex >= sv->nDisks)
    return 0;
  freeInfoPerDisk f;
  sv->get_free_info_local_view_for_disk(diskIndex, &f, 0);
  return f.full;
}

Errno almFreeBlockCounts(AllocMgrServer* sv, int64_t* counts, int n, int* versionP)
{
  int nDisks = sv->nDisks;
  if (nDisks <= 0 || nDisks > n)
    return E_NO_ALLOC_DISKS;
  int* c = new (std::nothrow) int[size_t(nDisks)];
  if (c == nullptr)
    return E_NOMEM;
  Errno e = sv->get_free_info_block_counts(c, nDisks, versionP);
  for (int i = 0; e == E_OK && i < nDisks; i++)
    counts[i] = c[i];
  delete[] c;
  return e;
}

int almServerInfoVersion(AllocMgrServer* sv)
{
  return __atomic_load_n(&sv->serverInfoVersion, __ATOMIC_RELAXED);
}
