// The environment of the disk tests: this process is the daemon of a host
// of its own, with the shared segment, the page pool and the daemon's disk
// I/O mailboxes laid out as at start-up, and the tests running on the
// thread system.  Helpers make "file" disks and loop-device "disk" disks.
#pragma once

#include <string>

#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "tasking/TestThreads.h"

// A backing file of `bytes` bytes (each 512-byte sector filled with its
// number's low byte) in a directory of this test process, or in dir; its
// path.
std::string diskTestFile(const char* name, long bytes, const char* dir = nullptr);
// A loop device over such a file; empty when none can be set up.
std::string diskTestLoop(const std::string& file);
void diskTestLoopRelease(const std::string& dev);
// A disk object of the shared segment; null when it cannot be built.
Disk* diskTestNew(const std::string& name, const char* driver, int sectorSize = 512,
                  int ioParallelism = 1);
void diskTestDelete(Disk* d);
// A page-pool buffer of n bytes (type data).
class Buffer;
Buffer* diskTestBuffer(int bytes);
// What dprintf printed while fn ran.
std::string diskTestDump(void (*fn)(void*), void* arg);
// Starts the host, lays the daemon out and runs body on the thread system;
// never returns (the process ends with body's diskTestEnd or 0).
[[noreturn]] void diskTestMain(void (*body)(void*));
[[noreturn]] void diskTestEnd(int rc);
// Kills the host as a crash would (the sweeper still removes the folders).
void diskTestKillHost();
