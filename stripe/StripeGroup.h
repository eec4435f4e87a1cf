// One file system as the daemon sees it.  Only its disks, its name and id
// and the token prefetch level are declared so far; the rest comes with the
// stripe-group layer.
#pragma once

#include <cstdint>

class Disk;

class StripeGroup {
 public:
  int nDisks;
  Disk** disks;   // nDisks entries; an entry may be null
  char sgName[32];
  uint8_t sgId[8];            // the file system's DiskUID
  int tokenPrefetchLevel;     // 0-4
};
