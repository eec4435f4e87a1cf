// The module's view of the data-management block of the shared segment
// (apart from the module's other sources: the segment's record and the
// module's own name of the segment's base do not meet in one file).
#include "dm/DmFormat.h"
#include "lockmgr/CacheObj.h"
#include "tasking/SharedSeg.h"

DmSharedBlock* dmShared()
{
  SharedSeg* s = lockSegment();
  return s != nullptr ? reinterpret_cast<DmSharedBlock*>(s->dmState[0]) : nullptr;
}
