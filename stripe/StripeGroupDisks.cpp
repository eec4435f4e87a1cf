// Creating the disk objects of new disks: makeDisks fences the disks,
// chooses their disk items under the descriptor's locks, opens and checks
// the disks in parallel (MakeDisksWork, one step per disk) and fills their
// items; used by the add-disk command and by file-system creation.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "disk/Disklist.h"
#include "fs/cache/FileLayerCalls.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "quintal/DiskFence.h"
#include "stripe/DiskDesc.h"
#include "stripe/DiskDescList.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"

namespace {

constexpr int MakeDisksThreads = 16;
constexpr int OldFormatMaxDisks = 1024;     // format versions up to 300
constexpr int OldFormatVersion = 300;
constexpr int InvalidateFill = 0x69;
constexpr int LongLived = 2;

// Runs one doOneStep() per list entry on several threads. The steps share the list and the results
// array, but step i uses only entry i and slot i, so neither needs a lock.
class MakeDisksWork : public MultiThreadWork {
 public:
  MakeDisksWork(StripeGroup* sg, ParsedDiskDescEntryList* l, unsigned check, Disk** results,
                int fd)
      : MultiThreadWork(sg, fd), listP(l), checkNotInUse(check), diskPP(results), cmdFd(fd)
  {
  }
  Errno doOneStep(int i) override;

 private:
  ParsedDiskDescEntryList* listP;
  unsigned checkNotInUse;
  Disk** diskPP;
  int cmdFd;

  Errno openAndCheck(Disk* d, ParsedDiskDescEntry* e, Buffer* bufP, bool* quietP);
};

void unableToOpen(int cmdFd, const char* name)
{
  eprintf(cmdFd, 28, 24, "Unable to open disk '%s'.\n", name);
}

// Sets *quietP when its own message already explains the failure, so that doOneStep() does not add
// the errno text. A disk that cannot be opened or read gets both messages.
Errno MakeDisksWork::openAndCheck(Disk* d, ParsedDiskDescEntry* e, Buffer* bufP, bool* quietP)
{
  int size = 0;
  Errno rc = d->devOpen(sgP, 0, nullptr);
  if (rc == E_OK)
    rc = d->calcDiskSize(&size);
  if (rc != E_OK) {
    unableToOpen(cmdFd, e->diskName);
    return rc;
  }
  if (size < 1)
    return E_FBIG;
  d->size = size;
  // E_OK means a descriptor was read, so the disk is refused; E_NOT_FORMATTED is the one result
  // that lets it go on. The check has to precede the overwriting below, which also reuses its
  // buffer.
  if (checkNotInUse) {
    DiskDesc desc;
    rc = ReadDiskDesc(d, &desc, bufP);
    if (rc == E_OK) {
      eprintf(cmdFd, 28, 55, "Disk %s may still belong to an active file system.\n", e->diskName);
      *quietP = true;
      return E_INVAL;
    }
    if (rc != E_NOT_FORMATTED) {
      unableToOpen(cmdFd, e->diskName);
      return rc;
    }
  }
  // Overwrites the old descriptor sectors.
  std::memset(bufP->getDataAddr(), InvalidateFill, size_t(bufP->getDataLen()));
  d->invalidate(bufP);
  return E_OK;
}

Errno MakeDisksWork::doOneStep(int i)
{
  ParsedDiskDescEntry* e = listP->entries[i];
  Buffer* bufP = newBuffer(e->sectorSize, btDiskDesc, 0, nullptr, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno rc = E_OK;
  bool quiet = false;
  void* p = shAlloc(int(sizeof(Disk)), LongLived, muGeneral, nullptr, "Disk");
  Disk* d = nullptr;
  if (p == nullptr) {
    rc = E_NOMEM;
  } else {
    // The constructor reports failure through rc, so the object exists even then and has to be
    // destroyed below before its memory goes back.
    d = new (p) Disk(e->diskName, e->driverType, e->sectorSize, sgP, e->diskIndex,
                     sgP->sgDesc.ioParallelism, &rc, cmdFd);
    if (rc != E_OK)
      unableToOpen(cmdFd, e->diskName);
    else
      rc = openAndCheck(d, e, bufP, &quiet);
  }
  if (rc == E_OK) {
    // Only a successful disk is stored; a failed one is freed here and leaves its slot null, so
    // makeDisks() does not free it again.
    diskPP[i] = d;
  } else {
    if (!quiet)
      printErrnoMsg(cmdFd, rc, sgP);
    if (d != nullptr) {
      d->~Disk();
      shFree(d, muGeneral);
    }
  }
  delete bufP;
  return rc;
}

// Replaces a descriptor string by an empty one of the same length.
Errno emptyString(char** sP, const char* like)
{
  char* s = StripeGroupDesc::itemString(like, true);
  if (s == nullptr)
    return E_NOMEM;
  // Freed only once the replacement exists, so running out of memory leaves the item's old string
  // in place.
  delete[] *sP;
  *sP = s;
  return E_OK;
}

}  // namespace

void StripeGroup::lockDiskTable()
{
  // Code that needs both mutexes must take them in this order, or two threads could deadlock, each
  // holding one.
  almServerMutex.acquire();
  sgMutex.acquire();
}

void StripeGroup::unlockDiskTable()
{
  sgMutex.release();
  almServerMutex.release();
}

Errno StripeGroup::resetAllocMgr(int cmdFd)
{
  Errno rc = fsP != nullptr ? resetAllocMgrServer(fsP) : E_OK;
  if (rc != E_OK)
    printErrnoMsg(cmdFd, rc, this);
  return rc;
}

// Step 3 of makeDisks for one entry (both locks held): the disk item it
// gets, and the sector-size check.
Errno StripeGroup::chooseDiskIndex(int cmdFd, ParsedDiskDescEntryList* listP, int entry,
                                   int prevIndex, int* sectorSizeP, unsigned int adding)
{
  ParsedDiskDescEntry* e = listP->entries[entry];
  int freeSlot = -1;
  for (int i = 0; i < getNDisks(); i++) {
    SGDiskData* item = sgDesc.diskDataPP[i];
    switch (item->status) {
      case DiskNotInUse:
        // Takes the lowest free slot above the previous entry's. The item stays DiskNotInUse until
        // its disk has been opened, so prevIndex is what keeps two entries off one slot: with six
        // items, 2 and 5 free, three new disks get 2, 5 and a new item 6.
        if (freeSlot < 0 && i > prevIndex)
          freeSlot = i;
        break;
      case DiskInUse: case DiskSuspended: case DiskBeingFormatted: case DiskBeingAdded:
      case DiskBeingEmptied: case DiskBeingReplaced: case DiskReplacement:
        if (item->devNameHintP != nullptr && std::strcmp(item->devNameHintP, e->diskName) == 0) {
          eprintf(cmdFd, 28, 22, "Duplicate disk name %s.\n", e->diskName);
          return E_INVAL;
        }
        break;
      case DiskBeingDeleted: case DiskBeingDeletedP: case DiskReferencesBeingRemoved:
        break;   // their names may be reused
      default:
        ASSERT_FAIL("unexpected disk status in makeDisks");
    }
  }
  if (freeSlot < 0) {
    // Version 300 still has the limit of 1024, version 301 gets MaxSGDisks. The limit is tested
    // only when the table must grow; reusing a free slot skips this block.
    int limit = sgDesc.curFmtVersion > OldFormatVersion ? MaxSGDisks : OldFormatMaxDisks;
    if (getNDisks() >= limit) {
      eprintf(cmdFd, 28, 81, "Too many disks being added.\n");
      return E_INVAL;
    }
    SGDiskData* item = StripeGroupDesc::allocDiskItem();
    if (item == nullptr) {
      printErrnoMsg(cmdFd, E_NOMEM, this);
      return E_NOMEM;
    }
    item->status = DiskNotInUse;
    item->availability = DiskUnavailable;
    freeSlot = getNDisks();
    sgDesc.diskDataPP[freeSlot] = item;
    sgDesc.nDiskDataItems++;
    if (adding)
      sgDesc.diskDataVersion++;
    // The table has grown, so the derived disk values and then the allocation manager are brought
    // up to date while both locks are still held.
    Errno rc = sgDesc.calcStripeGroupParms2();
    if (rc != E_OK) {
      printErrnoMsg(cmdFd, rc, this);
      return rc;
    }
    if ((rc = resetAllocMgr(cmdFd)) != E_OK)
      return rc;
  }
  e->diskIndex = freeSlot;
  // A negative size means none is fixed yet: the first entry sets it and later ones must match.
  // Starting from -1, disks of 512, 512 and 4096 fail at the third.
  if (*sectorSizeP < 0) {
    *sectorSizeP = e->sectorSize;
  } else if (e->sectorSize != *sectorSizeP) {
    eprintf(cmdFd, 28, 23, "Disk %s sector size %d does not match sector size %d of other disk(s).\n",
            e->diskName, e->sectorSize, *sectorSizeP);
    return E_SECTOR_SIZE_MISMATCH;
  }
  SGDiskData* item = sgDesc.diskDataPP[freeSlot];
  // The strings get their room now but stay empty until the disk has been opened;
  // fillNewDiskItem() can then copy the names without an allocation that could fail.
  Errno rc = emptyString(&item->devNameHintP, e->diskName);
  if (rc == E_OK)
    rc = emptyString(&item->driverTypeP, e->driverType);
  return rc;
}

void StripeGroup::fillNewDiskItem(SGDiskData* item, Disk* d, int entry,
                                  ParsedDiskDescEntryList* listP, unsigned int adding)
{
  ParsedDiskDescEntry* e = listP->entries[entry];
  item->uid = d->uid;
  item->availability = DiskOK;
  item->status = adding ? DiskBeingFormatted : DiskInUse;
  item->failureConfigVersion = 0;
  // The blank strings of step 3 have room for these.
  std::strcpy(item->devNameHintP, e->diskName);
  std::strcpy(item->driverTypeP, e->driverType);
  item->pSectorSize = e->sectorSize;
  item->failureGroupId = e->failureGroup;
  item->holdsData = int16_t(e->hasData);
  item->holdsMetadata = int16_t(e->hasMetadata);
  item->quorumWeight[0] = item->quorumWeight[1] = 0;
  item->nSectors = d->size;
  int ss = d->sectorSize > 0 ? d->sectorSize : DEFAULT_SECTOR_SIZE;
  // Rounds the descriptor area up to whole sectors: 1000 bytes at 512 per sector take (1000 + 511)
  // / 512 = 2.
  item->inode0Sector = int32_t(DESC_AREA_START) + (sgDesc.sgDescAreaSize + ss - 1) / ss;
  item->allocBitsPerRegion = item->allocSegOffset = 0;
  item->allocSegNum = -1;
  item->allocCarried[0] = item->allocCarried[1] = 0;
  // Sectors in a full block: 32 subblocks of 8192 bytes make 512 sectors of 512 bytes, so a disk
  // starting at physical sector 1000 lies 1000 % 512 = 488 past a boundary. The test for zero
  // keeps the remainder from dividing by it.
  int perFullBlock = sgDesc.subblockSize * sgDesc.subblocksPerFullBlock / ss;
  item->alignSectors = perFullBlock > 0 ? d->startPhysicalSector % perFullBlock : 0;
  diskP[e->diskIndex] = d;
}

Errno StripeGroup::makeDisks(int cmdFd, ParsedDiskDescEntryList* listP, int* sectorSizeP,
                             unsigned int adding, unsigned int checkNotInUse)
{
  int n = listP->nEntries;
  // Fence first: the new disks are let in for every live node.
  DisklistEntry* entries = new (std::nothrow) DisklistEntry[n > 0 ? n : 1];
  Disklist* fence = new (std::nothrow) Disklist;
  if (entries == nullptr || fence == nullptr) {
    delete[] entries;
    delete fence;
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
    entries[i] = {listP->entries[i]->diskName, driverType2val(listP->entries[i]->driverType), 0};
  fence->nDisks = n;
  fence->disks = entries;
  fence->fenceList.NoNodes = FENCE_ALL_FAILED;
  fence->unfenceList.NoNodes = UNFENCE_ALL_UP;
  Errno rc = FenceDisk(fence, this, cmdFd);
  delete fence;
  delete[] entries;
  if (rc != E_OK)
    return rc;

  // Zeroed, so that null marks an entry without a disk. At least one element is asked for, since
  // calloc of nothing may return null and would look like a lack of memory.
  Disk** results = static_cast<Disk**>(std::calloc(size_t(n > 0 ? n : 1), sizeof(Disk*)));
  if (results == nullptr)
    return E_NOMEM;
  lockDiskTable();
  int prevIndex = -1;
  for (int i = 0; i < n && rc == E_OK; i++) {
    rc = chooseDiskIndex(cmdFd, listP, i, prevIndex, sectorSizeP, adding);
    prevIndex = listP->entries[i]->diskIndex;
  }
  // The locks are not held over the disk I/O of the parallel steps; they are taken again to fill
  // the items.
  unlockDiskTable();
  if (rc == E_OK) {
    MakeDisksWork work(this, listP, checkNotInUse, results, cmdFd);
    work.init(0, n, 0);
    rc = work.doit(MakeDisksThreads);
  }
  // One failure undoes the whole call: disks that other steps opened are destroyed too. Items
  // added to the table stay there as DiskNotInUse, for a later call to pick.
  if (rc != E_OK) {
    for (int i = 0; i < n; i++)
      if (results[i] != nullptr) {
        results[i]->~Disk();
        shFree(results[i], muGeneral);
      }
    std::free(results);
    return rc;
  }

  lockDiskTable();
  for (int i = 0; i < n; i++) {
    SGDiskData* item = sgDesc.diskDataPP[listP->entries[i]->diskIndex];
    ASSERT(results[i] != nullptr && item->status == DiskNotInUse);
    fillNewDiskItem(item, results[i], i, listP, adding);
  }
  // Only the array goes; the Disk objects are now reached through diskP.
  std::free(results);
  if (adding) {
    // The new objects stay in the disk table when this fails: their items
    // say BeingFormatted, and the command that added them backs them out.
    sgDesc.diskDataVersion++;
    rc = sgDesc.calcStripeGroupParms2();
    if (useDiskLease == 1)
      for (int i = 0; i < n; i++)
        diskP[listP->entries[i]->diskIndex]->setValidLease(goodToGo4IO == 1 ? leaseValid
                                                                             : leaseInvalid);
  }
  // Counted even when the recalculation failed, as the disk table has changed by then.
  diskStatusChangeCount++;
  if (rc == E_OK)
    rc = resetAllocMgr(cmdFd);
  if (rc == E_OK)
    isOpen = 1;
  unlockDiskTable();
  return rc;
}

int64_t StripeGroup::getUpdatedNumBlocks(int haveDescMutex, int64_t* nMFullBlocksP)
{
  // A nonzero haveDescMutex says the caller already holds sgMutex, so it is neither taken nor
  // released here. Both counts are read under one hold, so no update made under that mutex falls
  // between them.
  if (!haveDescMutex)
    sgMutex.acquire();
  int64_t n = sgDesc.nFullBlocks;
  if (nMFullBlocksP != nullptr)
    *nMFullBlocksP = sgDesc.nMFullBlocks;
  if (!haveDescMutex)
    sgMutex.release();
  return n;
}
