// Interim metanode services of the kernel's requests (declared in
// fs/KernelRequests.h); weak, so that the metanode's definitions replace
// them.  Until then no node is known as another file's metanode, and the
// byte-range and last-block requests have nothing to ask.
#include "fs/KernelRequests.h"

__attribute__((weak)) Errno MNodeMgr::queryMNodeAddr(StripeGroup*, int, int32_t* addrP)
{
  *addrP = -1;
  return E_NO_MNODE;
}
__attribute__((weak)) Errno MNodeMgr::sendDSMNMsg(int32_t*, unsigned, unsigned short, VrcReply*,
                                                  int, const void*, int, const void*)
{
  return E_NO_MNODE;
}
__attribute__((weak)) Errno MNodeMgr::sendSimpleDSMNMsg(int32_t*, unsigned, unsigned short,
                                                        VrcReply*, int, const void*, int,
                                                        const void*)
{
  return E_NO_MNODE;
}
__attribute__((weak)) Errno KVLAcquireBRT(OpenFile*, const ByteRange&, const ByteRange&,
                                          BRLock::BRLockMode)
{
  return E_OK;
}
__attribute__((weak)) Errno KVLRelinquishBRT(OpenFile*, const ByteRange&, BRLock::BRLockMode, int)
{
  return E_OK;
}
__attribute__((weak)) Errno KVLExpandLastBlock(OpenInstance*, long long) { return E_NOSYS; }
__attribute__((weak)) Errno mnGetAttrSub(OpenFile*) { return E_OK; }
