// This node's own IPv4 interface addresses, as the low-level communication
// layer collects them.  Interim form: collection is not available yet.
#pragma once

#include <cstdint>

#include "classes/basic/NodeAddr.h"

struct IpArrayEntry {
  IpAddr addr;
  int16_t node;
  uint16_t flags;
};

struct IpArray {
  int count = 0;
  int capacity = 0;
  IpArrayEntry* entries = nullptr;

  // Index of the first entry with that address, -1 when none.
  int find(IpAddr a) const;
};

// The process-wide array of this host's interface addresses.
extern IpArray llc_local_interfaces;

// Collects this host's interface addresses; 0 on success.
int llc_init_interfaces();
