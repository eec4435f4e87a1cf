// Two-node operation with single-node quorum: the timer that turns a lone
// starting node into a single node, the proposal of that state, the wait of
// a node that finds itself fenced out, the console command that ends that
// wait, the adapter-down protocol and the script run when the last node
// of the pair exits.
#pragma once

#include "platform/groupsvc/zu_pt.h"
#include "quintal/GsStateFormat.h"

void singleNodeState(void*);
void changeToSingleNode();
void waitForActiveState();
void ActivateSingleNode();
void KarvNPhaseAdapterDown(const zu_pt_n_phase_notification_t* n, zu_pt_state_value_t* value,
                           zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote,
                           zu_pt_vote_value_t* defaultVote);
void adapter_down_proposal();
void do_twoNode_cleanup();
void singleNodeExitCleanup(void*);

// Passes of the timer thread and the sleep before each (12 and 5000 ms).
constexpr int TWO_NODE_TIMER_PASSES = 12;
extern int twoNodeTimerPassMs;
// Proposes a group state in two phases (the library's call; tests
// replace it); the library's result.
extern int (*twoNodeProposeFn)(const gs_state&);
// The two-node-down script's arguments: partner's node number, wait4Tromirl,
// useDiskLease and the cluster type's name (texts in buffers of the caller).
void twoNodeDownArgs(char* partner, char* tromirl, char* lease, const char** type);
