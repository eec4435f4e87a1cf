// The environment of the tasking tests: a host of their own (karvhost on a
// device path of this process) with this process registered as its daemon,
// a shared segment mapped at one address in both, and the thread system
// started with the tests as its main routine.
#pragma once

#include "tasking/TestThreads.h"

// Starts the host, registers, maps the segment and the stack area.
void testEnvironmentStart();
// Stops the host and ends the process.
[[noreturn]] void testEnvironmentEnd(int rc);

