// Interim hooks of the low-level metadata files that the descriptor merge
// and the repair scan call (weak, so that the metadata files' definitions
// replace them): no inode file is reopened at a new address yet.
#include "fs/ll/LLOpenFile.h"
#include "stripe/SGDescReplica.h"

__attribute__((weak)) void llSetInodeFileAddr(StripeGroup*, const RepDiskAddr&) {}
__attribute__((weak)) Errno LLOpenFile::repairFile(int, LLRepairHelpers*, unsigned*, unsigned*, int)
{
  return E_OK;
}
