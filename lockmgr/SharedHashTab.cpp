// The daemon's side of the shared hash tables: construction, the type
// registry's registration calls, look-up with hold, holds and the last
// release that gives up an object's tokens and recycles it.
#include "lockmgr/SharedHashTab.h"

#include <cstdio>
#include <new>

#include "karvd/ConfigSettings.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RevokeTab.h"
#include "logger/ErrorLog.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/Cleanup.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/KernelCalls.h"

// Indexed by object type. token_revoke stays null until registerCallbacks supplies one, and the
// revoke code tests for that.
ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];

SharedSeg* lockSegment() { return SharedSegmentBase; }

// Builds empty lists and buckets and enters the table in the segment as its last step.
// ObjTypeClassTab must already map the class's types, because the revoke tables are created from
// it.
SharedHashTab::SharedHashTab(const SharedHashTabOps* ops, unsigned short oclass,
                             unsigned int needToken, int nBuckets, int maxFreeObjs,
                             int maxCompactObjs)
    : opsP(ops), obj_class(oclass), htMutex(mtxSharedHashTable),
      htCond(&htMutex, cvSharedHashTabCond)
{
  for (int i = 0; i < nLruLists; i++) {
    BaseCacheObj* h = &lruListHead[i];
    h->initBase();
    h->key = ObjKey{{0xFFFFFFFF, 0xFFFFFFFF, oclass, (uint32_t)i}};
    h->setClassByte(oclass, i);
    h->cacheObjFlags = i >= 3 ? cofCompacted : 0;
    // A head linked to itself is an empty ring, so linking and unlinking need no null tests.
    h->lruNextP = h->lruPrevP = h;
    lruCount[i] = 0;
  }
  ASSERT(oclass > 0 && oclass < objClassMax);
  // On a single node, or with clusterType 0, the table needs no tokens and gets no revoke tables.
  need_token = (multiNode && clusterType > 0) ? (int32_t)needToken : 0;
  nbuckets = nBuckets;
  Errno e = E_OK;
  buckets = (BaseCacheObj**)shAlloc(nBuckets * (int)sizeof(BaseCacheObj*), 3, 0, &e,
                                    "SharedHashTab buckets");
  if (buckets == nullptr)
    LOGSHUTDOWN(e ? e : E_NOMEM, 0);
  for (int i = 0; i < nBuckets; i++)
    buckets[i] = nullptr;
  nRegularInUse = nCompactInUse = 0;
  ASSERT(maxCompactObjs >= 0);
  maxCompact = maxCompactObjs;
  // The fraction is cut off: 25 percent of 10 gives 2.
  maxDirCompact = (int32_t)((long double)statCacheDirPct / 100.0L * maxCompact);
  regularFreeP = compactFreeP = nullptr;
  nRegularFree = nCompactFree = 0;
  maxFree = maxFreeObjs;
  for (uint32_t& s : stats)
    s = 0;
  maxAcqSeqNo = 2;
  if (need_token)
    for (int t = 1; t < objTypeMax; t++)
      if (ObjTypeClassTab[t] == oclass)
        RevokeTab::createFor(this, t);
  ASSERT(SharedSegmentBase->SharedHashTables[oclass] == NULL);
  SharedSegmentBase->SharedHashTables[oclass] = this;
}

// Requires that no object is in use. The free objects go through the class's own delete_entry
// before the buckets are freed.
void SharedHashTab::destroy()
{
  ASSERT(nRegularInUse == 0 && nCompactInUse == 0);
  while (regularFreeP) {
    CacheObj* cP = (CacheObj*)regularFreeP;
    regularFreeP = cP->hashNextP;
    opsP->delete_entry(this, cP);
  }
  nRegularFree = 0;
  shFree(buckets, 0);
  buckets = nullptr;
  // The slot is cleared only while it still names this table, so a successor's entry survives.
  if (SharedSegmentBase->SharedHashTables[obj_class] == this)
    SharedSegmentBase->SharedHashTables[obj_class] = nullptr;
}

// Sets the default change_token each time, so a type's own routine must be registered after this
// call or it is overwritten. The kernel module is given the same registration.
void SharedHashTab::registerObjType(unsigned short oclass, unsigned short otype, int offset,
                                    unsigned int isBR)
{
  initObjTab(oclass, otype, offset, isBR);
  kxRegisterObjType(oclass, otype, offset, isBR);
  // The SMB open type's own routine comes with the share locks; until then
  // it shares the default.
  ObjTypeCallbackTab[otype].change_token = LkObj::change_token;
}

// A null argument leaves the routine already in place.
void SharedHashTab::registerCallbacks(unsigned short otype, ChangeTokenFn change,
                                      TokenRevokeFn revoke)
{
  if (change)
    ObjTypeCallbackTab[otype].change_token = change;
  if (revoke)
    ObjTypeCallbackTab[otype].token_revoke = revoke;
}

// On success the caller normally gets the object with its mutex and a hold, the table mutex
// released. With LO_COMPACTOK it may instead get a compact object with the table mutex still held
// and no hold; cacheObjReleM undoes either. On failure neither mutex is held and *cPP is null.
Errno SharedHashTab::lookupAndHold(CacheObj** cPP, const ObjKey& key, StripeGroup* sgP,
                                   int flags)
{
  *cPP = nullptr;
  htMutex.acquire();
  for (;;) {
    BaseCacheObj* p = findInChain(key);
    if (p != nullptr && !p->isCompact()) {
      CacheObj* cP = (CacheObj*)p;
      // Taken while the table mutex is still held, so there is no gap in which the object found is
      // covered by neither lock.
      cP->mutex.acquire();
      // An object that is present but not cached counts as missing unless the caller would create
      // it.
      if (!cP->cached && !(flags & LO_CREAT)) {
        cP->mutex.release();
        htMutex.release();
        return E_NOENT;
      }
      if (!(flags & LO_COMPACTOK))
        makeRegularMRU(cP);
      htMutex.release();
      ASSERT(cP->sgP == sgP || (sgP == nullptr && !(flags & LO_CREAT)));
      cP->holdCount++;
      *cPP = cP;
      return E_OK;
    }
    if (p != nullptr && (flags & LO_COMPACTOK)) {
      // The caller works on the compact form under the table mutex.
      makeCompactMRU(p);
      stats[hsCHits]++;
      *cPP = (CacheObj*)p;
      return E_OK;
    }
    // A compacted object is expanded into a full one, with or without
    // LO_CREAT.
    BaseCacheObj* compactP = p;
    if (compactP == nullptr && !(flags & LO_CREAT)) {
      htMutex.release();
      return E_NOENT;
    }
    CacheObj* cP;
    // Taking a free object keeps the table mutex throughout, so the chain search above still
    // holds.
    if (regularFreeP != nullptr) {
      cP = (CacheObj*)regularFreeP;
      regularFreeP = cP->hashNextP;
      cP->hashNextP = nullptr;
      nRegularFree--;
      stats[hsReused]++;
    } else {
      // The table mutex is dropped while the object is made, so whatever was found in the chain
      // may be out of date afterwards.
      htMutex.release();
      cP = opsP->new_entry(this);
      htMutex.acquire();
      if (cP == nullptr)
        return lookupFailed(findInChain(key), flags, E_NOMEM);
      stats[hsCreated]++;
      // Another thread may have entered the key meanwhile: look again,
      // with the new object on the free list.
      if (nRegularFree < maxFree) {
        // The next pass searches again and, if the key is still missing or compact, takes an
        // object from the free list without dropping the mutex.
        pushFree(cP);
        continue;
      }
      // Others filled the free list to its limit meanwhile, so the new object is surplus and the
      // next pass uses a free one.
      if (regularFreeP != nullptr) {
        cP->setClassByte(obj_class, lruNoList);
        htMutex.release();
        opsP->delete_entry(this, cP);
        htMutex.acquire();
        stats[hsDestroyed]++;
        continue;
      }
      // A table that keeps no free objects uses the new one at once,
      // unless the chain changed meanwhile.
      if (findInChain(key) != compactP) {
        htMutex.release();
        opsP->delete_entry(this, cP);
        htMutex.acquire();
        stats[hsDestroyed]++;
        continue;
      }
    }
    cP->mutex.acquire();
    initNewObject(cP, key, sgP);
    if (compactP == nullptr) {
      insertNew(cP);
    } else if (Errno e = expandIntoNew(compactP, cP, flags)) {
      cP->mutex.release();
      opsP->delete_entry(this, cP);
      stats[hsDestroyed]++;
      return lookupFailed(compactP, flags, e);
    }
    htMutex.release();
    *cPP = cP;
    return E_OK;
  }
}

// Puts the full object into the chain in the compact one's place. expandObject runs first, so an
// error leaves chain, lists and counts as they were. The table mutex must be held.
Errno SharedHashTab::expandIntoNew(BaseCacheObj* compactP, CacheObj* cP, int flags)
{
  ASSERT(compactP->getObjClass() == 2);
  if (Errno e = opsP->expandObject(this, compactP, cP))
    return e;
  // This mark also keeps RevokeRequest::handle from taking the object for an unused one when the
  // request has the only hold.
  cP->cacheObjFlags |= cofCompactOnRelease;
  BaseCacheObj** linkP = chainLinkOf(compactP);
  // The successor must be copied before freeCompact gives the old object away.
  cP->hashNextP = compactP->hashNextP;
  *linkP = cP;
  freeCompact(compactP);
  stats[(flags & LO_REVOKE) ? hsCRevokes : hsCExpands]++;
  nRegularInUse++;
  appendLRU(cP, 0);
  return E_OK;
}

// The failure exit of a look-up: with LO_DROPCOMPACT the compacted object
// that could not be expanded goes.  Releases the table mutex.
Errno SharedHashTab::lookupFailed(BaseCacheObj* compactP, int flags, Errno err)
{
  // After a failed allocation the chain may yield null or a full object that another thread
  // entered; a full one must stay.
  if (compactP != nullptr && compactP->isCompact() && (flags & LO_DROPCOMPACT)) {
    BaseCacheObj** linkP = chainLinkOf(compactP);
    *linkP = compactP->hashNextP;
    freeCompact(compactP);
  }
  htMutex.release();
  return err;
}

// Returns E_BUSY if any object of the stripe group remains, compact and uncached ones included. A
// full object that is still cached also fails the assertion, with its key and token count in the
// text.
Errno SharedHashTab::verifyAllGone(StripeGroup* sgP)
{
  int left = 0;
  htMutex.acquire();
  for (int b = 0; b < nbuckets; b++)
    for (BaseCacheObj* p = buckets[b]; p; p = p->hashNextP) {
      if (p->sgP != sgP)
        continue;
      left++;
      if (!p->isCompact() && p->cached) {
        CacheObj* cP = (CacheObj*)p;
        char text[256];
        snprintf(text, sizeof text,
                 "verifyAllGone failed: sgP 0x%08lX, obj_class %s, key %08X:%08X:%08X:%08X, "
                 "cacheObjFlags 0x%X, tokenCount %d cached %d",
                 (unsigned long)sgP, ObjClassNameTab[obj_class], p->key.w[0], p->key.w[1],
                 p->key.w[2], p->key.w[3], p->cacheObjFlags, cP->countTokens(), p->cached);
        ASSERTRC(cP->cached == false, 0, 0, text);
      }
    }
  htMutex.release();
  return left ? E_BUSY : E_OK;
}

void CacheObj::cacheObjHoldM()
{
  ASSERT(mutex.isLockedBySelfOrEnded());
  holdCount++;
}

// A compact object came from lookupAndHold under the table mutex and without a hold, so that mutex
// is all there is to release.
void CacheObj::cacheObjReleM()
{
  if (isCompact()) {
    tableOfClass(getObjClass())->htMutex.release();
    return;
  }
  // The last hold is passed on uncounted, and the mutex still locked, to releaseLastHold; only the
  // other case drops both here.
  if (holdCount == 1) {
    releaseLastHold();
    return;
  }
  holdCount--;
  mutex.release();
}

// Counts lock objects with a mode other than nl, range trees that are not empty and the two marks
// for ranges without a tree. One of each of the first two plus one mark gives 3; a compact object
// gives -1, which hasTokens takes as none.
int CacheObj::countTokens() const
{
  if (isCompact())
    return -1;
  int n = 0;
  for (int i = 0; i < nLkObjs(); i++)
    if (nthLkObj(i)->ctGetMode() != LkObj::nl)
      n++;
  for (int i = 0; i < nBrObjs(this); i++)
    if (!nthBrObj(this, i)->crtIsTreeEmpty())
      n++;
  // Range tokens held without a range tree count once each.
  if (cacheObjFlags & cofFcntlNoTree)
    n++;
  if (cacheObjFlags & cofBRNoTree)
    n++;
  return n;
}

bool CacheObj::hasTokens() const
{
  ASSERT(!(cacheObjFlags & 0x04));
  return countTokens() > 0;
}

// A word in front of the table says where its memory came from.
namespace {
// The tag needs 4 bytes; the full 16 keep the table at the same 16-byte alignment as the block.
constexpr size_t HT_TAG_BYTES = 16;
constexpr uint32_t HT_FROM_POOL = 0x48545031, HT_FROM_HEAP = 0x48544831;
}  // namespace

void* SharedHashTab::operator new(size_t n) noexcept
{
  Errno e = E_OK;
  auto* p = static_cast<char*>(shAlloc(int(n + HT_TAG_BYTES), 3, 0, &e, "SharedHashTab"));
  uint32_t tag = HT_FROM_POOL;
  // The heap serves only while no segment exists. With a segment, a failed shAlloc returns nullptr
  // to the caller.
  if (p == nullptr && SharedSegmentBase == nullptr) {
    p = static_cast<char*>(::operator new(n + HT_TAG_BYTES, std::nothrow));
    tag = HT_FROM_HEAP;
  }
  if (p == nullptr)
    return nullptr;
  *reinterpret_cast<uint32_t*>(p) = tag;
  return p + HT_TAG_BYTES;
}

void SharedHashTab::operator delete(void* obj)
{
  if (obj == nullptr)
    return;
  // Steps back over the tag to the address that was allocated; the tag then picks the matching
  // release.
  char* p = static_cast<char*>(obj) - HT_TAG_BYTES;
  if (*reinterpret_cast<uint32_t*>(p) == HT_FROM_HEAP)
    ::operator delete(p);
  else
    shFree(p, 0);
}
