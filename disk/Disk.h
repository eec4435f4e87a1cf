// One disk of a file system.  Declared so far: the fields that the
// disk-descriptor parser reads, those that fencing uses (the device and its
// opening), the disk's lease and its synchronous I/O; the rest of the disk
// object (scheduling, statistics) comes with the disk layer.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class Buffer;
class StripeGroup;
struct cxiXmem_t;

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

  // The disk's lease: initial until this node's lease first marks it,
  // valid under a lease, invalid from the moment this node lost its lease
  // until it is regained.
  enum LeaseState : int32_t { leaseInitial = 0, leaseValid = 1, leaseInvalid = 2 };
  int32_t leaseState = leaseInitial;

  enum DiskOperation : int { diskRead = 0, diskWrite = 1 };
  // One synchronous transfer of nSectors sectors at `sector`, into or from
  // the buffer's data (bufP) or dataP, from ioBufOffset on.  queueNum 0 or 1
  // is normal I/O, 2 error recovery.  Waits for a disk lease when leasing
  // is on and the lease has run out; 714 when none can come.
  Errno doIO(DiskOperation op, int sector, int nSectors, Buffer* bufP, char* dataP,
             cxiXmem_t* xmemP, int ioBufOffset, int queueNum, unsigned int fsRequest);
  // Whether this node may do I/O on the disk now: always without leasing,
  // never with the lease invalid, and under a valid lease while the last
  // grant's lease has time left.
  int haveDiskLease() const;
};
