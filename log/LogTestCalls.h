// What the console's test subcommands ask of the recovery log: a forced
// wrap (also the one a repair scan asks of every node, to write its logged
// objects out), and the log test verb (log/LogTest.h).
#pragma once

#include "classes/basic/Errno.h"
#include "log/LogTest.h"

class LogFile;

// Takes the log file's mutex, wraps the log as a full log would (kind 0)
// and releases the mutex (LogSpace.cpp).
Errno logForceWrap(LogFile* logP);
