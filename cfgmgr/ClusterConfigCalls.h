// The node table's answers to the RPC layer and to the layers above it; the
// answers come from the node table (cfgmgr/NodeTable.cpp), and are the least
// ones (unknown, never failed, no name, no destinations) until the table
// exists.  The RPC layer asks them through the table that init installs
// (classes/vrcomm/NodeTableCalls.h).
#pragma once

#include <cstdint>

#include "classes/vrcomm/NodeTableCalls.h"

int32_t ClusterConfiguration_getNodeStatus(int32_t node);
uint32_t ClusterConfiguration_getNodeFailureCount(int32_t node);
bool ClusterConfiguration_hasFailed(int32_t node, uint32_t failureCount);
// The node's host name, or null.
const char* ClusterConfiguration_getNodeName(int32_t node);
// Up to max broadcast destinations into dests; returns their number.
int ClusterConfiguration_getBcastDests(int32_t* dests, int max);
// Number of nodes in the node table.
int ClusterConfiguration_nodeCount();
// Core-quorum mode: a shown break of the connection to node, reported to
// the daemon group's protocol, and the receiver's periodic lease-loss check
// of a non-quorum node (nothing when the table does not exist).
void ClusterConfiguration_ConnectionBroke(int32_t node);
void ClusterConfiguration_checkLeaseLoss();
