// Token domain fields used by server tokens (see TokenClass.h).
#include "tm/TokenClass.h"

TmMutex GlobalClassTableMutex("aGlobalClassTableMutex");

TokenClass::TokenClass()
  : tcLockMutex("aTokenClassMutex", true), tcLockHolderP(nullptr), tcLockDepth(0),
    tcRecoveryState(tcNormal), nTokens(0), tcTableP(nullptr)
{
}

void TokenClass::tcLock()
{
  tcLockMutex.acquire();
  if (tcLockDepth++ == 0) tcLockHolderP = tmCurrentThread();
}

void TokenClass::tcUnlock()
{
  if (--tcLockDepth == 0) tcLockHolderP = nullptr;
  tcLockMutex.release();
}
