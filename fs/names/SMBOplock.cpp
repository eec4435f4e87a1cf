// The oplock state machine of a cached file (see SMBOplock.h), built into
// the daemon and the module: grants are bounded by the instances' access and
// by the oplock token, and every conflicting oplock of another instance is
// broken (breakOplockM, each build's own), with the file's mutex released
// around each break and the state read again after it.  Also the open-time
// forms and the oplock's end at a close.
#include "fs/names/SMBOplock.h"

#include <algorithm>
#include <vector>

#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "tm/AcquireFlags.h"

namespace {

// Decides which oplock an open instance may hold, from counts of readers, writers and oplocks on
// the file. updateOplockM is the centre: it counts the new access, has breakConflicting end other
// instances' oplocks, asks for a stronger token if needed, and grants no more than both the counts
// and the token allow. The counts must match the sum of the instances' smbAccess and smbOplock, so
// each change moves both. The open, read/write and close forms are thin entries to the same
// counts.
bool permits(int held, int mode) { return lmStrictlyStrongerOrEqual[held][mode] != 0; }

int effectiveWant(int want, int had) { return want == OPLOCK_KEEP ? had : want; }

}  // namespace

// Example: a shared oplock needs rf for a reader and wa for a writer. Without an oplock a writer
// needs wf, and a reader, or an instance with no access, ro.
int oplockTokenMode(int oplock, int access)
{
  if (oplock == smbOplockExclusive)
    return LkObj::xw;
  bool write = access == opAccessWrite;
  if (oplock == smbOplockShared)
    return write ? LkObj::wa : LkObj::rf;
  return write ? LkObj::wf : LkObj::ro;
}

// The reverse bound: wf and ro permit access but no oplock, so a grant under them needs a stronger
// token first.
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

// opAccessNone changes neither count, so callers can take off the old access and add the new one
// without testing for it.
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

// Expects oiP's new access to be counted already. A sole opener may have an exclusive oplock, and
// three readers a shared one. One reader and one writer get none, except that a writer which
// already holds a shared oplock and asks for it again keeps it.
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
      // An instance that still holds its oplock after its break is not chosen again, so the loop
      // ends.
      if (i != except && holds && std::find(broken.begin(), broken.end(), i) == broken.end())
        next = i;
    }
    if (next == nullptr)
      return E_OK;
    broken.push_back(next);
    // The mutex is released during this call, so `next` is used afterwards only as a pointer to
    // compare.
    Errno e = breakOplockM(next, to, reason);
    if (e != E_OK)
      return e;
  }
}

Errno SMBOpLkLkObj::breakConflicting(OpenInstance* oiP, int access)
{
  // The caller's own oplock is in the counts but is never broken here, so it is allowed for in the
  // tests.
  int own = oiP->smbOplock != smbOplockNone ? 1 : 0;
  int reason = (oiP->flags & OIF_IS_NFS) ? 1 : 0;
  // A writer conflicts with every other oplock and breaks them to none; a reader conflicts only
  // with an exclusive one, which is broken to shared.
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
  // Counted before any break, because breaks release the mutex and other opens must meanwhile see
  // this access when their own grant is bounded.
  countAccess(accessHad, -1);
  countAccess(access, 1);
  oiP->smbAccess = access;

  int grant = effectiveWant(oplockWant, oplockHad);
  Errno e = E_OK;
  // Breaks and the token are needed only when access or oplock rises; a lowering request goes
  // straight to the bookkeeping.
  bool grows = access > accessHad || (oplockWant != OPLOCK_KEEP && oplockWant > oplockHad);
  if (grows) {
    e = breakConflicting(oiP, access);
    if (e == E_OK) {
      int want = effectiveWant(oplockWant, oplockHad);
      // The token is asked for what can really be granted: if exclusive is wanted but two readers
      // are open, shared is the most, so rf is enough.
      int tm = oplockTokenMode(std::min<int>(want, largestOplock(oiP, access, oplockWant)), access);
      if (!permits(eff_token_mode, tm))
        e = acquireOplockTokenM(ofP, tm,
                                access == opAccessWrite ? CTM_A_OPLOCK_WRITER : CTM_A_OPLOCK_READER);
    }
    if (e == E_OK) {
      // Computed again, since the counts and the token may have changed while the mutex was free.
      // The grant may be less than was asked, and that is not an error.
      int bound = std::min<int>(largestOplock(oiP, access, oplockWant),
                                oplockAllowedBy(eff_token_mode));
      grant = oplockWant == OPLOCK_KEEP ? oplockHad : std::min(oplockWant, bound);
    }
  }
  // Only the access had been changed so far, so restoring it and its counts undoes the request;
  // the caller is told the oplock held before.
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
  // Keeping the oplock counts as lowered here, so waiters are also woken when only the access
  // falls.
  bool lowered = oplockWant == OPLOCK_KEEP || oplockWant < oplockHad;
  if (access <= accessHad && lowered && ofP->oplockChangeWaiters)
    smbOplockNotify(ofP);
  ASSERT(nReaders >= 0 && nWriters >= 0 && nOplocksShared >= 0 && nOplocksExclusive >= 0);
  *grantedP = OplockMode(grant);
  return E_OK;
}

Errno SMBOpLkLkObj::oplockOpenM(OpenInstance* oiP, AccessMode access)
{
  OplockMode granted = smbOplockNone;
  Errno e = updateOplockM(oiP, access, smbOplockNone, nullptr, &granted);
  // Holds on failure too, as the old oplock is then returned; the instance must therefore have
  // none when it opens.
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
  // After E_DAEMON_DEATH the mutex is not released here.
  if (e != E_DAEMON_DEATH)
    ofP->mutex.release();
  return e;
}

// Refuses where updateOplockM would break an oplock or ask for a token. All tests come before the
// first change, so E_WOULDBLOCK leaves the counts as they were.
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

// Takes off exactly what the instance holds and then clears it, so a second call changes nothing.
void SMBOpLkLkObj::oplockCloseM(OpenInstance* oiP)
{
  countAccess(oiP->smbAccess, -1);
  countOplock(oiP->smbOplock, -1);
  oiP->smbAccess = opAccessNone;
  oiP->smbOplock = smbOplockNone;
  oiP->breakArgP = nullptr;
}

