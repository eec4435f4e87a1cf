// The disks of one fencing call: per disk its name, driver type and fence
// state, with the nodes to fence out of them and the nodes to let in.
// Counts below zero ask the fencing code to fill a list itself.
#pragma once

#include <cstdint>

// Driver types of disk lists ("disk" 1, "file" 2, "nsd" 3).
typedef int DTVal;

constexpr int MAX_NODES_PER_STRIPE_GROUP = 1024;

// Fence-list counts with a meaning.
enum : int {
  FENCE_ALL_FAILED = -1,        // fence list: every failed node
  UNFENCE_ALL_UP = -2,          // unfence list: every reachable node and this one
  UNFENCE_ALL_UP_FLAGGED = -3,  // the same, and the method's flag word is 1
};

struct FenceList {
  int NoNodes;
  int32_t nodes[MAX_NODES_PER_STRIPE_GROUP];
};

struct DisklistEntry {
  const char* name;
  DTVal driverType;
  int fenceState;   // the method's result for the disk
};

struct Disklist {
  int nDisks;
  DisklistEntry* disks;
  FenceList fenceList;
  FenceList unfenceList;
};
