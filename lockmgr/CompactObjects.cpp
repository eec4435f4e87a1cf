// Table-wide work on compacted objects: their free list and LRU lists, the
// removal of a file system's (or snapshot's) compacted files, the limit of
// compacted objects, and the base class's compaction operations, which only
// the file table supplies for real.
#include "karvd/ConfigSettings.h"
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/TokenDomains.h"

// The mutex covers only the scan, so the answer can be out of date once the call returns.
bool SharedHashTab::hasCompacted(StripeGroup* sgP)
{
  htMutex.acquire();
  bool found = false;
  for (int b = 0; b < nbuckets && !found; b++)
    for (BaseCacheObj* p = buckets[b]; p != nullptr && !found; p = p->hashNextP)
      found = p->isCompact() && p->sgP == sgP;
  htMutex.release();
  return found;
}

// Changes the free list without taking htMutex, so the caller has to serialise it. Returns null
// when the list is empty and the table has no new_compact, or that gives none.
BaseCacheObj* SharedHashTab::takeCompact()
{
  BaseCacheObj* c = compactFreeP;
  if (c != nullptr) {
    compactFreeP = c->hashNextP;
    c->hashNextP = nullptr;
    nCompactFree--;
    return c;
  }
  return opsP->new_compact ? opsP->new_compact(this) : nullptr;
}

void SharedHashTab::placeCompact(BaseCacheObj* cP)
{
  // The type is read from the mode in the compact header, so the header must be packed before this
  // call.
  if (((CompactOpenFile*)cP)->isDirectory()) {
    appendLRU(cP, 4);
    if (lruCount[4] > maxDirCompact)
      dirCompactOverflow();
  } else {
    appendLRU(cP, 3);
  }
}

void SharedHashTab::freeCompact(BaseCacheObj* cP)
{
  CompactOpenFile* c = (CompactOpenFile*)cP;
  // Unlinking needs the LRU pointers that are cleared below.
  removeLRU(c);
  c->key = ObjKey{{0, 0, 0, 0}};
  c->sgP = nullptr;
  c->lruNextP = c->lruPrevP = nullptr;
  // Plain assignment also drops cofVfsReference, which compactFileTokens only ever ORs in and
  // would otherwise pass on to the next file.
  c->cacheObjFlags = cofCompacted;
  c->initCompact();
  // This reuses the hash link, so the object must already be off its bucket chain.
  c->hashNextP = compactFreeP;
  compactFreeP = c;
  nCompactFree++;
  nCompactInUse--;
}

Errno SharedHashTab::invalidateVFS(BaseCacheObj* p, int flags)
{
  return opsP->invalidateVFSReference ? opsP->invalidateVFSReference(this, p, flags) : E_OK;
}

// Drops a compact form by expanding it through a look-up and releasing the full object. Call it
// without htMutex, which it takes itself.
void SharedHashTab::dropCompacted(const ObjKey& key, StripeGroup* sgP)
{
  CacheObj* cP = nullptr;
  if (lookupAndHold(&cP, key, sgP, LO_DROPCOMPACT) != E_OK)
    return;
  // With this flag still set, the release would compact the file again.
  cP->cacheObjFlags &= ~cofCompactOnRelease;
  cP->cacheObjReleM();
  htMutex.acquire();
  // Takes back the look-up's count, as a removal is not an expansion.
  stats[hsCExpands]--;
  htMutex.release();
}

void SharedHashTab::removeAllCompacted(StripeGroup* sgP, int snapId, unsigned int invalidate)
{
  htMutex.acquire();
  for (int b = 0; b < nbuckets; b++) {
    BaseCacheObj* p = buckets[b];
    while (p != nullptr) {
      if (!p->isCompact() || p->sgP != sgP || (snapId != -1 && p->key.w[3] != (uint32_t)snapId)) {
        p = p->hashNextP;
        continue;
      }
      // Copied because p may be freed or reused once the mutex is released.
      ObjKey k = p->key;
      if (invalidate)
        invalidateVFS(p, 0);
      htMutex.release();
      dropCompacted(k, sgP);
      htMutex.acquire();
      p = buckets[b];   // the bucket changed meanwhile: from its head again
    }
  }
  htMutex.release();
}

void SharedHashTab::setMaxCompact(int m)
{
  htMutex.acquire();
  maxCompact = m;
  ASSERT(maxCompact >= 0);
  // With m 8 and statCacheDirPct 25, directories get 2 places.
  maxDirCompact = (int32_t)((long double)statCacheDirPct / 100.0L * m);
  ASSERT(maxDirCompact >= 0);
  // Surplus directories move to list 3 first, since the loop below takes its victims only from
  // there.
  while (lruCount[4] > maxDirCompact)
    dirCompactOverflow();
  while (nCompactInUse > maxCompact && lruCount[3] > 0) {
    BaseCacheObj* p = lruListHead[3].lruNextP;
    ObjKey k = p->key;
    StripeGroup* sgP = p->sgP;
    htMutex.release();
    dropCompacted(k, sgP);
    htMutex.acquire();
  }
  htMutex.release();
}

int invalidateVFSReference(BaseCacheObj* cP, int flags)
{
  return tableOfClass(cP->getObjClass())->invalidateVFS(cP, flags);
}

Errno expandCompactedInto(SharedHashTab* htP, BaseCacheObj* compactP, CacheObj* spareP)
{
  // Unlike invalidateVFS, a missing operation is an error here: without expansion the full object
  // would have no contents.
  return htP->opsP->expandObject ? htP->opsP->expandObject(htP, compactP, spareP) : E_NOSYS;
}

void sharedHashTabCompactObject(SharedHashTab*, CacheObj*, BaseCacheObj*)
{
  ASSERT_FAIL("SharedHashTab::compactObject called");
}

BaseCacheObj* sharedHashTabNewCompact(SharedHashTab*)
{
  ASSERT_FAIL("SharedHashTab::new_compact called");
  return nullptr;
}
