// The parts of cached and lock objects that the daemon and the kernel module
// share from this one source: construction, the way from a lock object to
// its cached object and back, the holder test and the statistics records.
#include "lockmgr/LkObj.h"

#include "tasking/SharedSeg.h"

#ifdef KARV_KERNEL
#include "platform/host/Cxi.h"
#endif

LkObj::LkObj(CacheObj* owner, unsigned short otype)
    : ClientToken(&owner->mutex, 55 /* "ClientToken condvar" */, otype),
      lock_state(0), xlock_state(0), lock_flags(0), status(invalid), eff_token_mode(nl),
      writer(-1), lockCond(&owner->mutex, cvLkObj), revokeP(nullptr)
{
}

CacheObj* LkObj::cacheObjP(unsigned short otype) const
{
  CacheObj* cP = (CacheObj*)((char*)this - ObjTypeOffsetTab[otype]);
  ASSERT(cP->magic == CACHEOBJ_MAGIC);
  return cP;
}

LkObj* CacheObj::lkObjP(unsigned short otype) const
{
  ASSERT_TEXT(magic == CACHEOBJ_MAGIC, "magic == 0x1fabf00d");
  ASSERT(!ObjTypeIsBRTab[otype]);
  LkObj* loP = (LkObj*)((char*)this + ObjTypeOffsetTab[otype]);
  ASSERT(loP->get_obj_type() == otype);
  return loP;
}

intptr_t LkObj::myWriterId()
{
#ifdef KARV_KERNEL
  return cxiGetThreadId();
#else
  return (intptr_t)syncHolder();
#endif
}

bool LkObj::holdsM(int m) const
{
  if (m == nl)
    return true;
  if (!lsModeHeld(lock_state, m))
    return false;
  return !lmIsSemiExclusive[m] || ctTokenType == otDMAPI || writer == myWriterId();
}

SharedHashTab* tableOfClass(int oclass)
{
  SharedSeg* seg = lockSegment();
  if (seg == nullptr || oclass < 0 || oclass >= NumObjClasses)
    return nullptr;
  return seg->SharedHashTables[oclass];
}

LockTypeStats* lockStatsOf(int otype)
{
  static LockTypeStats unmapped[NumLockStatTypes];
  SharedSeg* seg = lockSegment();
  return seg ? &seg->lockStats[otype] : &unmapped[otype];
}
