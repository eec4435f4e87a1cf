// The daemon group's own protocol in core-quorum mode: the thread bodies of
// the driver and of the failure-notify thread, and the list and trace
// helpers the leader and the members share.  The protocol's state is in
// ClusterConfiguration (ClusterConfig.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfgmgr/GroupProtocolFormat.h"

class ClusterConfiguration;
class NodeArray;

void RunGroupProtocolThreadBody(void* cc);
void FailureNotifyThreadBody(void* cc);
// Ends a thread of the protocol: releases the group-protocol mutex.
void GPDThreadExitRtn(ClusterConfiguration* cc);

// This node first, then the other members in their order (n in all).
std::vector<int32_t> makeDestList(int n, const int32_t* members);
// Node numbers separated by blanks; an unknown node is its address and "?".
std::string FormatGroupList(int n, const int32_t* nodes);
// Host names (node numbers for nodes without one) separated by blanks.
std::string FormatNodeNames(const NodeArray& nodes);
void TraceGroupChange(const char* label, const GroupChange& gc, const int32_t* nodes);
