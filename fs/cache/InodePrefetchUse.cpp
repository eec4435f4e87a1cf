// The directory inode prefetch's records in the shared segment as both
// sides see them, and the module's report that a lookup used an inode of
// the block being prefetched.  Built into the daemon and the module.
#include "fs/cache/InodePrefetch.h"

#include "tasking/SharedSeg.h"

InodePrefetchInstance::InodePrefetchInstance(int i)
    : index(i), sgP(nullptr), dir{-1, GenNum(GenNum::any), 0}, prevBlock(-1), curBlock(-1),
      nextBlock(0), fetched(0), used(0), eof(0), reading(0), working(0), paused(0),
      pauseTime(), canceled(0), workHeadP(nullptr), workTailP(nullptr)
{
}

InodePrefetchStatics* InodePrefetchInstance::statics()
{
  SharedSeg* s = SharedSegmentBase;
  return s != nullptr ? reinterpret_cast<InodePrefetchStatics*>(s->inodePrefetchStaticsP)
                      : nullptr;
}

InodePrefetchInstance* InodePrefetchInstance::instance(int i)
{
  SharedSeg* s = SharedSegmentBase;
  if (s == nullptr || i < 0 || i >= MaxInodePrefetchInstances)
    return nullptr;
  return reinterpret_cast<InodePrefetchInstance*>(s->inodePrefetchInstanceP[i]);
}

void InodePrefetchInstance::inodeUsed(const LookupDetails& ld)
{
  InodePrefetchStatics* st = statics();
  InodePrefetchInstance* ip = instance(ld.prefetchIndex);
  if (st == nullptr || ip == nullptr)
    return;
  if (ld.parentInode != ip->dir.inodeNum || ld.dirBlock != ip->curBlock)
    return;
  __atomic_add_fetch(&ip->used, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&st->totalUsed, 1, __ATOMIC_RELAXED);
  if (!__atomic_load_n(&ip->paused, __ATOMIC_ACQUIRE) || !ip->caughtUp())
    return;
#ifdef KARV_KERNEL
  if (st->mutex.kAcquire() != E_OK)
    return;
#else
  st->mutex.acquire();
#endif
  if (ip->paused) {
    ip->paused = 0;
    st->paused--;
    st->nResume++;
    st->cond.broadcast(E_OK);
  }
  st->mutex.release();
}
