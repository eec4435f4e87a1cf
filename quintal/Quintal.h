// The membership layer's entry points that start-up, the ready sequence and
// the shutdown call: group-services start-up and end, the two-node clean-up
// and the decision whether the daemon can become ready at once.
#pragma once

#include "classes/basic/Errno.h"

// Group-services start-up: prints the cluster type.  Joining the daemon
// group comes with the group-services interface; until then nothing is
// joined and 0 is returned.
Errno QuintalInit();
// Ends the group-services session.  Interim: no session is held.
void zupts_term();
// Two-node clean-up at the end of the cleanup.  Interim: nothing to do
// (two-node mode comes with the membership layer).
void do_twoNode_cleanup();
// Makes the daemon ready at once when no membership protocol will: in
// single-node mode (QXMODE=single, ServerReady with this node) or with a
// configured primary configuration manager from the node list.  A primary
// that is not in the node list ends the daemon with 122.  Otherwise returns.
void TryServerReady();
