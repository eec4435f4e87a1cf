// The waits of disk I/O for this node's disk lease and the lease state they
// read.  The lease thread that renews the lease lies in the manager
// (cfgmgr/DiskLease.cpp), which sets the hooks below when it starts.
#pragma once

#include "cfgmgr/CfgSync.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class Disk;
extern HiResTime lastLease;   // this node's last granted renewal
extern int goodToGo4IO;       // disk I/O allowed (disk leasing)

// Guards the switch of leasing (useDiskLease) against the waits for a
// lease; the lease thread parks on it while leasing is off.
extern CfgMutex diskLeaseMutex;
extern CfgCond diskLeaseCond;   // a lease granted or leasing switched off

// What the lease waits ask of the manager: its lease clock, and whether
// this node is up in the cluster.  Without the manager the clock is the
// system's and the node is never up, so I/O without a lease fails.
struct DiskLeaseHooks {
  HiResTime (*now)();
  bool (*thisNodeUp)();
};
extern DiskLeaseHooks diskLeaseHooks;

// Waits until this node holds a lease and, when a disk is given, until
// that disk may be used under it.
void waitForDiskLease(const Disk* disk = nullptr);
void signalHaveLease();
// Whether the lease of the last grant has time left.
bool leaseTimeLeft();
// The check of the disk I/O paths, for a disk without a usable lease: 0
// when I/O may start now (after waiting for a lease while this node is up),
// 714 when there is no lease and this node is not up.
Errno diskLeaseCheckIO(const Disk* disk = nullptr);
