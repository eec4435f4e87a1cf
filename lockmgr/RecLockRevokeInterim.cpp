// The record locks' side of an fcntl range revoke, until the record-lock
// module arrives: there are no record locks to drain, and the revoke is
// answered as not supported (109), which fails the requester's acquire.
#include "lockmgr/RangeRevoke.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/CacheObj.h"
#include "tm/ClientRecords.h"

Errno RecLockRevokeHandler(RangeRevokeMsg* msgP)
{
  replyRevokeReq(msgP->rrP, E_NOSYS);
  return 0;
}

// No record locks hold fcntl ranges yet: nothing to give back.
void RecLockReclaim(CacheObj*, const ByteRange&) {}
