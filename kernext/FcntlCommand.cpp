// fcntlCommand (see FcntlCommand.h).  The revoke lock is held from the
// token's test to the host's answer, and every unlock takes it too, so a
// blocked request has recorded its blocker before any unlock can retry it.
#include "kernext/FcntlCommand.h"

#include <cstring>

#include "fs/cache/OpenFile.h"
#include "kernext/FcntlAcquire.h"
#include "kernext/KernelOperation.h"
#include "kernext/RecLocks.h"
#include "logger/Assert.h"

namespace {
constexpr uint64_t LAST_BYTE = ByteRange::infinity;
}  // namespace

Errno fcntlRange(const cxiFlock_t& lck, int64_t offset, int64_t size, ByteRange* rP)
{
  int64_t base;
  switch (lck.l_whence) {
    case 0: base = 0; break;
    case 1: base = offset; break;
    case 2: base = size; break;
    default: return E_INVAL;
  }
  if (lck.l_start > INT64_MAX - base) return E_INVAL;
  int64_t start = lck.l_start + base;
  if (start < 0) return E_INVAL;
  if (lck.l_len < 0) {
    // Locks the bytes before start.
    if (lck.l_len == INT64_MIN || start + lck.l_len < 0) return E_INVAL;
    *rP = {uint64_t(start + lck.l_len), uint64_t(start - 1)};
  } else if (lck.l_len == 0) {
    *rP = {uint64_t(start), LAST_BYTE};
  } else {
    if (lck.l_len - 1 > INT64_MAX - start) return E_INVAL;
    *rP = {uint64_t(start), uint64_t(start + lck.l_len - 1)};
  }
  return rP->start > rP->end ? E_INVAL : E_OK;
}

namespace {

int modeOf(int16_t type)
{
  switch (type) {
    case CXI_F_WRLCK: return BRLock::xw;
    case CXI_F_RDLCK: return BRLock::ro;
    case CXI_F_UNLCK: return BRLock::nl;
    default: return -1;
  }
}

bool mountGone(zeltVfsData_t* vfs)
{
  return !(vfs->vfsFlags & VFS_MOUNTED) || (vfs->vfsFlags & VFS_UNMOUNTING);
}

// One request under the file's lock, with the sleeper of its waits; the
// host's table sees the range from its first byte.
Errno fcntlLocked(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, WhatLocked* wl,
                  void* advObjP, cxiFlock_t* flP, cxiFlock_t* lck, int cmd, int tag,
                  const ByteRange& r, int mode, unsigned long* retryIdOut, RecLockSleeper* s,
                  bool* haveRevokeLockP)
{
  uint32_t flags = FCNTL_REQ_ALWAYS | (cmd == CXI_F_SETLK ? FCNTL_REQ_NOWAIT : 0) |
                   (cmd == CXI_F_GETLK ? FCNTL_REQ_TEST : 0) | (tag ? FCNTL_REQ_TAGGED : 0);
  bool unlock = lck->l_type == CXI_F_UNLCK;
  *flP = *lck;
  flP->l_whence = 0;
  flP->l_start = int64_t(r.start);
  flP->l_len = r.end == LAST_BYTE ? 0 : int64_t(r.end - r.start + 1);
  flP->l_owner = cxiGetFcntlOwner(nullptr);
  for (;;) {
    s->lock = *flP;
    if (!unlock) {
      char granted = 0;
      FcntlAcquireReq q{wl, of, advObjP, s, mode, flags, cmd, r, tag};
      Errno rc = fcntlAcquire(kop, vfs, q, &granted, haveRevokeLockP);
      if (rc == FCNTL_RETRY) continue;
      if (rc != E_OK) return rc;
      if (granted < mode) {
        ASSERT_TEXT(flags & FCNTL_REQ_TEST, "flags & 0x000800");
        cxiFlock_t remote;
        GetFlock(s, &remote);
        // No lock there: the local locks answer.
        if (remote.l_type != CXI_F_UNLCK) {
          *lck = *flP = remote;
          return E_OK;
        }
      }
    } else if (!*haveRevokeLockP) {
      RLlockRevoke(of);
      *haveRevokeLockP = true;
    }
    bool waits = cmd == CXI_F_SETLKW && !unlock;
    unsigned long retryId = 0;
    if (waits) {
      int e = waitForFlock(s, nullptr, opEnqueLockVfs, &retryId);
      ASSERT_TEXT(e == 0 && retryId == reinterpret_cast<unsigned long>(s),
                  "localRetryId == (ulong)sleepElement");
    }
    if (kop->nPages != 0) kop->resetPageUsage();
    void* record = nullptr;
    int rc = cxiFcntlLock(advObjP, cmd, flP, waits ? PelorRetry : nullptr, waits ? &record : nullptr);
    if (unlock && retryIdOut) *retryIdOut = 0;
    ASSERT_TEXT(!unlock || rc != E_AGAIN, "lckdat->l_type != 2 || rc != 11");
    if (cmd == CXI_F_GETLK) *lck = *flP;
    if (!waits || rc != E_AGAIN) {
      if (waits) waitForFlock(s, nullptr, opDequeLockVfs, nullptr);
      return Errno(rc);
    }
    // Blocked by a local lock: the revoke lock has kept every unlock out
    // until the blocker is recorded, so its retry cannot be missed.
    s->filockp = record;
    RLunLockRevoke(of);
    *haveRevokeLockP = false;
    int had = kop->releaseMBUsageRight();
    int w = waitForFlock(s, record, opWaitLockVfs, nullptr);
    if (had) kop->waitMBUsageRight();
    // Told or interrupted, the host's blocked request is done with.
    cxiFcntlUnblock(record);
    if (w == E_INTR) return E_INTR;
    if (mountGone(vfs) || s->result == E_NOT_MOUNTED) return E_NOT_MOUNTED;
  }
}

}  // namespace

Errno fcntlCommand(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, WhatLocked* wl,
                   void* advObjP, cxiFlock_t* flP, cxiFlock_t* lck, int cmd, int64_t offset,
                   unsigned long* retryIdOut)
{
  int tag = 0;
  if (cmd > FCNTL_CMD_TAGGED) {
    tag = (cmd >> 16) & 0xFFFF;
    cmd &= FCNTL_CMD_TAGGED;
  }
  ByteRange r{};
  int mode = modeOf(lck->l_type);
  Errno rc = fcntlRange(*lck, offset, of->metadata.inode.h.fileSize, &r);
  if (rc == E_OK && mode < 0) rc = E_INVAL;
  if (rc != E_OK) return rc;
  RecLockSleeper* s = static_cast<RecLockSleeper*>(cxiMallocPinned(sizeof *s));
  if (s == nullptr) return E_NOMEM;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  RecLockSleeperInit(s);
  bool haveRevokeLock = false;
  rc = fcntlLocked(kop, vfs, of, wl, advObjP, flP, lck, cmd, tag, r, mode, retryIdOut, s,
                   &haveRevokeLock);
  cxiBlockingMutexTerm(&s->mutex);
  cxiFreePinned(s);
  if (haveRevokeLock) RLunLockRevoke(of);
  return rc;
}
