// This node's side of a whole-object token: the base of every lock object.
// The lock layer reads the mode and sequence number; acquiring, releasing
// and relinquishing go through the token manager's client, whose entry
// points are declared here until it arrives (ClientTokenInterim.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class CacheObj;
class LkObj;
struct RevokeRequest;

// Acquire flags of the token client that the lock layer reads.
constexpr int CTM_A_EXACT = 0x1;
constexpr int CTM_A_OPLOCK_READER = 0x10;
constexpr int CTM_A_METANODE_ACQUIRE = 0x1000;
constexpr int CTM_A_OPLOCK_WRITER = 0x80000;

class ClientToken {
 public:
  uint64_t sequence_number;
  uint8_t tokenMode;      // granted by the token server
  uint8_t tokenState;
  uint8_t tokenFlags;
  uint8_t objType;        // the lock object's type (kept here for the layout)
  ThCond tokenCond;       // token transitions; bound to the object mutex

  int ctGetMode() const { return tokenMode; }
  // Sets the mode without telling the server (a token given up by a
  // panicked or unused file system).
  void ctSetMode(int mode) { tokenMode = (uint8_t)mode; }
  void ctSetSeqNum(uint64_t n) { sequence_number = n; }

 protected:
  ClientToken(NotGlobalMutexClass* objMutex, int condName) : tokenCond(objMutex, condName) {}
};

#ifndef KARV_KERNEL
// Token-manager client entry points (interim: see ClientTokenInterim.cpp).
// ctAcquire asks the token server for `mode` on the lock object's token and
// returns the granted mode in *gotP.
Errno ctAcquire(LkObj* loP, CacheObj* cP, int mode, int* gotP, int Tflags,
                RevokeRequest* revokeP, int arg);
// Gives up every whole-object token of a cached file in one request.
Errno ctReleaseTokens(LkObj* loP, CacheObj* cP, int arg1, int arg2);
#endif
