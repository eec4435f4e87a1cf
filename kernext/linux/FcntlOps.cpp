// The module's fcntl operations: clearing an object's record locks of other
// owners, by asking the lock table for a conflicting lock until none is left.
#include "kernext/linux/FcntlOps.h"

#include "logger/Assert.h"
#include "platform/host/Cxi.h"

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
