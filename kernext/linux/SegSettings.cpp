// The daemon's settings in the shared segment that the data path reads.
// Apart from the module's other sources: the segment's record and the
// module's own name of the segment's base do not meet in one file.
#include "kernext/linux/ReadWrite.h"
#include "lockmgr/CacheObj.h"
#include "tasking/SharedSeg.h"

int64_t writebehindThreshhold()
{
  SharedSeg* segP = lockSegment();
  return segP != nullptr ? segP->writebehindthreshhold : 0;
}
