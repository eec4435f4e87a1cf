// The quota check (in progress).
#include "fs/quota/QuotaMgr.h"

Errno serveQuotaCheckMsg(RpcContext*, StripeGroup*, int, uint8_t*, uint32_t) { return E_INVAL; }
