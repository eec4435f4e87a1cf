// The client record of an allocation segment (see AllocMgr.h): filled when
// the segment is read, changed by every allocation, free and token revoke,
// and put on the manager's interesting list until it is reported.
#include "fs/alloc/AllocMgr.h"

#include <cstdio>

#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/SGAllocMap.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

// Tracks, per cached allocation segment, whether this node owns it and how much data and metadata
// space it has free. One record serves one segment: init binds it to the segment and to the slot
// holding the mount's manager object, initClient fills it from the segment's suballocators, and
// updateClient and updateOwnership then adjust it. Each of these three queues the segment for the
// manager's next report. Record fields change under clientMutex, while removal from the owned list
// takes almServerMutex, with clientMutex released first on the paths that took it here. detach
// ends the tie to the manager.
const char* state_to_string(seg_state s)
{
  switch (s) {
    case UNKNOWN: return "UNKNOWN";
    case OWNED: return "OWNED";
    case TO_TRY: return "TO_TRY";
    case OTHER: return "OTHER";
  }
  return "Error";
}

AllocMgr::AllocMgr() = default;

// Queued frees must have left through takeChain by now, as the destructor neither performs nor
// releases them.
AllocMgr::~AllocMgr()
{
  ASSERT(nSegDeallocFuncship == 0);
  detach();
}

// Clearing the slot makes server() return null, so a second call, such as the destructor's after
// an explicit detach, skips the list.
void AllocMgr::detach()
{
  AllocMgrServer* sv = server();
  if (sv != nullptr && csi.inOwnList) {
    sv->sgP->almServerMutex.acquire();
    sv->RemoveFromListOWN(&csi);
    sv->sgP->almServerMutex.release();
  }
  almSlotP = nullptr;
}

AllocMgrServer* AllocMgr::server() const { return almSlotP == nullptr ? nullptr : *almSlotP; }

Errno AllocMgr::init(AllocSegment* seg)
{
  clientMutex.acquire();
  segP = csi.segP = seg;
  // The slot's address is kept rather than the manager pointer, so server() follows a change of
  // almsvP.
  almSlotP = &seg->amP->almsvP;
  // A count of -1 means not known, as distinct from 0, which means full.
  csi.dFree = csi.mFree = csi.owner = -1;
  csi.modified = 0;
  csi.state = UNKNOWN;
  csi.time = HiResTime::now();
  csi.next = csi.prev = nullptr;
  csi.inOwnList = csi.wantedByOther = 0;
  clientMutex.release();
  return E_OK;
}

bool AllocMgr::diskHoldsData(int i) const
{
  const SGDiskData* d = segP->sgP->sgDesc.diskDataPP[i];
  return d->holdsData && d->status != DiskNotInUse;
}

bool AllocMgr::diskHoldsMetadata(int i) const
{
  const SGDiskData* d = segP->sgP->sgDesc.diskDataPP[i];
  return d->holdsMetadata && d->status != DiskNotInUse;
}

// Needs the segment's contents in dataP. The sums are rebuilt from zero, even when this node is
// not the owner.
Errno AllocMgr::initClient(unsigned notOwner)
{
  AllocMgrServer* sv = server();
  ASSERT(sv != nullptr);
  clientMutex.acquire();
  ASSERT_TEXT(segP->dataP != nullptr, "segP->dataP != __null");
  csi.dFree = csi.mFree = 0;
  const StripeGroupDesc& desc = segP->sgP->sgDesc;
  for (int d = 0; d < sv->nDisks && d < segP->dataP->nDisks; d++) {
    const Suballocator* sa = segP->dataP->subAllocPP[d];
    int status = desc.diskDataPP[d]->status;
    if (sa == nullptr || (status != DiskInUse && status != DiskReplacement))
      continue;
    // A disk holding both kinds counts in both sums: with 40 free subblocks it adds 40 to dFree
    // and 40 to mFree, so the two must not be added together.
    int space = sa->getTotalFragmentedSpace() + sa->getTotalUnfragmentedSpace();
    if (desc.diskDataPP[d]->holdsData)
      csi.dFree += space;
    if (desc.diskDataPP[d]->holdsMetadata)
      csi.mFree += space;
  }
  csi.owner = notOwner ? -1 : myNodeAddr;
  csi.state = notOwner ? UNKNOWN : OWNED;
  csi.modified = 1;
  csi.time = HiResTime::now();
  // Released before the manager mutex is taken, because pushDeallocFuncshipChain nests them
  // manager first; the opposite nesting could deadlock.
  clientMutex.release();
  if (notOwner) {
    sv->sgP->almServerMutex.acquire();
    sv->RemoveFromListOWN(&csi);
    sv->sgP->almServerMutex.release();
  } else {
    sv->MoveToListHeadOWN(&csi);
  }
  sv->add_to_interesting_list(segP->segNo, segP->regNo, &sv->modAllocSegsP, &sv->modAllocSegsCap,
                              &sv->modAllocSegsCount, 0);
  sv->count(AllocMgrServer::statTokenGot);
  return E_OK;
}

// Freeing 8 subblocks passes -8, so the subtractions raise the counts by 8.
Errno AllocMgr::updateClient(int subblocks, int diskIndex, unsigned holdsMutex)
{
  AllocMgrServer* sv = server();
  ASSERT(sv != nullptr);
  bool data = diskHoldsData(diskIndex), meta = diskHoldsMetadata(diskIndex);
  if (!holdsMutex)
    clientMutex.acquire();
  if (data)
    csi.dFree -= subblocks;
  if (meta)
    csi.mFree -= subblocks;
  csi.modified = 1;
  csi.time = HiResTime::now();
  if (!holdsMutex)
    clientMutex.release();
  // Atomic because clientMutex covers just this segment, whereas updates for other segments reach
  // the same manager total.
  if (data)
    __atomic_sub_fetch(&sv->local_subblocks_activity, subblocks, __ATOMIC_ACQ_REL);
  if (meta)
    __atomic_sub_fetch(&sv->local_meta_subblocks_activity, subblocks, __ATOMIC_ACQ_REL);
  sv->add_to_interesting_list(segP->segNo, segP->regNo, &sv->modAllocSegsP, &sv->modAllocSegsCap,
                              &sv->modAllocSegsCount, 0);
  return E_OK;
}

// Acts only when ownership flips; otherwise the record stays untouched, including a TO_TRY or
// OTHER state. With holdsMutex the caller's clientMutex is dropped during a flip and retaken
// before return, so the caller must reread anything it took from the record earlier.
void AllocMgr::updateOwnership(int newMode, unsigned holdsMutex, int requestedMode)
{
  AllocMgrServer* sv = server();
  ASSERT(sv != nullptr);
  bool owns = TokenPermits[newMode][LkObj::xw];
  if (!holdsMutex)
    clientMutex.acquire();
  if ((csi.state == OWNED) != owns) {
    csi.state = owns ? OWNED : UNKNOWN;
    csi.owner = owns ? myNodeAddr : -1;
    csi.time = HiResTime::now();
    csi.modified = 1;
    if (owns) {
      clientMutex.release();
      sv->MoveToListHeadOWN(&csi);
    } else {
      // Another node may now change the segment, so the old counts no longer hold.
      csi.dFree = csi.mFree = -1;
      csi.wantedByOther = requestedMode == LkObj::xw;
      clientMutex.release();
      sv->sgP->almServerMutex.acquire();
      sv->RemoveFromListOWN(&csi);
      sv->sgP->almServerMutex.release();
    }
    sv->add_to_interesting_list(segP->segNo, segP->regNo, &sv->modAllocSegsP,
                                &sv->modAllocSegsCap, &sv->modAllocSegsCount, 0);
    if (holdsMutex)
      clientMutex.acquire();
    return;
  }
  if (!holdsMutex)
    clientMutex.release();
}

// The buffer needs 256 bytes; longer text is cut. Counts and owner are left out in state UNKNOWN.
char* AllocMgr::printCSI(const char* prefix, char* buffer) const
{
  char ast[64];
  // Nanoseconds are padded to nine digits: 5 s and 42 ns print as 5.000000042.
  std::snprintf(ast, sizeof ast, "%u.%09u", csi.time.seconds, csi.time.nanoseconds);
  int s = segP != nullptr ? segP->segNo : -1, r = segP != nullptr ? segP->regNo : -1;
  if (csi.state != UNKNOWN) {
    char owner[16];
    std::snprintf(owner, sizeof owner, "%d", csi.owner);
    std::snprintf(buffer, 256, "%s seg(%d,%d): state %s dFree %d mFree %d nSegDealloc %d owner %s\n    AST %s",
                  prefix, s, r, state_to_string(csi.state), csi.dFree, csi.mFree,
                  nSegDeallocFuncship, owner, ast);
  } else {
    std::snprintf(buffer, 256, "%s seg(%d,%d): state %s AST %s", prefix, s, r,
                  state_to_string(csi.state), ast);
  }
  return buffer;
}

void AllocMgr::dump() const
{
  char buf[256];
  dprintf("%s\n", printCSI(" ", buf));
}
