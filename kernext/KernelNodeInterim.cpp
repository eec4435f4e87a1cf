// Interim body of what the byte-range locks' flush needs of the memory
// mapping (ByteRangeTokens.h): nothing is mapped.
#include "kernext/ByteRangeTokens.h"
#include "kernext/KernelNode.h"
#include "platform/host/CxiNode.h"

__attribute__((weak)) Errno mmFlushseg(zeltNode_t*, KARVVInfo*, ByteRange, MmflushOption)
{
  return E_OK;
}
