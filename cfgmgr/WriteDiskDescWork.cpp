// The disk descriptors of new disks (see the header).
#include "cfgmgr/WriteDiskDescWork.h"

#include "cfgmgr/CmdOutput.h"
#include "disk/Disk.h"
#include "stripe/DiskDesc.h"
#include "stripe/DiskDescList.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr int MsgSet = 7;
}

Errno WriteDiskDescWork::doOneStep(int i)
{
  // The step number selects a list entry; its diskIndex then selects both the disk and its uid.
  int index = listP->entries[i]->diskIndex;
  Disk* disk = sgP->diskP[index];
  // An index without a disk counts as success and writes nothing.
  if (disk == nullptr)
    return E_OK;
  StripeGroupDesc& d = sgP->sgDesc;
  DiskDesc dd{};
  dd.magic.set(DISK_DESC_MAGIC);
  dd.version.set(DISK_DESC_VERSION);
  dd.length.set(DISK_DESC_LEN);
  dd.setUid(d.diskDataPP[index]->uid);
  dd.areaStart.set(uint32_t(DESC_AREA_START));
  // The area's size is recorded in whole sectors: 1048576 bytes with 512-byte sectors give 2048.
  dd.areaSectors.set(uint32_t(d.sgDescAreaSize / d.sectorSize));
  Errno e = WriteDiskDesc(disk, &dd);
  if (e != E_OK) {
    // Steps run on several threads, so messages go out under the mutex.
    mutex.acquire();
    eprintf(cmdFd, MsgSet, 4, "I/O error writing disk descriptor for disk %s.\n", disk->name);
    mutex.release();
    return e;
  }
  // Without a copy, the disk's in-memory fields below stay as they were.
  if (copyP == nullptr)
    return E_OK;
  disk->descAreaStart = DESC_AREA_START;
  disk->descAreaSectors = d.sgDescAreaSize / d.sectorSize;
  disk->notFormatted = 0;
  if ((e = d.writeToOneDisk(disk, copyP, copyLen)) != E_OK) {
    mutex.acquire();
    eprintf(cmdFd, MsgSet, 7, "I/O error writing file system descriptor for disk %s.\n",
            disk->name);
    printErrnoMsg(cmdFd, e, sgP);
    mutex.release();
  }
  return e;
}
