// The statistics control call: switches the module's VFS statistics on and
// off, copies the record to the caller and resets its counters; a command
// above the low four bits goes to the module's debug hook.  Any caller may
// use it, a command program on a read-only open of the device too.
#include "kernext/VfsStatCtl.h"

#include "classes/basic/Errno.h"
#include "kernext/KernelCalls.h"
#include "kernext/linux/MountOps.h"
#include "platform/host/Cxi.h"

VfsStatRecord moduleVfsStats;

namespace {

constexpr long statEnable = 0x1, statDisable = 0x2, statReset = 0x4, statCopy = VfsStatShow;
constexpr long statCommands = 0xF;   // the bits above go to the debug hook
constexpr int hookShift = 4;

void stampNow(int32_t* secP, int32_t* nsecP)
{
  uint32_t s, ns;
  cxiGetTOD(&s, &ns);
  *secP = (int32_t)s;
  *nsecP = (int32_t)ns;
}

void VFSStats_reset(VfsStatRecord& r)
{
  for (auto& e : r.e)
    e = {};
  if (__atomic_load_n(&r.enabled, __ATOMIC_RELAXED)) {
    stampNow(&r.startSec, &r.startNsec);
  } else {
    r.startSec = r.startNsec = 0;
    r.endSec = r.endNsec = 0;
  }
}

void VFSStats_enable(VfsStatRecord& r)
{
  if (__atomic_load_n(&r.enabled, __ATOMIC_RELAXED))
    return;
  __atomic_store_n(&r.enabled, 1, __ATOMIC_RELAXED);
  r.endSec = r.endNsec = 0;
  VFSStats_reset(r);
}

void VFSStats_disable(VfsStatRecord& r)
{
  if (!__atomic_load_n(&r.enabled, __ATOMIC_RELAXED))
    return;
  __atomic_store_n(&r.enabled, 0, __ATOMIC_RELAXED);
  stampNow(&r.endSec, &r.endNsec);
}

}  // namespace

int kxVFSStatCtl(long flags, long bufP, long bufLen)
{
  VfsStatRecord& r = moduleVfsStats;
  if ((flags & statEnable) && (flags & statDisable))
    return E_INVAL;
  if (flags & statEnable)
    VFSStats_enable(r);
  if (flags & statDisable)
    VFSStats_disable(r);
  if (flags & statCopy) {
    if (bufLen < (long)sizeof r)
      return E_2BIG;
    int rc = cxiCopyOut(&r, reinterpret_cast<void*>(bufP), sizeof r);
    if (rc != 0)
      return rc;
  }
  if (flags & statReset)
    VFSStats_reset(r);
  if (flags == 0 || (flags & ~statCommands) != 0)
    return kxDebugHook((int)(flags >> hookShift));
  return E_OK;
}
