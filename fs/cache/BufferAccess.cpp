// The operation context's use of a file block's descriptor: finding and
// locking a cached one in the buffer table, converting or releasing the
// lock, and moving a used block to the done list.
#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/GlobalFS.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"

Errno bufferLookupAndLock(OpenFile* ofP, int64_t blockNum, int lm, int flags, BufferDesc** bdPP,
                          int* gotP)
{
  *bdPP = nullptr;
  *gotP = LkObj::nl;
  CacheObj* c = nullptr;
  Errno e = gblFS()->BufferHTP->lookupAndHold(&c, bufferKey(ofP, blockNum), ofP->sgP, 0);
  if (e != E_OK)
    return e;
  auto* bdP = static_cast<BufferDesc*>(c);   // held, its mutex held
  int got = LkObj::nl;
  e = bdP->lk.lock_pelor_m(bdP, lm, &got, flags, 0);
  if (e == E_OK && !bdP->isCached()) {
    bdP->lk.unlock_pelor_m(bdP, got);
    e = E_NOENT;
  }
  bdP->cacheObjReleM();
  if (e != E_OK)
    return e;
  *bdPP = bdP;
  *gotP = got;
  return E_OK;
}

void bufferChangeLock(BufferDesc* bdP, int lmHave, int lmKeep)
{
  if (lmKeep == LkObj::nl) {
    bdP->lk.unlock_pelor(bdP, lmHave);
    return;
  }
  int got = lmHave;
  Errno e = bdP->lk.change_lock_pelor(bdP, lmHave, lmKeep, &got, 0, 0);
  ASSERT(e == E_OK);
}

void bufferMoveToDone(BufferDesc* bdP)
{
  if (bdP->isPrefetch() || bdP->isWritebehind() || !bdP->isCached())
    return;
  GlobalFS* g = gblFS();
  g->prefetchListMutex.acquire();
  // Prefetch and write-behind set their marks under this mutex.
  if (!bdP->isPrefetch() && !bdP->isWritebehind())
    bdP->moveToDoneM();
  g->prefetchListMutex.release();
}
