// The flush of an opened file system's deallocation queue that its sync,
// its close and the per-mount object ask for.  A file of its own, so that
// test programs whose maps free at once can give their own.
#include "fs/FsOpenInterim.h"
#include "fs/SGAllocMap.h"

Errno sgAllocMapFlushDeallocQueue(BaseAllocMap* mapP, int options)
{
  // An opened file system's block map is always an SGAllocMap.
  return mapP != nullptr ? static_cast<SGAllocMap*>(mapP)->flushDeallocQueue(options) : E_OK;
}
