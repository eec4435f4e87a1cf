// The module's fcntl operations: clearing an object's record locks of other
// owners, by asking the lock table for a conflicting lock until none is left,
// and the fcntl commands themselves over the file's fcntl range token.
#include "kernext/linux/FcntlOps.h"

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/OpenFile.h"
#include "kernext/FcntlCommand.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"

namespace {
constexpr int LF_FCNTL = 0x8000000;   // the file lock of an fcntl command
}  // namespace

int zeltFcntlReset(void* advObjP, int pid)
{
  for (;;) {
    cxiFlock_t lock{};
    lock.l_type = CXI_F_WRLCK;
    lock.l_pid = uint32_t(pid);
    lock.l_owner = cxiGetFcntlOwner(nullptr);
    int rc = cxiFcntlLock(advObjP, CXI_F_GETLK, &lock, nullptr, nullptr);
    ASSERT(rc == 0);
    if (lock.l_type == CXI_F_UNLCK) return 0;
    // The found lock's owner gives up the whole file.
    lock.l_type = CXI_F_UNLCK;
    lock.l_whence = 0;
    lock.l_start = 0;
    lock.l_len = 0;
    rc = cxiFcntlLock(advObjP, CXI_F_SETLK, &lock, nullptr, nullptr);
    ASSERT(rc == 0);
  }
}

int zeltFcntl(KernelOperation* kop, zeltVfsData_t* vfs, void* vP, void* advObjP, cxiFlock_t* flP,
              zeltNode_t* node, int64_t offset, cxiFlock_t* lck, int cmd,
              cxiFcntlRetry_t retryFcn, unsigned long* retryIdOut, ext_cred_t*)
{
  ASSERT_TEXT(retryFcn == nullptr, "!retry_fcn");
  ASSERT_TEXT(flP != nullptr, "flP");
  ASSERT_TEXT(vP == nullptr, "!vP");
  KernelOperation own;
  if (kop == nullptr) {
    kop = &own;
    own.context = 1;
    if (Errno e = own.holdDaemonSeg(vfs, 1)) return PelorToOruErrno(e);
  }
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmNone, node->fileId, lck->l_whence == 2 ? LockModes::rf : LockModes::ro,
                      &of, &wl, LF_FCNTL);
  if (rc != E_OK) return PelorToOruErrno(rc);
  rc = fcntlCommand(kop, vfs, of, &wl, advObjP, flP, lck, cmd, offset, retryIdOut);
  unlockFile(of, wl);
  return PelorToOruErrno(rc);
}
