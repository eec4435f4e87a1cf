// The log's self test, reached by the console's "test log" line: creating
// a log file, random writes from three threads, compound records cut short
// by a deliberate stop, replay with checking redo routines, and loops.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;
class RepDiskAddr;
class LogFile;

void TestLog(const char* line);
Errno TestLogWrites(StripeGroup* sgP, RepDiskAddr& logDA);
Errno TestCompoundLogWrites(StripeGroup* sgP, RepDiskAddr& logDA);
Errno TestLogRecovery(StripeGroup* sgP, RepDiskAddr& logDA);
// Iterations per writer thread of the next write test.
extern int NIterations;
// The log under test while a write test runs.
extern LogFile* TestLFP;
