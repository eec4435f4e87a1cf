// Interim: what the RPC layer asks of the cluster configuration's node table
// until the node table itself is built here.  Each call is the least answer:
// every node's status is unknown, no node has failed, no node has a name and
// there are no broadcast destinations.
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
