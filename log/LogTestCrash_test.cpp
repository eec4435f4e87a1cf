// The crash workload of the replay tests, on the memory disks and on file
// disks alike: a writer process changes two-copy blocks through their
// update loggers until it is killed with -9; replay must then leave both
// copies of every block equal and holding every change the writer
// acknowledged (LogFileTestSupport.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/CondvarNames.h"
#include "disk/DiskTestEnv.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "classes/basic/HiResTime.h"
#include "tasking/Thread.h"

namespace logtest {

namespace {

// Provides both sides of a crash test: a child process that keeps changing blocks through a log,
// and a parent that kills it and checks what replay leaves on disk. The child writes the log's
// address and then a line for each forced change to a file; the parent counts these lines to time
// the kill and reads them back as the changes that must survive. Block images live in memory under
// imageMutex and reach the disks through writeCrashBlock. The redo routines repeat a change at the
// same offset and in the same byte order as the workload.
constexpr int BLOCK_SECTORS = BLOCK / S;

// One block under test: where its copies lie and its current contents in memory. The image is read
// and changed under imageMutex once the workload runs.
struct CrashBlock {
  RepDiskAddr addr;
  unsigned char image[BLOCK];
};
CrashBlock crashBlocks[CRASH_BLOCKS];
std::mutex imageMutex;
StripeGroup* crashSG;

// The block's write routine: the wrap's buffer is one inode, too small
// for the block, so the block is written from a buffer of its own.
Errno writeCrashBlock(void* argP, Buffer*)
{
  CrashBlock* b = static_cast<CrashBlock*>(argP);
  Buffer* copy = diskTestBuffer(BLOCK);
  {
    // The mutex covers only the copy, so the disk gets a consistent image and no change has to
    // wait for the I/O.
    std::lock_guard<std::mutex> g(imageMutex);
    std::memcpy(copy->getDataAddr(), b->image, BLOCK);
  }
  Errno rc = sgWriteRepDA(crashSG, b->addr, BLOCK_SECTORS, *copy, 0);
  delete copy;
  return rc;
}

int countLines(const std::string& path)
{
  // A file that does not exist yet counts as zero lines, so the parent may start polling before
  // the child has created it.
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);)
    n++;
  return n;
}

}  // namespace

RepDiskAddr crashBlockAddr(const CrashDisks& d, int k)
{
  RepDiskAddr b;
  // Block k starts at the same sector on each disk: block 2 lies 2 * BLOCK_SECTORS past
  // firstSector.
  for (int disk : d.disks)
    b.append(DiskAddr48(disk, d.firstSector + BLOCK_SECTORS * k));
  return b;
}

void noteLogAddress(FILE* f, const RepDiskAddr& rda)
{
  fprintf(f, "log %d %u %d %u\n", rda.extract(0).getDiskNum(), rda.extract(0).getSector(),
          rda.extract(1).getDiskNum(), rda.extract(1).getSector());
  // Without the flush the line could sit in the process's own buffer and be lost with the kill.
  fflush(f);
}

RepDiskAddr readAcks(const std::string& path, Acked* ackedP)
{
  std::ifstream in(path);
  std::string word;
  int d0 = 0, d1 = 0;
  uint32_t s0 = 0, s1 = 0;
  in >> word >> d0 >> s0 >> d1 >> s1;
  RepDiskAddr rda;
  rda.append(DiskAddr48(d0, s0));
  rda.append(DiskAddr48(d1, s1));
  int k, slot;
  long long v;
  // A later line for the same slot replaces the earlier one. Values only grow, so the map ends up
  // with the newest acknowledged change: after "3 5 40" and "3 5 65", slot 5 of block 3 must hold
  // at least 65. A null ackedP reads just the log's address.
  while (ackedP != nullptr && in >> k >> slot >> v)
    (*ackedP)[{k, slot}] = v;
  return rda;
}

void runCrashWorkload(StripeGroup* sg, LogFile* lf, const CrashDisks& d, FILE* ack)
{
  crashSG = sg;
  std::vector<UpdateLogger*> loggers;
  for (int k = 0; k < CRASH_BLOCKS; k++) {
    crashBlocks[k].addr = crashBlockAddr(d, k);
    std::memset(crashBlocks[k].image, 0, BLOCK);
    void* p = testSegmentArea(sizeof(UpdateLogger));
    loggers.push_back(
        new (p) UpdateLogger(writeCrashBlock, &crashBlocks[k], cvUpdateLoggerInstanceCondVar));
  }
  std::mt19937 rnd(getpid());
  static const DiskAddr48 da(7, 44);
  // Each change gets a larger value than the one before, so comparing two values of a slot tells
  // which is later. The loop has no end of its own; the process is killed in it.
  for (long long v = 1;; v++) {
    int k = (int)(rnd() % CRASH_BLOCKS), slot = (int)(rnd() % CRASH_SLOTS);
    CrashBlock& b = crashBlocks[k];
    // The record's room is taken before the update begins, as an updater
    // must: a wrap for room inside the update would wait for that update.
    ASSERT_EQ(lf->reserve(lrtTest, 0, 1), E_OK);
    ASSERT_EQ(loggers[k]->beginUpdate(lf, LLIndBlock, nullptr, &b.addr, BLOCK_SECTORS, 0), E_OK);
    long long lsn;
    ASSERT_EQ(lf->append(lrtTest, SingleLogRec, LRF_RES_REQUIRED, 0, &lsn, "248dr", k, slot, v,
                         &da, &b.addr),
              E_OK);
    {
      // The record is appended before the image changes, and endUpdate gets its LSN only after the
      // change, so the logger knows which record covers the new contents.
      std::lock_guard<std::mutex> g(imageMutex);
      putBE64(b.image + 8 * slot, (uint64_t)v);
    }
    loggers[k]->endUpdate(lsn, lsn, 1);
    // One change in five is acknowledged, and only after the force has returned. Were the line
    // written first, a kill in between would leave a promise the log cannot keep.
    if (v % 5 == 0) {
      lf->acquire();
      ASSERT_EQ(lf->forceHaveLock(lsn), E_OK);
      lf->release();
      fprintf(ack, "%d %d %lld\n", k, slot, v);
      fflush(ack);
    }
    if (v % 41 == 0) {   // rare, so that wraps must write blocks too
      int j = (int)(rnd() % CRASH_BLOCKS);
      UpdateLogger* u = loggers[j];
      ASSERT_EQ(u->beginWrite(lf, LLIndBlock, -1, 1, 0, nullptr, &crashBlocks[j].addr,
                              BLOCK_SECTORS),
                E_OK);
      // The block is written directly here, between beginWrite and endWrite, and endWrite is told
      // the result.
      Errno rc = writeCrashBlock(&crashBlocks[j], nullptr);
      ASSERT_EQ(u->endWrite(rc, 1), E_OK);
    }
  }
}

pid_t spawnWorkload(const char* testName, const char* dir)
{
  // The vector keeps only a pointer into this string, so the string has to live until posix_spawn
  // returns.
  std::string env = std::string(CRASH_DIR_ENV) + "=" + dir;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++)
    envp.push_back(*e);
  envp.push_back((char*)env.c_str());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + testName;
  // Runs this same test program again, limited to the one named test; the extra flag lets that
  // test run even if it is marked disabled.
  char self[] = "/proc/self/exe";
  char disabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, (char*)filter.c_str(), disabled, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0)
    return -1;
  return pid;
}

void killAfterAcks(pid_t pid, const std::string& acks, int target)
{
  ASSERT_GT(pid, 0);
  // A workload that acknowledges nothing for a minute hangs.
  HiResTime deadline = HiResTime::now() + HiResTime(60.0);
  int status = 0, seen = 0, lines;
  // Stops at the target, when the child has ended, or at the deadline. waitpid with WNOHANG gives
  // 0 while the child still runs. The target counts the address line too, so 11 lines mean 10
  // acknowledged changes.
  while ((lines = countLines(acks)) < target && waitpid(pid, &status, WNOHANG) == 0 &&
         HiResTime::now() < deadline) {
    if (lines > seen) {
      seen = lines;
      // Each new line grants another minute, so a slow workload passes and only a stuck one runs
      // out.
      deadline = HiResTime::now() + HiResTime(60.0);
    }
    Thread::delayFor(HiResTime(0.002), 0, "crash test waits for acknowledgements");
  }
  EXPECT_LT(HiResTime::now(), deadline) << "the workload stopped making progress";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // If the child had already exited, the polling waitpid stored its exit status, and this fails
  // instead of taking the exit for a kill.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the workload ended by itself";
}

void checkCrashBlocks(const CrashDisks& d, const Acked& acked,
                      void (*readBlock)(const DiskAddr48& da, Sector* out))
{
  for (int b = 0; b < CRASH_BLOCKS; b++) {
    RepDiskAddr addr = crashBlockAddr(d, b);
    Sector c0(BLOCK), c1(BLOCK);
    readBlock(addr.extract(0), &c0);
    readBlock(addr.extract(1), &c1);
    // The copies must match over the whole block, including slots without an acknowledged change.
    EXPECT_EQ(c0, c1) << "copies of block " << b;
    for (int s = 0; s < CRASH_SLOTS; s++) {
      auto it = acked.find({b, s});
      if (it != acked.end()) {
        // Later changes may have reached the log without being acknowledged, so a larger value is
        // right too. With 40 acknowledged, 43 passes and 35 means a lost change.
        EXPECT_GE((long long)getBE64(c0.data() + 8 * s), it->second) << b << ":" << s;
      }
    }
  }
}

Errno redoSlotChange(LogRecovery* rec, const RepDiskAddr& block, long long lsn, int slot,
                     long long val, LogRecovery::FlushCB flushCB, void* flushArgP, int auxNum)
{
  // A record at or below the block's done LSN needs no redo, and a block without a usable address
  // is passed over.
  if (!block.isOK() || lsn <= rec->getDoneLsn(block))
    return E_OK;
  Buffer* bufP;
  LogRecovery::Handle h;
  Errno rc = rec->getData(block, BLOCK_SECTORS, &bufP, &h, nullptr, nullptr, flushCB, flushArgP,
                          auxNum, *RepDiskAddr::nullRepDA);
  if (rc != E_OK)
    return rc;
  putBE64((unsigned char*)bufP->getDataAddr() + 8 * slot, (uint64_t)val);
  // Has to follow the change, as it is what tells recovery that this buffer must be written out.
  rec->makeBufDirty(h);
  return E_OK;
}

Errno redoCrashRecord(StripeGroup*, LogRecovery* rec, LogFile* lf, LogRecordType type,
                      long long lsn, int pass, unsigned int* eofP)
{
  int16_t k;
  int32_t slot;
  int64_t val;
  DiskAddr48 da;
  RepDiskAddr block;
  Errno rc = lf->getNextRecord(type, eofP, "248dr", &k, &slot, &val, &da, &block);
  // The record is read on each pass, which moves the log on to the next one, but the change is
  // applied on pass 2 alone.
  if (rc != E_OK || *eofP || pass != 2)
    return rc;
  return redoSlotChange(rec, block, lsn, slot, val, LogRecovery::DefaultFlushCB, nullptr, -1);
}

}  // namespace logtest
