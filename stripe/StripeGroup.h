// One file system as the daemon sees it.  Only its disks are declared so
// far, for the disk-descriptor parser; the rest comes with the stripe-group
// layer.
#pragma once

class Disk;

class StripeGroup {
 public:
  int nDisks;
  Disk** disks;   // nDisks entries; an entry may be null
};
