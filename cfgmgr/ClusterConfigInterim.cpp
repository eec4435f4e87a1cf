// Interim answers of the node table (see ClusterConfigInterim.h).
#include "cfgmgr/ClusterConfigInterim.h"

int32_t ClusterConfiguration_getNodeStatus(int32_t) { return NodeStatusValues::nsUnknown; }
uint32_t ClusterConfiguration_getNodeFailureCount(int32_t) { return 0; }
// The caller's failure count is ignored, so even a count other than the 0 above reports no
// failure.
bool ClusterConfiguration_hasFailed(int32_t, uint32_t) { return false; }
const char* ClusterConfiguration_getNodeName(int32_t) { return nullptr; }
// The array is left unwritten, so its entries hold nothing usable after this 0.
int ClusterConfiguration_getBcastDests(int32_t*, int) { return 0; }
int ClusterConfiguration_nodeCount() { return 0; }
