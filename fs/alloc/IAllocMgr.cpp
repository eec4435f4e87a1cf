// This node's client record of an inode-allocation segment (IAllocMgr, in
// InodeAllocMap.h): the segment's free inodes while this node owns it,
// each change listed for the next report to the allocation manager.
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// The token mode in which a node owns a segment.
constexpr int ALLOC_LOCKMODE = LkObj::xw;

AllocMgrServer* managerOf(const InodeAllocSegment* segP)
{
  StripeGroup* sgP = segP != nullptr && segP->imP != nullptr ? segP->imP->sgP : nullptr;
  return sgP != nullptr && sgP->fsP != nullptr ? sgP->fsP->allocMgrP : nullptr;
}

void listModified(AllocMgrServer* sv, const InodeAllocSegment* segP)
{
  sv->add_to_interesting_list(segP->segNo, segP->regNo, &sv->modInodeSegsP, &sv->modInodeSegsCap,
                              &sv->modInodeSegsCount, 0);
}

}  // namespace

Errno IAllocMgr::init(InodeAllocSegment* seg)
{
  mutex.acquire();
  iasP = seg;
  owned = 0;
  free_inodes = -1;
  time = HiResTime::now();
  mutex.release();
  return E_OK;
}

void IAllocMgr::updateClient(unsigned allocated) { updateClientDelta(allocated ? -1 : 1); }

void IAllocMgr::updateClientDelta(int delta)
{
  mutex.acquire();
  ASSERT_TEXT(iasP->lk.eff_token_mode >= ALLOC_LOCKMODE,
              "iasP->lk.get_token_mode() >= ALLOC_LOCKMODE");
  free_inodes += delta;
  ASSERT(free_inodes >= 0);
  owned = 1;
  time = HiResTime::now();
  mutex.release();
  AllocMgrServer* sv = managerOf(iasP);
  if (sv == nullptr)
    return;
  __atomic_add_fetch(&sv->local_inode_activity, delta, __ATOMIC_ACQ_REL);
  listModified(sv, iasP);
}

// Called while the segment is locked, so its count is read without a lock.
Errno IAllocMgr::initIAllocClient()
{
  mutex.acquire();
  int n = 0;
  Errno e = iasP->getNumberOfFreeInodes(&n, 1);
  free_inodes = e == E_OK ? n : -1;
  owned = e == E_OK ? 1 : 0;
  if (e == E_OK)
    time = HiResTime::now();
  mutex.release();
  AllocMgrServer* sv = managerOf(iasP);
  if (e == E_OK && sv != nullptr)
    listModified(sv, iasP);
  return e;
}

void IAllocMgr::dump() {}

void IAllocMgr::reset()
{
  iasP = nullptr;
  free_inodes = -1;
  owned = 0;
  time = HiResTime();
}
