// The operation context's use of a locked block's descriptor: converting
// or releasing its lock, and moving a used block to the done list.
#include "fs/BufferDesc.h"
#include "fs/FSOperation.h"
#include "fs/GlobalFS.h"
#include "logger/Assert.h"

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
