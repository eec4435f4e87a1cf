// A low-level file's cache of record addresses as both the daemon and the
// kernel module use it: a record's address detached from its file, and the
// kernel's recording of an address it found elsewhere.  Built into both.
#include "classes/basic/WaitReasons.h"
#include "fs/ll/LLOpenFile.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

int LLOpenFile::sectorSize() const { return sgDescP->sectorSize == -1 ? 512 : sgDescP->sectorSize; }

void LLCachedRecAddr::setToNULL()
{
  detach();
  recordNum = 0;
  recDA = *RepDiskAddr::nullRepDA;
  nSec = 0;
}

void LLCachedRecAddr::detach()
{
  if (llfP == nullptr) {
    ASSERT_TEXT(nextP == nullptr && prevP == nullptr, "nextP == NULL && prevP == NULL");
    return;
  }
  LLOpenFile* f = llfP;
  if (f->rangeLockMutex.kAcquire() == E_OK) {
    if (prevP != nullptr) {
      ASSERT_TEXT(prevP->nextP == this, "prevP->nextP == this");
      prevP->nextP = nextP;
    } else {
      ASSERT_TEXT(f->cachedRecAddrListP == this, "llfP->cachedRecAddrListP == this");
      f->cachedRecAddrListP = nextP;
    }
    if (nextP != nullptr) {
      ASSERT_TEXT(nextP->prevP == this, "nextP->prevP == this");
      nextP->prevP = prevP;
    }
    f->rangeLockMutex.release();
  }
  llfP = nullptr;
  nextP = prevP = nullptr;
}

Errno LLOpenFile::kSetCachedRecAddr(int recNo, int len, const RepDiskAddr& recordDA, unsigned tick,
                                    LLCachedRecAddr* recdaP)
{
  recdaP->detach();
  Errno e = rangeLockMutex.kAcquire();
  if (e != E_OK)
    return e;
  while (WantUpdate) {
    e = rangeLockCond.kWait(wrLlReadWaitingForUpdate, "ll::read waiting for update");
    if (e != E_OK)
      return e;
  }
  N_read++;
  if (lastMigrateUpdateTick > tick) {
    e = E_NEEDS_FETCH;   // taken before the file's blocks last moved
  } else {
    int nSectors = 0;
    if (!recordDA.isNULL())
      nSectors = (len + sectorSize() - 1) / sectorSize();
    else
      ASSERT_TEXT(snapId != SNAPID_ROOT, "snapId != ((SGSnapId) 0)");
    recdaP->recDA = recordDA;
    recdaP->nSec = (uint16_t)nSectors;
    recdaP->recordNum = recNo;
    recdaP->oobu = lastOutOfBandUpdateTick > tick ? 1 : 0;
    recdaP->llfP = this;
    recdaP->prevP = nullptr;
    recdaP->nextP = cachedRecAddrListP;
    if (cachedRecAddrListP != nullptr)
      cachedRecAddrListP->prevP = recdaP;
    cachedRecAddrListP = recdaP;
  }
  N_read--;
  rangeLockCond.broadcast(0);
  rangeLockMutex.release();
  return e;
}
