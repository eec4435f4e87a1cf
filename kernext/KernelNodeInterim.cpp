// Interim bodies of what the byte-range locks' flush needs of the node
// cache (kernext/KernelNode.h), the OS inodes (platform/host/CxiNode.h) and
// the memory mapping (ByteRangeTokens.h): no node is found, so nothing is
// mapped.
#include "kernext/ByteRangeTokens.h"
#include "kernext/KernelNode.h"
#include "platform/host/CxiNode.h"

__attribute__((weak)) Errno zeltNode_t::findButDontCreate(StripeGroup*, FileUID, void** osNodePP,
                                                          zeltNode_t** nodePP)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  return E_NOENT;
}

__attribute__((weak)) Errno mmFlushseg(zeltNode_t*, KARVVInfo*, ByteRange, MmflushOption)
{
  return E_OK;
}

__attribute__((weak)) void cxiPutOSNode(void*) {}
