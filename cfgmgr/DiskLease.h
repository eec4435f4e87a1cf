// Disk leases: the lease thread of every node, which renews this node's
// lease with the configuration manager.  The waits of disk I/O for a lease
// are the disks' (disk/DiskLeaseWait.h); the manager's grant is in
// ClusterConfiguration (LeaseGrant.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "disk/DiskLeaseWait.h"

// Seconds between renewals for a lease of `duration` seconds.
int leaseRenewalInterval(int duration);

// What the lease thread reaches outside this file.  The daemon's values
// talk to the manager and the kernel module; tests put their own in.
struct LeaseOps {
  // Sends one renewal to the manager and waits at most `waitLimit`; 0 with
  // *rc the manager's answer, else the send failed or timed out.
  int (*sendRenewal)(int32_t mgr, HiResTime waitLimit, Errno* rc);
  int (*startDMS)(long delay);
  int (*stopDMS)();
  HiResTime (*now)();
  bool (*renewalDisabled)();   // the trigger point that stops renewals
  // The core-quorum group protocol: whether this node leads the daemon
  // group, and its entry for members found failed.
  bool (*iAmGroupLeader)();
  void (*nodeFailed)(int n, int32_t* nodes);
};
extern LeaseOps leaseOps;

// One round of the lease thread.  Returns the seconds to sleep before the
// next round; *reason is the wait text.
struct LeaseThreadState {
  int interval = 1;
  int refusals = 0;
  int reasonCode = 0;   // the wait reason of the sleep
};
int leaseRound(LeaseThreadState& st, const char** reason);

Errno diskLeaseInit();
void getDiskLease(void*);
void signalLeaseThreads(unsigned value);
int PropagateuseDiskLease(unsigned value);
// Gives the disks' lease waits the lease thread's clock and this node's
// state; the configuration's init calls it.
void diskLeaseRegisterHooks();

class ClusterConfiguration;
// The new manager's takeover starts a lease period (a first one grants
// nothing until the lease quorum has renewed).
void resetLeaseMapOnTakeover(ClusterConfiguration* cc);
// The lease lines of the cluster configuration's dump.
void dumpDiskLeaseState(ClusterConfiguration* cc);
