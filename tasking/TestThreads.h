// What the test environments (TaskingTestEnv.h, disk/DiskTestEnv.h) give
// their tests alike: records in the shared segment and test threads.
#pragma once

#include <cstddef>

// Zeroed memory of the shared segment that tests may use for their records.
char* testSegmentArea(size_t bytes);
// Runs body(i) for i in 0..n-1 on pooled threads and waits for all of them.
void runOnThreads(int n, void (*body)(int i, void* arg), void* arg);
