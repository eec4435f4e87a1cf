// The file system's guard between range locks of its metadata files and the
// replay of failed nodes' logs: one range lock at a time, no replay while a
// range lock is held, and no range lock marked held while a replay runs.
// One per stripe group, built by its constructor.
#pragma once

#include <cstdint>

#include "tasking/ThMutex.h"

class StripeGroup;

constexpr int MaxMountDests = 1024;   // nodes that may mount one file system

class LLLockSync {
 public:
  enum NodeRecoveryStatus : int32_t { lrNone = 0, lrWaiting = 1, lrRunning = 2 };
  enum LLLockStatus : int32_t { llNone = 0, llPrepairing = 1, llLocked = 2, llRecovWait = 3 };

  int32_t nodeRecoveryStatus;
  int32_t llLockStatus;
  StaticThMutex mutex;          // "LLLockSyncMutex"
  StaticThCond cond;            // "LLLockSyncCond"
  int32_t recoveryCount;        // replays begun; callers keep it as a cookie

  void init();

  // The manager's replay of failed nodes' logs.
  void nodeRecoveryBegin();
  void nodeRecoveryEnd();
  // Range locks: waits until no replay runs, then marks one being
  // installed; the mounting nodes other than this one go to dests (room
  // for MaxMountDests).
  void llRepairPrepare(StripeGroup* sgP, int32_t* dests, int* nDests, int* cookie);
  void llRepairLockSet();
  void llRepairLockUnset();
  // Waits until a replay has begun since the cookie was taken.
  void llRepairWaitForRecovery(int cookie);
  // The same without changing the lock status.
  void getMountDests(StripeGroup* sgP, int32_t* dests, int* nDests, int* cookie);
  void waitForRecovery(int cookie);
  void dump();

 private:
  void waitNoRecovery(int code, const char* reason);
};

// The nodes that mount the file system, this node left out (at most max);
// only the file system's manager knows them.
int sgGetMountDests(StripeGroup* sgP, int32_t* dests, int max);
