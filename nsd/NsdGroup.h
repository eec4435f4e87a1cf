// Network shared disks and membership: the layer's group of the
// group-services library, the state of each node as a user of the disks
// (active, activating, terminating, inactive), and the suspension of NSD
// I/O while nodes join and leave.
#pragma once

#include <cstdint>

class NodeArray;

// Joins the layer's group; 0 or the library's code.
int NsdJoinGroup();
// Nodes leaving: I/O is suspended, the nodes are marked terminating and
// their server requests purged; then they are marked inactive.
void NsdNodeLeavePhaseOne(NodeArray* leaving);
void NsdNodeLeavePhaseTwo(NodeArray* leaving);
// Nodes that came up join (activating, then active) and I/O resumes.
void NsdNodeJoinSinglePhase(NodeArray* newlyUp, NodeArray* alreadyUp);
// Resumes the I/O suspended during membership recovery.
void NsdResumeAfterRecovery();

enum NsdNodeState { nnsUnknown = 0, nnsActive, nnsActivating, nnsTerminating, nnsInactive };
NsdNodeState nsdNodeState(int32_t node);
const char* nsdNodeStateName(NsdNodeState s);
// The state of a disk's server as the dumps show it: this node is active.
const char* nsdServerStateName(int32_t node);
// A node that has not left (a node never seen is taken as a member: the
// transport admits only the cluster's nodes).
bool nsdNodeMayUseDisks(int32_t node);

// Suspension, counted: I/O runs again when every suspension has resumed.
void nsdSuspendIO();
void nsdResumeIO();
bool nsdIOSuspended();
// Waits while I/O is suspended; the wait ends with the daemon's shutdown
// code when the daemon goes down.
void nsdWaitForResume();
// Waits until the node's state changes from st or the resume after a
// membership change, at most ms milliseconds.
void nsdWaitForNodeChange(int32_t node, NsdNodeState st, int ms);
