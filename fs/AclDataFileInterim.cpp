// Interim ACL data file (see the header); weak, so that the ACL data file's
// own definitions replace them.
#include "fs/AclDataFileInterim.h"

__attribute__((weak)) Errno aclDataFileRead(StripeGroup*, uint32_t, uint8_t*, int, int*, bool*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno aclDataFileStore(StripeGroup*, const uint8_t*, int, uint32_t*)
{
  return E_NOSYS;
}
