// Replay of a log written by the log's own writer: what each pass hands the
// redo routines, where the valid log ends (incomplete compound records, a
// replica that cannot be read, a stale or shorter sector on the second
// replica), damaged records, the descriptor marked available, and the block
// cache of the redo routines (done LSNs, eviction, flush callbacks).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "disk/DiskTestEnv.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "log/LogTest.h"
#include "log/UpdateLogger.h"
#include "classes/basic/CondvarNames.h"
#include "tasking/Thread.h"

using namespace logtest;

// The inode file's record locks, as processInodes takes them.
namespace {
bool inodeFileOpen;
Errno lockRc;
int nLocks, nUnlocks;
}  // namespace
bool llInodeFileOpen(StripeGroup*) { return inodeFileOpen; }
Errno llLockInodeRecords(StripeGroup*, const int*, int)
{
  nLocks++;
  return lockRc;
}
Errno llUnlockInodeRecords(StripeGroup*, const int*, int, bool)
{
  nUnlocks++;
  return E_OK;
}


namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int BLOCK_SECTORS = BLOCK / S;

struct Redo {
  LogRecordType type;
  long long lsn;
  int p, i;
  long long val;
  std::vector<unsigned char> data;
};
std::vector<Redo> redone[3];   // by pass

// Blocks of records with this tag report themselves incomplete.
constexpr int INCOMPLETE_TAG = 99;
int incompleteCalls;
Errno incompleteCB(StripeGroup*, LogRecovery*, LogRecovery::FlushCBReason reason, Buffer*,
                   LogRecovery::Handle, Errno io, void* argP)
{
  ++*(int*)argP;
  return reason == LogRecovery::beforeWrite ? E_VALIDATE_INCOMPLETE : io;
}

Errno redoTest(StripeGroup*, LogRecovery* rec, LogFile* lf, LogRecordType type, long long lsn,
               int pass, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  int64_t val;
  DiskAddr48 da;
  RepDiskAddr block;
  Errno rc = lf->getNextRecord(type, eofP, "248dr", &p, &i, &val, &da, &block);
  if (rc != E_OK || *eofP)
    return rc;
  redone[pass].push_back({type, lsn, p, i, val, {}});
  // Records naming a block put their value in it at slot i.
  if (pass != 2)
    return E_OK;
  bool incomplete = p == INCOMPLETE_TAG;
  return redoSlotChange(rec, block, lsn, i, val,
                        incomplete ? incompleteCB : LogRecovery::DefaultFlushCB,
                        incomplete ? &incompleteCalls : nullptr, p);
}

Errno redoVar(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type, long long lsn,
              int pass, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  int len;
  unsigned char data[MAX_LOG_RECORD_BYTES];
  Errno rc = lf->getNextRecord(type, eofP, "24v", &p, &i, &len, data);
  if (rc != E_OK || *eofP)
    return rc;
  redone[pass].push_back({type, lsn, p, i, 0, {data, data + len}});
  return E_OK;
}

Errno redoCompound(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type, long long lsn,
                   int pass, unsigned int* eofP)
{
  int16_t p;
  int32_t i;
  Errno rc = lf->getNextRecord(type, eofP, "24", &p, &i);
  if (rc != E_OK || *eofP)
    return rc;
  redone[pass].push_back({type, lsn, p, i, 0, {}});
  return E_OK;
}

class LogRecoveryTest : public testing::Test {
 protected:
  void SetUp() override
  {
    resetFS();
    LogConfig::typeDesc[lrtTest].recoverFn = redoTest;
    LogConfig::typeDesc[lrtTestVar].recoverFn = redoVar;
    for (LogRecordType t : {lrtTestCompoundBegin, lrtTestCompoundContinue, lrtTestCompoundEnd})
      LogConfig::typeDesc[t].recoverFn = redoCompound;
    for (auto& v : redone)
      v.clear();
  }
  void TearDown() override { closeWriter(); }

  void openWriter(int nBlocks, const std::vector<int>& disks)
  {
    rda = makeLog(nBlocks, disks);
    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(testSG(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
  }
  // The node fails: what is forced stays, the descriptor says needs
  // recovery.
  void closeWriter()
  {
    if (lf != nullptr)
      deleteLog(lf);
    lf = nullptr;
    fsP->logP = nullptr;
  }
  long long appendTest(int p, int i, long long val, const RepDiskAddr& block = RepDiskAddr())
  {
    static const DiskAddr48 da(7, 44);
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtTest, SingleLogRec, 0, 0, &lsn, "248dr", p, i, val, &da, &block),
              E_OK);
    return lsn;
  }
  long long appendDone(const RepDiskAddr& block)
  {
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtUpdateDone, SingleLogRec, LRF_DONE_RECORD, 0, &lsn, "r", &block),
              E_OK);
    return lsn;
  }
  long long appendCompound(int p, int i, int parts)
  {
    const LogRecordType types[] = {lrtTestCompoundBegin, lrtTestCompoundContinue,
                                   lrtTestCompoundEnd};
    const CompoundLogRecordKind kinds[] = {BeginCompoundRec, ContCompoundRec, EndCompoundRec};
    long long lsn = 0;
    for (LogRecordType t : types)
      EXPECT_EQ(lf->reserve(t, -1, 1), E_OK);
    for (int k = 0; k < parts; k++)
      EXPECT_EQ(lf->append(types[k], kinds[k], 0, 0, &lsn, "24", p, i), E_OK);
    if (parts < 3)
      lf->releaseReservation(lrtTestCompoundEnd, -1, 1);
    return lsn;
  }
  void forceAll()
  {
    lf->acquire();
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
  }
  Errno replay(unsigned int* needP, int nBuffers = 4)
  {
    LogRecovery rec(testSG(), nullptr);
    Errno rc = rec.open(GROUP, rda, needP);
    if (rc != E_OK || *needP == 0)
      return rc;
    rc = rec.recover(nBuffers);
    if (rc == E_OK)
      rc = rec.getLogFile()->markAvailable(LogFile::lfRecovering);
    return rc;
  }
  DiskAddr48 ringSector(int replica, long long lsn)
  {
    LogFileDescriptor d = lf->desc;
    int ring = logRingIndex(lsn / S * S, d.tailSectorOffset, d.tailLsn, S,
                            d.nLogDataSectorsInUse);
    int e = 0;
    while (ring >= lf->extents[e].nSectors)
      ring -= lf->extents[e++].nSectors;
    DiskAddr48 home = lf->extents[e].addr.extract(replica);
    return DiskAddr48(home.getDiskNum(), home.getSector() + ring);
  }
  void patchSector(const DiskAddr48& da, void (*patch)(unsigned char*))
  {
    Sector s = readSector(da);
    patch(s.data());
    ASSERT_EQ(writeSectors(da, 1, s.data()), E_OK);
  }
  std::vector<long long> lsnsOfPass(int pass)
  {
    std::vector<long long> v;
    for (const Redo& r : redone[pass])
      v.push_back(r.lsn);
    return v;
  }

  RepDiskAddr rda;
  LogFile* lf = nullptr;
};

class LogRecoveryReplicas : public LogRecoveryTest, public testing::WithParamInterface<int> {};

// Records of every kind, forced at points that leave partial sectors, are
// replayed in order with their fields; a second recovery finds nothing.
TEST_P(LogRecoveryReplicas, ReplaysEveryForcedRecordWithItsFields)
{
  openWriter(8, GetParam() == 1 ? std::vector<int>{1} : std::vector<int>{1, 2});
  std::vector<long long> lsns;
  unsigned char var[300];
  for (size_t k = 0; k < sizeof var; k++)
    var[k] = (unsigned char)(k * 7 + 1);
  for (int i = 0; i < 60; i++) {
    lsns.push_back(appendTest(1, i, 0x7FF00000000LL + i));
    int len = i % 2 ? 7 : 300;   // odd lengths carry a pad byte
    long long lsn;
    ASSERT_EQ(lf->reserve(lrtTestVar, (len + 1) & ~1, 1), E_OK);
    ASSERT_EQ(lf->append(lrtTestVar, SingleLogRec, 0, (len + 1) & ~1, &lsn, "24v", 2, i, len,
                         var),
              E_OK);
    lsns.push_back(lsn);
    if (i % 10 == 3) {
      appendCompound(3, i, 3);
      lsns.push_back(lf->lastRecLsn - 4);   // checked by count below
    }
    if (i % 7 == 0)
      forceAll();
  }
  forceAll();
  long long last = lf->lastRecLsn;
  closeWriter();

  unsigned int need = 0;
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(need, 1u);
  EXPECT_EQ(redone[1].size(), redone[2].size());
  ASSERT_FALSE(redone[2].empty());
  EXPECT_EQ(redone[2].back().lsn, last);
  int nTest = 0, nVar = 0, nCompound = 0;
  for (const Redo& r : redone[2]) {
    if (r.type == lrtTest) {
      EXPECT_EQ(r.val, 0x7FF00000000LL + r.i);
      EXPECT_EQ(r.lsn, lsns[nTest + nVar + nCompound / 3]);
      nTest++;
    } else if (r.type == lrtTestVar) {
      size_t len = r.i % 2 ? 7 : 300;
      ASSERT_EQ(r.data.size(), len);
      EXPECT_EQ(std::memcmp(r.data.data(), var, len), 0);
      nVar++;
    } else {
      nCompound++;
    }
  }
  EXPECT_EQ(nTest, 60);
  EXPECT_EQ(nVar, 60);
  EXPECT_EQ(nCompound, 18);

  for (auto& v : redone)
    v.clear();
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(need, 0u);
  EXPECT_TRUE(redone[1].empty());
}
INSTANTIATE_TEST_SUITE_P(OneAndTwo, LogRecoveryReplicas, testing::Values(1, 2));

TEST_F(LogRecoveryTest, AnUnfinishedCompoundRecordAtTheEndIsNotReplayed)
{
  openWriter(4, {1, 2});
  appendCompound(1, 0, 3);
  long long single = appendTest(1, 1, 5);
  long long begin = appendCompound(2, 2, 2);
  forceAll();
  closeWriter();
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(redone[1].size(), 6u);   // pass 1 reads all it can
  std::vector<long long> p2 = lsnsOfPass(2);
  ASSERT_EQ(p2.size(), 4u);
  EXPECT_EQ(p2.back(), single);
  EXPECT_LT(p2.back(), begin);
}

TEST_F(LogRecoveryTest, ALogNeverWrittenOrOfAnotherGroupIsOnlyMarkedAvailable)
{
  openWriter(4, {1});
  closeWriter();
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(need, 0u);
  EXPECT_TRUE(redone[1].empty());
  LogFile* check = newLog();
  EXPECT_EQ(check->openForAppend(testSG(), GROUP, rda, 2, BUFSIZE), E_OK) << "available again";
  deleteLog(check);

  // The log now belongs to GROUP again, with a record; another group's
  // recovery does not read it.
  lf = nullptr;
  openWriter(4, {2});
  appendTest(1, 1, 1);
  forceAll();
  closeWriter();
  LogRecovery rec(testSG(), nullptr);
  ASSERT_EQ(rec.open(GROUP + 1, rda, &need), E_OK);
  EXPECT_EQ(need, 0u);
  EXPECT_TRUE(redone[1].empty());
}

// One unreadable replica does not defeat a two-replica log: its sectors
// are read from the other.
TEST_F(LogRecoveryTest, AFurtherReplicaThatCannotBeReadIsLeftOut)
{
  openWriter(4, {1, 2});
  for (int i = 0; i < 30; i++)
    appendTest(1, i, i);
  forceAll();
  DiskAddr48 first = ringSector(1, lf->desc.tailLsn);
  closeWriter();
  fsP->failReadsOnDisk = 2;
  fsP->failReadsFrom = first.getSector();
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(redone[2].size(), 30u);
}

// The second replica shortens the valid log: a shorter last sector ends it
// at the shorter length, a stale sector in the middle before that sector.
TEST_F(LogRecoveryTest, AShorterLastSectorOnTheSecondReplicaEndsTheLogWithIt)
{
  openWriter(4, {1, 2});
  std::vector<long long> lsns;
  for (int i = 0; i < 60; i++)
    lsns.push_back(appendTest(1, i, i));
  forceAll();
  DiskAddr48 lastSector = ringSector(1, lsns.back());
  closeWriter();
  patchSector(lastSector, [](unsigned char* p) { putBE16(p + LSH_VALID_LEN, 10); });
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  // Complete are the records that end within the 10 bytes left.
  long long end = lsns.back() / S * S + 16 + 10;
  size_t complete = 0;
  while (complete + 1 < lsns.size() && lsns[complete + 1] <= end)
    complete++;
  EXPECT_EQ(redone[2].size(), complete);
  EXPECT_LT(redone[2].back().lsn, lsns.back());
}

TEST_F(LogRecoveryTest, AStaleSectorOnTheSecondReplicaEndsTheLogBeforeIt)
{
  openWriter(4, {1, 2});
  std::vector<long long> lsns;
  for (int i = 0; i < 60; i++)
    lsns.push_back(appendTest(1, i, i));
  forceAll();
  // A whole sector in the middle, written on the first replica only.
  long long cut = (lsns[30] / S + 1) * S;
  DiskAddr48 stale = ringSector(1, cut);
  closeWriter();
  patchSector(stale, [](unsigned char* p) { putBE64(p + LSH_SECTOR_LSN, 512); });
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  ASSERT_FALSE(redone[2].empty());
  EXPECT_LT(redone[2].back().lsn, cut);
  EXPECT_GE(redone[2].back().lsn, lsns[29]);
}

// Damage that the writer never produces ends the recovery with 214, and
// the log still needs recovery.
TEST_F(LogRecoveryTest, DamagedRecordsFailTheRecoveryCleanly)
{
  struct Case {
    const char* what;
    uint16_t header;
  } cases[] = {
      {"compound kind on a single type", (uint16_t)(BeginCompoundRec << 12 | lrtTest)},
      {"single kind on a compound type", (uint16_t)lrtTestCompoundBegin},
      {"type without a redo routine", (uint16_t)lrtAlloc},
      {"type out of range", (uint16_t)0xFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    openWriter(4, {1, 2});
    appendTest(1, 0, 0);
    long long victim = appendTest(1, 1, 1);
    forceAll();
    DiskAddr48 where[] = {ringSector(0, victim), ringSector(1, victim)};
    int offset = (int)(victim % S);
    closeWriter();
    for (const DiskAddr48& da : where) {
      Sector s = readSector(da);
      putBE16(s.data() + offset, c.header);
      ASSERT_EQ(writeSectors(da, 1, s.data()), E_OK);
    }
    unsigned int need;
    EXPECT_EQ(replay(&need), E_VALIDATE);
    EXPECT_TRUE(redone[2].empty());
    LogFile* check = newLog();
    EXPECT_EQ(check->openForAppend(testSG(), GROUP, rda, 2, BUFSIZE), E_BUSY);
    deleteLog(check);
  }
}

// --- The block cache ---

RepDiskAddr blockAt(int disk, uint32_t sector)
{
  RepDiskAddr b;
  b.append(DiskAddr48(disk, sector));
  return b;
}

uint64_t slotOnDisk(const RepDiskAddr& b, int slot)
{
  DiskAddr48 da = b.extract(0);
  Sector s = readSector(DiskAddr48(da.getDiskNum(), da.getSector() + slot * 8 / S));
  return getBE64(s.data() + slot * 8 % S);
}

TEST_F(LogRecoveryTest, ADoneRecordSuppressesTheChangesBeforeIt)
{
  openWriter(4, {1});
  RepDiskAddr b = blockAt(5, 800);
  appendTest(1, 0, 11, b);   // written before the done record: skipped
  appendDone(b);
  appendTest(1, 1, 22, b);   // after it: redone
  forceAll();
  closeWriter();
  unsigned int need;
  ASSERT_EQ(replay(&need), E_OK);
  EXPECT_EQ(slotOnDisk(b, 0), 0u);
  EXPECT_EQ(slotOnDisk(b, 1), 22u);
}

// Five blocks through four buffers: each evicted block is written at once
// and read again, with its change, when it is needed again.
TEST_F(LogRecoveryTest, EvictedBlocksAreWrittenAndReadAgain)
{
  openWriter(8, {1});
  std::vector<RepDiskAddr> blocks;
  for (int k = 0; k < 5; k++)
    blocks.push_back(blockAt(5, 1000 + 8 * k));
  for (int round = 0; round < 3; round++)
    for (int k = 0; k < 5; k++)
      appendTest(k, round, 100 * round + k, blocks[k]);
  forceAll();
  closeWriter();
  unsigned int need;
  ASSERT_EQ(replay(&need, 4), E_OK);
  for (int k = 0; k < 5; k++)
    for (int round = 0; round < 3; round++)
      EXPECT_EQ(slotOnDisk(blocks[k], round), (uint64_t)(100 * round + k)) << k << " " << round;
}

TEST_F(LogRecoveryTest, AnIncompleteBlockIsWrittenAndFailsTheRecovery)
{
  openWriter(4, {1});
  RepDiskAddr b = blockAt(5, 3000);
  appendTest(INCOMPLETE_TAG, 2, 77, b);
  forceAll();
  closeWriter();
  incompleteCalls = 0;
  unsigned int need;
  EXPECT_EQ(replay(&need), E_VALIDATE_INCOMPLETE);
  EXPECT_EQ(incompleteCalls, 2);   // before and after its write
  EXPECT_EQ(slotOnDisk(b, 2), 77u);
}

TEST_F(LogRecoveryTest, CacheLookups)
{
  openWriter(4, {1});
  appendTest(1, 0, 0);
  forceAll();
  closeWriter();
  LogRecovery rec(testSG(), nullptr);
  unsigned int need;
  ASSERT_EQ(rec.open(GROUP, rda, &need), E_OK);
  ASSERT_EQ(rec.recover(2), E_OK);

  RepDiskAddr b = blockAt(5, 3000);
  Buffer* bufP = (Buffer*)1;
  LogRecovery::Handle h = (LogRecovery::Handle)1;
  EXPECT_EQ(rec.lookupData(b, &bufP, &h), E_NOENT);
  EXPECT_EQ(bufP, nullptr);
  EXPECT_EQ(h, nullptr);

  ASSERT_EQ(rec.getData(b, BLOCK_SECTORS, &bufP, &h, nullptr, nullptr,
                        LogRecovery::DefaultFlushCB, nullptr, 9, *RepDiskAddr::nullRepDA),
            E_OK);
  Buffer* again;
  LogRecovery::Handle h2;
  EXPECT_EQ(rec.lookupData(b, &again, &h2), E_OK);
  EXPECT_EQ(again, bufP);
  EXPECT_EQ(h2, h);
  int aux;
  RepDiskAddr auxAddr;
  rec.getBufAuxData(h, &aux, &auxAddr);
  EXPECT_EQ(aux, 9);
  EXPECT_EQ(rec.getBufNSectors(h), BLOCK_SECTORS);
  EXPECT_FALSE(rec.wasWritten(h));
}

// --- Replicated blocks ---

RepDiskAddr twoCopies(uint32_t sector)
{
  RepDiskAddr b;
  b.append(DiskAddr48(5, sector));
  b.append(DiskAddr48(6, sector));
  return b;
}

void fillCopy(const RepDiskAddr& b, int r, int nSectors, unsigned char v)
{
  Sector s(S * nSectors, v);
  ASSERT_EQ(writeSectors(b.extract(r), nSectors, s.data()), E_OK);
}

unsigned char copyByte(const RepDiskAddr& b, int r) { return readSector(b.extract(r))[100]; }

// An inode image with a right checksum, its flag byte clear.
void putInode(const RepDiskAddr& b)
{
  Sector s(INODE, 0);
  putBE32(s.data() + INODE_CHECKSUM_OFFSET, CalcChecksum(s.data(), INODE, INODE_CHECKSUM_OFFSET));
  for (int r = 0; r < b.nValidDiskAddrs; r++)
    ASSERT_EQ(writeSectors(b.extract(r), INODE / S, s.data()), E_OK);
}

// A begin record without a done record behind it: the copies may differ,
// and replay makes them equal; with a done record they are left alone.
TEST_F(LogRecoveryTest, ABeginRecordWithoutItsDoneRecordRewritesTheBlock)
{
  for (bool done : {false, true}) {
    SCOPED_TRACE(done ? "done" : "not done");
    SetUp();
    RepDiskAddr b = twoCopies(4000);
    fillCopy(b, 0, BLOCK_SECTORS, 0xAA);
    fillCopy(b, 1, BLOCK_SECTORS, 0x55);
    openWriter(4, {1});
    long long lsn;
    ASSERT_EQ(lf->append(lrtBeginRepLLIndblockWrite, SingleLogRec, 0, 0, &lsn, "r2", &b,
                         BLOCK_SECTORS),
              E_OK);
    if (done)
      appendDone(b);
    forceAll();
    closeWriter();
    unsigned int need;
    ASSERT_EQ(replay(&need), E_OK);
    EXPECT_EQ(copyByte(b, 0), 0xAA);
    EXPECT_EQ(copyByte(b, 1), done ? 0x55 : 0xAA);
  }
}

TEST_F(LogRecoveryTest, BeginRecordsOfSingleReplicaInodes)
{
  RepDiskAddr one;
  one.append(DiskAddr48(5, 4100));
  putInode(one);
  struct Case {
    LogRecordType type;
    Errno rc;
  } cases[] = {{lrtBeginRepInodeWrite, E_VALIDATE}, {lrtBeginWWInodeWrite, E_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SetUp();
    putInode(one);
    openWriter(4, {1});
    long long lsn;
    ASSERT_EQ(lf->append(c.type, SingleLogRec, 0, 0, &lsn, "r24", &one, INODE / S, 33), E_OK);
    forceAll();
    closeWriter();
    unsigned int need;
    EXPECT_EQ(replay(&need), c.rc);
  }
}

// Inode writers log no sector count of their own: replay reads an inode's
// sectors and makes the copies equal.  A count outside a block in any
// begin record is damage, not a transfer to start.
TEST_F(LogRecoveryTest, BeginRecordsAndTheirSectorCounts)
{
  RepDiskAddr inode = twoCopies(4400), block = twoCopies(4500);
  struct Case {
    const char* what;
    LogRecordType type;
    int nSectors;
    Errno rc;
  } cases[] = {
      {"inode without a count", lrtBeginRepInodeWrite, 0, E_OK},
      {"indirect block without a count", lrtBeginRepLLIndblockWrite, 0, E_VALIDATE},
      {"indirect block past a block", lrtBeginRepLLIndblockWrite, BLOCK_SECTORS + 1, E_VALIDATE},
      {"data block without a count", lrtBeginRepDataWrite, 0, E_VALIDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    putInode(inode);
    fillCopy(inode, 1, INODE / S, 0x55);
    openWriter(4, {1});
    long long lsn;
    if (c.type == lrtBeginRepDataWrite)
      ASSERT_EQ(lf->append(c.type, SingleLogRec, 0, 0, &lsn, "r24r2", &block, c.nSectors, 33,
                           &inode, INODE / S),
                E_OK);
    else if (c.type == lrtBeginRepInodeWrite)
      ASSERT_EQ(lf->append(c.type, SingleLogRec, 0, 0, &lsn, "r24", &inode, c.nSectors, 33), E_OK);
    else
      ASSERT_EQ(lf->append(c.type, SingleLogRec, 0, 0, &lsn, "r2", &block, c.nSectors), E_OK);
    forceAll();
    closeWriter();
    unsigned int need;
    EXPECT_EQ(replay(&need), c.rc);
    if (c.rc == E_OK) {
      EXPECT_EQ(copyByte(inode, 1), copyByte(inode, 0));
    }
  }
}

// A data or indirect block of a file with a two-copy inode: the block is
// rewritten, the inode listed and rewritten; a copy that cannot be written
// flags the inode as missing a data (26) or metadata (37) update.
TEST_F(LogRecoveryTest, BlocksOfFilesListTheirInodes)
{
  struct Case {
    LogRecordType type;
    bool diskDown;
    unsigned char flags;
  } cases[] = {
      {lrtBeginRepDataWrite, false, 0},
      {lrtBeginRepDataWrite, true, INODE_DATA_UPDATE_MISS},
      {lrtBeginRepIndblockWrite, true, INODE_META_UPDATE_MISS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.diskDown);
    SetUp();
    RepDiskAddr block = twoCopies(4200), inode = twoCopies(4300);
    fillCopy(block, 0, BLOCK_SECTORS, 0xAA);
    fillCopy(block, 1, BLOCK_SECTORS, 0x55);
    putInode(inode);
    openWriter(4, {1});
    long long lsn;
    ASSERT_EQ(lf->append(c.type, SingleLogRec, 0, 0, &lsn, "r24r2", &block, BLOCK_SECTORS, 33,
                         &inode, INODE / S),
              E_OK);
    forceAll();
    closeWriter();
    InodeRecoveryList list;
    LogRecovery rec(testSG(), &list);
    unsigned int need;
    ASSERT_EQ(rec.open(GROUP, rda, &need), E_OK);
    if (c.diskDown) {
      fsP->failWritesOnDisk = 6;
      fsP->failWritesRc = E_DISK_UNAVAIL;
    }
    ASSERT_EQ(rec.recover(4), E_OK);
    fsP->failWritesOnDisk = -1;
    if (!c.diskDown) {
      EXPECT_EQ(copyByte(block, 1), 0xAA);
    }
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.entries[0].inodeNum, 33);
    ASSERT_EQ(list.processInodes(testSG()), E_OK);
    for (int r = 0; r < 2; r++) {
      Sector s = readSector(inode.extract(r));
      EXPECT_EQ(s[INODE_FLAGS_OFFSET], c.flags);
      EXPECT_EQ(validateInode((const char*)s.data(), inodeSizeArg(INODE)), E_OK);
    }
  }
}

TEST_F(LogRecoveryTest, DamagedBlockRecordsFailTheRecovery)
{
  RepDiskAddr block = twoCopies(4200), inode = twoCopies(4300), broken;
  broken.brokenFlag = 1;
  struct Case {
    const char* what;
    const RepDiskAddr* blockP;
    int inodeNum, inodeSectors;
  } cases[] = {
      {"inode 0", &block, 0, INODE / S},
      {"inode sector count", &block, 33, 3},
      {"broken address", &broken, 33, INODE / S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    openWriter(4, {1});
    long long lsn;
    ASSERT_EQ(lf->append(lrtBeginRepDataWrite, SingleLogRec, 0, 0, &lsn, "r24r2", c.blockP,
                         BLOCK_SECTORS, c.inodeNum, &inode, c.inodeSectors),
              E_OK);
    forceAll();
    closeWriter();
    unsigned int need;
    EXPECT_EQ(replay(&need), E_VALIDATE);
  }
}

TEST(InodeRecoveryList, EntriesAreUniqueAndTheirFlagsAccumulate)
{
  InodeRecoveryList list;
  RepDiskAddr a = twoCopies(10), other = twoCopies(20);
  EXPECT_EQ(list.addInode(7, 0, a, InodeRecoveryList::noFlags), E_OK);
  EXPECT_EQ(list.addInode(7, 0, a, InodeRecoveryList::dataReplicaMissed), E_OK);
  EXPECT_EQ(list.addInode(7, 0, other, InodeRecoveryList::noFlags), E_VALIDATE);
  EXPECT_EQ(list.addInode(7, 1, other, InodeRecoveryList::metaReplicaMissed), E_OK);
  ASSERT_EQ(list.count, 2);
  EXPECT_TRUE(list.entries[0].dataMissed);
  EXPECT_FALSE(list.entries[0].metaMissed);
  EXPECT_TRUE(list.entries[1].metaMissed);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(list.addInode(100 + i, 0, twoCopies(100 + i), InodeRecoveryList::noFlags), E_OK);
  EXPECT_EQ(list.count, 102);
  EXPECT_EQ(list.capacity, 128);
  EXPECT_EQ(list.entries[101].inodeNum, 199);
}

// Without the inode records' locks nothing is rewritten, and no lock is
// released that was not taken.
TEST_F(LogRecoveryTest, ProcessingStopsWhenTheInodeRecordsCannotBeLocked)
{
  RepDiskAddr inode = twoCopies(4300);
  putInode(inode);
  InodeRecoveryList list;
  ASSERT_EQ(list.addInode(33, 0, inode, InodeRecoveryList::dataReplicaMissed), E_OK);
  inodeFileOpen = true;
  lockRc = E_NODE_FAILED;
  nLocks = nUnlocks = 0;
  EXPECT_EQ(list.processInodes(testSG()), E_NODE_FAILED);
  EXPECT_EQ(nLocks, 1);
  EXPECT_EQ(nUnlocks, 0);
  EXPECT_EQ(readSector(inode.extract(0))[INODE_FLAGS_OFFSET], 0);

  lockRc = E_OK;
  EXPECT_EQ(list.processInodes(testSG()), E_OK);
  EXPECT_EQ(nUnlocks, 1);
  EXPECT_EQ(readSector(inode.extract(0))[INODE_FLAGS_OFFSET], INODE_DATA_UPDATE_MISS);
  inodeFileOpen = false;
}

// --- A writer killed at a random point ---

const CrashDisks CRASH_DISKS = {{5, 6}, 100000};

// The workload's disks, kept in a file of dir, and its notes.
FILE* backDisks(const char* dir, int flags)
{
  fsP->backingFd = ::open((std::string(dir) + "/disks").c_str(), flags, 0600);
  return fsP->backingFd < 0 ? nullptr : fopen((std::string(dir) + "/acks").c_str(),
                                              flags & O_CREAT ? "w" : "r");
}

void removeWorkloadDir(const char* dir)
{
  ::close(fsP->backingFd);
  fsP->backingFd = -1;
  unlink((std::string(dir) + "/acks").c_str());
  unlink((std::string(dir) + "/disks").c_str());
  rmdir(dir);
}

void readMemoryBlock(const DiskAddr48& da, Sector* out)
{
  ASSERT_EQ(readSectors(da, BLOCK_SECTORS, out->data()), E_OK);
}

TEST_F(LogRecoveryTest, DISABLED_CrashWorkload)
{
  const char* dir = getenv(CRASH_DIR_ENV);
  ASSERT_NE(dir, nullptr);
  FILE* ack = backDisks(dir, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_NE(ack, nullptr);
  openWriter(4, {1, 2});
  noteLogAddress(ack, rda);
  runCrashWorkload(testSG(), lf, CRASH_DISKS, ack);
}

// A writer killed with -9 at a random point: replay leaves both copies of
// every block equal and holding every acknowledged change.
TEST_F(LogRecoveryTest, AWriterKilledAtRandomLosesNoAcknowledgedChange)
{
  std::mt19937 rnd(12345);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    SetUp();
    char dir[] = "/tmp/karv-logcrash-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string acks = std::string(dir) + "/acks";
    // Killed once it has acknowledged a random number of changes.
    killAfterAcks(spawnWorkload("LogRecoveryTest.DISABLED_CrashWorkload", dir), acks,
                  2 + (int)(rnd() % 300));
    Acked acked;
    rda = readAcks(acks, &acked);
    fclose(backDisks(dir, O_RDWR));
    unsigned int need;
    ASSERT_EQ(replay(&need), E_OK);
    checkCrashBlocks(CRASH_DISKS, acked, readMemoryBlock);
    removeWorkloadDir(dir);
  }
}

TEST_F(LogRecoveryTest, DISABLED_CompoundWorkload)
{
  const char* dir = getenv(CRASH_DIR_ENV);
  ASSERT_NE(dir, nullptr);
  FILE* notes = backDisks(dir, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_NE(notes, nullptr);
  rda = makeLog(8, {1, 2});
  noteLogAddress(notes, rda);
  fsP->logPP = &TestLFP;
  TestCompoundLogWrites(testSG(), rda);   // stops the process
}

// The console's compound test stops the daemon after two complete compound
// records and the begin and continue records of a third: replay redoes
// the two, whose parts carry the same numbers, and never the third.
TEST_F(LogRecoveryTest, TheCompoundTestsLogReplaysItsCompleteRecordsOnly)
{
  char dir[] = "/tmp/karv-logcompound-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  pid_t pid = spawnWorkload("LogRecoveryTest.DISABLED_CompoundWorkload", dir);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test stops the daemon";
  rda = readAcks(std::string(dir) + "/acks", nullptr);
  fclose(backDisks(dir, O_RDWR));
  LogRecovery rec(testSG(), nullptr);
  unsigned int need;
  ASSERT_EQ(rec.open(0, rda, &need), E_OK);   // the self test's log group
  ASSERT_EQ(need, 1u);
  ASSERT_EQ(rec.recover(4), E_OK);
  EXPECT_EQ(redone[1].size(), 8u);
  ASSERT_EQ(redone[2].size(), 6u);
  for (size_t n = 0; n < 6; n++) {
    EXPECT_EQ(redone[2][n].type, lrtTestCompoundBegin + (int)(n % 3));
    EXPECT_EQ(redone[2][n].p, 1);
    EXPECT_EQ(redone[2][n].i, (int)(n / 3));
  }
  removeWorkloadDir(dir);
}

}  // namespace
