// Allocation in a chosen hole of a block for the defragmenter: the run of
// subblocks at a given place (or later in the same block), logged as an
// ordinary allocation record; the free mask of one block; and the snapshot
// of every disk's free space that the defragmenter's reports print.
#include <cstring>

#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

TriggerPoint diskAddrChangeForceAndKill(
    "DiskAddrChangeForceAndKill", "Force log and kill daemon after spooling disk addr change records");

namespace {

struct HolePick {
  int first;
  defragAllocResults* res;
};

// The run at the asked place or later in its block.  A block that became
// wholly free is left for whole blocks: moving a fragment there would
// split it again.
int pickInHole(Suballocator* sa, int n, void* arg, int* dUP, int* dFP)
{
  auto* h = static_cast<HolePick*>(arg);
  if (sa->getStatus(h->first / 32) == 0xFFFFFFFFu) {
    h->res->result = CHANGED_NOT_ALLOCATED;
    h->res->mask = 0xFFFFFFFFu;
    return -1;
  }
  return sa->allocHere(h->first, n, h->res, dUP, dFP);
}

}  // namespace

Errno AllocSegment::allocFromHole(DiskAddr48& da, int nSubblk, long long* lsnOut,
                                  defragAllocResults* res)
{
  short d = (short)(da.getDiskNum() - 1);
  unsigned r = 0;
  int first = 0;
  SGAllocMap::diskSector2AllocSubblk((int)da.getSector(), (short)(d + 1), &sgP->sgDesc, r, first);
  if (amP->lfP == nullptr)
    return E_NO_LOG;
  Errno e = lockForChange(nullptr, 1);
  if (e != E_OK)
    return e;
  int p = -1, dU = 0, dF = 0;
  HolePick pick{first, res};
  if (dataP->subAllocPP[d] == nullptr)
    e = E_NOSPC;
  else
    e = loggedAlloc(d, nSubblk, pickInHole, &pick, &p, &dU, &dF, lsnOut, &diskAddrChangeForceAndKill);
  if (e == E_OK && p < 0)
    e = E_NOSPC;
  if (e == E_OK && res->result == CHANGED_AND_ALLOCATED)
    da.setSector((uint32_t)SGAllocMap::allocSubblk2DiskSector(r, p, (short)(d + 1), &sgP->sgDesc));
  unlock(LkObj::xw);
  if (e == E_OK)
    noteChange(d, nSubblk, dU, dF);
  return e;
}

Errno AllocSegment::blockFreeMask(short diskIndex, int subblock, unsigned* maskP)
{
  Errno e = access(LkObj::ro, 1, 0, nullptr, 1);
  if (e != E_OK)
    return e;
  const Suballocator* sa = dataP->subAllocPP[diskIndex];
  if (sa == nullptr || subblock < 0 || subblock / 32 >= sa->getNChunks())
    e = E_INVAL;
  else
    *maskP = sa->getStatus(subblock / 32);
  unlock(LkObj::ro);
  return e;
}

Errno SGAllocMap::allocFromHole(short d, int nSubblk, DiskAddr48& da, long long* lsnOut,
                                defragAllocResults* res)
{
  ASSERT(da != *DiskAddr48::invalidDiskAddrP);
  Errno e = E_OK;
  if (sgP->sgDesc.diskDataPP[d]->allocSegNum == -1) {
    e = E_NOSPC;
  } else {
    int p = 0;
    AllocSegment* segP = segmentOf(d, da, &p);
    e = segP != nullptr ? segP->allocFromHole(da, nSubblk, lsnOut, res) : E_INVAL;
  }
  TRACE_X(TRACE_DEFRAG, 1, 0x19133001, "allocFromHole: disk %d sector %u n %d result %d\n", d,
          da.getSector(), nSubblk, e);
  return e;
}

Errno SGAllocMap::blockFreeMask(short d, const DiskAddr48& da, unsigned* maskP)
{
  int p = 0;
  allocMutex.acquire();
  AllocSegment* segP = segmentOf(d, da, &p);
  Errno e = segP != nullptr ? segP->blockFreeMask(d, p, maskP) : E_INVAL;
  allocMutex.release();
  return e;
}

Errno SGAllocMap::getFreeSpaceInfo(int sock, StripeGroup* sg, freeInfoPerDisk* info)
{
  int n = sg->getNDisks();
  std::memset(info, 0, sizeof(freeInfoPerDisk) * (size_t)(n > 0 ? n : 0));
  FileSystem* fs = sg->getFsP();
  SGAllocMap* m = fs != nullptr ? static_cast<SGAllocMap*>(fs->blockAllocMapP) : nullptr;
  return m != nullptr ? m->collectFree(info, 0, sock) : E_INVAL;
}
