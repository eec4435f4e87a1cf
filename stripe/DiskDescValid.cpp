// Whether a sector holds a disk descriptor of this format: apart from the
// descriptor's I/O, so that a reader of sectors that only checks them takes
// in nothing of the disks.
#include "classes/basic/Checksum.h"
#include "stripe/DiskDesc.h"

bool DiskDescValid(const unsigned char* sector, int len)
{
  const DiskDesc* d = reinterpret_cast<const DiskDesc*>(sector);
  if (len < int(DISK_DESC_LEN) || d->magic.get() != DISK_DESC_MAGIC ||
      d->version.get() != DISK_DESC_VERSION)
    return false;
  uint32_t sum = d->checksum.get();
  return sum == NoChecksum || sum == CalcChecksum(sector, len, DISK_DESC_CHECKSUM_OFFSET);
}
