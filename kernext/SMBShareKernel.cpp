// The module's share reservations on a file's SMB open lock object (see
// fs/names/SMBShare.h): a local attempt under this node's share token, room
// made from one idle cached NFS open, and the token fetched through the
// daemon when it does not cover the mode.  The open's own counters follow.
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/SMBShare.h"
#include "kernext/KTrace.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/NfsOpenCache.h"

Errno LkObjSMB::SMBlock_vfs_m(CacheObj* cP, OpenInstance*, int lm, int)
{
  if (!smbModePermits(eff_token_mode, lm))
    return E_NEEDS_FETCH;
  if (smbModesCompatible(lm, SMBlockmode)) {
    LockStateAcquire(lm);
    return E_OK;
  }
  OpenInstance* nfs = nfsOpenInTheWay(cP, lm);
  if (nfs != nullptr) {
    cP->mutex.release();
    kxFindCloseNFS1(nfs);
    if (cP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
  }
  if (smbModesCompatible(lm, SMBlockmode)) {
    LockStateAcquire(lm);
    return E_OK;
  }
  return conflictResult(cP);
}

Errno LkObjSMB::SMBlock_fetch_vfs_m(KernelOperation* kop, CacheObj* cP, OpenInstance* oiP,
                                    int arg, int smbFlags)
{
  int m = arg & 0x7F;
  bool counted = (arg & SMB_COUNTED_DENY) != 0;
  Errno rc = SMBlock_vfs_m(cP, oiP, m, smbFlags);
  if (rc == E_NEEDS_FETCH) {
    cP->mutex.release();
    int32_t request = smbFlags;
    rc = kShHashFetch(kop, cP, otSMBOpen, short(m), 0, &request, sizeof request);
    if (rc == E_DAEMON_DEATH)
      return rc;
    if (cP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
  }
  if (rc == E_OK) {
    countInInstance(oiP, m, counted, 1);
    oiP->smbShareFlag = 1;
    status = valid;
  }
  KTRACE(TRACE_SMB, 3, 0x5B0E0001, 3, long(cP), long(arg), long(rc));
  return rc;
}

// Only the bits this open holds leave the file's counts: a release of bits
// it never took must not drop another open's reservation.
void LkObjSMB::SMBunlock_vfs_m(CacheObj*, OpenInstance* oiP, int arg)
{
  int m = arg & 0xFF;
  bool counted = (arg & SMB_COUNTED_DENY) != 0;
  int held = 0;
  for (int bit = SMB_ACC_R; bit != 0; bit >>= 1)
    if ((m & bit) && oiP->smbShareCounts[smbBitIndex(bit)] > 0)
      held |= bit;
  LockStateRelease(held);
  countInInstance(oiP, held, counted, -1);
  if (SMBlockmode == nl)
    oiP->smbShareFlag = 0;
  KTRACE(TRACE_SMB, 3, 0x5B0E0002, 2, long(oiP), long(arg));
}

Errno LkObjSMB::smbTakeWriteAccess(KernelOperation* kop, OpenInstance* oiP, bool* tookP)
{
  *tookP = false;
  OpenFile* ofP = oiP->ofP;
  Errno e = E_OK;
  if (oiP->smbAccess != opAccessWrite)
    e = ofP->smbOpLkLk.oplockReadWrite(oiP, opAccessWrite);
  if (e != E_OK || oiP->smbShareCounts[smbBitIndex(SMB_ACC_M)] > 0)
    return e;
  if ((e = ofP->mutex.kAcquire()) != E_OK)
    return e;
  e = ofP->smbOpenLk.SMBlock_fetch_vfs_m(kop, ofP, oiP, SMB_SHARE | SMB_ACC_M, 0);
  if (e != E_DAEMON_DEATH)
    ofP->mutex.release();
  *tookP = e == E_OK;
  return e == E_SHARE_CONFLICT ? E_ACCES : e;
}
