// Acquiring byte ranges from the token server, the holder's range downgrade
// for a revoke, and revoking the conflicting range holders.
#include "lockmgr/CacheObj.h"
#include "tm/ClientRangeToken.h"

Errno ClientRangeToken::crtAcquire(CacheObj*, int mode, int* gotP, uint32_t, const ByteRange&,
                                   const ByteRange&, ByteRange*, const void*, int, RevokeReq*)
{
  if (gotP) *gotP = 0;
  return mode == 0 ? E_OK : E_NOSYS;
}

void ClientRangeToken::crtUpSeq(CacheObj* cP)
{
  ctSeqNum++;
  crtWakeRangeWaiters(cP, this);
}
