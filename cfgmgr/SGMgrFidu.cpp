// The search lists of a file-identification run (see SGMgrFidu.h) and the
// checks of a block's addresses against them.  File walks read the lists
// without a lock while they count themselves as users; the lists go only
// once the users are gone.
#include "cfgmgr/SGMgrFidu.h"

#include <new>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/BufferDesc.h"
#include "fs/meta/FileIdSearch.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

namespace {
// Keeps, per disk, the sector ranges a run looks for and tells whether a block touches one of
// them. createFIDUDiskAddrList makes an empty array, getFIDUReference fills a disk's slot on first
// use and addRange puts ranges into its tree; both forms of CheckDiskAddress then end in
// findInRange. In the searches E_EXIST is a hit and E_OK a miss, not success and failure. The
// array pointer is set and cleared under fiduMutex.
constexpr unsigned HookFidu = 0x534D0010;

FIDUDiskAddrList* listsOf(SGMgrData* m) { return static_cast<FIDUDiskAddrList*>(m->fiduDiskAddrListP); }

// A slot that names no real block: invalid, ditto, broken or phantom.
bool skipSlot(const DiskAddr48& a)
{
  return a == *DiskAddr48::invalidDiskAddrP || a == *DiskAddr48::dittoDiskAddrP ||
         a == *DiskAddr48::brokenDiskAddrP || (a.bytes[0] & PHANTOM_FLAG) != 0;
}
}  // namespace

RangeTree::~RangeTree()
{
  while (FiduRange* r = headP) {
    headP = r->next;
    delete r;
  }
}

// Puts the range in front without sorting or merging, so nRanges counts duplicates too. Running
// out of memory asserts instead of returning an error.
Errno RangeTree::addRange(int first, int last)
{
  auto* r = new (std::nothrow) FiduRange{first, last, headP};
  ASSERT_TEXT(r != nullptr, "rangeP != NULL");
  headP = r;
  nRanges++;
  return E_OK;
}

Errno RangeTree::findInRange(int x) const
{
  // An entry fresh from getFIDUReference has no ranges, so at least one addRange must come before
  // a search of it.
  ASSERT_TEXT(headP != nullptr, "headP != NULL");
  for (const FiduRange* r = headP; r; r = r->next)
    if (r->first <= x && x <= r->last)
      return E_EXIST;
  return E_OK;
}

Errno RangeTree::findInRange(int a, int b) const
{
  ASSERT_TEXT(headP != nullptr, "headP != NULL");
  for (const FiduRange* r = headP; r; r = r->next) {
    int f = r->first, l = r->last;
    // Both ends are inclusive. Against a range 100-199, a block at 192-223 hits because 199 lies
    // in it, and one at 80-111 because 111 lies in the range; 200-231 meets none of the four
    // cases.
    if ((f >= a && l <= b) || (a >= f && b <= l) || (a <= l && l <= b) || (f <= b && b <= l))
      return E_EXIST;
  }
  return E_OK;
}

void FIDUDiskAddr::dumpFIDUDiskAddrList() const
{
  for (const FiduRange* r = treeP->headP; r; r = r->next)
    TRACE_X(TRACE_FS, 1, HookFidu, "fidu disk %d range %d - %d\n", disk, r->first, r->last);
}

Errno SGMgrData::createFIDUDiskAddrList(int nDisks)
{
  fiduMutex.acquire();
  Errno e = E_OK;
  if (fiduDiskAddrListP != nullptr) {
    e = E_ALREADY_REGISTERED;
  } else {
    auto* l = new (std::nothrow) FIDUDiskAddrList{new (std::nothrow) FIDUDiskAddr*[nDisks](), nDisks};
    if (l == nullptr || l->slotsP == nullptr) {
      delete l;
      e = E_NOMEM;
    } else {
      fiduDiskAddrListP = l;
    }
  }
  fiduMutex.release();
  return e;
}

// Null means a disk number outside 1..nSlots, no lists, or no memory. A failed allocation leaves
// the slot null, so a later call can try again.
FIDUDiskAddr* SGMgrData::getFIDUReference(int disk)
{
  FIDUDiskAddrList* l = listsOf(this);
  if (disk < 1 || l == nullptr || disk > l->nSlots)
    return nullptr;
  FIDUDiskAddr*& slot = l->slotsP[disk - 1];
  if (slot == nullptr) {
    auto* t = new (std::nothrow) RangeTree;
    if (t == nullptr)
      return nullptr;
    slot = new (std::nothrow) FIDUDiskAddr{disk, t};
    if (slot == nullptr)
      delete t;
  }
  return slot;
}

void SGMgrData::destroyFIDUDiskAddrList()
{
  fiduMutex.acquire();
  // The checks read slots and trees without fiduMutex, so holding the mutex is not enough to free
  // them; the use count must be zero as well.
  while (fiduRefUseCount > 0)
    fiduCond.wait(wrWaitingForZeroFiduUseCount, "Waiting for zero fidu use count");
  FIDUDiskAddrList* l = listsOf(this);
  if (l != nullptr) {
    for (int i = 0; i < l->nSlots; i++)
      if (FIDUDiskAddr* d = l->slotsP[i]) {
        d->dumpFIDUDiskAddrList();
        // FIDUDiskAddr has no destructor that frees its tree, so the tree has to go before the
        // entry.
        delete d->treeP;
        d->disk = -1;
        delete d;
      }
    delete[] l->slotsP;
    delete l;
    fiduDiskAddrListP = nullptr;
  }
  fiduMutex.release();
}

Errno SGMgrData::CheckDiskAddress(int, int disk, int sector, int nSectors)
{
  FIDUDiskAddrList* l = listsOf(this);
  ASSERT_TEXT(l != nullptr, "fiduDiskAddrListP != NULL");
  if (disk < 1 || disk > l->nSlots || l->slotsP[disk - 1] == nullptr)
    return E_OK;
  // The end is inclusive: sector 1000 with 8 sectors searches 1000-1007.
  return l->slotsP[disk - 1]->treeP->findInRange(sector, sector + nSectors - 1);
}

// Reports the first slot that hits; foundP is written only in that case.
Errno SGMgrData::CheckDiskAddress(diskAddr_par* parP, fsDiskAddr* foundP)
{
  FIDUDiskAddrList* l = listsOf(this);
  ASSERT_TEXT(l != nullptr, "fiduDiskAddrListP != NULL");
  for (int i = 0; i < parP->nSlots; i++) {
    DiskAddr48 a = parP->slots[i];
    if (skipSlot(a))
      continue;
    // The search ends at the fragment slot, so neither it nor a slot after it is compared.
    if (parP->fragmentFlag && i == parP->fragmentSlotIndex)
      return E_OK;
    int disk = a.getDiskNum();
    if (disk < 1 || disk > l->nSlots || l->slotsP[disk - 1] == nullptr)
      continue;
    int sector = (int)a.getSector();
    if (l->slotsP[disk - 1]->treeP->findInRange(sector, sector + parP->sectorsPerBlock - 1) !=
        E_EXIST)
      continue;
    foundP->getFromArray(&parP->slots, i, 1);
    foundP->setNSubblocks(foundP->isALLOC() ? 1 : 0);
    return E_EXIST;
  }
  return E_OK;
}
