// The manager's side of the stripe-group layer's hooks: the handlers of the
// exception kinds it owns, and the call that registers all of its hooks
// when the daemon starts.
//
// The manager registers, in sgMgrRegisterHooks and with no other layer's:
// its five exception kinds, its three steps of a last use's teardown, its
// answer to failed disks and the command texts' reads of a file system;
// and with the cluster layer its three phases of node-failure recovery.  A
// part of one of its kinds that a layer below owns (the file layer's after
// another node's failure) is registered by that layer as a follow-up.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;

// Registers every hook of the manager with the stripe-group and cluster
// layers.
void sgMgrRegisterHooks();

// The phases of node-failure recovery that the cluster layer runs
// (quintal/QuintalCalls.h), and their registration there, which
// sgMgrRegisterHooks makes; a program that runs only the cluster layer and
// the configuration makes it alone.
Errno HandleNodeFailurePhase0(int32_t newManager);
Errno HandleNodeFailurePhase1();
Errno HandleNodeFailurePhase2();
void sgMgrRegisterNodeFailureHooks();

// The manager's answer to disks this node found failed (StripeGroup::SGDiskFailed).
Errno sgMgrDiskFailed(StripeGroup* sg, int n, const int* indices, const int* errors);
// A descriptor read fenced the disks for a pending takeover.
void sgMgrSetFenceDone(StripeGroup* sg);

// The exception kinds' handlers: a local panic, a forced unmount, another
// node's failure or panic, and the quiesces for a quota sync and for a move
// of the manager.
void sgMgrLocalPanic(StripeGroup* sg);
void sgMgrForceUnmount(StripeGroup* sg);
void sgMgrNodeFailureOrPanic(StripeGroup* sg);
void sgMgrQuiesceQuota(StripeGroup* sg);
void sgMgrQuiesceResign(StripeGroup* sg);
