// The low-level tests' answers for the manager and the per-mount object
// (see LLTestFs.h).
#include "fs/ll/LLTestFs.h"

#include <new>

#include "fs/cache/FileSystem.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

LLTestFs llTestFs;

int sgMgrNodeAddr(StripeGroup*) { return llTestFs.mgrNode; }

FileSystem* LLTestFs::attach(StripeGroup* sg)
{
  // Kept in plain memory: these tests map no shared segment.
  alignas(FileSystem) static unsigned char mem[sizeof(FileSystem)];
  if (fsP == nullptr)
    fsP = ::new (mem) FileSystem(sg);
  fsP->sgP = sg;
  sg->fsP = fsP;
  return fsP;
}

void LLTestFs::detach(StripeGroup* sg)
{
  if (fsP != nullptr) {
    fsP->inodeFileP = nullptr;
    fsP->blockAllocMapP = nullptr;
  }
  sg->fsP = nullptr;
}
