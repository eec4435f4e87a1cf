// Interim answers for the ACL data file's neighbours (see the header);
// weak, so that the reference marks' and the collector's definitions
// replace them.
#include "fs/names/AclDataFileInterim.h"

__attribute__((weak)) Errno aclSendStore(AclDataFile*, const AclStoreInfo&, const uint8_t*, int)
{
  return E_OK;
}
__attribute__((weak)) Errno markAclsReferenced(AclDataFile*, uint32_t) { return E_OK; }
__attribute__((weak)) void aclAskGarbageCollect(StripeGroup*) {}
__attribute__((weak)) Errno aclFetchBuffer(AclDataFile*, int64_t, BufferDesc**) { return E_NOSYS; }
