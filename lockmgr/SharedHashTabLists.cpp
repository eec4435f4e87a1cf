// Chains, free lists and LRU lists of a shared hash table, with the table
// mutex held: one source for the daemon's and the kernel module's look-ups.
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"

BaseCacheObj* SharedHashTab::findInChain(const ObjKey& key)
{
  for (BaseCacheObj* p = buckets[key.bucketOf(nbuckets)]; p; p = p->hashNextP)
    if (p->key == key)
      return p;
  return nullptr;
}

BaseCacheObj** SharedHashTab::chainLinkOf(const BaseCacheObj* cP)
{
  return chainLinkOf(cP, cP->key);
}

BaseCacheObj** SharedHashTab::chainLinkOf(const BaseCacheObj* cP, const ObjKey& key)
{
  for (BaseCacheObj** pp = &buckets[key.bucketOf(nbuckets)]; *pp; pp = &(*pp)->hashNextP)
    if (*pp == cP)
      return pp;
  return nullptr;
}

void SharedHashTab::removeLRU(BaseCacheObj* cP)
{
  int list = cP->getObjList();
  if (list == lruNoList)
    return;
  cP->lruPrevP->lruNextP = cP->lruNextP;
  cP->lruNextP->lruPrevP = cP->lruPrevP;
  cP->lruNextP = cP->lruPrevP = nullptr;
  lruCount[list]--;
  cP->setClassByte(cP->getObjClass(), lruNoList);
}

void SharedHashTab::appendLRU(BaseCacheObj* cP, unsigned int newList)
{
  ASSERT(cP->getObjList() == 0x0F);
  ASSERT((newList < 0x03 && !cP->isCompact()) || (newList >= 0x03 && cP->isCompact()));
  BaseCacheObj* head = &lruListHead[newList];
  // The new end is the head's lruPrevP.
  cP->lruPrevP = head->lruPrevP;
  cP->lruNextP = head;
  head->lruPrevP->lruNextP = cP;
  head->lruPrevP = cP;
  lruCount[newList]++;
  cP->setClassByte(cP->getObjClass(), newList);
}

void SharedHashTab::makeRegularMRU(CacheObj* cP)
{
  int oldList = cP->getObjList();
  ASSERT(oldList != 0x0F);
  ASSERT(!cP->isCompact());
  ASSERT(oldList < 0x03);
  // An object looked up again and again (the file of every read and write)
  // already stands there: moving it would only write the list head's line.
  if (oldList == 0 && lruListHead[0].lruPrevP == cP)
    return;
  removeLRU(cP);
  appendLRU(cP, 0);
}

void SharedHashTab::initNewObject(CacheObj* cP, const ObjKey& key, StripeGroup* sgP)
{
  ASSERT(sgP != nullptr);
  cP->key = key;
  cP->holdCount = 1;
  cP->setClassByte(obj_class, lruNoList);
  cP->sgP = sgP;
  for (int i = 0; i < cP->nLkObjs(); i++) {
    LkObj* loP = cP->nthLkObj(i);
    loP->status = LkObj::invalid;
    loP->eff_token_mode = need_token ? LkObj::nl : LkObj::xw;
    loP->ctSetSeqNum(need_token ? (int64_t)maxAcqSeqNo : 0);
  }
}

void SharedHashTab::pushFree(CacheObj* cP)
{
  cP->hashNextP = regularFreeP;
  regularFreeP = cP;
  nRegularFree++;
  stats[hsPutOnFree]++;
}

void SharedHashTab::insertNew(CacheObj* cP)
{
  uint32_t b = cP->key.bucketOf(nbuckets);
  cP->hashNextP = buckets[b];
  buckets[b] = cP;
  stats[hsInserts]++;
  nRegularInUse++;
  appendLRU(cP, 0);
}

void SharedHashTab::makeCompactMRU(BaseCacheObj* cP)
{
  int oldList = cP->getObjList();
  ASSERT(oldList != 0x0F);
  ASSERT(cP->isCompact());
  ASSERT(oldList >= 0x03);
  int newList = ((CompactOpenFile*)cP)->isDirectory() ? 4 : 3;
  removeLRU(cP);
  appendLRU(cP, newList);
  if (newList != oldList) {
    ASSERT(oldList == 0x03);
    ASSERT(newList == 0x04);
    if (lruCount[4] > maxDirCompact)
      dirCompactOverflow();
  }
}

void SharedHashTab::dirCompactOverflow()
{
  BaseCacheObj* oldest = lruListHead[4].lruNextP;
  ASSERT(oldest != &lruListHead[4]);   // cP != __null
  removeLRU(oldest);
  appendLRU(oldest, 3);
}
