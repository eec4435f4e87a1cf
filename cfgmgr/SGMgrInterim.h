// What the configuration manager asks of the file-system manager, which is
// not part of the daemon yet.  sgmInitService registers its RPC service 2
// with the three messages the configuration manager sends: the appointment
// and the disposition status are answered with an empty reply, the request
// to give a file system up with 38 (not served); the local calls find no
// file system.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

constexpr uint32_t SGM_SERVICE_WORD = 2 * 65536 + 1;
constexpr int sgmMsgManage = 26;
constexpr int sgmMsgQuiesce = 27;
constexpr int sgmMsgDispStatus = 28;

Errno sgmInitService();
// A file system of this node is left without manager (ccMsgNoMgr); false
// when this node does not have the file system.
bool sgmNoMgr(const char* name, unsigned flag, int32_t prevMgr, Errno reason);
// Calls fn for each file system of this node whose manager is known.
void sgmForEachManagedFS(void (*fn)(void* arg, const char* name, DiskUID uid, int32_t mgr),
                         void* arg);

// What the stripe-group layer asks of the file-system manager; each says
// what it answers now.
class StripeGroup;
// The manager state's cleanup after the last use of a file system.  Interim: nothing.
void sgMgrCleanup(StripeGroup* sg);
// Gives up the manager role with a reason (19 or 253).  Interim: 0.
Errno sgResignMgr(StripeGroup* sg, int reason);
// StripeGroup::SGDiskFailed, SGUmount and the exception handlers
// handleLocalSGPanic, handleForceUnmount, handleNodeFailureOrPanic,
// handleQuiesceResign and handleQuiesceQuota.  Interim: 0, nothing.

// What the registration with the manager gives back for opening a file
// system: whether a free-space summary came, its two totals, its count and
// the per-disk table (room for the caller's entries).
struct SGMountFreeInfo {
  unsigned haveSummary;
  int64_t total[2];
  int32_t count;
  int64_t* perDiskP;
  int perDiskRoom;
};
// The registration of this node's open of the file system with its manager
// (StripeGroup::SGMount).  Interim: 0, no summary.
Errno sgMountRegister(StripeGroup* sg, unsigned readOnly, int why, unsigned wantLog,
                      unsigned isMount, SGMountFreeInfo* infoP, int cmdSock);
// Whether an open that is not a mount must still register: the stripe
// group lacks its descriptor, a log is wanted and this node has no log
// slot, or the manager's record is unknown outside single-node mode.
// Interim: yes.
bool sgMountNeeded(StripeGroup* sg, unsigned wantLog);
// This node's log slot in the file system; -1 while none is assigned.
// Interim: -1.
int sgMyLogSlot(StripeGroup* sg);
