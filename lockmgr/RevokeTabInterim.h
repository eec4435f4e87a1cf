// What the lock objects and tables ask of the revoke tables before the
// revoke workers arrive: creating a type's table and handing a parked
// revoke request back.  Interim: no revoke is ever queued or parked, so
// there is no table to create and nothing to hand back.
#pragma once

class SharedHashTab;
struct RevokeRequest;

enum RevokeRequestState { rrNew = 0, rrLockWait = 1, rrUnlocked = 2, rrProcessing = 3, rrDone = 6 };

class RevokeTab {
 public:
  static void createFor(SharedHashTab*, int) {}
  static void disposeRevokeRequest(RevokeTab*, RevokeRequest*, RevokeRequestState) {}
};
