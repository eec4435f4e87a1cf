// The token domain of one file system as far as its server tokens use it:
// the recursive domain lock with its holder, the recovery state, the token
// count, the token table and the transition wait queues.  The domain's
// creation, options, subpools and recovery arrive with the domain code.
#pragma once

#include "tm/TmInterim.h"
#include "tm/TmRequest.h"

class TokenHashTable;

enum TcRecoveryState : int { tcNormal = 0, tcInRecovery = 2, tcDisabled = 3 };

class TokenClass {
public:
  static constexpr int nTransitionQueues = 64;

  TokenClass();
  void tcLock();
  void tcUnlock();

  TmMutex tcLockMutex;
  const void* tcLockHolderP;   // the thread holding tcLock, or none
  int tcLockDepth;
  int tcRecoveryState;
  int nTokens;
  TokenHashTable* tcTableP;
  tmMsgQueue_t tcTransitionQueues[nTransitionQueues];
};

// Protects the transition wait queues and the global wait queue; taken
// with a token's mutex held, never the other way round.
extern TmMutex GlobalClassTableMutex;
