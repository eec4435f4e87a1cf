// A log on "file" disks of a stripe group: made at format time, opened for
// appending and written by several threads through the stripe group's
// block I/O, then read back straight from the disks' backing files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "disk/DiskTestEnv.h"
#include "karvd/StripeGroupHooks.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "log/LogWrapHelper.h"
#include "stripe/SGDiskListTestSupport.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"

using namespace logtest;

namespace {

constexpr int GROUP = 5;
constexpr long DISK_BYTES = 1 << 20;
std::vector<std::string> backingFiles;   // by disk number - 1

Sector fileSector(const DiskAddr48& da)
{
  Sector s(S, 0);
  int fd = open(backingFiles.at(da.getDiskNum() - 1).c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, s.data(), S, off_t(da.getSector()) * S), S);
  close(fd);
  return s;
}

LogFileDescriptor fileDesc(const RepDiskAddr& rda, int r, int copy)
{
  DiskAddr48 first = rda.extract(r);
  Sector s = fileSector(DiskAddr48(first.getDiskNum(), first.getSector() + INODE / S + copy));
  EXPECT_EQ(getBE32(s.data() + LFD_MAGIC), LOGFILE_DESC_MAGIC);
  LogFileDescriptor d;
  EXPECT_EQ(d.decode(s.data(), S), E_OK);
  return d;
}

}  // namespace

// After the writers have stopped, the files are the disks.
void logtest::readSectorsAtOnce(const DiskAddr48* places, int n, Sector* out)
{
  for (int i = 0; i < n; i++)
    out[i] = fileSector(places[i]);
}

namespace {

// A file system of two file disks with the log tests' geometry; the log
// object is the stripe group's, so that its exception threads serve it.
class LogOnFileDisks : public testing::Test {
 protected:
  void SetUp() override
  {
    useDisks({diskTestFile("log1", DISK_BYTES), diskTestFile("log2", DISK_BYTES)});
  }
  // The file system on these two files, as they are.
  void useDisks(const std::vector<std::string>& files)
  {
    static bool once = false;
    if (!once) {
      StripeGroupCfg::init();
      registerStripeGroupHooks();
      registerTestRecordFormats();
      LogWrapHelper::classInit();
      once = true;
    }
    resetTestFileLayer();
    backingFiles = files;
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "logfs", nullptr, 0, SG_USE_CREATE, 0), 0);
    DiskList l{files[0] + ":file:512:1:1:1", files[1] + ":file:512:2:1:1"};
    int ss = -1;
    ASSERT_EQ(sg->makeDisks(l.out.fd(), &l.list, &ss, 0, 0), 0) << l.out.take();
    ASSERT_EQ(sg->getSectorSize(), S);
    sg->sgDesc.sectorsPerSubblock = 1;
    sg->sgDesc.fullBlockSize = BLOCK;
    sg->sgDesc.inodeSize = INODE;
    sg->sgDesc.diskAddrsPerInode = DIRECT;
  }
  void TearDown() override
  {
    if (sg == nullptr)
      return;
    if (lf != nullptr) {
      // The exception threads hold a use of the file system while they run.
      while (sg->getUseCount() > 1)
        Thread::cede(0, "test waits for exception threads");
      waitForIdleWrapHelpers();
      sg->lfP = nullptr;
      lf->~LogFile();
      lf = nullptr;
    }
    sg->EndUse();
    sg = nullptr;
  }
  void open(int nReplicas, int nBlocks = DIRECT)
  {
    rda = makeLog(nBlocks, nReplicas == 1 ? std::vector<int>{1} : std::vector<int>{1, 2}, sg);
    lf = newLog();
    sg->lfP = lf;
    ASSERT_EQ(lf->openForAppend(sg, GROUP, rda, MAX_LOG_BUFFERS, BLOCK), E_OK);
  }
  Rec appendSmall(int tag) { return logtest::appendSmall(lf, tag); }
  StripeGroup* sg = nullptr;
  RepDiskAddr rda;
  LogFile* lf = nullptr;
};

TEST_F(LogOnFileDisks, CreationWritesTwoDescriptorsAndOpeningRewritesBoth)
{
  RepDiskAddr created = makeLog(4, {2}, sg);
  for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
    LogFileDescriptor d = fileDesc(created, 0, c);
    EXPECT_EQ(d.status, lfsAvailable);
    EXPECT_EQ(d.tailLsn, 0);
    EXPECT_EQ(d.lastLogGroupNum, -1);
  }
  open(2);
  const int D = DIRECT * (BLOCK / S) - INODE / S - 4;
  for (int r = 0; r < 2; r++) {
    for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
      LogFileDescriptor d = fileDesc(rda, r, c);
      EXPECT_EQ(d.status, lfsNeedsRecovery);
      EXPECT_EQ(d.lastLogGroupNum, GROUP);
      EXPECT_EQ(d.nLogDataSectorsInUse, D);
      EXPECT_EQ(d.tailSectorOffset, 0);
      EXPECT_EQ(d.tailLsn, (int64_t)(D + 2) * S);
    }
  }
}

class LogOnFileDisksWriters : public LogOnFileDisks, public testing::WithParamInterface<int> {};

// Four threads append records of four kinds and force at random; the ring
// on the files holds every record at its LSN, the sectors' LSNs and first
// record offsets as the writer placed them.
TEST_P(LogOnFileDisksWriters, RecordsChainOnTheFiles)
{
  open(GetParam());
  Writers* w = new Writers();
  w->lf = lf;
  w->checkForces = false;   // the files are read only once the writers stop
  runOnThreads(4, writerBody, w);
  EXPECT_EQ(w->forceFailures, 0);
  std::vector<Rec> all;
  for (auto& v : w->recs)
    all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  checkRing(lf, all);
  EXPECT_GT(lf->nForceStartIO, 0);
  delete w;
}

INSTANTIATE_TEST_SUITE_P(Replicas, LogOnFileDisksWriters, testing::Values(1, 2));

// With one replica the forces of one sector go to the partial-sector
// buffers in turn; with two it is written home each time.
TEST_P(LogOnFileDisksWriters, PartialSectorsOnTheFiles)
{
  int replicas = GetParam();
  open(replicas);
  Rec a = appendSmall(1);
  ASSERT_EQ(force(lf, a.lsn), E_OK);
  Rec b = appendSmall(2);
  ASSERT_EQ(force(lf, b.lsn), E_OK);
  checkPartialSectors(lf, replicas, a, b);
}

// --- Replay of a log whose writer was killed ---

// The workload's blocks lie past the log, on both disks.
const CrashDisks FILE_CRASH_DISKS = {{1, 2}, 1024};

class LogReplayOnFileDisks : public LogOnFileDisks {
 protected:
  void SetUp() override {}
  void useDisksIn(const char* dir, bool fresh)
  {
    std::vector<std::string> files;
    for (const char* name : {"log1", "log2"})
      files.push_back(fresh ? diskTestFile(name, DISK_BYTES, dir) : std::string(dir) + "/" + name);
    useDisks(files);
  }
  void crashAndReplay(std::mt19937& rnd, void (*replay)(StripeGroup*, const RepDiskAddr&));
};

void readFileBlock(const DiskAddr48& da, Sector* out)
{
  out->clear();
  for (int i = 0; i < BLOCK / S; i++) {
    Sector s = fileSector(DiskAddr48(da.getDiskNum(), da.getSector() + i));
    out->insert(out->end(), s.begin(), s.end());
  }
}

TEST_F(LogReplayOnFileDisks, DISABLED_CrashWorkload)
{
  const char* dir = getenv(CRASH_DIR_ENV);
  ASSERT_NE(dir, nullptr);
  useDisksIn(dir, true);
  FILE* ack = fopen((std::string(dir) + "/acks").c_str(), "w");
  ASSERT_NE(ack, nullptr);
  open(2, 4);   // a small log, so that wraps come often
  noteLogAddress(ack, rda);
  runCrashWorkload(sg, lf, FILE_CRASH_DISKS, ack);
}

// One round: a writer on fresh file disks killed with -9 at a random point,
// its log replayed by replay(), the files checked: both copies of every
// block equal and holding every acknowledged change, the log available.
void LogReplayOnFileDisks::crashAndReplay(std::mt19937& rnd, void (*replay)(StripeGroup*, const RepDiskAddr&))
{
  char dir[] = "/tmp/karv-logreplay-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string acks = std::string(dir) + "/acks";
  killAfterAcks(spawnWorkload("LogReplayOnFileDisks.DISABLED_CrashWorkload", dir), acks,
                2 + (int)(rnd() % 200));
  Acked acked;
  rda = readAcks(acks, &acked);
  useDisksIn(dir, false);
  LogConfig::typeDesc[lrtTest].recoverFn = redoCrashRecord;
  replay(sg, rda);
  checkCrashBlocks(FILE_CRASH_DISKS, acked, readFileBlock);
  for (int r = 0; r < 2; r++)
    EXPECT_EQ(fileDesc(rda, r, 0).status, lfsAvailable);
  TearDown();
  std::string cmd = std::string("rm -rf ") + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Replay through the stripe group's replicated reads and writes.
TEST_F(LogReplayOnFileDisks, AKilledWritersLogReplaysOntoTheFiles)
{
  std::mt19937 rnd(4711);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    crashAndReplay(rnd, [](StripeGroup* sg, const RepDiskAddr& rda) {
      LogRecovery rec(sg, nullptr);
      unsigned int need = 0;
      ASSERT_EQ(rec.open(GROUP, rda, &need), E_OK);
      ASSERT_EQ(need, 1u);
      ASSERT_EQ(rec.recover(4), E_OK);
      ASSERT_EQ(rec.getLogFile()->markAvailable(LogFile::lfRecovering), E_OK);
    });
  }
}

// Writers killed in turn, each log replayed as the file-system manager
// replays a failed node's log (open, replay with the inodes fixed, marked
// available): no acknowledged change is lost in any round.
TEST_F(LogReplayOnFileDisks, KilledWritersReplayedAsTheManagerDoes)
{
  std::mt19937 rnd(1234);
  for (int round = 0; round < 20 && !HasFatalFailure(); round++) {
    SCOPED_TRACE(round);
    crashAndReplay(rnd, [](StripeGroup* sg, const RepDiskAddr& rda) {
      LogRecovery* rec = nullptr;
      unsigned need = 0;
      EXPECT_EQ(sgLogReplayOpen(sg, GROUP, rda, &rec, &need), E_OK);
      EXPECT_EQ(need, 1u);
      if (need) {
        EXPECT_EQ(sgLogReplayRun(sg, rec), E_OK);
      }
      sgLogReplayEnd(rec);
    });
  }
}

}  // namespace
