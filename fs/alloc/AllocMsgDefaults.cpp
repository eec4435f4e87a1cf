// The allocation messages of a running check as programs without the
// file-system manager see them: no check runs, nothing to set up or send.
#include "fs/cache/FsOpenCalls.h"

__attribute__((weak)) Errno sgInitAllocMsgs(StripeGroup*) { return E_OK; }
__attribute__((weak)) Errno sgFlushAllocMsgs(StripeGroup*, int32_t) { return E_OK; }
