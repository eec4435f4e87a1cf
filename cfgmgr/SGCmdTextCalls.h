// What the error texts of the command service read of a file system.  The
// daemon's stripe-group object answers the panic state and the mount,
// through the hooks below, the manager's data the recorded recovery error
// (cfgmgr/SGRecoveryError.cpp); programs without those layers get the
// defaults (no errors, not mounted).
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

// Where the three above get their answers (cfgmgr/SGCmdTextCalls.cpp):
// the manager's hooks set them to the stripe-group object's when the
// daemon starts.
struct SGCmdTextHooks {
  Errno (*panicReason)(StripeGroup* sg);
  bool (*mountedHere)(StripeGroup* sg);
  int* (*panicMsgPrinted)(StripeGroup* sg);
};
extern SGCmdTextHooks sgCmdTextHooks;
