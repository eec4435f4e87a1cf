// The block allocator of the metadata files' tests: blocks handed out from
// the test environment's allocation map (LLTestEnv.h), in place of the
// file allocators; linked into every test program that uses the map.
#include "fs/alloc/BaseAllocMap.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/ll/LLTestEnv.h"

Errno newFileAllocator(BaseAllocMap* mapP, StripeGroup*, int, int, int restrictedDisk,
                       FileAllocator** allocPP)
{
  if (mapP != nullptr && mapP == testStandInMapP)
    mapP = reinterpret_cast<BaseAllocMap*>(testAllocP);
  if (restrictedDisk >= 0)
    reinterpret_cast<TestAllocMap*>(mapP)->onlyDisk = restrictedDisk;
  *allocPP = reinterpret_cast<FileAllocator*>(mapP);
  return E_OK;
}
void resetFileAllocator(FileAllocator*, StripeGroup*, int) {}
void deleteFileAllocator(FileAllocator* aP)
{
  auto* m = reinterpret_cast<TestAllocMap*>(aP);
  if (m == nullptr)
    return;
  m->onlyDisk = -1;
  if (m->onGiveBack)
    m->onGiveBack();
}
Errno fileAllocatorAlloc(FileAllocator* aP, int nReplicas, int nSubblocks, int, fsDiskAddr* daP,
                         long long* lsnP)
{
  auto* m = reinterpret_cast<TestAllocMap*>(aP);
  if (m->onAlloc)
    m->onAlloc();
  *daP = fsDiskAddr();
  uint32_t sector = m->nextSector;
  m->nextSector += (uint32_t)nSubblocks;
  for (int i = 0; i < nReplicas; i++)
    daP->append(DiskAddr48(m->onlyDisk >= 0 ? m->onlyDisk : (m->turn + i) % MemDisks::nDisks + 1,
                           sector));
  m->turn++;
  m->allocs++;
  daP->setNSubblocks(nSubblocks);
  *lsnP = m->allocLsn;
  return E_OK;
}
// The environment's maps, its stand-in among them, free at once: they queue
// nothing for a flush to drain.
Errno sgAllocMapFlushDeallocQueue(BaseAllocMap*, int) { return E_OK; }
void sgAllocMapKickDeallocQueue(BaseAllocMap*) {}
Errno allocMapDealloc(BaseAllocMap* mapP, const fsDiskAddr& da, long long lsn, int flags)
{
  if (mapP != nullptr && mapP == testStandInMapP)
    return mapP->dealloc(da, lsn, flags);
  auto* m = reinterpret_cast<TestAllocMap*>(mapP);
  if (m->onFree)
    m->onFree(da);
  m->freed.push_back(da);
  return E_OK;
}

