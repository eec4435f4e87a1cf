// The stripe group's pools of file allocators: data allocators kept on a
// bounded free list, a fixed number of metadata allocators that borrowers
// wait for, and allocators confined to one disk for recovery log files.
#include <initializer_list>
#include <new>

#include "fs/alloc/FileAllocator.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/alloc/StripeMethods.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// Lends file allocators to the callers of one stripe group and takes them back, so that their
// setup is reused. A get call takes the head of a free list, refreshes it and hands it over, or
// builds a new allocator on the mounted map; the matching free call puts it back at the head. The
// data side makes no borrower wait, while the metadata side does once its limit is reached. Both
// lists and their counters are guarded by fileAllocPoolMutex, and borrowed allocators must be back
// before freeFileAllocPools runs.
constexpr int USES_BEFORE_RESET = 507;

void raiseMax(int32_t inUse, int32_t* maxP)
{
  if (inUse > *maxP)
    *maxP = inUse;
}

// A borrowed allocator: no restripe data for an ordinary user, and a reset
// after every USES_BEFORE_RESET uses.
Errno prepareForUse(StripeGroup* sgP, FileAllocator* fa, unsigned forRestripe)
{
  if (!forRestripe && fa->stripeMethodP->hasRestripeData())
    fa->clean();
  // A new allocator starts at 0 without passing here, so the 506th reuse leaves the count at 506
  // and the 507th resets, which sets it to 0 again.
  if (++fa->useCount < USES_BEFORE_RESET)
    return E_OK;
  // The allocator's own method is passed, not the stripe group's: the two can differ, and
  // resetLocked replaces the method object when the requested method is not the one it has.
  return fa->reset(sgP, (unsigned)fa->isDataAllocator, fa->stripeMethodP->getStripeMethod());
}

}  // namespace

FileAllocator* StripeGroup::getDataAllocator(unsigned forRestripe, Errno* errP)
{
  *errP = E_OK;
  FileAllocator* fa = nullptr;
  fileAllocPoolMutex.acquire();
  dataAllocAcquired++;
  raiseMax(++dataAllocInUse, &dataAllocMax);
  if (dataAllocFreeP != nullptr) {
    ASSERT_TEXT(dataAllocFree > 0, "dataAllocFree > 0");
    fa = dataAllocFreeP;
    dataAllocFreeP = fa->nextP;
    fa->nextP = nullptr;
    dataAllocFree--;
    if ((*errP = prepareForUse(this, fa, forRestripe)) != E_OK) {
      delete fa;
      fa = nullptr;
    }
  } else {
    BaseAllocMap* map = fsBlockAllocMapP(fsP);
    if (map == nullptr)
      *errP = E_NODEV;
    else
      fa = newFileAllocator(map, this, (StripeMethod)sgDesc.stripeMethod, 1, -1, errP);
    if (fa != nullptr) {
      ASSERT_TEXT(dataAllocFree == 0, "dataAllocFree == 0");
      dataAllocCreated++;
    }
  }
  if (fa == nullptr)
    dataAllocInUse--;
  fileAllocPoolMutex.release();
  ASSERT_TEXT(*errP != E_OK || (fa != nullptr && fa->isDataAlloc()),
              "(*errP != E_OK) || ((dataAllocP != __null) && (dataAllocP->isDataAllocator()))");
  return fa;
}

void StripeGroup::freeDataAllocator(FileAllocator* fa)
{
  ASSERT_TEXT(fa->isDataAlloc() || fa->isRestrictedAllocator(),
              "dataAllocP->isDataAllocator() || dataAllocP->isRestrictedAllocator()");
  // getRestrictedAllocator touches no counter or list, so its allocators end here before
  // dataAllocInUse is lowered. They are built with isData 0, which is why the assertion has a
  // second half.
  if (fa->isRestrictedAllocator()) {
    delete fa;
    return;
  }
  fileAllocPoolMutex.acquire();
  dataAllocInUse--;
  if (dataAllocFree >= dataAllocFreeMax) {
    delete fa;
    dataAllocDeleted++;
  } else {
    fa->nextP = dataAllocFreeP;
    dataAllocFreeP = fa;
    dataAllocFree++;
  }
  fileAllocPoolMutex.release();
}

void freeDataAllocator(StripeGroup* sgP, FileAllocator* aP) { sgP->freeDataAllocator(aP); }

FileAllocator* StripeGroup::getMetaAllocator(unsigned forRestripe, Errno* errP)
{
  *errP = E_OK;
  FileAllocator* fa = nullptr;
  fileAllocPoolMutex.acquire();
  metaAllocAcquired++;
  bool counted = false;
  // metaAllocPool counts lent and free allocators together, so a new one is built only below the
  // limit. The condition is tested again after each wake-up, since a broadcast wakes the waiters
  // together for perhaps one returned allocator.
  while (metaAllocFreeP == nullptr && metaAllocPool >= metaAllocPoolMax) {
    if (!counted)
      metaAllocWaits++;
    counted = true;
    fileAllocPoolCond.wait(0, "wait for free metadata allocator");
  }
  if (metaAllocFreeP == nullptr) {
    BaseAllocMap* map = fsBlockAllocMapP(fsP);
    if (map == nullptr)
      *errP = E_NODEV;
    else
      fa = newFileAllocator(map, this, (StripeMethod)sgDesc.stripeMethod, 0, -1, errP);
    if (fa != nullptr)
      metaAllocPool++;
  } else {
    fa = metaAllocFreeP;
    metaAllocFreeP = fa->nextP;
    fa->nextP = nullptr;
    if ((*errP = prepareForUse(this, fa, forRestripe)) != E_OK) {
      delete fa;
      fa = nullptr;
      metaAllocPool--;
    }
  }
  if (fa != nullptr)
    raiseMax(++metaAllocInUse, &metaAllocMax);
  fileAllocPoolMutex.release();
  ASSERT_TEXT(*errP != E_OK || (fa != nullptr && !fa->isDataAlloc()),
              "(*errP != E_OK) || ((metaAllocP != __null) && (metaAllocP->isMetadataAllocator()))");
  return fa;
}

void StripeGroup::freeMetaAllocator(FileAllocator* fa)
{
  ASSERT_TEXT(!fa->isDataAlloc(), "metaAllocP->isMetadataAllocator()");
  fileAllocPoolMutex.acquire();
  metaAllocInUse--;
  fa->nextP = metaAllocFreeP;
  metaAllocFreeP = fa;
  if (fileAllocPoolCond.waitCount > 0)
    fileAllocPoolCond.broadcast(0);
  fileAllocPoolMutex.release();
}

// Takes no pool mutex because no list or counter is changed. The result must go back through
// freeDataAllocator; freeMetaAllocator would put it on the list for ordinary borrowers.
FileAllocator* StripeGroup::getRestrictedAllocator(int diskIndex, Errno* errP)
{
  BaseAllocMap* map = fsBlockAllocMapP(fsP);
  if (map == nullptr) {
    *errP = E_NODEV;
    return nullptr;
  }
  return newFileAllocator(map, this, StripeRestricted, 0, diskIndex, errP);
}

void StripeGroup::freeFileAllocPools()
{
  fileAllocPoolMutex.acquire();
  // A borrowed allocator is on neither list, so it would escape the deletion below and later come
  // back to counters already cleared.
  ASSERT_TEXT(dataAllocInUse == 0, "dataAllocInUse == 0");
  ASSERT_TEXT(metaAllocInUse == 0, "metaAllocInUse == 0");
  for (FileAllocator** head : {&dataAllocFreeP, &metaAllocFreeP}) {
    while (*head != nullptr) {
      FileAllocator* fa = *head;
      *head = fa->nextP;
      delete fa;
    }
  }
  dataAllocInUse = dataAllocMax = dataAllocFree = 0;
  dataAllocAcquired = dataAllocCreated = dataAllocDeleted = 0;
  metaAllocInUse = metaAllocMax = metaAllocPool = 0;
  metaAllocAcquired = metaAllocWaits = 0;
  restripeAllocCreates = restripeAllocResets = restripeAllocDeletes = 0;
  fileAllocPoolMutex.release();
}

void StripeGroup::dumpFreeFileAllocators() const
{
  auto* self = const_cast<StripeGroup*>(this);
  self->fileAllocPoolMutex.acquire();
  dprintf("\n  Free data file allocators: (%d on free list)\n", dataAllocFree);
  for (FileAllocator* fa = dataAllocFreeP; fa != nullptr; fa = fa->nextP)
    fa->dump();
  // metaAllocPool includes the lent ones, so the difference is the length of the free list.
  dprintf("\n  Free metadata file allocators: (%d in free pool)\n", metaAllocPool - metaAllocInUse);
  for (FileAllocator* fa = metaAllocFreeP; fa != nullptr; fa = fa->nextP)
    fa->dump();
  self->fileAllocPoolMutex.release();
}
