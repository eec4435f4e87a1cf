// Interim entry points that the membership code calls in parts of the
// daemon not built yet.  Each body is weak, so the real one replaces it,
// and is the least answer (see each line).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/groupsvc/zu_pt.h"

// Two-node clean-up at the end of the cleanup: nothing to do.
void do_twoNode_cleanup();
// Two-node timer thread body: returns at once.
void singleNodeState(void*);
// Adapter-down proposal of two-node operation: does nothing.
void adapter_down_proposal();
// The adapter-down step of two-node operation: leaves the vote as it is.
struct gs_state;
void KarvNPhaseAdapterDown(gs_state* current, gs_state* proposed, unsigned short phase,
                           zu_pt_vote_value_t* vote, zu_pt_vote_value_t* defaultVote);
// The file-system layer's node-failure recovery phases (stripe groups).
// Phase 0 makes this node configuration manager when it is newManager (the
// configuration manager's own change); phase 1 runs the configuration
// manager's node-failure recovery; phase 2 returns 0.
Errno HandleNodeFailurePhase0(int32_t newManager);
Errno HandleNodeFailurePhase1();
Errno HandleNodeFailurePhase2();
// The node table's failure times, until the disk-lease code brings them:
// the latest failure time of the nodes that are not up (never when none),
// and the reset of those that failed at or before upTo (their number).
class HiResTime;
HiResTime ccGetLatestNodeFailureTime(int* count);
int ccResetNodeFailureTime(HiResTime upTo);
