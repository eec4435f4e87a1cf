// The kernel's reading of an fcntl range token's ranges, until the module
// can walk the token's range tree: no range can be told covered, so a
// record lock of a node among others is not supported (109).
#include "kernext/FcntlAcquire.h"

__attribute__((weak)) Errno kFcntlRangeCovered(OpenFile*, const ByteRange&, int) { return E_NOSYS; }
