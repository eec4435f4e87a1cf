// The byte-range locks' side of the file's BR range token: the token fetch
// through the token manager's client, and the routines of a file whose BR
// token is its BrObj.
#include "lockmgr/BRLock.h"
#include "lockmgr/BrObj.h"

namespace {

BrObj* brTokenOf(BRL* brlP) { return brObjP(brlP->ofP, otBR); }

}  // namespace

Errno BRL::AcquireBRToken(const ByteRange& required, const ByteRange& desired, ByteRange& granted,
                          int lm, int flags, RevokeReq* revokeReq)
{
  if (flags & CTM_A_EXACT)
    ASSERT(lm == BRLock::nl);
  if (flags & CTM_A_RELINQUISH)
    ASSERT(lm == BRLock::nl || lm == BRLock::ro);
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  // A give-back changes what the file's blocks may hold: counted before
  // the token goes, for every reader that checks the count after reading.
  if (flags & (CTM_A_EXACT | CTM_A_RELINQUISH))
    nXLocksOrRelinquishes++;
  int mode = 0;
  ByteRange result = granted;
  Errno err = brTokenOf(this)->crtAcquire(ofP, lm, &mode, (uint32_t)flags, required, desired,
                                          &result, nullptr, 0, revokeReq);
  ofP->mutex.release();
  if (flags & (CTM_A_EXACT | CTM_A_RELINQUISH))
    return E_OK;
  if (err == E_OK)
    granted = result;
  return err;
}

const BRFileOps BRL::brTokenOps = {
    [](BRL* b, const ByteRange& r, int lm) { return brTokenOf(b)->crtTestRange(b->ofP, r, lm); },
    [](BRL* b, const ByteRange& required, const ByteRange& desired, int lm) {
      ByteRange granted = required;
      return b->AcquireBRToken(required, desired, granted, lm, 0, nullptr);
    },
    [](BRL* b) { return (int64_t)brTokenOf(b)->ctSeqNum; },
    [](BRL* b) { brTokenOf(b)->ctIncSeqNum(); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
