// One disk of a file system.  Declared so far: the fields that the
// disk-descriptor parser reads and those that fencing uses (the device and
// its opening); the rest of the disk object (lease, scheduling,
// statistics) comes with the disk layer.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

class Disk {
 public:
  int state;
  char* name;
  char* driverType;
  int sectorSize;
  int failureGroup;
  short hasData;
  short hasMetadata;

  int fd = -1;          // the device's file descriptor, negative when not open
  int nsdServed = 0;    // reached through a network-shared-disk server
  int fenced = 0;       // the fenced mark (read by the disk-lease check)

  // Opens the disk's device read-write (flags are added to the open);
  // 0 or the error.
  Errno devOpen(StripeGroup* sg, int flags, char* buf);
  // Closes the device when it is open.
  void devClose();
};
