// Interim repair of the two allocation map files for the repair scan (weak,
// so that the maps' own repair replaces it): the files are left as they are, and a move off leaving
// disks is refused.
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"

#include "fs/meta/Repair.h"

// A repair that must move the maps' blocks off leaving disks refuses (38):
// the disks must not go while the maps' blocks lie on them.
namespace {
Errno interimMapRepair(int whatToFix)
{
  return (whatToFix & (REPAIR_EMPTY_DISKS | REPAIR_REPLACE)) != 0 ? Errno(38) : E_OK;
}
}  // namespace

__attribute__((weak)) Errno SGAllocMap::repairFile(int whatToFix, unsigned*, unsigned*, int)
{
  return interimMapRepair(whatToFix);
}
__attribute__((weak)) Errno SGInodeMap::repairFile(int whatToFix, unsigned*, unsigned*, int)
{
  return interimMapRepair(whatToFix);
}
