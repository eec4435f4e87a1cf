// The cluster configuration: the one object, in the shared segment's
// unpinned pool and published in the segment header, that holds the node
// table (indexed by node number), the highest node number and the
// configuration manager.  Node addresses print through it.  The
// configuration manager's protocol (appointment, quorum, leases) comes with
// the membership layer; what is here is the object and its node table.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"

constexpr int MaxClusterNodes = 2048;

// One node's entry; the address comes first (network order).
struct NodeInfo {
  IpAddr addr;
  int32_t status;        // NodeStatusValues
  uint32_t failureCount;
};

class ClusterConfiguration {
 public:
  int16_t highestNode;                  // -1 while the table is empty
  int32_t nodesInNodeset;
  int32_t thisNode;
  int32_t managerNode;                  // -1 until one is installed
  NodeInfo* nodeTable[MaxClusterNodes]; // null for an unused number

  // Creates the object in the unpinned pool (tag "ClusterConfiguration"),
  // stores it in the segment header and makes node numbers print as the
  // nodes' addresses; 0 or the allocation's error.  Asserts that none exists.
  static Errno init();
  // The segment's object, or null.
  static ClusterConfiguration* get();
  // Frees the object and withdraws it from the header (cleanup, tests).
  static void term();

  // Enters (or replaces) a node's entry; 0 or 12 when out of memory, 22 for
  // a number outside the table.
  Errno setNode(int32_t node, IpAddr addr, int32_t status);
  // Records this node's id in the segment header (65535 beyond the table).
  void setnodeid(int32_t node);
  // Installs the configuration manager.  The role's protocol is the
  // membership layer's; for now the node is recorded and 0 returned.
  Errno changeMgr(NodeAddr manager);
  int32_t getNodeStatus(NodeAddr node) const;
};
