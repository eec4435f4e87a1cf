// What the messages layer asks of the cluster configuration's node table: a
// node's status, failure count and name, whether an incarnation has failed,
// the broadcast destinations, the number of nodes, and in core-quorum mode
// its reactions to a shown break of a connection and to the receiver's
// periodic check.
#pragma once

#include <cstdint>

namespace NodeStatusValues {
enum : int32_t { nsUnknown = 0, nsDown = 1, nsUp = 2, nsFailed = 3, nsStarting = 4 };
}

struct VrcNodeTable {
  int32_t (*nodeStatus)(int32_t node);
  // How many times the node has failed: an incarnation's number.
  uint32_t (*failureCount)(int32_t node);
  bool (*hasFailed)(int32_t node, uint32_t failureCount);
  // The node's host name, or null.
  const char* (*nodeName)(int32_t node);
  // Up to max broadcast destinations into dests; returns their number.
  int (*bcastDests)(int32_t* dests, int max);
  int (*nodeCount)();
  void (*connectionBroke)(int32_t node);
  void (*checkLeaseLoss)();
};
// The configuration installs the table's answers here when it creates the
// table (cfgmgr/NodeTable.cpp).  Until then, and in a program without the
// configuration, the answers are the least ones: unknown, never failed, no
// name, no destinations, no nodes, and nothing is done.
extern const VrcNodeTable* vrcNodeTableP;
extern const VrcNodeTable vrcNoNodeTable;
