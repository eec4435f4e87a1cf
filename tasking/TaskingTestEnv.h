// The environment of the tasking tests: a host of their own (karvhost on a
// device path of this process) with this process registered as its daemon,
// a shared segment mapped at one address in both, and the thread system
// started with the tests as its main routine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tasking/TestThreads.h"

// Where the test segment is mapped in the tests and in the host: clear of
// the libraries and of the address sanitizer's allocator, which holds
// 0x600000000000 up to 0x640000000000.
constexpr uint64_t TEST_SEGMENT_ADDR = 0x500000000000ull;

// Starts the host, registers, maps the segment and the stack area.
void testEnvironmentStart();
// Stops the host and ends the process.
[[noreturn]] void testEnvironmentEnd(int rc);

