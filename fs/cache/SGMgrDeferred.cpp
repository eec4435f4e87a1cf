// The file-system manager's recovery step that finishes the deletions and
// allocations a failed node left unfinished, run on the manager's own
// mount of the file system (declared in cfgmgr/SGMgrCalls.h).
#include "cfgmgr/SGMgrCalls.h"
#include "fs/cache/FileOpenClose.h"
#include "stripe/StripeGroup.h"

Errno sgDoDeferredDeletions(StripeGroup* sg, int)
{
  if (sg->getFsP() == nullptr)
    return E_OK;
  KVLDoDeferredDeletions(sg);
  return E_OK;
}
