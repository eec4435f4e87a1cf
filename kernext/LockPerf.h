// The lock performance test (per-file command TEST_LOCK_PERF): test 0 the
// full file lock, 1 the raw lock object under the object mutex, 2 the
// object mutex alone, 3 the bare loop, 4 the time of day, 5 the time of day
// copied, 6 an empty request to the daemon.
#pragma once

#include "classes/basic/Errno.h"
#include "kernext/FattrRecords.h"

class KernelOperation;
class OpenFile;

// The file is cached and locked by the caller; fills the record's outputs.
// A test outside 0-6 gives result 22 and runs nothing.
void testLockPerf(KernelOperation* kop, OpenFile* of, vrLockPerf* rec);
