// The oplock state machine of a cached file (see SMBOplock.h): grants are
// bounded by the instances' access and by the oplock token, and every
// conflicting oplock of another instance is broken through the kernel
// module, with the file's mutex released around each kernel call and the
// state read again after it.  Also the open-time forms, the oplock token's
// revoke and that of the SMB share token.
#include "fs/names/SMBOplock.h"

#include <algorithm>
#include <vector>

#include "fs/cache/OpenFile.h"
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

int effectiveWant(int want, int had) { return want == OPLOCK_KEEP ? had : want; }

}  // namespace

int oplockTokenMode(int oplock, int access)
{
  if (oplock == smbOplockExclusive)
    return LkObj::xw;
  bool write = access == opAccessWrite;
  if (oplock == smbOplockShared)
    return write ? LkObj::wa : LkObj::rf;
  return write ? LkObj::wf : LkObj::ro;
}

OplockMode oplockAllowedBy(int tokenMode)
{
  if (tokenMode == LkObj::xw)
    return smbOplockExclusive;
  if (tokenMode == LkObj::rf || tokenMode == LkObj::wa)
    return smbOplockShared;
  return smbOplockNone;
}

OpenFile* SMBOpLkLkObj::fileOf() const
{
  return static_cast<OpenFile*>(cacheObjP(otSMBOpLk));
}

void SMBOpLkLkObj::countAccess(int access, int delta)
{
  if (access == opAccessRead)
    nReaders += delta;
  else if (access == opAccessWrite)
    nWriters += delta;
}

void SMBOpLkLkObj::countOplock(int oplock, int delta)
{
  if (oplock == smbOplockShared)
    nOplocksShared += delta;
  else if (oplock == smbOplockExclusive)
    nOplocksExclusive += delta;
}

OplockMode SMBOpLkLkObj::largestOplock(OpenInstance* oiP, int access, int oplockWant) const
{
  if (nReaders + nWriters == 1)
    return smbOplockExclusive;
  if (nWriters == 0)
    return smbOplockShared;
  if (access == opAccessWrite && oplockWant == smbOplockShared &&
      oiP->smbOplock == smbOplockShared) {
    ASSERT_TEXT(nWriters == 1, "nWriters == 1");
    return smbOplockShared;
  }
  return smbOplockNone;
}

Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile* ofP, int tokenMode, int flags)
{
  int got = LkObj::nl;
  Errno e = ctAcquire(ofP, tokenMode, &got, uint32_t(flags), nullptr, 0);
  if (e == E_OK)
    eff_token_mode = uint8_t(got);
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

// Breaks, once each, the oplocks of the instances other than `except` that
// hold `from` (any oplock when from is none) down to `to`.  The list may
// change while a break runs, so each round looks for the next one afresh.
Errno SMBOpLkLkObj::breakAll(OpenInstance* except, OplockMode from, OplockMode to, int reason)
{
  std::vector<OpenInstance*> broken;
  for (;;) {
    OpenInstance* next = nullptr;
    for (OpenInstance* i = fileOf()->firstoiP; i != nullptr && next == nullptr; i = i->nextP) {
      bool holds = from == smbOplockNone ? i->smbOplock != smbOplockNone : i->smbOplock == from;
      if (i != except && holds && std::find(broken.begin(), broken.end(), i) == broken.end())
        next = i;
    }
    if (next == nullptr)
      return E_OK;
    broken.push_back(next);
    Errno e = breakOplockM(next, to, reason);
    if (e != E_OK)
      return e;
  }
}

Errno SMBOpLkLkObj::breakConflicting(OpenInstance* oiP, int access)
{
  int own = oiP->smbOplock != smbOplockNone ? 1 : 0;
  int reason = (oiP->flags & OIF_IS_NFS) ? 1 : 0;
  if (access != opAccessRead) {
    if (nOplocksShared + nOplocksExclusive <= own)
      return E_OK;
    Errno e = breakAll(oiP, smbOplockNone, smbOplockNone, reason);
    if (e == E_OK)
      ASSERT(nOplocksShared + nOplocksExclusive == own);
    return e;
  }
  if (nOplocksExclusive == 0 || oiP->smbOplock == smbOplockExclusive)
    return E_OK;
  Errno e = breakAll(oiP, smbOplockExclusive, smbOplockShared, reason);
  if (e == E_OK)
    ASSERT(nOplocksExclusive == 0);
  return e;
}

Errno SMBOpLkLkObj::updateOplockM(OpenInstance* oiP, int accessWant, int oplockWant,
                                  void* breakArg, OplockMode* grantedP)
{
  OpenFile* ofP = oiP->ofP;
  ASSERT_TEXT(this == &ofP->smbOpLkLk, "this == &ofP->smbOpLkLk");
  const int accessHad = oiP->smbAccess, oplockHad = oiP->smbOplock;
  const int access = effectiveWant(accessWant, accessHad);
  ASSERT(accessWant != opAccessNone || oplockWant == smbOplockNone ||
         (oplockWant == OPLOCK_KEEP && oplockHad == smbOplockNone));
  countAccess(accessHad, -1);
  countAccess(access, 1);
  oiP->smbAccess = access;

  int grant = effectiveWant(oplockWant, oplockHad);
  Errno e = E_OK;
  bool grows = access > accessHad || (oplockWant != OPLOCK_KEEP && oplockWant > oplockHad);
  if (grows) {
    e = breakConflicting(oiP, access);
    if (e == E_OK) {
      int want = effectiveWant(oplockWant, oplockHad);
      int tm = oplockTokenMode(std::min<int>(want, largestOplock(oiP, access, oplockWant)), access);
      if (!permits(eff_token_mode, tm))
        e = acquireOplockTokenM(ofP, tm,
                                access == opAccessWrite ? CTM_A_OPLOCK_WRITER : CTM_A_OPLOCK_READER);
    }
    if (e == E_OK) {
      int bound = std::min<int>(largestOplock(oiP, access, oplockWant),
                                oplockAllowedBy(eff_token_mode));
      grant = oplockWant == OPLOCK_KEEP ? oplockHad : std::min(oplockWant, bound);
    }
  }
  if (e != E_OK) {
    countAccess(access, -1);
    countAccess(accessHad, 1);
    oiP->smbAccess = accessHad;
    *grantedP = OplockMode(oplockHad);
    return e;
  }
  if (grant != oplockHad) {
    countOplock(oplockHad, -1);
    countOplock(grant, 1);
    oiP->smbOplock = grant;
  }
  if (oplockWant == smbOplockNone)
    oiP->breakArgP = nullptr;
  else if (breakArg != nullptr)
    oiP->breakArgP = breakArg;
  else if (grant != smbOplockNone)
    ASSERT_TEXT(oiP->breakArgP != nullptr, "oiP->breakArgP != __null");
  bool lowered = oplockWant == OPLOCK_KEEP || oplockWant < oplockHad;
  if (access <= accessHad && lowered && ofP->oplockChangeWaiters)
    kxOplockNotify(long(ofP));
  ASSERT(nReaders >= 0 && nWriters >= 0 && nOplocksShared >= 0 && nOplocksExclusive >= 0);
  *grantedP = OplockMode(grant);
  return E_OK;
}

Errno SMBOpLkLkObj::oplockOpenM(OpenInstance* oiP, AccessMode access)
{
  OplockMode granted = smbOplockNone;
  Errno e = updateOplockM(oiP, access, smbOplockNone, nullptr, &granted);
  ASSERT_TEXT(granted == smbOplockNone, "oplockGranted == smbOplockNone");
  return e;
}

Errno SMBOpLkLkObj::oplockReadWrite(OpenInstance* oiP, AccessMode access)
{
  OpenFile* ofP = oiP->ofP;
  Errno e = ofP->mutex.kAcquire();
  if (e != E_OK)
    return e;
  OplockMode granted = smbOplockNone;
  e = updateOplockM(oiP, access, OPLOCK_KEEP, nullptr, &granted);
  if (e != E_DAEMON_DEATH)
    ofP->mutex.release();
  return e;
}

Errno SMBOpLkLkObj::oplockOpenNonBlockingM(OpenInstance* oiP, AccessMode access)
{
  ASSERT(access != opAccessNone);
  int own = oiP->smbOplock != smbOplockNone ? 1 : 0;
  bool write = access == opAccessWrite;
  if (write && nOplocksShared + nOplocksExclusive > own)
    return E_WOULDBLOCK;
  if (!write && nOplocksExclusive > 0 && oiP->smbOplock != smbOplockExclusive)
    return E_WOULDBLOCK;
  if (!permits(eff_token_mode, write ? LkObj::wf : LkObj::ro))
    return E_WOULDBLOCK;
  countAccess(oiP->smbAccess, -1);
  countAccess(access, 1);
  oiP->smbAccess = access;
  return E_OK;
}

void SMBOpLkLkObj::oplockCloseM(OpenInstance* oiP)
{
  countAccess(oiP->smbAccess, -1);
  countOplock(oiP->smbOplock, -1);
  oiP->smbAccess = opAccessNone;
  oiP->smbOplock = smbOplockNone;
  oiP->breakArgP = nullptr;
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
  ASSERT(cP->mutex.isLockedBySelf());
  auto* ofP = static_cast<OpenFile*>(cP);
  ASSERT(loP == &ofP->smbOpLkLk);
  AccessMode wanted = (reqFlags & REVOKE_WANTS_WRITE) ? opAccessWrite : opAccessRead;
  *newModeP = ofP->smbOpLkLk.handleRevokeM(ofP, reqMode, wanted);
  return E_OK;
}

namespace {

int shareBitsInUse(OpenFile* ofP)
{
  int bits = 0;
  for (OpenInstance* i = ofP->firstoiP; i != nullptr; i = i->nextP)
    bits |= i->smbShareHeld;
  return bits;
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
  ASSERT(cP->mutex.isLockedBySelf());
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
