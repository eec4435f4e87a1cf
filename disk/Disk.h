// One disk of a file system.  Only the fields that the disk-descriptor
// parser reads are declared so far; the disk object itself (device, lease,
// scheduling, statistics) comes with the disk layer.
#pragma once

class Disk {
 public:
  int state;
  char* name;
  char* driverType;
  int sectorSize;
  int failureGroup;
  short hasData;
  short hasMetadata;
};
