// What the log-file tests share: a file system of small blocks kept in
// memory (sectors by disk and number, log files made on it), the exception
// threads that run the write-behind and the background wrap, and a reader
// of a log's ring as it lies on disk (LogFileTestDisk_test.cpp).  The
// log-file tests and benchmark run inside the thread system.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fs/DiskAddr.h"
#include "log/LogFile.h"

namespace logtest {

constexpr int S = 512;          // sector size
constexpr int BLOCK = 4096;     // 8 sectors a block
constexpr int INODE = 512;      // the inode copy fills one sector
constexpr int DIRECT = 64;      // block addresses an inode holds

typedef std::vector<unsigned char> Sector;

// The memory disks and the test's view of the file system's state.
struct TestFS {
  std::map<std::pair<int, uint32_t>, Sector> sectors;
  uint32_t nextSector[8] = {};
  bool panicked = false;
  Errno panicRc = 0;
  bool runAlmostFull = true;     // run the background wrap when it is raised
  int failWritesOnDisk = -1;     // writes to this disk fail with failWritesRc
  Errno failWritesRc = E_IO;
  int failReadsOnDisk = -1;      // reads of this disk from failReadsFrom on fail with 5
  uint32_t failReadsFrom = 0;
  int almostFullRaised = 0;
  LogFile* logP = nullptr;       // the log the exception threads serve
  LogFile** logPP = nullptr;     // or the log this names, when set
  int backingFd = -1;            // the disks are kept in this file, when set
};
extern TestFS* fsP;
StripeGroup* testSG();

// A fresh file system; any log file of the previous test is forgotten.
void resetFS();
// Waits until every exception thread started so far has ended and every
// wrap helper is idle.
void drainExceptions();
Sector readSector(const DiskAddr48& da);

// A log file of nBlocks blocks on each of the disks given, as format time
// makes it; the address of its replicas.
RepDiskAddr makeLog(int nBlocks, const std::vector<int>& disks);
// A log object in the shared segment.
LogFile* newLog();
void deleteLog(LogFile* lf);

// One ring sector as found on disk: the newest of its home and the
// partial-sector buffers holding its LSN, none when neither holds it.
struct FoundSector {
  bool found = false;
  bool fromPartial = false;
  LogSectorHeader hdr;
  Sector bytes;
};
FoundSector findSector(LogFile* lf, int replica, int64_t lsn);

}  // namespace logtest
