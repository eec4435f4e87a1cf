// The module's services to file servers on this node (see SMBOps.h): share
// reservations of an open (slots 49, 50, 54), oplocks and delegations
// (slots 51, 52, 55), the clamp of a mount's locks (slot 53), and the break
// of a holder's oplock, asked by the daemon through code 33 when another
// node needs this node's oplock token, and the daemon's start and end of
// the servers' break queues (codes 115, 116).
#include "kernext/linux/SMBOps.h"

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/SMBShare.h"
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"
#include "kernext/RecLocks.h"
#include "kernext/Vinfo.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

// Bits 1 and 2 of a break's reason are tested separately, so both may be set at once.
constexpr int CMD_ACQUIRE = 1, CMD_RELEASE = 2, CMD_ACQUIRE_MODE = 3, CMD_RELEASE_MODE = 4;
constexpr int BREAK_FOR_REVOKE = 2, BREAK_FOR_NFS = 1;
constexpr int RS_HAVE_VINFO_LOCK = 1, RS_RELEASE = 2;
// While this bit is in an open's held reservation, zeltReserveShare only adds to it; bits leave
// only through RS_RELEASE.
constexpr int SHARE_ACCUMULATES = 0x80;

// The common beginning of slots 49, 50 and 52: a usable mount and a record
// of the current mount.
Errno beginOnRecord(KernelOperation* kop, zeltVfsData_t* vfs, KARVVInfo* vi, int ctx)
{
  // kBegin comes first because the mount's version table is compared only once the mount is known
  // to be usable.
  Errno rc = kop->kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, ctx);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(vi->openMountIndex >= 0 && vi->openMountIndex < 32,
              "vinfoP->openMountIndex < 32");
  // The index picks a slot in the mount's version table. A version that differs means the record
  // was made under another mount, so it is refused as not mounted.
  if (vi->openMountVersion != vfs->mountVersions[vi->openMountIndex])
    return E_NOT_MOUNTED;
  return E_OK;
}

// A deny-write reservation under posix semantics never blocks an NFS write.
int posixAdjusted(KernelOperation* kop, int mode)
{
  return kop->sgP->sgDesc.SMBCIFSSemantic == 0 ? (mode & ~SMB_DENY_M) : mode;
}

// Takes the reservation under the file's mutex and notes the granted bits in smbShareHeld, from
// which zeltReserveShare later works out its changes. A share conflict reaches the caller as
// E_ACCES.
Errno takeShare(KernelOperation* kop, OpenInstance* oi, int mode, int fetchWord)
{
  OpenFile* of = oi->ofP;
  Errno rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  rc = of->smbOpenLk.SMBlock_fetch_vfs_m(kop, of, oi, mode, fetchWord);
  if (rc == E_OK)
    oi->smbShareHeld |= mode & SMB_SHARE_BITS;
  // After E_DAEMON_DEATH the mutex is not ours to release; the same rule holds wherever this file
  // calls out with it held.
  if (rc != E_DAEMON_DEATH)
    of->mutex.release();
  return rc == E_SHARE_CONFLICT ? E_ACCES : rc;
}

// Gives back the bits of mode. A bit stays in smbShareHeld while its count on this open is above
// zero, so an open that took a bit twice keeps it after one release.
Errno dropShare(OpenInstance* oi, int mode)
{
  OpenFile* of = oi->ofP;
  Errno rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  of->smbOpenLk.SMBunlock_vfs_m(of, oi, mode);
  // Walks from SMB_ACC_R down to the lowest bit, and looks only at the bits being released.
  for (int bit = SMB_ACC_R; bit != 0; bit >>= 1)
    if ((mode & bit) && oi->smbShareCounts[smbBitIndex(bit)] == 0)
      oi->smbShareHeld &= ~bit;
  of->mutex.release();
  return E_OK;
}

// The beginning of slots 54 and 55: a mount, a usable one, a record.
Errno beginServerCall(KernelOperation* kop, zeltVfsData_t* vfs, void* record)
{
  if (vfs == nullptr)
    return E_NOT_MOUNTED;
  Errno rc = kop->kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  // The record is checked after the mount, so an unusable mount is reported ahead of a null
  // record.
  if (rc == E_OK && record == nullptr)
    rc = E_BADF;
  return rc;
}

// A disconnected record holds a marker pointer, not null. Turning it into null gives callers a
// single test and keeps the marker from being dereferenced.
OpenInstance* openOf(KARVVInfo* vi)
{
  OpenInstance* oi = vi->oiP;
  return oi == VINFO_DISCONNECTED_OI ? nullptr : oi;
}

// Slots 49 and 50 begin on a record that has its open.
Errno beginOnOpen(KernelOperation* kop, zeltVfsData_t* vfs, KARVVInfo* vi, OpenInstance** oiPP)
{
  Errno rc = beginOnRecord(kop, vfs, vi, 3);
  *oiPP = openOf(vi);
  // An open is a precondition for these two slots, hence an assertion; zeltSetSMBOplock answers
  // E_BADF for the same state.
  ASSERT_TEXT(rc != E_OK || *oiPP != nullptr, "vinfoP->oiP != NULL");
  return rc;
}

// E_OK, E_INVAL and E_ACCES go out with their values unchanged; any other error is translated to
// its classic number.
int classic(Errno rc)
{
  return rc == E_OK || rc == E_INVAL || rc == E_ACCES ? int(rc) : PelorToOruErrno(rc);
}


}  // namespace

int SMBOpenLockControl(int command, int bits, int, KARVVInfo* vi, zeltVfsData_t* vfs)
{
  int mode = bits | SMB_SHARE;
  KernelOperation kop;
  OpenInstance* oi = nullptr;
  Errno rc = beginOnOpen(&kop, vfs, vi, &oi);
  if (rc != E_OK)
    return classic(rc);
  switch (command) {
    case CMD_ACQUIRE:
    case CMD_ACQUIRE_MODE:
      // Commands 1 and 2 go through the same posix adjustment, so a release names the same bits
      // its acquire took. Commands 3 and 4 use the mode as given.
      rc = takeShare(&kop, oi, command == CMD_ACQUIRE ? posixAdjusted(&kop, mode) : mode, 0);
      break;
    case CMD_RELEASE:
    case CMD_RELEASE_MODE:
      rc = dropShare(oi, command == CMD_RELEASE ? posixAdjusted(&kop, mode) : mode);
      break;
    default:
      rc = E_INVAL;
  }
  return classic(rc);
}

int SMBOpenLockMove(int command, int bits, int fetchWord, int, KARVVInfo* vi,
                    zeltVfsData_t* vfs)
{
  int mode = bits | SMB_SHARE;
  KernelOperation kop;
  OpenInstance* oi = nullptr;
  Errno rc = beginOnOpen(&kop, vfs, vi, &oi);
  if (rc != E_OK)
    return classic(rc);
  if (command == CMD_ACQUIRE)
    mode = posixAdjusted(&kop, mode);
  return classic(takeShare(&kop, oi, mode, fetchWord));
}

// Reads the counts atomically and needs no mutex, so breakSMBOplock can call it while the file's
// mutex is dropped. Exclusive is tested first, as the stronger answer.
int SMBGetOplockState(void* file)
{
  auto* of = static_cast<OpenFile*>(file);
  if (of == nullptr)
    return smbOplockNone;
  if (__atomic_load_n(&of->smbOpLkLk.nOplocksExclusive, __ATOMIC_ACQUIRE) > 0)
    return smbOplockExclusive;
  if (__atomic_load_n(&of->smbOpLkLk.nOplocksShared, __ATOMIC_ACQUIRE) > 0)
    return smbOplockShared;
  return smbOplockNone;
}

int zeltSetSMBOplock(zeltVfsData_t* vfs, cxiNode_t*, KARVVInfo* vi, int accessWant,
                     int oplockWant, void* breakArg, int* grantedP)
{
  *grantedP = smbOplockNone;
  KernelOperation kop;
  Errno rc = beginOnRecord(&kop, vfs, vi, 1);
  if (rc != E_OK)
    return rc;
  OpenInstance* oi = openOf(vi);
  if (oi == nullptr)
    return E_BADF;
  // An oplock asks for an access to go with it, and a grant needs somewhere
  // to send its break.
  if ((accessWant == opAccessNone && oplockWant > smbOplockNone) || accessWant < OPLOCK_KEEP ||
      accessWant > opAccessWrite || oplockWant < OPLOCK_KEEP || oplockWant > smbOplockExclusive ||
      (oplockWant > smbOplockNone && breakArg == nullptr && oi->breakArgP == nullptr))
    return E_INVAL;
  OpenFile* of = oi->ofP;
  if ((of->metadata.inode.h.mode & 0xF000) != 0x8000)
    return E_INVAL;   // oplocks are for regular files
  // updateOplockM runs with the file's mutex held, here and in breakOplockM.
  if ((rc = of->mutex.kAcquire()) != E_OK)
    return rc;
  OplockMode granted = smbOplockNone;
  rc = of->smbOpLkLk.updateOplockM(oi, accessWant, oplockWant, breakArg, &granted);
  if (rc != E_DAEMON_DEATH)
    of->mutex.release();
  *grantedP = granted;
  return rc;
}

int zeltClampLocks(zeltVfsData_t* vfs, void*, unsigned clamp)
{
  bool matched = false;
  karv_mounts_lock();
  for (zeltVfsData_t* m = karv_mount_list; m != nullptr; m = m->next) {
    // A null vfs selects every mount in the list. With an empty list nothing matches and the
    // result is 1.
    if (vfs != nullptr && m != vfs)
      continue;
    if (clamp & 1)
      m->clampFlags |= VFS_LOCKS_CLAMPED;
    else
      m->clampFlags &= ~VFS_LOCKS_CLAMPED;
    matched = true;
  }
  karv_mounts_unlock();
  if (!matched)
    return 1;
  // Only freeing calls Retry, and only after the flags are changed and the list lock is dropped.
  if ((clamp & 1) == 0)
    Retry(1, nullptr);
  return 0;
}

int zeltReserveShare(void* handle, void* record, zeltVfsData_t* vfs, int flags, int bits)
{
  KernelOperation kop;
  Errno rc = beginServerCall(&kop, vfs, record);
  if (rc != E_OK)
    return rc;
  auto* vi = static_cast<KARVVInfo*>(record);
  // A caller that already holds the record's mutex says so in flags; it is then neither taken nor
  // released here.
  bool lock = !(flags & RS_HAVE_VINFO_LOCK);
  if (lock)
    vinfoLock(vi);
  OpenInstance* oi = openOf(vi);
  int cur = oi != nullptr ? oi->smbShareHeld : 0;
  bits &= SMB_SHARE_BITS;
  if (oi == nullptr) {
    rc = E_BADF;
  } else if (flags & RS_RELEASE) {
    // Only bits really held are released; asking to release none of them succeeds without a call.
    rc = (cur & bits) ? Errno(setSMBOpenLockControl(handle, vi, CMD_RELEASE, cur & bits)) : E_OK;
  } else if (cur & SHARE_ACCUMULATES) {
    rc = (bits & ~cur) ? Errno(setSMBOpenLockControl(handle, vi, CMD_ACQUIRE, bits & ~cur)) : E_OK;
  } else if (bits != cur) {
    // Moves from cur to bits by giving up the surplus and then taking what is lacking. With sample
    // masks cur 3 and bits 6, it releases 1 and acquires 4, and 2 stays held throughout. If the
    // release fails, nothing is acquired.
    rc = Errno(setSMBOpenLockControl(handle, vi, CMD_RELEASE, cur & ~bits));
    if (rc == E_OK)
      rc = Errno(setSMBOpenLockControl(handle, vi, CMD_ACQUIRE, bits & ~cur));
  }
  if (lock)
    vinfoUnlock(vi);
  return rc;
}

int zeltReserveDelegation(void* handle, void* record, zeltVfsData_t* vfs, int want, int flags,
                          void* breakArg, void* recall)
{
  KernelOperation kop;
  Errno rc = beginServerCall(&kop, vfs, record);
  if (rc != E_OK)
    return rc;
  auto* vi = static_cast<KARVVInfo*>(record);
  bool release = (flags & RS_RELEASE) != 0;
  // The release flag and a want of 0 must come together: flags 2 with want 1 is refused, and so is
  // flags 0 with want 0. The test stands before the lock, so this return has nothing to unlock.
  if (want < smbOplockNone || want > smbOplockExclusive || release != (want == 0))
    return E_INVAL;
  bool lock = !(flags & RS_HAVE_VINFO_LOCK);
  if (lock)
    vinfoLock(vi);
  OpenInstance* oi = openOf(vi);
  int granted = smbOplockNone;
  if (oi == nullptr || oi->ofP == nullptr) {
    rc = E_BADF;
  } else if (want == smbOplockNone) {
    rc = Errno(setSMBOplock(handle, vi, opAccessNone, smbOplockNone, breakArg, &granted));
    ASSERT(rc == E_OK || rc == E_NOT_MOUNTED);
    oi->delegCallbackP = nullptr;
  } else {
    int access = want == smbOplockExclusive ? opAccessWrite : opAccessRead;
    rc = Errno(setSMBOplock(handle, vi, access, want, breakArg, &granted));
    // The recall is stored only for a full grant. It also marks the open as a delegation for
    // breakOplockM, which then waits for the holder.
    if (rc == E_OK && granted == want) {
      oi->delegCallbackP = recall;
    } else if (rc == E_OK) {
      // A lesser grant is of no use as a delegation: with want 2 and granted 1, the shared oplock
      // is given back and the caller gets E_AGAIN.
      if (granted != smbOplockNone) {
        Errno back =
            Errno(setSMBOplock(handle, vi, opAccessNone, smbOplockNone, breakArg, &granted));
        ASSERT(back == E_OK || back == E_NOT_MOUNTED);
      }
      rc = E_AGAIN;
    }
  }
  if (lock)
    vinfoUnlock(vi);
  return rc;
}

Errno breakDelegation(void* breakArg, void* recall, int held)
{
  reinterpret_cast<void (*)(void*)>(recall)(breakArg);
  // An NFSv4 thread does not wait for an exclusive delegation to come back. E_AGAIN makes
  // breakSMBOplock return before its wait.
  if (held == smbOplockExclusive && cxiIsNFS4Thread())
    return E_AGAIN;
  return E_OK;
}

Errno breakSMBOplock(uint32_t, uint32_t, uint32_t, int held, int newMode, void* breakArg,
                     OpenFile* of, void* recall, int waitLimit)
{
  if (breakArg != nullptr) {
    Errno rc = recall != nullptr ? breakDelegation(breakArg, recall, held)
                                 : Errno(cxiBreakOplock(breakArg, newMode));
    if (rc != E_OK)
      return rc;
  }
  // A shared oplock without a recall needs no answer from its holder, so there is nothing to wait
  // for.
  if (recall == nullptr && held != smbOplockExclusive)
    return E_OK;
  cxiWaitForBreak(of, held, waitLimit);
  // The file's state after the wait decides, not the wait itself. With held 2, a state of 1 or 0
  // is success; a state still at 2 gives E_ACCES, which breakOplockM takes as a holder that did
  // not answer.
  return SMBGetOplockState(of) < held ? E_OK : E_ACCES;
}

// The module's break: the holder is asked through its server and, for an
// exclusive oplock or a delegation, waited for; a shared holder is told
// and set to none here.
Errno SMBOpLkLkObj::breakOplockM(OpenInstance* holder, OplockMode newMode, int reason)
{
  OpenFile* of = holder->ofP;
  bool waits = holder->delegCallbackP != nullptr || holder->smbOplock == smbOplockExclusive;
  // Counted before the mutex is dropped, and taken back below once it is held again.
  if (waits)
    of->oplockChangeWaiters++;
  // Revoke wins over NFS: a reason of 3 gives a limit of 1, NFS alone 3, anything else 30.
  int limit = (reason & BREAK_FOR_REVOKE) ? 1 : (reason & BREAK_FOR_NFS) ? 3 : 30;
  int held = holder->smbOplock;
  // The holder comes down through zeltSetSMBOplock, which needs this mutex, so waiting with it
  // held would block the very change awaited.
  of->mutex.release();
  Errno rc = breakSMBOplock(uint32_t(of->key.w[0]), uint32_t(of->key.w[1]),
                            uint32_t(of->key.w[2]), held, newMode, holder->breakArgP, of,
                            holder->delegCallbackP, limit);
  // This return leaves the mutex unheld, and kxBreakOplockM relies on that: it releases after any
  // result but E_DAEMON_DEATH.
  if (of->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  holder->delegCallbackP = nullptr;
  if (waits)
    of->oplockChangeWaiters--;
  KTRACE(TRACE_SMB, 2, 0x5B0E0003, 4, long(holder), long(held), long(newMode), long(rc));
  // A holder that did not come down in time loses the oplock all the same:
  // a server that does not answer must not keep every other open out.  Its
  // break stays queued for it.
  if (rc == E_ACCES && holder->ofP == of && holder->smbOplock > newMode) {
    // The mutex was dropped meanwhile, so the condition checks anew that the holder still belongs
    // to this file and is still above newMode.
    OplockMode granted = smbOplockNone;
    rc = updateOplockM(holder, OPLOCK_KEEP, newMode, nullptr, &granted);
  }
  if (rc != E_OK)
    return rc;
  if (held == smbOplockShared) {
    OplockMode granted = smbOplockNone;
    updateOplockM(holder, OPLOCK_KEEP, smbOplockNone, nullptr, &granted);
  }
  return holder->smbOplock > newMode ? E_OPLOCK_NOT_BROKEN : E_OK;
}

// Entered with the file's mutex held. It returns with the mutex held too, except on
// E_DAEMON_DEATH.
Errno SMBOpLkLkObj::acquireOplockTokenM(OpenFile* of, int tmWant, int flags)
{
  int tm = ctMode;
  // The token already held is strong enough, so its mode is recorded as the effective one and the
  // mutex is never dropped.
  if (lmStrictlyStrongerOrEqual[tm][tmWant]) {
    ASSERT_TEXT(lmStrictlyStrongerOrEqual[tm][eff_token_mode],
                "lmStrictlyStrongerOrEqual[tm][eff_token_mode]");
    eff_token_mode = uint8_t(tm);
    return E_OK;
  }
  // The token is acquired without the mutex, so file state the caller read earlier may have
  // changed by the time this returns.
  of->mutex.release();
  Errno rc = kShHashAcquireToken(of, otSMBOpLk, short(tmWant), flags);
  if (rc == E_DAEMON_DEATH)
    return rc;
  if (of->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  return rc;
}

void smbOplockNotify(OpenFile* of)
{
  cxiOplockNotify(of);
}

int kxBreakOplockM(long lockObj, long holder, long newMode, long flags)
{
  if (!(cxiGetPid() == DaemonPID || cxiIsSuperUser()))
    return E_PERM;
  auto* lk = reinterpret_cast<SMBOpLkLkObj*>(lockObj);
  auto* oi = reinterpret_cast<OpenInstance*>(holder);
  if (lk == nullptr || oi == nullptr)
    return E_INVAL;
  return withSegmentHold([&]() -> Errno {
    OpenFile* of = oi->ofP;
    // Both pointers arrive as plain numbers. The lock object must be the one inside the holder's
    // own file, or the break would lock one file and change another.
    if (of == nullptr || &of->smbOpLkLk != lk)
      return E_INVAL;
    if (of->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    Errno rc = lk->breakOplockM(oi, OplockMode(newMode), int(flags));
    if (rc != E_DAEMON_DEATH)
      of->mutex.release();
    return rc;
  });
}

// The daemon's start and end of the servers' break queues (codes 115, 116).
int kxOplockInit() { return kxIsDaemonOrRoot() ? cxiInitBreakQ() : E_PERM; }
int kxOplockTerm() { return kxIsDaemonOrRoot() ? cxiTermBreakQ() : E_PERM; }

int kxOplockNotify(long file)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  cxiOplockNotify(reinterpret_cast<void*>(file));
  return 0;
}

const char* smbCommand_id2name(int command)
{
  // Only commands 1 and 2 have names; 3 and 4 give "Unknown".
  return command == CMD_ACQUIRE ? "Acquire" : command == CMD_RELEASE ? "Release" : "Unknown";
}

int smbOps_id2name(int op) { return op; }
