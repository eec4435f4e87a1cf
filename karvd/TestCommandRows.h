// The console's "test" subcommands, grouped by what they drive: each row's
// handler gets the text after its word and returns its outcome.
#pragma once

// Outcomes: handled (result 0); unrecognized (the row's message, then the
// unrecognized-command line, result 22); refused (the row's message only,
// result 22).
constexpr int TestRefused = -1;
constexpr int TestUnrecognized = 0;
constexpr int TestHandled = 1;

// The console's "test" verb: the row named by the line's first word.
int runTestCommand(char* line);

// Rows that name a node.
int testSvc(char* args);
int testTscPerf(char* args);
int testAssert(char* args);
int testPinger(char* args);
int testNodeFail(char* args);
int testNodeRecover(char* args);
int testCcmTakeover(char* args);
int testBreakConn(char* args);

// Rows that name a file system.
int testTokenPerf(char* args);
int testRunPerm(char* args);
int testPanic(char* args);
int testSteal(char* args);
int testStealBuf(char* args);
int testMoveMetaInode(char* args);
int testCollectAcl(char* args);
int testSetAttr(char* args);
int testGetAttr(char* args);
int testLockFile(char* args);
int testUnlockFile(char* args);
int testLockPerf(char* args);
int testXLockPerf(char* args);
int testWrapLog(char* args);
int testTraverse(char* args);
int testMevrolaActive(char* args);
int testRepairFile(char* args);
int testDiskState(char* args);
