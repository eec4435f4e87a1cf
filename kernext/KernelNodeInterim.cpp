// Interim bodies of what the byte-range locks' flush needs of the node
// cache, the memory mapping and the OS inodes (declared in
// ByteRangeTokens.h): no node is found, so nothing is mapped.
#include "kernext/ByteRangeTokens.h"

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
