// The shared segment's record for the kernel lock tests, which see the
// segment only as the module's address word.
#include <cstddef>

#include "lockmgr/RevokeTab.h"
#include "tasking/SharedSeg.h"

size_t testSegmentSize() { return sizeof(SharedSeg); }

void testSetRevokeTable(void* segP, int type, RevokeTab* rtP)
{
  static_cast<SharedSeg*>(segP)->revokeTables[type] = rtP;
}

void testSetHashTable(void* segP, int oclass, SharedHashTab* htP)
{
  static_cast<SharedSeg*>(segP)->SharedHashTables[oclass] = htP;
}

void testSetFsGlobals(void* segP, void* globalsP) { static_cast<SharedSeg*>(segP)->fsGlobalsP = globalsP; }

void* testBrLockState(void* segP) { return static_cast<SharedSeg*>(segP)->brLockState; }
