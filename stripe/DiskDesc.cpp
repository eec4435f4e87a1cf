// Reading and writing the disk descriptor in sector 1, and the class-wide
// descriptor I/O buffers with the error-recovery probe of a disk.
#include "stripe/DiskDesc.h"
#include "stripe/StripeGroupDesc.h"

#include <ctime>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/MutexNames.h"
#include "disk/Disk.h"

namespace {
constexpr int ERR_IO_BUFFER_BYTES = 4096;

// Reader and writer both take the size from here, because the checksum spans the whole sector: one
// made over 512 bytes would not verify over 4096.
int labelSectorSize(const Disk* disk)
{
  return disk->sectorSize == -1 ? DEFAULT_SECTOR_SIZE : disk->sectorSize;
}

}  // namespace

Buffer* StripeGroupDesc::DescIoBufferP = nullptr;
StaticThMutex StripeGroupDesc::DescIoMutex;
Buffer* StripeGroupDesc::errIoBufferP = nullptr;
StaticThMutex StripeGroupDesc::errIoMutex;

// The caller's record is filled only after the sector passes the check, so on an error it keeps
// its old contents. A buffer passed in stays the caller's; own is null then and its delete does
// nothing.
Errno ReadDiskDesc(Disk* disk, DiskDesc* desc, Buffer* bufP)
{
  int s = labelSectorSize(disk);
  Buffer* own = bufP ? nullptr : newBuffer(s, btDiskDesc, 0, nullptr, 0);
  Buffer* b = bufP ? bufP : own;
  if (b == nullptr)
    return E_NOMEM;
  Errno rc = disk->doIO(diskRead, DISK_DESC_SECTOR, 1, b, nullptr, nullptr, 0, 0, 0);
  if (rc == E_OK) {
    const unsigned char* sector = reinterpret_cast<const unsigned char*>(b->getDataAddr());
    if (DiskDescValid(sector, s))
      std::memcpy(static_cast<void*>(desc), sector, DISK_DESC_LEN);
    else
      rc = E_NOT_FORMATTED;
  }
  delete own;
  return rc;
}

Errno WriteDiskDesc(Disk* disk, const DiskDesc* desc)
{
  int s = labelSectorSize(disk);
  Buffer* b = newBuffer(s, btDiskDesc, 0, nullptr, 0);
  if (b == nullptr)
    return E_NOMEM;
  unsigned char* sector = reinterpret_cast<unsigned char*>(b->getDataAddr());
  // The checksum covers all s bytes, not just the 48 of the record, so the rest of the sector
  // needs defined contents.
  std::memset(sector, 0, size_t(s));
  std::memcpy(sector, static_cast<const void*>(desc), DISK_DESC_LEN);
  DiskDesc* d = reinterpret_cast<DiskDesc*>(sector);
  d->checksum.set(0);
  // The time is covered by the checksum and must be set before it. Both change only the buffer,
  // not the caller's desc.
  d->writeTime.set(uint32_t(std::time(nullptr)));
  d->checksum.set(CalcChecksum(sector, s, DISK_DESC_CHECKSUM_OFFSET));
  Errno rc = disk->doIO(diskWrite, DISK_DESC_SECTOR, 1, b, nullptr, nullptr, 0, 0, 0);
  delete b;
  return rc;
}

// Must succeed before ReadDiskDescForEio runs, which uses errIoBufferP unchecked.
Errno StripeGroupDesc::init()
{
  if ((DescIoBufferP = newBuffer(DescIoBufferBytes, btSGDesc, 0, nullptr, 0)) == nullptr)
    return E_NOMEM;
  DescIoMutex.init(mtxSGDescriptorIOMutex);
  if ((errIoBufferP = newBuffer(ERR_IO_BUFFER_BYTES, btDiskDesc, 0, nullptr, 0)) == nullptr)
    return E_NOMEM;
  errIoMutex.init(mtxEioErrDiskDescIOMutex);
  return E_OK;
}

Errno StripeGroupDesc::ReadDiskDescForEio(Disk* disk)
{
  // The one buffer serves every probe, so the lock spans the read. The contents are not examined:
  // an unformatted but readable disk gives E_OK.
  errIoMutex.acquire();
  Errno rc = disk->doIO(diskRead, DISK_DESC_SECTOR, 1, errIoBufferP, nullptr, nullptr, 0,
                        ERR_RECOVERY_QUEUE, 0);
  errIoMutex.release();
  return rc;
}
