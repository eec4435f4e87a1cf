// Token domains of file systems and the traversal of their tokens (see
// TokenDomains.h).
#include "lockmgr/TokenDomains.h"

#include "karvd/ConfigSettings.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGLockCalls.h"
#include "tm/ClientToken.h"
#include "tm/TokenClass.h"

Errno CreateTMDomain(int serverNode, StripeGroup* sgP, TokenClass** tcPP)
{
  if (!multiNode) {
    *tcPP = nullptr;
    return 0;
  }
  TokenClass* t = AddNewDomain(sgP, serverNode);
  if (t == nullptr) return E_NOMEM;
  *tcPP = t;
  return 0;
}

Errno DeleteTMDomain(TokenClass* tcP) { return tcP->DeleteDomain(); }

void DisableTMDomain(TokenClass* tcP)
{
  if (tcP != nullptr) tcP->DisableDomain();
}

// Table mutex held.
void SharedHashTabTraversal::leaveObject()
{
  ASSERT(htP != nullptr);
  if (--cP->traverseCount == 0) htP->htCond.broadcast(0);
}

SharedHashTabTraversal::~SharedHashTabTraversal()
{
  if (cP == nullptr) return;
  ASSERT(htP != NULL);
  htP->htMutex.acquire();
  leaveObject();
  htP->htMutex.release();
}

// Moves to the next object of the chain at type 0; false at its end.
bool SharedHashTabTraversal::nextObject()
{
  cP = (CacheObj*)cP->hashNextP;
  objType = 0;
  return cP != nullptr;
}

Errno SharedHashTabTraversal::nextTokenP(CacheObj** cPP, ClientToken** tPP, unsigned long long* cursorP,
                                         CacheObj* spareP)
{
  *cPP = nullptr;
  *tPP = nullptr;
  if (htP != nullptr) htP->htMutex.acquire();
  if (cP != nullptr) leaveObject();
  for (;;) {
    if (cP == nullptr) {
      ASSERT(objType == 0);
      if (htP != nullptr && ++bucket < htP->nbuckets) {
        cP = (CacheObj*)htP->buckets[bucket];
        continue;
      }
      if (htP != nullptr) htP->htMutex.release();
      htP = nullptr;
      while (htP == nullptr) {
        if (++objClass > 7) return E_NOENT;
        htP = tableOfClass(objClass);
      }
      ASSERT(htP->obj_class == objClass);
      htP->htMutex.acquire();
      bucket = -1;
      continue;
    }
    if (get_stcP(cP) != tcP) {
      nextObject();
      continue;
    }
    if (cP->isCompact()) {
      bool done = false;
      Errno e = compacted(cPP, tPP, spareP, &done);
      if (done) return e;
      continue;
    }
    if (objType == 0 || !ObjTypeIsBRTab[objType] || *cursorP == 0) {
      do {
        objType++;
      } while (objType < objTypeMax && ObjTypeClassTab[objType] != objClass);
      *cursorP = 0;
      if (objType >= objTypeMax) {
        nextObject();
        continue;
      }
    }
    *cPP = cP;
    *tPP = (ClientToken*)((char*)cP + ObjTypeOffsetTab[objType]);
    cP->traverseCount++;
    ASSERT(cP->traverseCount > 0);
    htP->htMutex.release();
    return 0;
  }
}

// A compacted file of the domain: forgotten when the kernel no longer uses
// it (its compacted tokens go without a message), else expanded into the
// spare.  *doneP when the call returns with the result.
Errno SharedHashTabTraversal::compacted(CacheObj** cPP, ClientToken** tPP, CacheObj* spareP, bool* doneP)
{
  ASSERT(cP->getObjClass() == 2);
  if (invalidateVFSReference(cP, 0x100000) != 16) {
    BaseCacheObj* goneP = cP;
    BaseCacheObj** linkP = htP->chainLinkOf(goneP);
    ASSERT(linkP != NULL);
    nextObject();
    *linkP = goneP->hashNextP;
    htP->freeCompact(goneP);
    return 0;
  }
  // Past its last lock object the traversal moves on to the next object.
  int type = objType;
  do {
    type++;
  } while (type < objTypeMax && ObjTypeClassTab[type] != objClass);
  if (type >= objTypeMax) {
    nextObject();
    return 0;
  }
  *doneP = true;
  if (spareP == nullptr) {
    htP->htMutex.release();
    cP = nullptr;   // nothing pinned: the caller may start again with a spare
    objType = 0;
    return E_NOMEM;
  }
  // Its lock objects are found by its class: a spare of another class (or
  // of none) would be written at another class's offsets.
  ASSERT(spareP->getObjClass() == cP->getObjClass());
  spareP->key = cP->key;
  spareP->sgP = cP->sgP;
  for (int i = 0; i < spareP->nLkObjs(); i++) {
    LkObj* loP = spareP->nthLkObj(i);
    loP->status = LkObj::invalid;
    loP->eff_token_mode = (uint8_t)(htP->need_token ? LkObj::nl : LkObj::xw);
  }
  Errno e = expandCompactedInto(htP, cP, spareP);
  cP->traverseCount++;
  if (e != 0) {
    sgLockPanic(cP->sgP, e, 0);
    htP->htMutex.release();
    return E_PANIC;
  }
  spareP->cacheObjFlags &= (uint8_t)~(cofFcntlNoTree | cofBRNoTree);
  objType = type;
  *cPP = spareP;
  *tPP = (ClientToken*)((char*)spareP + ObjTypeOffsetTab[objType]);
  htP->htMutex.release();
  return 0;
}
