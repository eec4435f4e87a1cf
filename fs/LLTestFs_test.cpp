// The low-level tests' answers for the manager and the per-mount object
// (see LLTestFs.h).
#include "fs/LLTestFs.h"

#include "fs/FileLayerInterim.h"
#include "stripe/SGDescReplica.h"

LLTestFs llTestFs;

int sgMgrNodeAddr(StripeGroup*) { return llTestFs.mgrNode; }

LLOpenFile* fsReservedFile(FileSystem*, int inodeNum)
{
  return inodeNum >= 0 && inodeNum < 3 ? llTestFs.reserved[inodeNum] : nullptr;
}

BaseAllocMap* fsBlockAllocMapP(FileSystem*) { return llTestFs.blockMapP; }
