// Entry points that the membership code calls in other parts of the daemon.
// Its hooks from the configuration layer above, which that layer sets when
// it starts: the three phases of another node's failure and the handler of
// a lost quorum.  The node table's failure times have stand-ins for
// programs without the lease grant (quintal/QuintalDefaults.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/groupsvc/zu_pt.h"

// The node-failure recovery phases that VRRecovery runs, which the
// configuration layer registers when it starts (cfgmgr/SGNodeFailure.cpp;
// the membership code lies below it); every program that runs recovery
// sets all three.  Phase 0 hands the failure to every file system and
// records the new configuration manager; phase 1 runs the configuration
// manager's node-failure recovery; phase 2 is every file-system manager's
// recovery.
struct NodeFailureHooks {
  Errno (*phase0)(int32_t newManager);
  Errno (*phase1)();
  Errno (*phase2)();
};
extern NodeFailureHooks nodeFailureHooks;
// A lost quorum: every file system is panicked with reason 668 and
// unmounted, the manager records dropped and their waiters woken, before
// the daemon shuts down.  The configuration layer fills the hook when it
// starts (the membership code lies below it); none: nothing to handle.
void HandleQuorumLoss();
extern void (*quorumLossHandlerP)();
// The node table's failure times, until the disk-lease code brings them:
// the latest failure time of the nodes that are not up (never when none),
// and the reset of those that failed at or before upTo (their number).
class HiResTime;
HiResTime ccGetLatestNodeFailureTime(int* count);
int ccResetNodeFailureTime(HiResTime upTo);
