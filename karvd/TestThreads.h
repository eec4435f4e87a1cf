// The work behind the console's token-manager verb and the test subcommands
// that start a thread or measure a cost: the thread starts (their messages
// go to the daemon's standard output, as they outlive the command), the
// stack recursion and the lock measurements on one cached file.
#pragma once

#include "classes/basic/Errno.h"
#include "tasking/ConsoleDebug.h"

class CacheObj;
class StripeGroup;

// Each starts one pooled thread; a pool that is full starts nothing.
void startRecoveryTestThread();
void startLoopThread(int seconds);
void startSynchTimeoutThread(int seconds);
// line is copied; the thread frees its copy.
void startSGMOpThread(const char* line);
void startHungThread();

// The recursion test's messages on the console, down to nLevels.
void runRecursionTest(int nLevels);
void TestRecursion(char* stackTop, int nLevels, int level);

// The lock measurements on a file that the caller has locked in mode ro
// (dTestLockPerf) or holds in the cache (dTestXLockPerf).
void dTestLockPerf(long long inode, CacheObj* ofP, StripeGroup* sgP, int nIters);
void dTestXLockPerf(long long inode, CacheObj* ofP, StripeGroup* sgP, int nIters);

// The console's "tokenmgr" verb.
void DoTokenMgrCmd(const char* option);
