// The log file on disk and its writer: creation and the descriptor copies,
// opening for appending, records of several threads and types with forces
// at random checked sector by sector on disk, partial sectors, the tail,
// the background and the synchronous wrap, no room, and a failed write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "disk/DiskTestEnv.h"
#include "fs/meta/Inode.h"
#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/DebugOutput.h"
#include "tasking/TestThreads.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

using namespace logtest;

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int LOG_INODE = 10;

LogFileDescriptor diskDesc(const RepDiskAddr& rda, int r, int copy)
{
  DiskAddr48 first = rda.extract(r);
  Sector s = readSector(DiskAddr48(first.getDiskNum(), first.getSector() + INODE / S + copy));
  LogFileDescriptor d;
  EXPECT_EQ(d.decode(s.data(), S), E_OK);
  return d;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override { resetFS(); }
  void TearDown() override
  {
    if (lf != nullptr)
      deleteLog(lf);
  }
  LogFile* open(int nBlocks, const std::vector<int>& disks, int group = GROUP)
  {
    rda = makeLog(nBlocks, disks);
    lf = newLog();
    fsP->logP = lf;
    EXPECT_EQ(lf->openForAppend(testSG(), group, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    return lf;
  }
  // A record of a blocking type without a reservation.
  Rec appendSmall(int tag) { return logtest::appendSmall(lf, tag); }
  RepDiskAddr rda;
  LogFile* lf = nullptr;
};

TEST_F(LogFileTest, CreationWritesANewLogsDescriptorTwiceAndOpeningTakesItOver)
{
  RepDiskAddr created = makeLog(6, {1});
  for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
    DiskAddr48 first = created.extract(0);
    Sector s = readSector(DiskAddr48(1, first.getSector() + INODE / S + c));
    EXPECT_EQ(getBE32(s.data() + LFD_MAGIC), LOGFILE_DESC_MAGIC);
    LogFileDescriptor d = diskDesc(created, 0, c);
    EXPECT_EQ(d.status, lfsAvailable);
    EXPECT_EQ(d.tailLsn, 0);
    EXPECT_EQ(d.nLogDataSectorsInUse, 0);
    EXPECT_EQ(d.lastLogGroupNum, -1);
  }

  open(6, {2});
  const int D = 6 * (BLOCK / S) - INODE / S - 4;
  for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
    LogFileDescriptor d = diskDesc(rda, 0, c);
    EXPECT_EQ(d.status, lfsNeedsRecovery);
    EXPECT_EQ(d.lastLogGroupNum, GROUP);
    EXPECT_EQ(d.lastLogUser, 0x0A000001);
    EXPECT_EQ(d.nLogDataSectorsInUse, D);
    EXPECT_EQ(d.tailSectorOffset, 0);
    EXPECT_EQ(d.tailLsn, (int64_t)(D + 2) * S);
  }
  EXPECT_EQ(lf->nBytesFree, (S - LOG_SECTOR_HEADER_SIZE) * D);
  EXPECT_EQ(lf->wrapDelta, lf->nBytesFree / 4);
  Rec first = appendSmall(1);
  EXPECT_EQ(first.lsn, (int64_t)(D + 2) * S + LOG_SECTOR_HEADER_SIZE);
}

TEST_F(LogFileTest, ALogInUseByItsGroupIsNotTakenOverUntilRecovered)
{
  open(4, {1});
  for (int group : {GROUP, GROUP + 1}) {
    LogFile* other = newLog();
    EXPECT_EQ(other->openForAppend(testSG(), group, rda, 2, BUFSIZE),
              group == GROUP ? E_BUSY : E_OK)
        << group;
    deleteLog(other);
  }
}

TEST_F(LogFileTest, LayoutOfARequestedSize)
{
  struct Case {
    long long size;
    int blocks, dataBytes;
  } cases[] = {
      {0, 1, BLOCK - INODE - 4 * S},                 // the header alone
      {BLOCK - INODE - 4 * S, 1, BLOCK - INODE - 4 * S},
      {BLOCK, 2, 2 * BLOCK - INODE - 4 * S},
      {1LL << 30, DIRECT, DIRECT * BLOCK - INODE - 4 * S},   // cut to the inode's blocks
  };
  for (const Case& c : cases) {
    int blocks = 0, bytes = 0;
    EXPECT_EQ(LogFile::layoutLogFile(testSG(), c.size, &blocks, &bytes), E_OK);
    EXPECT_EQ(blocks, c.blocks) << c.size;
    EXPECT_EQ(bytes, c.dataBytes) << c.size;
  }
}

// A log file made at format time through the metadata files: record 0 of
// its first block holds the file's inode, which names every block on the
// disk asked for, and both copies of a new log's descriptor; the log then
// opens for appending.
TEST_F(LogFileTest, FormatTimeCreationPutsTheInodeAndBothDescriptorsInRecordZero)
{
  struct Case {
    long long size;
    int blocks;
  } cases[] = {{0, 1}, {5 * BLOCK, 6}, {1LL << 30, DIRECT}};
  for (const Case& c : cases) {
    resetFS();
    LLOpenFile* inodeFileP;
    LLTestEnv* env = newLogFileLayer(testSG(), 2, &inodeFileP);
    GenNum gen;
    DiskAddr48 first;
    int nData = 0;
    Errno e = createLogFile(*env, inodeFileP, LOG_INODE, 2, c.size, &gen, &first, &nData);
    deleteLogFileLayer(env, inodeFileP);
    ASSERT_EQ(e, E_OK) << c.size;
    EXPECT_EQ(gen.value(), 1u);
    EXPECT_EQ(first.getDiskNum(), 2);
    EXPECT_EQ(nData, c.blocks * (BLOCK / S) - INODE / S - 4) << c.size;

    Sector inode = readSector(first);
    DiskAddr48 blocks[MAX_LOG_BLOCKS];
    int n = 0;
    ASSERT_EQ(logInodeBlocks(testSG(), (const char*)inode.data(), first, &n, blocks,
                             MAX_LOG_BLOCKS), E_OK) << c.size;
    EXPECT_EQ(n, c.blocks);
    for (int b = 0; b < n; b++)
      EXPECT_EQ(blocks[b].getDiskNum(), 2) << b;
    RepDiskAddr rda;
    rda.append(first);
    for (int copy = 0; copy < LOGFILE_DESC_COPIES; copy++) {
      LogFileDescriptor d = diskDesc(rda, 0, copy);
      EXPECT_EQ(d.status, lfsAvailable);
      EXPECT_EQ(d.tailSectorOffset, -1);
      EXPECT_EQ(d.lastLogUser, -1);
      EXPECT_EQ(d.tailLsn, 0);
    }
    if (c.blocks > 1) {
      EXPECT_EQ(readSector(blocks[1]), Sector(S, 0));
    }

    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(testSG(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    EXPECT_EQ(lf->nBytesFree, (S - LOG_SECTOR_HEADER_SIZE) * nData) << c.size;
    deleteLog(lf);
    lf = nullptr;
  }
}

TEST_F(LogFileTest, CreationReturnsAFailedWrite)
{
  LLOpenFile* inodeFileP;
  LLTestEnv* env = newLogFileLayer(testSG(), 1, &inodeFileP);
  fsP->failWritesOnDisk = 2;
  GenNum gen;
  DiskAddr48 first;
  int nData;
  EXPECT_EQ(createLogFile(*env, inodeFileP, LOG_INODE, 2, BLOCK, &gen, &first, &nData), E_IO);
  deleteLogFileLayer(env, inodeFileP);
}

// The inode copy a replica's first block holds must describe a log file of
// whole direct blocks, one copy each, starting at that block.
TEST_F(LogFileTest, AReplicasInodeCopyIsCheckedBeforeItsBlocksAreUsed)
{
  RepDiskAddr rda = makeLog(4, {1});
  DiskAddr48 first = rda.extract(0);
  const Sector good = readSector(first);
  struct Case {
    const char* what;
    void (*spoil)(Inode ino);
    bool reseal;
    int maxBlocks;
    DiskAddr48 first;
  } cases[] = {
      {"as made", [](Inode) {}, true, MAX_LOG_BLOCKS, first},
      {"a reserved file", [](Inode i) { i.setStatus(RESERVED); }, true, MAX_LOG_BLOCKS, first},
      {"indirect", [](Inode i) { i.setIndirectionLevel(2); }, true, MAX_LOG_BLOCKS, first},
      {"two data copies", [](Inode i) { i.setReplicas(2, 2); }, true, MAX_LOG_BLOCKS, first},
      {"part of a block", [](Inode i) { i.setFileSize(4 * BLOCK - 1); }, true, MAX_LOG_BLOCKS,
       first},
      {"no block", [](Inode i) { i.setFileSize(0); }, true, MAX_LOG_BLOCKS, first},
      {"more blocks than asked for", [](Inode) {}, true, 3, first},
      {"another replica's", [](Inode) {}, true, MAX_LOG_BLOCKS, DiskAddr48(2, first.getSector())},
      {"checksum wrong", [](Inode i) { i.setFileSize(8 * BLOCK); }, false, MAX_LOG_BLOCKS, first},
  };
  for (const Case& c : cases) {
    Sector s = good;
    Inode ino(s.data());
    c.spoil(ino);
    if (c.reseal)
      ino.seal(INODE);
    DiskAddr48 blocks[MAX_LOG_BLOCKS];
    int n = 0;
    Errno want = &c == &cases[0] ? E_OK : E_INVAL;   // only the copy as made
    EXPECT_EQ(logInodeBlocks(testSG(), (const char*)s.data(), c.first, &n, blocks, c.maxBlocks),
              want) << c.what;
    if (want == E_OK) {
      EXPECT_EQ(n, 4);
      EXPECT_EQ(blocks[0], first);
    }
  }
}

class LogFileWriters : public LogFileTest, public testing::WithParamInterface<int> {};

TEST_P(LogFileWriters, RecordsOfSeveralThreadsChainOnDisk)
{
  std::vector<int> disks = GetParam() == 1 ? std::vector<int>{1} : std::vector<int>{1, 2};
  open(DIRECT, disks);
  Writers* w = new Writers();
  w->lf = lf;
  runOnThreads(4, writerBody, w);
  EXPECT_EQ(w->forceFailures, 0);
  std::vector<Rec> all;
  for (auto& v : w->recs)
    all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  checkRing(lf, all);
  EXPECT_EQ(lf->nBytesReserved, 0);
  EXPECT_GT(lf->nForceStartIO, 0);
  delete w;
}

INSTANTIATE_TEST_SUITE_P(Replicas, LogFileWriters, testing::Values(1, 2));

TEST_F(LogFileTest, PartialSectorsAlternateBuffersWithOneReplicaAndGoHomeWithTwo)
{
  for (int replicas : {1, 2}) {
    SCOPED_TRACE(replicas);
    if (lf != nullptr) {
      deleteLog(lf);
      resetFS();
    }
    open(4, replicas == 1 ? std::vector<int>{1} : std::vector<int>{1, 2});
    Rec a = appendSmall(1);
    ASSERT_EQ(force(lf, a.lsn), E_OK);
    Rec b = appendSmall(2);
    ASSERT_EQ(force(lf, b.lsn), E_OK);
    checkPartialSectors(lf, replicas, a, b);
  }
}

TEST_F(LogFileTest, ForceUpToWhatIsAppendedOnly)
{
  open(4, {1});
  EXPECT_EQ(force(lf, 0), E_OK);
  EXPECT_EQ(lf->nForceStartIO, 0);
  Rec a = appendSmall(1);
  EXPECT_EQ(force(lf, a.lsn + 100000), E_OK);
  EXPECT_EQ(lf->getForceLsn(), a.lsn);
  EXPECT_EQ(lf->nForceStartIO, 1);
  EXPECT_EQ(force(lf, a.lsn), E_OK);   // already on disk: no write
  EXPECT_EQ(lf->nForceStartIO, 1);
  EXPECT_TRUE(onDisk(lf, a));
}

TEST_F(LogFileTest, MovingTheTailToTheHeadFreesTheRingAndAlternatesDescriptorCopies)
{
  open(4, {1});
  const int D = lf->desc.nLogDataSectorsInUse;
  int64_t tail0 = lf->getTail();
  for (int i = 0; i < 40; i++)
    appendSmall(i);
  int freeBefore = lf->nBytesFree;
  int64_t head = lf->getNextLsn();
  ASSERT_EQ(lf->advanceLogTail(0), E_OK);
  int k = (int)(head / S - tail0 / S);
  EXPECT_EQ(lf->getTail(), head);
  EXPECT_EQ(lf->nBytesFree, freeBefore + k * (S - LOG_SECTOR_HEADER_SIZE));
  EXPECT_EQ(lf->desc.tailSectorOffset, k % D);
  // The first move wrote copy 0 only.
  EXPECT_EQ(diskDesc(rda, 0, 0).tailLsn, head);
  EXPECT_EQ(diskDesc(rda, 0, 1).tailLsn, tail0);
  // The records up to the tail are on disk.
  FoundSector f = findSector(lf, 0, (head - 1) / S * S);
  EXPECT_TRUE(f.found);

  EXPECT_EQ(lf->advanceLogTail(head), E_OK);   // at the tail: nothing to do
  EXPECT_EQ(diskDesc(rda, 0, 1).tailLsn, tail0);
  appendSmall(99);
  int64_t head2 = lf->getNextLsn();
  ASSERT_EQ(lf->advanceLogTail(head2), E_OK);
  EXPECT_EQ(diskDesc(rda, 0, 1).tailLsn, head2);
  EXPECT_EQ(diskDesc(rda, 0, 0).tailLsn, head);
}

TEST_F(LogFileTest, BackgroundWrapKeepsAppendsGoingRoundTheRing)
{
  open(4, {1});
  int64_t ringBytes = (int64_t)lf->desc.nLogDataSectorsInUse * (S - LOG_SECTOR_HEADER_SIZE);
  std::vector<Rec> recs;
  while ((int64_t)recs.size() * 20 < ringBytes * 3)
    recs.push_back(appendSmall((int)recs.size()));
  // The last records stay behind the tail: no background wrap runs now.
  fsP->runAlmostFull = false;
  drainExceptions();
  for (int i = 0; i < 50; i++)
    recs.push_back(appendSmall(i));
  // Round the ring three times: the wraps in the background, and those of
  // appenders that found no room before it ran, freed it.
  EXPECT_GT(lf->getNextLsn() - recs.front().lsn, 2 * ringBytes);
  EXPECT_GE(fsP->almostFullRaised, 1);
  EXPECT_GE(lf->nLogWrap[0], 1);
  EXPECT_FALSE(fsP->panicked);
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  // The records from the tail on are intact where the ring put them.
  std::vector<Rec> kept;
  for (const Rec& r : recs)
    if (r.lsn >= lf->getTail())
      kept.push_back(r);
  ASSERT_FALSE(kept.empty());
  checkRing(lf, kept, true);
}

TEST_F(LogFileTest, NoRoomFailsANonBlockingAppendButNeverAReservedOne)
{
  open(4, {1});
  fsP->runAlmostFull = false;
  Errno rc;
  long long lsn = 1;
  int n = 0;
  while ((rc = lf->append(lrtAlloc, SingleLogRec, LRF_NON_BLOCKING, 0, &lsn, "r28242",
                          RepDiskAddr::nullRepDA, n, 0LL, 1, 2, 3)) == E_OK)
    n++;
  EXPECT_EQ(rc, E_LOG_WRAP);
  EXPECT_EQ(lsn, 0);
  EXPECT_GT(n, 10);
  EXPECT_EQ(lf->appendOrReserveInProgress, 0);

  // A reservation wraps the log to make room, and its record never waits.
  ASSERT_EQ(lf->reserve(lrtTestVar, 100, 1), E_OK);
  static const unsigned char data[100] = {};
  EXPECT_EQ(lf->append(lrtTestVar, SingleLogRec, 0, 100, &lsn, "24v", 1, 2, 100, data), E_OK);
  EXPECT_GT(lsn, 0);
  EXPECT_EQ(lf->nBytesReserved, 0);
  EXPECT_GT(lf->nLogWrapWaiters, 0);
  EXPECT_EQ(lf->nLogWrapNeeded, 1);
}

TEST_F(LogFileTest, AReservationTheLogCanNeverHoldIsRefused)
{
  open(2, {1});
  int ring = lf->desc.nLogDataSectorsInUse;
  int maxLen = LogConfig::typeDesc[lrtTestVar].maxLen;
  int fits = ((S - LOG_SECTOR_HEADER_SIZE) * (ring - 1) - maxLen) & ~1;
  EXPECT_EQ(lf->reserve(lrtTestVar, fits + 2, 1), E_NOSPC);
  EXPECT_EQ(lf->reserve(lrtTest, -1, 1000000), E_NOSPC);
  EXPECT_EQ(lf->reserve(lrtTest, -1, 0x7FFFFFFF), E_NOSPC);   // beyond an int of bytes
  EXPECT_EQ(lf->nBytesReserved, 0);
  // The largest one that an emptied log holds is granted.
  appendSmall(1);
  EXPECT_EQ(lf->reserve(lrtTestVar, fits, 1), E_OK);
  lf->releaseReservation(lrtTestVar, fits, 1);
  EXPECT_EQ(lf->nBytesReserved, 0);
}

TEST_F(LogFileTest, AFailedBufferWritePanicsAndLaterAppendsFail)
{
  open(4, {1});
  Rec a = appendSmall(1);
  fsP->failWritesOnDisk = 1;
  EXPECT_EQ(force(lf, a.lsn), E_PANIC);
  EXPECT_TRUE(fsP->panicked);
  EXPECT_EQ(fsP->panicRc, E_IO);
  long long lsn = 1;
  EXPECT_EQ(lf->append(lrtAlloc, SingleLogRec, 0, 0, &lsn, "r28242", RepDiskAddr::nullRepDA,
                       1, 0LL, 1, 2, 3),
            E_PANIC);
  EXPECT_EQ(lsn, 0);
  EXPECT_EQ(lf->reserve(lrtTestVar, 0, 1), E_PANIC);
  EXPECT_EQ(lf->advanceLogTail(0), E_PANIC);
}

}  // namespace

namespace {

// Armed fault-injection points change what an append or a force does.
TEST_F(LogFileTest, ArmedPointsSkipSpoolingSpaceOrForce)
{
  open(4, {1});
  Rec a = appendSmall(1);
  struct Case {
    const char* point;
    bool bytesWritten, spaceTaken, forced;
  } cases[] = {
      {"skipLogWrites", false, true, false},
      {"disableLogWrap", true, false, false},
      {"forceAfterAppend", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_TRUE(TriggerPoint::arm(c.point, 1));
    int freeBefore = lf->nBytesFree;
    int64_t next = lf->getNextLsn();
    Rec r = appendSmall(2);
    TriggerPoint::arm(c.point, -1);
    EXPECT_EQ(r.lsn, next);
    EXPECT_EQ(lf->getNextLsn() != next, c.bytesWritten);
    EXPECT_EQ(lf->nBytesFree != freeBefore, c.spaceTaken && c.bytesWritten);
    EXPECT_EQ(lf->getForceLsn() == r.lsn, c.forced);
  }
  ASSERT_TRUE(TriggerPoint::arm("noForce", 1));
  EXPECT_EQ(force(lf, lf->getLastLsn()), E_OK);
  TriggerPoint::arm("noForce", -1);
  EXPECT_EQ(lf->nForceStartIO, 1);   // only the forceAfterAppend one
  EXPECT_TRUE(onDisk(lf, a));
}

}  // namespace

namespace {

std::string displayed(void (*show)())
{
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  show();
  setDumpStream(old);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

TEST_F(LogFileTest, DisplayShowsStateBuffersDescriptorAndSpooling)
{
  open(4, {1});
  for (int i = 0; i < 3; i++)
    appendSmall(i);
  ASSERT_EQ(force(lf, lf->getLastLsn()), E_OK);
  std::string s = displayed(LogFile::displayAll);
  for (const char* want :
       {"stripe group fs1 state 'open for append'", "[0]: state 'unused'", "[1]: state 'active'",
        "descriptor: status 'needs recovery'", "lastLogGroupNum 5", "nRecordsSpooled 3",
        "Histogram of I/O sizes:\n      1: 1\n", "nForceStartIO 1", "Force start I/Os by thread:"})
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  LogFile::resetStatsAll();
  s = displayed(LogFile::displayAll);
  EXPECT_NE(s.find("nRecordsSpooled 0 nBytesSpooled 0 (0 bytes per record)"), std::string::npos)
      << s;
}

std::string dumped(LogFile* lf, const Sector& inodeCopy, unsigned terse)
{
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  Sector copy = inodeCopy;
  Inode inode(copy.data());
  LogFile::dump(-1, testSG(), LOG_INODE, &inode, terse);
  setDumpStream(old);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

// The sector LSNs of the dump's "Log data:" part.
std::vector<long long> ringLsns(const std::string& s)
{
  std::vector<long long> lsns;
  size_t at = s.find("Log data:\n");
  while (at != std::string::npos && (at = s.find(": Lsn 0x", at)) != std::string::npos) {
    lsns.push_back(std::stoll(s.substr(at + 8, 16), nullptr, 16));
    at += 8;
  }
  return lsns;
}

// The debugger's dump of a log read from disk: the inode copy, both
// descriptors, the partial buffers and the ring from the tail up to the
// last written sector, across blocks; a null block address ends it.
TEST_F(LogFileTest, DumpWalksTheRingFromTheTailAcrossBlocks)
{
  open(4, {1, 2});   // two replicas: every forced sector goes home
  std::vector<Rec> recs;
  for (int i = 0; i < 200; i++)
    recs.push_back(appendSmall(i));
  ASSERT_EQ(force(lf, recs.back().lsn), E_OK);
  Sector inodeCopy = readSector(rda.extract(0));
  std::string terse = dumped(lf, inodeCopy, 1);
  for (const char* want :
       {"\n==== Dump of log file, inode 10 ====\n\n", "Block 0, disk address 1:", "Copy of inode:\n",
        "Descriptor, copy 0:\n", "Descriptor, copy 1:\n", "status 'needs recovery'",
        "lastLogGroupNum 5", "Partial sector buffer 1:\n", "Block 1, disk address 1:",
        "==== End of log ====\n"})
    EXPECT_NE(terse.find(want), std::string::npos) << want << "\n" << terse;
  std::vector<long long> lsns = ringLsns(terse);
  ASSERT_FALSE(lsns.empty()) << terse;
  EXPECT_EQ(lsns.front(), recs.front().lsn / S * S);
  EXPECT_EQ(lsns.back(), recs.back().lsn / S * S);
  for (size_t i = 1; i < lsns.size(); i++)
    EXPECT_EQ(lsns[i], lsns[i - 1] + S);
  std::string full = dumped(lf, inodeCopy, 0);
  EXPECT_EQ(ringLsns(full), lsns);
  EXPECT_GT(full.size(), terse.size() + lsns.size() * S / 2);   // each sector's hex lines

  std::memset(Inode(inodeCopy.data()).diskAddrs() + DISKADDR48_SIZE, 0xFF, DISKADDR48_SIZE);
  std::string cut = dumped(lf, inodeCopy, 1);
  EXPECT_NE(cut.find("Error: NULL disk address in inode\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("==== End of log ===="), std::string::npos) << cut;
}

}  // namespace

namespace {

// A wrap hands its target to every idle helper; the helpers and the
// appenders that help share sixteen buffers.
TEST_F(LogFileTest, WrapsStartTheHelpersAndHelpersShareSixteenBuffers)
{
  open(4, {1});
  appendSmall(1);
  int wraps = LWH.nLogWraps;
  drainExceptions();
  int started = LWH.nHelpersStarted;
  ASSERT_EQ(lf->advanceLogTail(0), E_OK);
  EXPECT_EQ(LWH.nLogWraps, wraps + 1);
  drainExceptions();   // each helper passes once and goes back to waiting
  EXPECT_EQ(LWH.nHelpersStarted - started, LogWrapHelper::N_HELPERS);
  EXPECT_FALSE(fsP->panicked);

  std::vector<Buffer*> lent;
  int unavail = LWH.nBufsUnavail;
  for (int i = 0; i < LogWrapHelper::N_WRAP_BUFS; i++)
    lent.push_back(LWH.newWrapBuf());
  EXPECT_EQ(std::count(lent.begin(), lent.end(), nullptr), 0);
  EXPECT_EQ(LWH.newWrapBuf(), nullptr);
  EXPECT_EQ(LWH.nBufsUnavail, unavail + 1);
  for (auto it = lent.rbegin(); it != lent.rend(); ++it)
    LWH.deleteWrapBuf(*it);
  EXPECT_EQ(LWH.nextWrapBuf, 0);
}

}  // namespace

namespace {

struct Opened {
  Errno rc;
  LogFile::RecoveryNeed need;
  LogFile* lf;
};

Opened openForRecovery(const RepDiskAddr& rda, int group)
{
  Opened o{E_OK, LogFile::logDirty, newLog()};
  o.rc = o.lf->openForRecovery(testSG(), group, rda, &o.need);
  return o;
}

TEST_F(LogFileTest, OpeningForRecoveryDecidesWhetherToReplay)
{
  RepDiskAddr fresh = makeLog(4, {2});
  Opened o = openForRecovery(fresh, GROUP);   // never opened: available
  EXPECT_EQ(o.rc, E_OK);
  EXPECT_EQ(o.need, LogFile::needNothing);
  EXPECT_EQ(o.lf->state, LogFile::lfRecovering);
  deleteLog(o.lf);

  open(4, {1});   // now needs recovery in GROUP
  o = openForRecovery(rda, GROUP + 1);
  EXPECT_EQ(o.rc, E_OK);
  EXPECT_EQ(o.need, LogFile::needMarkAvailable);
  deleteLog(o.lf);

  // With one replica the newer descriptor copy wins: copy 1 here.
  LogFileDescriptor d = lf->desc;
  d.lastUpdateSec += 100;
  d.tailLsn += 4 * S;
  d.lastLogGroupNum = GROUP + 2;
  ASSERT_EQ(lf->writeLogFileDescriptor(&d, 0, 1), E_OK);
  o = openForRecovery(rda, GROUP);
  EXPECT_EQ(o.rc, E_OK);
  EXPECT_EQ(o.lf->desc.tailLsn, d.tailLsn);
  EXPECT_EQ(o.need, LogFile::needMarkAvailable);
  deleteLog(o.lf);
}

TEST_F(LogFileTest, AReplicaWithADamagedInodeIsDroppedForRecoveryOnly)
{
  RepDiskAddr two = makeLog(4, {1, 2});
  DiskAddr48 second = two.extract(1);
  Buffer* zeros = diskTestBuffer(S);
  std::memset(zeros->getDataAddr(), 0, S);
  ASSERT_EQ(sgWriteDA(testSG(), second, 1, *zeros), E_OK);
  delete zeros;

  Opened o = openForRecovery(two, GROUP);
  EXPECT_EQ(o.rc, E_OK);
  EXPECT_EQ(o.lf->nReplicas, 1);
  EXPECT_EQ(o.lf->logGroupInconsistent, 1);
  EXPECT_EQ(o.lf->inodeAddr.extract(0), two.extract(0));
  deleteLog(o.lf);

  LogFile* other = newLog();
  EXPECT_EQ(other->openForAppend(testSG(), GROUP, two, 2, BUFSIZE), E_INVAL);
  deleteLog(other);
}

// The disks of the log's replicas.
std::vector<int> replicaDisks(LogFile* lf)
{
  std::vector<int> out;
  for (int r = 0; r < lf->nReplicas; r++)
    out.push_back(int(lf->inodeAddr.extract(r).getDiskNum()));
  return out;
}

// A voluntary migration moves a replica off an unfit disk, two replicas
// apart from one disk or one failure group, drops the surplus replica of
// a failed disk, and adds one when there are too few; the manager hears of
// each change, and the new replica holds the whole log at once.
TEST_F(LogFileTest, MigrationMovesReplicasWithTheLog)
{
  struct Case {
    const char* what;
    std::vector<int> disks;
    int defaultReplicas;
    std::vector<int> unfit, sameGroup;   // disks
    int spareDisk;                       // 0: none is given
    std::vector<int> after;
    bool dropped;
  } cases[] = {
      {"an unfit disk", {1, 2}, 2, {2}, {}, 3, {1, 3}, false},
      {"two replicas in one failure group", {1, 2}, 2, {}, {1, 2}, 3, {1, 3}, false},
      {"no spare: the replica on an unfit disk is dropped", {1, 2}, 2, {2}, {}, 0, {1}, true},
      {"too few replicas", {1}, 2, {}, {}, 2, {1, 2}, false},
      {"nothing to do", {1, 2}, 2, {}, {}, 3, {1, 2}, false},
  };
  for (const Case& c : cases) {
    resetFS();
    open(6, c.disks);
    addLogItems(lf);
    std::vector<Rec> recs;
    for (int i = 0; i < 30; i++) {
      recs.push_back(appendSmall(i));
      if (i % 7 == 0) {
        ASSERT_EQ(force(lf, recs.back().lsn), E_OK);
      }
    }
    ASSERT_EQ(force(lf, recs.back().lsn), E_OK);
    fsP->mgr.defaultReplicas = c.defaultReplicas;
    for (int d : c.unfit)
      fsP->mgr.fitness[d] = logDiskUnfit;
    for (int d : c.sameGroup)
      fsP->mgr.failureGroup[d] = 77;
    DiskAddr48 spare = c.spareDisk > 0 ? addSpare(6, c.spareDisk) : DiskAddr48();
    RepDiskAddr before = lf->inodeAddr;
    EXPECT_EQ(lf->migrate(), E_OK) << c.what;
    EXPECT_EQ(replicaDisks(lf), c.after) << c.what;
    EXPECT_EQ(lf->migrateInProgress, 0);
    size_t nChanges = c.after == c.disks ? 0 : 1;
    ASSERT_EQ(fsP->mgr.changes.size(), nChanges) << c.what;
    if (nChanges == 1 && c.dropped) {
      EXPECT_EQ(fsP->mgr.changes[0].first, before.extract(1)) << c.what;
      EXPECT_EQ(fsP->mgr.changes[0].second, DiskAddr48()) << c.what;
    } else if (nChanges == 1) {
      EXPECT_EQ(fsP->mgr.changes[0].second, spare) << c.what;
    }
    for (const Rec& rec : recs)
      EXPECT_TRUE(onDisk(lf, rec)) << c.what << " " << rec.lsn;
    for (int r = 0; r < lf->nReplicas; r++)
      EXPECT_EQ(diskDesc(lf->inodeAddr, r, 1).tailLsn, lf->desc.tailLsn) << c.what;
    Rec later = appendSmall(99);
    ASSERT_EQ(force(lf, later.lsn), E_OK);
    EXPECT_TRUE(onDisk(lf, later)) << c.what;
    deleteLog(lf);
    lf = nullptr;
  }
}

// A spare too small for the log is refused and given back; a spare whose
// write fails as a failed disk is given back and another one is asked for.
TEST_F(LogFileTest, UnusableSparesAreGivenBack)
{
  open(6, {1, 2});
  addLogItems(lf);
  Rec a = appendSmall(1);
  ASSERT_EQ(force(lf, a.lsn), E_OK);
  fsP->mgr.defaultReplicas = 2;
  fsP->mgr.fitness[2] = logDiskUnfit;
  DiskAddr48 small = addSpare(4, 3);
  EXPECT_EQ(lf->migrate(), E_INVAL);
  EXPECT_EQ(fsP->mgr.released, std::vector<DiskAddr48>{small});
  EXPECT_TRUE(fsP->mgr.changes.empty());
  EXPECT_EQ(replicaDisks(lf), (std::vector<int>{1, 2}));

  DiskAddr48 failing = addSpare(6, 3);
  DiskAddr48 good = addSpare(6, 4);
  fsP->failWritesOnDisk = 3;
  fsP->failWritesRc = E_DISK_UNAVAIL;
  EXPECT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(fsP->mgr.released, (std::vector<DiskAddr48>{small, failing}));
  EXPECT_EQ(replicaDisks(lf), (std::vector<int>{1, 4}));
  EXPECT_EQ(fsP->mgr.changes.size(), 1u);
  EXPECT_EQ(fsP->mgr.changes[0].second, good);
  EXPECT_TRUE(onDisk(lf, a));
}

// An I/O error on a replica's disk while the tail moves or the buffers are
// written: the disk is reported failed (unless it already is) and the
// replica moves to a spare, so the tail move or the force succeeds; an
// error on a disk already unavailable is returned as it is.
TEST_F(LogFileTest, AnIOErrorMovesTheReplicaToASpare)
{
  struct Case {
    const char* what;
    bool whileForcing;
    Errno writeRc;
    bool alreadyUnavailable;
    Errno rc;   // a failed tail move panics the file system
    std::vector<int> failedReported;
  } cases[] = {
      {"a descriptor write of the tail move", false, E_IO, false, E_OK, {2}},
      {"a buffer write to a failed disk", true, E_DISK_UNAVAIL, true, E_OK, {}},
      {"a disk already unavailable", false, E_IO, true, E_PANIC, {}},
  };
  for (const Case& c : cases) {
    resetFS();
    open(6, {1, 2});
    addLogItems(lf);
    Rec a = appendSmall(1);
    if (!c.whileForcing) {
      ASSERT_EQ(force(lf, a.lsn), E_OK);
    }
    DiskAddr48 spare = addSpare(6, 3);
    if (c.alreadyUnavailable)
      fsP->mgr.unavailable.push_back(2);
    fsP->failWritesOnDisk = 2;
    fsP->failWritesRc = c.writeRc;
    Errno rc = c.whileForcing ? force(lf, a.lsn) : lf->advanceLogTail(0);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(fsP->mgr.failedDisks, c.failedReported) << c.what;
    EXPECT_EQ(fsP->panicked, c.rc != E_OK) << c.what;
    if (c.rc == E_PANIC) {
      EXPECT_EQ(fsP->panicRc, E_IO) << c.what << ": the error itself, not a move";
    }
    if (c.rc == E_OK) {
      EXPECT_EQ(replicaDisks(lf), (std::vector<int>{1, 3})) << c.what;
      ASSERT_EQ(fsP->mgr.changes.size(), 1u) << c.what;
      EXPECT_EQ(fsP->mgr.changes[0].second, spare) << c.what;
      EXPECT_TRUE(onDisk(lf, a)) << c.what;
    } else {
      EXPECT_EQ(fsP->mgr.spareAsks, 0) << c.what;
    }
    if (!c.whileForcing && c.rc == E_OK) {
      EXPECT_EQ(diskDesc(lf->inodeAddr, 1, lf->whichDesc).tailLsn, lf->getTail()) << c.what;
    }
    fsP->failWritesOnDisk = -1;
    deleteLog(lf);
    lf = nullptr;
  }
}

// The special sectors of a replica from its inode copy: those the open
// worked out from the same copy.
TEST_F(LogFileTest, SpecialSectorsFromTheInodeCopy)
{
  for (int nBlocks : {1, 6}) {
    open(nBlocks, {1, 2});
    for (int r = 0; r < 2; r++) {
      Sector ino = readSector(lf->inodeAddr.extract(r));
      Inode inode(ino.data());
      DiskAddr48 lfd0, p0, p1;
      lf->calcLogFileDiskAddrs(&inode, &lfd0, &p0, &p1);
      EXPECT_EQ(lfd0, lf->lfd0Addr.extract(r)) << nBlocks;
      EXPECT_EQ(p0, lf->partialAddr[0].extract(r)) << nBlocks;
      EXPECT_EQ(p1, lf->partialAddr[1].extract(r)) << nBlocks;
    }
    deleteLog(lf);
    lf = nullptr;
    resetFS();
  }
}

}  // namespace
