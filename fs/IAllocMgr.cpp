// The client record of an inode-allocation segment (see IAllocMgr.h).
#include "fs/IAllocMgr.h"

#include "fs/AllocMgrServer.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"

namespace {
// The token mode in which a node owns a segment.
constexpr int ALLOC_LOCKMODE = LkObj::xw;
}  // namespace

// Leaves the record unowned with free_inodes at -1, meaning unknown, until initIAllocClient reads
// the segment.
Errno IAllocMgr::init(InodeAllocSegment* seg)
{
  mutex.acquire();
  iasP = segP = seg;
  almSlotP = inodeSegAlmSlot(seg);
  owned = 0;
  free_inodes = -1;
  time = HiResTime::now();
  mutex.release();
  return E_OK;
}

// The argument is a flag, not a count: any nonzero value takes one inode off. From 40 free, two
// allocations and one free leave 39.
void IAllocMgr::updateClient(unsigned allocated) { updateClientDelta(allocated ? -1 : 1); }

void IAllocMgr::listModified(AllocMgrServer* sv)
{
  int s = 0, r = 0;
  inodeSegCoords(segP, &s, &r);
  sv->add_to_interesting_list(s, r, &sv->modInodeSegsP, &sv->modInodeSegsCap,
                              &sv->modInodeSegsCount, 0);
}

void IAllocMgr::updateClientDelta(int delta)
{
  mutex.acquire();
  ASSERT_TEXT(inodeSegTokenMode(iasP) >= ALLOC_LOCKMODE,
              "iasP->lk.get_token_mode() >= ALLOC_LOCKMODE");
  free_inodes += delta;
  ASSERT(free_inodes >= 0);
  owned = 1;
  time = HiResTime::now();
  mutex.release();
  // The slot is read afresh on each call, so the manager object may be set after init. With none
  // there, the count still changes but nothing is listed.
  AllocMgrServer* sv = almSlotP != nullptr ? *almSlotP : nullptr;
  if (sv == nullptr)
    return;
  // Atomic because the record's mutex is already released here and the counter belongs to the
  // manager, not to this record.
  __atomic_add_fetch(&sv->local_inode_activity, delta, __ATOMIC_ACQ_REL);
  listModified(sv);
}

Errno IAllocMgr::initIAllocClient()
{
  mutex.acquire();
  int n = 0;
  Errno e = inodeSegFreeInodes(iasP, &n);
  // On an error the count becomes unknown and ownership is dropped, while time keeps its old
  // value.
  free_inodes = e == E_OK ? n : -1;
  owned = e == E_OK ? 1 : 0;
  if (e == E_OK)
    time = HiResTime::now();
  mutex.release();
  AllocMgrServer* sv = almSlotP != nullptr ? *almSlotP : nullptr;
  if (e == E_OK && sv != nullptr)
    listModified(sv);
  return e;
}
