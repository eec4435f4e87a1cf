// Fault injection of the storage pools: the "nomemError" trigger point.
// Trigger points are not in place yet; until they are, a pool gets no point
// and no allocation fails on purpose.
#pragma once

class TriggerPoint;

// The pool's point, named name, or null when none can be made.
TriggerPoint* newPoolTrigger(const char* name, const char* description);

// One pass of an allocation: when the point's remaining count is above 0 it
// is counted down; reaching 0 reloads it from the armed count and fails the
// allocation, so a point armed with n fails every n-th allocation.
bool nomemErrorFires(TriggerPoint* tp);
