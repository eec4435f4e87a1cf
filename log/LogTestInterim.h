// What the console's test subcommands ask of the recovery log: a forced
// wrap and the log test verb.  Interim (weak) until the log is built.
#pragma once

#include "classes/basic/Errno.h"

class LogFile;

// Takes the log file's mutex, wraps the log (kind 0) and releases the
// mutex.  Interim: 109.
Errno logForceWrap(LogFile* logP);
// The console's "test log" line.  Interim: prints nothing.
void TestLog(const char* line);
