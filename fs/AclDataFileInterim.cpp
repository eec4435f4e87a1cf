// Interim answers for the ACL data file (see the header); weak, so that the
// operation context's and the block cache's definitions replace them.
#include "fs/AclDataFileInterim.h"

__attribute__((weak)) Errno aclLockFile(AclDataFile*, int, int64_t*, int32_t*) { return E_NOSYS; }
__attribute__((weak)) void aclUnlockFile(AclDataFile*) {}
__attribute__((weak)) Errno aclAccessBlock(AclDataFile*, int64_t, int, AclBlockRef*) { return E_NOSYS; }
__attribute__((weak)) Errno aclAppendBlock(AclDataFile*, int64_t, AclBlockRef*) { return E_NOSYS; }
__attribute__((weak)) Errno aclWriteBlock(AclDataFile*, AclBlockRef*) { return E_NOSYS; }
__attribute__((weak)) void aclDiscardBlock(AclDataFile*, AclBlockRef*) {}
__attribute__((weak)) void aclReleaseBlock(AclDataFile*, AclBlockRef*) {}
__attribute__((weak)) Errno aclSendStore(AclDataFile*, const AclStoreInfo&, const uint8_t*, int)
{
  return E_OK;
}
__attribute__((weak)) Errno markAclsReferenced(AclDataFile*, uint32_t) { return E_OK; }
__attribute__((weak)) void aclAskGarbageCollect(StripeGroup*) {}
__attribute__((weak)) Errno aclFetchBuffer(AclDataFile*, int64_t, BufferDesc**) { return E_NOSYS; }
