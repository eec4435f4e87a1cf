// The daemon's side of the SMB lock objects (see SMBOplock.h): the oplock
// token asked of the token server for the kernel, the break of a holder
// through the kernel module, and the revokes of the oplock and share tokens.
#include "fs/names/SMBOplock.h"

#include "fs/cache/OpenFile.h"
#include "lockmgr/ObjRegistry.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/AcquireFlags.h"

namespace {

constexpr int REVOKE_WANTS_WRITE = 0x80000;   // revoke flags: the revoker writes
constexpr int REVOKE_KEEP_SHARES = 0x100000;  // revoke flags: keep a reservation still held
constexpr int SHARE_MODE_BIT = 0x40;          // SMB share modes of the share token
constexpr int SHARE_DENY_NONE = 0x20, SHARE_DENY_READ = 0x08, SHARE_DENY_WRITE = 0x10;
constexpr int BREAK_FOR_REVOKE = 2;           // a break's reason: another node's revoke

bool permits(int held, int mode) { return lmStrictlyStrongerOrEqual[held][mode] != 0; }

}  // namespace

// The token asked is never weaker than what the grants of this node need:
// a held wf or a rf without shared oplocks is asked up from ro.
Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile* ofP, int tmWant, int Tflags)
{
  while ((lock_state & lsAcqPend) || (lock_flags & lfRevokeProcessing))
    lockCond.wait(4101, "acquireOplockTokenM waiting to set acquirePending flag");
  if (TokenPermits[eff_token_mode][tmWant])
    return E_OK;
  lock_state |= lsAcqPend;
  if (eff_token_mode == LkObj::wf) {
    ASSERT(tmWant == LkObj::rf || tmWant == LkObj::xw);
    eff_token_mode = LkObj::ro;
  } else if (eff_token_mode == LkObj::rf) {
    ASSERT(tmWant == LkObj::wf || tmWant == LkObj::wa || tmWant == LkObj::xw);
    ASSERT(nOplocksExclusive == 0);
    if (Tflags == CTM_A_OPLOCK_READER)
      ASSERT(tmWant == LkObj::xw);
    else if (nOplocksShared == 0)
      eff_token_mode = LkObj::ro;
    else
      ASSERT(tmWant == LkObj::wa);
  }
  int level = tmWant == LkObj::rf ? 0x0D : (Tflags & CTM_A_OPLOCK_WRITER) ? 0x02 : 0x01;
  int flags = Tflags | CTM_A_MULTIACQUIRE | (level << 24);
  Errno e = ObjTypeCallbackTab[otSMBOpLk].change_token(ofP, this, tmWant, flags, nullptr);
  endAcquirePending();
  return e == E_BUSY ? E_OPLOCK_BUSY : e;
}

void smbOplockNotify(OpenFile* ofP)
{
  kxOplockNotify(long(ofP));
}

Errno smbAcquireOplockToken(CacheObj* cP, int tmWant, int Tflags)
{
  auto* ofP = static_cast<OpenFile*>(cP);
  cP->mutex.acquire();
  Errno e = ofP->smbOpLkLk.acquireOplockTokenM(ofP, tmWant, Tflags);
  cP->mutex.release();
  return e;
}

Errno SMBOpLkLkObj::breakOplockM(OpenInstance* oiP, OplockMode newMode, int reason)
{
  OpenFile* ofP = fileOf();
  ofP->mutex.release();
  TRACE_X(TRACE_FS, 3, 0x5A1E0601,
          "In function \"SMBOpLkLkObj::breakOplockM\", call to \"kxBreakOplockM\" oi %p mode %d\n",
          (void*)oiP, int(newMode));
  Errno e = kxBreakOplockM(long(this), long(oiP), long(newMode), long(reason));
  ofP->mutex.acquire();
  return e;
}

// The revoker counts as a reader or writer while the breaks run, so that
// no open here is granted a conflicting oplock meanwhile.
int SMBOpLkLkObj::handleRevokeM(OpenFile*, int requested, AccessMode wanted)
{
  bool read = wanted != opAccessWrite;
  if (read && nOplocksExclusive > 0) {
    nReaders++;
    Errno e = breakAll(nullptr, smbOplockExclusive, smbOplockShared, BREAK_FOR_REVOKE);
    nReaders--;
    ASSERT(e != E_OK || nOplocksExclusive == 0);
  } else if (!read && nOplocksShared + nOplocksExclusive > 0) {
    nWriters++;
    Errno e = breakAll(nullptr, smbOplockNone, smbOplockNone, BREAK_FOR_REVOKE);
    nWriters--;
    ASSERT(e != E_OK || nOplocksShared + nOplocksExclusive == 0);
  }
  return newRevokeMode(requested, read);
}

int SMBOpLkLkObj::newRevokeMode(int requested, bool readWanted) const
{
  const int held = eff_token_mode;
  const int oplocks = nOplocksShared + nOplocksExclusive;
  if (requested == LkObj::xw && nReaders + nWriters == 0) {
    ASSERT(oplocks == 0);
    return LkObj::nl;
  }
  if ((requested == LkObj::rf || requested == LkObj::xw) && readWanted && nWriters == 0 &&
      nOplocksExclusive == 0) {
    if (held == LkObj::wf)
      return LkObj::ro;
    return held == LkObj::wa || held == LkObj::xw ? int(LkObj::rf) : held;
  }
  if (requested == LkObj::wa && oplocks == 0) {
    if (permits(held, LkObj::wf))
      return LkObj::wf;
    ASSERT(held == LkObj::rf || held == LkObj::ro || held == LkObj::nl);
    return held == LkObj::rf ? int(LkObj::ro) : held;
  }
  if (oplocks == 0) {
    if (held == LkObj::rf)
      return LkObj::ro;
    return held == LkObj::wa || held == LkObj::xw ? int(LkObj::wf) : held;
  }
  if (nOplocksExclusive > 0)
    return held;
  ASSERT(permits(held, LkObj::rf));
  return nWriters > 0 && permits(held, LkObj::wa) ? int(LkObj::wa) : int(LkObj::rf);
}

Errno smbOplockTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t, int reqFlags, void*,
                           unsigned, int* newModeP, int*)
{
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  auto* ofP = static_cast<OpenFile*>(cP);
  ASSERT(loP == &ofP->smbOpLkLk);
  AccessMode wanted = (reqFlags & REVOKE_WANTS_WRITE) ? opAccessWrite : opAccessRead;
  *newModeP = ofP->smbOpLkLk.handleRevokeM(ofP, reqMode, wanted);
  return E_OK;
}

namespace {

// The share state of the node's opens: every reservation taken here, by an
// SMB server's request or by an open for writing.
int shareBitsInUse(OpenFile* ofP)
{
  return ofP->smbOpenLk.SMBlockmode & SMB_SHARE_BITS;
}

bool nfsShareConflicts(OpenFile* ofP, int reqMode)
{
  for (OpenInstance* i = ofP->firstoiP; i != nullptr; i = i->nextP) {
    if (!(i->flags & OIF_IS_NFS))
      continue;
    const int32_t* c = i->smbShareCounts;
    if ((c[0] > 0 && !(reqMode & SHARE_DENY_NONE)) ||
        (c[1] + c[2] > 0 && !(reqMode & (SHARE_DENY_READ | SHARE_DENY_WRITE))))
      return true;
  }
  return false;
}

bool reservationHeld(OpenFile* ofP)
{
  for (OpenInstance* i = ofP->firstoiP; i != nullptr; i = i->nextP) {
    const int32_t* c = i->smbShareCounts;
    if (c[6] != c[3] + c[4] + c[5])
      return true;
  }
  return false;
}

}  // namespace

Errno smbOpenTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t, int reqFlags, void*,
                         unsigned, int* newModeP, int*)
{
  auto* ofP = static_cast<OpenFile*>(cP);
  *newModeP = loP->eff_token_mode;
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT_TEXT((reqMode & SHARE_MODE_BIT) || reqMode == LkObj::nl,
              "(reqMode & 0x40) | (reqMode==nl)");
  if ((shareBitsInUse(ofP) & ~reqMode) == 0) {
    *newModeP = reqMode;
    return E_OK;
  }
  if (nfsShareConflicts(ofP, reqMode)) {
    cP->mutex.release();
    kxFindCloseNFS(long(ofP));
    cP->mutex.acquire();
    if ((shareBitsInUse(ofP) & ~reqMode) == 0) {
      *newModeP = reqMode;
      return E_OK;
    }
  }
  if (!reservationHeld(ofP))
    return E_CONDITIONAL_OK;
  if (reqFlags & REVOKE_KEEP_SHARES) {
    *newModeP = reqMode;
    return E_OK;
  }
  return E_ACCES;
}
