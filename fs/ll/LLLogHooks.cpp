// What the update logger and the log replay ask of the metadata files: the
// cached address of a record, and the cluster record locks of the inode
// records that a replay rewrites (declared in log/UpdateLogger.h and
// log/InodeRecoveryList.h).
#include "fs/ll/LLOpenFile.h"
#include "log/InodeRecoveryList.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

const RepDiskAddr* llRecAddrDiskAddr(LLCachedRecAddr* recAddrP) { return &recAddrP->getDiskAddr(); }
int llRecAddrNSectors(LLCachedRecAddr* recAddrP) { return recAddrP->nSec; }
bool llRecAddrIsMigrating(LLCachedRecAddr* recAddrP) { return recAddrP->isMigrating(); }
void llRecAddrWaitForMigrate(LLCachedRecAddr* recAddrP) { recAddrP->waitForMigrate(); }

namespace {

LLOpenFile* inodeFile(StripeGroup* sgP)
{
  sgP->llMetadataMutex.acquire();
  LLOpenFile* f = InodeToOpenFile(sgP, INODENUM_INODE_FILE, SNAPID_ROOT);
  sgP->llMetadataMutex.release();
  return f;
}

}  // namespace

bool llInodeFileOpen(StripeGroup* sgP) { return inodeFile(sgP) != nullptr; }

Errno llLockInodeRecords(StripeGroup* sgP, const int* inodeNums, int n)
{
  LLOpenFile* f = inodeFile(sgP);
  auto* set = const_cast<LLRecNum_t*>(reinterpret_cast<const LLRecNum_t*>(inodeNums));
  return f != nullptr ? f->LockSet(n, set, false) : E_OK;
}

Errno llUnlockInodeRecords(StripeGroup* sgP, const int* inodeNums, int n, bool changed)
{
  LLOpenFile* f = inodeFile(sgP);
  auto* set = const_cast<LLRecNum_t*>(reinterpret_cast<const LLRecNum_t*>(inodeNums));
  return f != nullptr ? f->UnlockSet(n, set, changed) : E_OK;
}
