// What the error texts of the command service read of a file system, until
// the stripe-group layer keeps it.  Interim (weak) for programs without
// that layer: no recorded errors, not mounted; the daemon's stripe-group
// object answers all but the log's recorded error.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// The error that log recovery recorded for the file system (0 none).
Errno sgLogRecoveryError(StripeGroup* sg);
// The file system's panic reason (0 none).
Errno sgPanicReason(StripeGroup* sg);
// Whether this node has the file system mounted (a mount id).
bool sgMountedHere(StripeGroup* sg);
// The file system's flag "panic message printed".
int* sgPanicMsgPrinted(StripeGroup* sg);
