// What the RPC layer asks of the cluster configuration's node table; the
// answers come from the node table (cfgmgr/NodeTable.cpp), and are the least
// ones (unknown, never failed, no name, no destinations) until the table
// exists.
#pragma once

#include <cstdint>

namespace NodeStatusValues {
enum : int32_t { nsUnknown = 0, nsDown = 1, nsUp = 2, nsFailed = 3, nsStarting = 4 };
}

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
