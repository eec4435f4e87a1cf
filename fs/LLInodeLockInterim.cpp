// Interim entry points of the inode file for the replay's inode recovery
// list (declared in log/InodeRecoveryList.h); weak, so that the low-level
// metadata files replace them.  Until then the inode file is never open.
#include "log/InodeRecoveryList.h"

__attribute__((weak)) bool llInodeFileOpen(StripeGroup*) { return false; }
__attribute__((weak)) Errno llLockInodeRecords(StripeGroup*, const int*, int) { return E_OK; }
__attribute__((weak)) Errno llUnlockInodeRecords(StripeGroup*, const int*, int, bool)
{
  return E_OK;
}
