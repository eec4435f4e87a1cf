// What the log-file tests share: a file system of small blocks kept in
// memory (sectors by disk and number), the exception threads that run the
// write-behind and the background wrap (LogFileTestDisk_test.cpp); log files
// made as format time makes them (LogTestFileLayer_test.cpp); the readers of a
// log's records and ring as they lie on disk, on the memory disks or on
// file disks (LogTestRing_test.cpp); the crash workload of the replay tests
// (LogTestCrash_test.cpp).  The tests and benchmark run as the
// daemon of a host of their own, with the page pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diskaddr/DiskAddr.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"

class LLOpenFile;
struct LLTestEnv;

namespace logtest {

constexpr int S = 512;          // sector size
constexpr int BLOCK = 4096;     // 8 sectors a block
constexpr int INODE = 512;      // the inode copy fills one sector
constexpr int DIRECT = 64;      // block addresses an inode holds

typedef std::vector<unsigned char> Sector;

// The memory disks and the test's view of the file system's state.
struct TestFS {
  std::map<std::pair<int, uint32_t>, Sector> sectors;
  bool panicked = false;
  Errno panicRc = 0;
  bool runAlmostFull = true;     // run the background wrap when it is raised
  int failWritesOnDisk = -1;     // writes to this disk (0: every disk) fail with failWritesRc
  Errno failWritesRc = E_IO;
  int failReadsOnDisk = -1;      // reads of this disk from failReadsFrom on fail with 5
  uint32_t failReadsFrom = 0;
  int almostFullRaised = 0;
  LogFile* logP = nullptr;       // the log the exception threads serve
  LogFile** logPP = nullptr;     // or the log this names, when set
  int backingFd = -1;            // the disks are kept in this file, when set
  // The file-system manager and the disks as moving the log's replicas
  // sees them (LogTestMgr_test.cpp): every disk fit and in a failure group
  // of its own unless set here; spares handed out in order.
  struct Mgr {
    std::map<int, LogDiskFitness> fitness;
    std::map<int, int> failureGroup;
    std::vector<int> unavailable;
    int defaultReplicas = 1;
    std::vector<std::pair<DiskAddr48, int>> items;   // log files and their data sectors
    std::vector<DiskAddr48> spares;
    size_t nextSpare = 0;
    int spareAsks = 0;
    std::vector<std::pair<DiskAddr48, DiskAddr48>> changes;
    std::vector<DiskAddr48> released;
    std::vector<int> failedDisks;
  } mgr;
};
extern TestFS* fsP;
StripeGroup* testSG();

// A fresh file system; any log file of the previous test is forgotten.
void resetFS();
// Waits until every exception thread started so far has ended and every
// wrap helper is idle.
void drainExceptions();
Sector readSector(const DiskAddr48& da);
// Sectors of the memory disks, moved as the log's disk I/O moves them.
Errno readSectors(const DiskAddr48& da, int nSectors, void* dataP);
Errno writeSectors(const DiskAddr48& da, int nSectors, const void* dataP);

// A log file of nBlocks blocks on each of the disks given, made as format
// time makes it, through the metadata files over the disks of sg; the
// address of its replicas (LogTestFileLayer_test.cpp).
RepDiskAddr makeLog(int nBlocks, const std::vector<int>& disks, StripeGroup* sg = testSG());
// The same in a metadata-file environment already set up, its files' I/O
// on the log tests' disks: log files of inode inodeNum of inodeFileP.
RepDiskAddr makeLogIn(LLTestEnv& env, LLOpenFile* inodeFileP, int inodeNum, int nBlocks,
                      const std::vector<int>& disks);
// A metadata-file environment whose files' I/O goes to the disks of sg,
// with an inode file on disk that holds the log files' inodes (up to 10);
// deleteLogFileLayer ends it.
LLTestEnv* newLogFileLayer(StripeGroup* sg, int disk, LLOpenFile** inodeFilePP);
void deleteLogFileLayer(LLTestEnv* env, LLOpenFile* inodeFileP);
// LogFile::llCreate's log file of inode inodeNum on disk in such an
// environment, with a work buffer of its own.
Errno createLogFile(LLTestEnv& env, LLOpenFile* inodeFileP, int inodeNum, short disk,
                    long long size, GenNum* genP, DiskAddr48* firstBlockP, int* nDataSectorsP);
// Puts the metadata files' block I/O on the disks of sg.
void useLogDisksForFiles(StripeGroup* sg);
// Forgets the log files made so far.
void resetTestFileLayer();
// A log object in the shared segment.
LogFile* newLog();
void deleteLog(LogFile* lf);
// Waits until no wrap helper holds a log.
void waitForIdleWrapHelpers();

// One ring sector as found on disk: the newest of its home and the
// partial-sector buffers holding its LSN, none when neither holds it.
struct FoundSector {
  bool found = false;
  bool fromPartial = false;
  LogSectorHeader hdr;
  Sector bytes;
};
FoundSector findSector(LogFile* lf, int replica, int64_t lsn);
// The sectors at places, read at one moment (each test binary's disks).
void readSectorsAtOnce(const DiskAddr48* places, int n, Sector* out);

// A spare log file of nBlocks blocks on disk for the manager to hand out.
DiskAddr48 addSpare(int nBlocks, int disk);
// The log's replicas as log files the manager knows.
void addLogItems(LogFile* lf);

// The record formats of the test record types, registered anew.
void registerTestRecordFormats();

// A record appended, and its bytes as the writer places them.
struct Rec {
  long long lsn;
  Sector bytes;   // header and fields as the writer places them
  CompoundLogRecordKind kind;
};
Sector expected(LogRecordType type, CompoundLogRecordKind kind, const char* fmt, ...);
// n bytes of the record stream from lsn on, as replica r holds them; false
// when a sector is missing or holds fewer bytes.
bool readStream(LogFile* lf, int r, int64_t lsn, int n, Sector* out);
// The record at its LSN on every replica.
bool onDisk(LogFile* lf, const Rec& rec);
// Two small records a and b forced one after the other into one sector:
// with one replica the first force went to partial buffer 0 and the second
// to buffer 1; with more the sector went home each time and the partial
// buffers stay empty.  Both records lie at their LSNs.
void checkPartialSectors(LogFile* lf, int replicas, const Rec& a, const Rec& b);
Errno force(LogFile* lf, int64_t lsn);
// A small record of type lrtTest tagged tag, appended.
Rec appendSmall(LogFile* lf, int tag);

// Several threads append records of several types, compound ones among
// them, and force at random; each forced record must be on disk at once,
// and at the end the ring holds every record at its LSN, the records
// following one another without a gap.
struct Writers {
  LogFile* lf;
  std::vector<Rec> recs[4];
  int forceFailures = 0;
  bool checkForces = true;   // each forced record read back at once
};
void writerBody(int t, void* arg);
// Every record at its LSN on disk, one behind the other in the stream, and
// the sectors' first-record offsets.  fromTail: the first record may follow
// others in its sector.
void checkRing(LogFile* lf, std::vector<Rec> all, bool fromTail = false);

// The crash workload: a process of its own changes CRASH_BLOCKS two-copy
// blocks (on disks[0] and disks[1], from firstSector on) through their
// update loggers, forcing and acknowledging every fifth change in the
// acknowledgement file, and writing a block now and then, until it is
// killed.  The acknowledgement file starts with the log's address.
constexpr int CRASH_BLOCKS = 12;
constexpr int CRASH_SLOTS = BLOCK / 8;
constexpr const char* CRASH_DIR_ENV = "KARV_LOG_CRASH_DIR";
struct CrashDisks {
  int disks[2];
  uint32_t firstSector;
};
typedef std::map<std::pair<int, int>, long long> Acked;   // block, slot: value
RepDiskAddr crashBlockAddr(const CrashDisks& d, int k);
void noteLogAddress(FILE* f, const RepDiskAddr& rda);
// The log's address, and the acknowledged changes when ackedP is set.
RepDiskAddr readAcks(const std::string& path, Acked* ackedP);
void runCrashWorkload(StripeGroup* sg, LogFile* lf, const CrashDisks& d, FILE* ack);
// Runs the named disabled test of this program in a process of its own,
// with dir in its environment (CRASH_DIR_ENV).
pid_t spawnWorkload(const char* testName, const char* dir);
// Kills the workload with -9 once it has acknowledged target changes.
void killAfterAcks(pid_t pid, const std::string& acks, int target);
// Both copies of every block equal, each slot holding at least its
// acknowledged value.
void checkCrashBlocks(const CrashDisks& d, const Acked& acked,
                      void (*readBlock)(const DiskAddr48& da, Sector* out));
// Replay of a workload record in pass 2: its value into its slot of the
// block, unless the block was written after it.
Errno redoSlotChange(LogRecovery* rec, const RepDiskAddr& block, long long lsn, int slot,
                     long long val, LogRecovery::FlushCB flushCB, void* flushArgP, int auxNum);
// The redo routine of the workload's records.
Errno redoCrashRecord(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType type,
                      long long lsn, int pass, unsigned int* eofP);

}  // namespace logtest
