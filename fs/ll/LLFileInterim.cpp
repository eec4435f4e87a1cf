// Interim hooks of the low-level metadata files that the descriptor merge
// and the repair scan call (weak, so that the metadata files' definitions
// replace them): no inode file is reopened at a new address yet.
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Repair.h"
#include "stripe/SGDescReplica.h"

__attribute__((weak)) void llSetInodeFileAddr(StripeGroup*, const RepDiskAddr&) {}
// Until the blocks of the metadata files can move, a repair that must take
// them off disks that leave the file system refuses (38): the disks would
// otherwise go while the files' blocks still lie on them.
__attribute__((weak)) Errno LLOpenFile::repairFile(int whatToFix, LLRepairHelpers*, unsigned*,
                                                   unsigned*, int)
{
  return (whatToFix & (REPAIR_EMPTY_DISKS | REPAIR_REPLACE)) != 0 ? Errno(38) : E_OK;
}
