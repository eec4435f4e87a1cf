// Module-wide state that the daemon's calls set and the whole module reads:
// the registered daemon, its session, this node's address, the multi-node
// values, the local file-system id counter, the shared segment's address and
// its mapping state; with the caller checks of the control-device handlers
// and the holds on the daemon's shared segment.
#pragma once

#include "classes/basic/Errno.h"
#include "kernext/SegmentHold.h"

#include <cstdint>

extern int DaemonPID;          // 0 or below: none (-2: none since load, or gone)
// The daemon that ended while its end is still being handled: none serves,
// and no new daemon registers until the old one's segment is withdrawn.
constexpr int DaemonEnding = -3;
extern int KARVSessionId;      // -1: none
extern int myNodeAddr;
extern int multiNode;
extern int clusterType;
extern int LocalSGIdCounter;   // next local file-system id to hand out
extern uint64_t SharedSegmentBase;
extern void* AVP;              // the daemon's atomic-variable object; null: none
// The page pool the segment's header names (none before the daemon made it).
class PageAllocator;
PageAllocator* segmentPagePool();
inline int& CanMapSharedSeg = segmentHold.canMap;
inline int& NeedToUnmapSharedSeg = segmentHold.needToUnmap;
inline int& SegmentHoldCount = segmentHold.holdCount;
extern int KARVAddrSpace;
extern int ArchInfo;

// Caller checks of the handlers.
bool kxIsRoot();
bool kxIsDaemonOrRoot();

// Holds on the daemon's shared segment.
enum SegMapStatus { SegNotMapped = 0, SegMapped = 1, SegHeld = 2 };
// 0 with the hold counted, or 307 when the segment may not be used (no
// daemon segment registered, or an unmap pending).
Errno HoldDaemonSeg(SegMapStatus* statusP, int* wordP);
void ReleaseDaemonSeg(SegMapStatus status, int word);
// Runs f() while the segment is held; the hold's failure instead.
template <class F>
Errno withSegmentHold(F f)
{
  SegMapStatus s;
  int w = 0;
  Errno rc = HoldDaemonSeg(&s, &w);
  if (rc)
    return rc;
  rc = f();
  ReleaseDaemonSeg(s, w);
  return rc;
}
void MapDaemonSeg(SegMapStatus* statusP, int* wordP);
void UnMapDaemonSeg(SegMapStatus status, int word);
