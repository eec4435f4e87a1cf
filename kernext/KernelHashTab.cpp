// The kernel's side of the shared hash tables: its look-up, which reuses
// free objects in place and asks the daemon only when there are none; its
// release of holds, whose last one always goes back to the daemon; the four
// hash requests; and the registry and revoke-mutex calls of the daemon.
#include <cstring>

#include "classes/basic/CpuStripes.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelState.h"
#include "lockmgr/HashRequestParms.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/host/Cxi.h"

void* KernelRevokeMutexP = nullptr;

SharedSeg* lockSegment() { return (SharedSeg*)SharedSegmentBase; }

namespace {

BaseCacheObj* loadLink(BaseCacheObj* const* linkP) { return __atomic_load_n(linkP, __ATOMIC_RELAXED); }

// Every look-up of every block takes the table mutex, and what it writes
// under it (the object found, its mutex, its neighbours on the list, the
// list's head and recently-used end, the list's count) was most often
// written last on other CPUs: asked for before the mutex is taken, those
// lines arrive together instead of one after the other while the mutex is
// held, and a holder preempted there is rarer.  Only the bucket's word and
// the object it names are read; what they hold is not relied on, the
// look-up under the mutex reads them again.
void warmLookup(SharedHashTab* htP, const ObjKey& key)
{
  BaseCacheObj* head = &htP->lruListHead[0];
  prefetchLinesForWrite(head, sizeof *head);
  prefetchLinesForWrite(loadLink(&head->lruPrevP), sizeof(BaseCacheObj));
  prefetchLinesForWrite(&htP->lruCount[0], sizeof htP->lruCount[0]);
  BaseCacheObj* p = loadLink(&htP->buckets[key.bucketOf((uint32_t)htP->nbuckets)]);
  if (p == nullptr)
    return;
  prefetchLinesForWrite(p, sizeof(CacheObj));
  prefetchLinesForWrite(loadLink(&p->lruNextP), sizeof(BaseCacheObj));
  prefetchLinesForWrite(loadLink(&p->lruPrevP), sizeof(BaseCacheObj));
}

}  // namespace

Errno SharedHashTab::lookupAndHold(CacheObj** cPP, const ObjKey& key, StripeGroup* sgP, int flags)
{
  *cPP = nullptr;
  warmLookup(this, key);
  Errno e = htMutex.kAcquire();
  if (e)
    return e;
  BaseCacheObj* p = findInChain(key);
  if (p != nullptr && !p->isCompact()) {
    CacheObj* cP = (CacheObj*)p;
    if (!(flags & LO_COMPACTOK))
      makeRegularMRU(cP);
    e = cP->mutex.kAcquire();   // before the table mutex goes: nobody can remove it
    htMutex.release();
    if (e)
      return e;
    cP->holdCount++;
    *cPP = cP;
    return E_OK;
  }
  if (p != nullptr && (flags & LO_COMPACTOK)) {
    makeCompactMRU(p);
    stats[hsCHits]++;
    *cPP = (CacheObj*)p;   // under the table mutex, hold count untouched
    return E_OK;
  }
  // Expanding a compacted file comes with compaction; until then the daemon
  // does it (message 20).
  if (p == nullptr && (flags & LO_NOFETCH)) {
    htMutex.release();
    return E_NEEDS_FETCH;
  }
  if (regularFreeP == nullptr || p != nullptr) {
    htMutex.release();
    CacheObj* cP = nullptr;
    e = kShHashLookup(sgP, obj_class, key, &cP);
    if (e)
      return e;
    e = cP->mutex.kAcquire();
    if (e)
      return e;
    *cPP = cP;
    return E_OK;
  }
  CacheObj* cP = (CacheObj*)regularFreeP;
  e = cP->mutex.kAcquire();
  if (e) {
    htMutex.release();
    return e;
  }
  regularFreeP = cP->hashNextP;
  cP->hashNextP = nullptr;
  nRegularFree--;
  stats[hsReused]++;
  initNewObject(cP, key, sgP);
  insertNew(cP);
  htMutex.release();
  *cPP = cP;
  return E_OK;
}

// The caller holds the object's mutex, or its table's for a compacted one.
void CacheObj::cacheObjHoldM() { holdCount++; }

void CacheObj::cacheObjReleM()
{
  if (isCompact()) {
    // Its table's mutex guards it; a hold counted on it goes back too, or
    // the object could never leave the cache.
    if (holdCount > 0)
      holdCount--;
    tableOfClass(getObjClass())->htMutex.release();
    return;
  }
  if (holdCount > 1) {
    holdCount--;
    mutex.release();
    return;
  }
  // Only the daemon moves objects to lists, compacts or destroys them.
  mutex.release();
  kShHashRelease(this);
}

Errno kShHashLookup(StripeGroup* sgP, unsigned short objClass, const ObjKey& key, CacheObj** cPP)
{
  MBHashLookupParms p;
  std::memset(&p, 0, sizeof p);
  p.sgP = sgP;
  p.obj_class = objClass;
  p.key = key;
  *cPP = nullptr;
  Errno e = kSendHashRequest(nullptr, mbHashLookup, &p, sizeof p, 1);
  if (e)
    return e;
  if (p.result == E_OK)
    *cPP = p.cP;
  return p.result;
}

namespace {

// A fetch or token request for the calling kernel thread, sent and waited for.
Errno sendFetchRequest(void* kop, int type, CacheObj* cP, unsigned short objType, short mode,
                       int flags, void* params, int paramLen)
{
  MBHashFetchParms p;
  std::memset(&p, 0, sizeof p);
  p.cP = cP;
  p.obj_type = objType;
  p.lockMode = mode;
  p.flags = flags;
  p.kernelTid = cxiGetThreadId();
  p.argLen = paramLen;
  if (paramLen)
    std::memcpy(p.args, params, paramLen);
  Errno e = kSendHashRequest(kop, type, &p, sizeof p, 1);
  return e ? e : p.result;
}

}  // namespace

Errno kShHashFetch(void* kop, CacheObj* cP, unsigned short objType, short lockMode, int flags,
                   void* params, int paramLen)
{
  if (paramLen < 0 || paramLen > HashFetchArgsMax)
    return E_INVAL;
  return sendFetchRequest(kop, mbHashFetch, cP, objType, lockMode, flags, params, paramLen);
}

Errno kShHashAcquireToken(CacheObj* cP, unsigned short objType, short mode, int flags)
{
  return sendFetchRequest(nullptr, mbHashAcquireToken, cP, objType, mode, flags, nullptr, 0);
}

Errno kShHashRelease(CacheObj* cP)
{
  MBHashReleaseParms p{cP};
  return kSendHashRequest(nullptr, mbHashRelease, &p, sizeof p, 0);
}

int kxRegisterObjType(long oclass, long otype, long offset, long isBR)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  // Refused rather than asserted: the values come across the device.
  if (oclass < 1 || oclass > 7 || otype < 1 || otype > 12 || offset < 0)
    return E_INVAL;
  initObjTab((unsigned short)oclass, (unsigned short)otype, (int)offset, (unsigned)isBR);
  return 0;
}

int kxInitializeRevokeTab(unsigned long revokeMutexP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  KernelRevokeMutexP = (void*)revokeMutexP;
  return 0;
}
