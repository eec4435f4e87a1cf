// fcntlAcquire (see FcntlAcquire.h): the revoke lock is taken before the
// token is tested, so that a revoke of the range cannot pass between the
// test and the host's lock call; it is let go while the daemon is asked.
#include "kernext/FcntlAcquire.h"

#include <cstring>

#include "fs/cache/FileRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "kernext/ByteRangeTokens.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "tm/ClientRangeToken.h"

namespace {

// The token request data: the sleeper, its sleep and the command's tag,
// which the revoking node sends back with its answer.
AcquireData acquireData(RecLockSleeper* s, int tag)
{
  AcquireData ad{};
  uint64_t cookie = reinterpret_cast<uintptr_t>(s);
  std::memcpy(ad.bytes, &cookie, sizeof cookie);
  std::memcpy(ad.bytes + 8, &s->seq, sizeof s->seq);
  std::memcpy(ad.bytes + 12, &tag, sizeof tag);
  return ad;
}

void giveUpInodeLock(KernelOperation* kop, const FcntlAcquireReq& q)
{
  if (q.wlP == nullptr || q.wlP->inodeLockMode == LkObj::nl) return;
  if (q.ofP->mutex.kAcquire() == E_OK) {
    q.ofP->inodeLk.unlock_vfs_m(q.ofP, LkObj::LockModeEnum(q.wlP->inodeLockMode));
    q.ofP->mutex.release();
  }
  q.wlP->inodeLockMode = LkObj::nl;
  if (kop->nPages != 0) kop->resetPageUsage();
}

bool mountUsable(zeltVfsData_t* vfs)
{
  return vfs != nullptr && (vfs->vfsFlags & VFS_MOUNTED) && !(vfs->vfsFlags & VFS_UNMOUNTING);
}

// Waits on the sleeper of the acquire queue without the mailbox usage right.
int waitForToken(KernelOperation* kop, RecLockSleeper* s)
{
  int had = kop->releaseMBUsageRight();
  int rc = waitForFlock(s, nullptr, opWaitTokenVfs, nullptr);
  if (had) kop->waitMBUsageRight();
  return rc;
}

uint32_t markOf(int cmd) { return cmd == CXI_F_GETLK ? rlsGetLock : rlsSetLock; }

// Another node holds a conflicting lock (the daemon answered 16): what the
// command makes of the wait for that node's answer.
Errno afterConflict(KernelOperation* kop, zeltVfsData_t* vfs, const FcntlAcquireReq& q, bool* haveP)
{
  RLunLockRevoke(q.ofP);
  *haveP = false;
  int w = waitForToken(kop, q.sleeper);
  int result = q.sleeper->result;
  if (q.cmd == CXI_F_GETLK) {
    if (w == E_INTR) return E_AGAIN;
    if (w) return Errno(w);
    if (result) return Errno(result);
    RLlockRevoke(q.ofP);
    *haveP = true;
    return E_OK;   // the sleeper now describes the conflicting lock
  }
  if (w) return Errno(w);
  // The holder's daemon tells a no-wait requester of its local conflict
  // with 16; the kernel's own table would have said 11.
  if (q.cmd == CXI_F_SETLK && (result == E_AGAIN || result == E_BUSY)) return E_ACCES;
  if (result) return Errno(result);
  return mountUsable(vfs) ? FCNTL_RETRY : E_NOT_MOUNTED;
}

}  // namespace

Errno fcntlAcquire(KernelOperation* kop, zeltVfsData_t* vfs, const FcntlAcquireReq& q,
                   char* grantedModeP, bool* haveRevokeLockP)
{
  ASSERT_TEXT(q.advObjP != nullptr, "advObjP");
  *haveRevokeLockP = false;
  if (q.mode == BRLock::nl) return E_OK;
  *grantedModeP = BRLock::nl;
  if (!multiNode) {
    // No other node can hold fcntl tokens.
    giveUpInodeLock(kop, q);
    RecLockSleeperInit(q.sleeper);
    RLlockRevoke(q.ofP);
    *haveRevokeLockP = true;
    *grantedModeP = char(q.mode);
    return E_OK;
  }
  RLlockRevoke(q.ofP);
  *haveRevokeLockP = true;
  if (q.wlP != nullptr && q.wlP->inodeLockMode != LkObj::nl) {
    q.ofP->advLkObjP = q.advObjP;
    giveUpInodeLock(kop, q);
  }
  Errno rc = E_OK;
  for (;;) {
    RecLockSleeper* s = q.sleeper;
    RecLockSleeperInit(s);
    AcquireData ad = acquireData(s, q.tag);
    if ((vfs->clampFlags & VFS_LOCKS_CLAMPED) && s->lock.l_vfs != 1) {
      s->state |= markOf(q.cmd);
      RLunLockRevoke(q.ofP);
      *haveRevokeLockP = false;
      waitForFlock(s, nullptr, opEnqueTokenVfs, nullptr);
      int w = waitForToken(kop, s);
      *grantedModeP = BRLock::nl;
      if (w) {
        rc = Errno(w);
        break;
      }
      RLlockRevoke(q.ofP);
      *haveRevokeLockP = true;
      continue;
    }
    q.ofP->mutex.kAcquire();
    rc = q.ofP->fcntlLk.crtTestRange(q.ofP, q.range, q.mode);
    q.ofP->mutex.release();
    if (rc == E_OK) {
      *grantedModeP = char(q.mode);
      return E_OK;
    }
    if (rc != E_BR_NOTCOVERED) break;
    s->state |= markOf(q.cmd);
    unsigned long retryId = 0;
    int e = waitForFlock(s, nullptr, opEnqueTokenVfs, &retryId);
    ASSERT_TEXT(e == 0, "rc == 0");
    ASSERT_TEXT(retryId == reinterpret_cast<unsigned long>(s),
                "*localRetryIdP == (unsigned long)sleepElement");
    RLunLockRevoke(q.ofP);
    *haveRevokeLockP = false;
    ByteRange granted = q.range;
    char got = BRLock::nl;
    rc = kKVLAcquireFcntlBRT(kop, q.ofP, q.mode, ByteRangeData{q.range}, ad, int(q.flags),
                             &granted, &got);
    RLlockRevoke(q.ofP);
    *haveRevokeLockP = true;
    bool grantedOk = rc == E_OK && got >= q.mode;
    if (grantedOk || rc != E_BUSY) {
      e = waitForFlock(s, nullptr, opDequeTokenVfs, nullptr);
      ASSERT_TEXT(e == 0, "rc == 0");
    }
    if (grantedOk) continue;   // the test above now finds the token
    if (rc == E_BUSY) {
      rc = afterConflict(kop, vfs, q, haveRevokeLockP);
      if (rc == E_OK) return E_OK;   // a test answered with another node's lock
      break;
    }
    if (q.cmd == CXI_F_GETLK) {
      // The host's table answers for the local locks.
      *grantedModeP = char(q.mode);
      return E_OK;
    }
    if (rc != E_FCNTL_RANGES) rc = rc == E_INVAL ? E_INVAL : E_INTR;
    break;
  }
  if (*haveRevokeLockP) {
    RLunLockRevoke(q.ofP);
    *haveRevokeLockP = false;
  }
  return rc;
}
