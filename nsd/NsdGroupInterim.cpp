// Weak interim body of NsdGroupInterim.h.
#include "nsd/NsdGroupInterim.h"

// Lets callers link without the layer's group: joining reports success, and membership changes
// have no effect.
__attribute__((weak)) int NsdJoinGroup() { return 0; }
__attribute__((weak)) void NsdNodeJoinSinglePhase(NodeArray*, NodeArray*) {}
__attribute__((weak)) void NsdNodeLeavePhaseOne(NodeArray*) {}
__attribute__((weak)) void NsdNodeLeavePhaseTwo(NodeArray*) {}
__attribute__((weak)) void NsdResumeAfterRecovery() {}
