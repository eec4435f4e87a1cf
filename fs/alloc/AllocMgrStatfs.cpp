// The allocation manager's figures as the kernel's statistics read them:
// the free data space and free inodes this node's allocation manager keeps,
// with the local activity not yet reported, and the ask for fresh ones.
// Built into the module, which reads the manager's record in the shared
// segment and asks the daemon nothing.
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "kernext/linux/MountOps.h"
#include "stripe/StripeGroup.h"

namespace {

// Figures younger than this serve as they are.
constexpr int64_t kFreshFiguresMs = 1000;

AllocMgrServer* serverOf(StripeGroup* sg)
{
  FileSystem* fs = sg->fsP;
  return fs ? __atomic_load_n(&fs->allocMgrP, __ATOMIC_ACQUIRE) : nullptr;
}

}  // namespace

int64_t almClockMs()
{
  HiResTime t = HiResTime::now();
  return int64_t(t.seconds) * 1000 + t.nanoseconds / 1000000;
}

bool sgAskFigures(StripeGroup* sg, int32_t* reportsP)
{
  AllocMgrServer* sv = serverOf(sg);
  if (sv == nullptr) {
    __atomic_store_n(&sg->statfsRequest, 1, __ATOMIC_RELEASE);
    return false;
  }
  *reportsP = __atomic_load_n(&sv->reportsDone, __ATOMIC_ACQUIRE);
  // A clock set back makes them old too.
  int64_t age = almClockMs() - __atomic_load_n(&sv->figuresAtMs, __ATOMIC_ACQUIRE);
  if (age >= 0 && age < kFreshFiguresMs)
    return false;
  __atomic_store_n(&sg->statfsRequest, 1, __ATOMIC_RELEASE);
  return !sg->panicked;
}

bool sgFiguresCame(StripeGroup* sg, int32_t reports)
{
  AllocMgrServer* sv = serverOf(sg);
  return sv == nullptr || (__atomic_load_n(&sg->statfsRequest, __ATOMIC_ACQUIRE) == 0 &&
                           __atomic_load_n(&sv->reportsDone, __ATOMIC_ACQUIRE) != reports);
}

Errno sgStatfsView(StripeGroup* sg, StatfsAllocView* viewP)
{
  *viewP = StatfsAllocView();
  FileSystem* fs = sg->fsP;
  AllocMgrServer* sv = serverOf(sg);
  if (sv == nullptr)
    return E_OK;
  viewP->hasServer = true;
  viewP->freeSubblocks = __atomic_load_n(&sv->total_free_data_space, __ATOMIC_RELAXED) +
                         __atomic_load_n(&sv->local_subblocks_activity, __ATOMIC_RELAXED);
  viewP->hasInodeMap = __atomic_load_n(&fs->inodeAllocMapP, __ATOMIC_ACQUIRE) != nullptr;
  if (viewP->hasInodeMap)
    viewP->freeInodes = int64_t(__atomic_load_n(&sv->total_free_inodes, __ATOMIC_RELAXED)) +
                        __atomic_load_n(&sv->local_inode_activity, __ATOMIC_RELAXED);
  return E_OK;
}
