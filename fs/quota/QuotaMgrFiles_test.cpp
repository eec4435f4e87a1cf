// The quota manager's files on a one-node file system: the first start
// creates "user.quota" with its root and a blank record, a later start loads
// it, entries take dense positions and give them back, duplicate records
// are merged, a file of that name without quota records is refused, and so
// are supplied replacement files that are missing or of a type not enabled;
// an online check's count and the clients' reports meet at its shadow entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/names/Create.h"
#include "fs/quota/QuotaMgr.h"

namespace {

const uint32_t kUserOnly[QUOTA_TYPES] = {1, 0};

class QuotaMgrFiles : public FileLifeTestEnv {
 protected:
  void SetUp() override { setUpLife(); }
  void TearDown() override
  {
    endMgr();
    tearDownLife();
  }

  QuotaMgr* start()
  {
    EXPECT_EQ(StripeGroupProcessQuotas(sg(), kUserOnly), E_OK);
    return sg()->quotaMgrP;
  }
  void endMgr()
  {
    if (QuotaMgr* m = sg()->quotaMgrP) {
      EXPECT_EQ(m->EndQuotaMgr(), E_OK);
      m->DeleteOpenInstances();
      sg()->quotaMgrP = nullptr;
      delete m;
    }
  }
  void restart()
  {
    endMgr();
    unmount();
    mount();
  }
  // Record p of the user quota file as it is stored, and whether it validates.
  DiskQuotaInfo stored(QuotaMgr* m, int64_t p, bool* valid)
  {
    DiskQuotaInfo r{};
    EXPECT_EQ(m->oiQFP[0]->readRecord(p, QUOTA_REC_SIZE, reinterpret_cast<char*>(&r)), E_OK) << p;
    *valid = validateEntry(reinterpret_cast<const char*>(&r)) == E_OK;
    swizzleToCPU(&r);
    return r;
  }
  QuotaEntry* newEntry(QuotaMgr* m, uint32_t id, int64_t usage)
  {
    Errno err = E_OK;
    QuotaEntry* e = m->entryTable[0]->findInsertAndHold((int)id, &err, nullptr);
    e->acquireMutex();
    e->blockUsage = usage;
    e->flags |= QuotaModified;
    EXPECT_EQ(m->WriteEntry(0, e, 1), E_OK);
    e->releaseMutex();
    return e;
  }
};

TEST_F(QuotaMgrFiles, TheFirstStartCreatesTheFileWithItsRootAndABlankRecord)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  int ino = sg()->sgDesc.userQFInode;
  EXPECT_GT(ino, 0);
  EXPECT_TRUE(sg()->sgDesc.groupQFInode == -1 || sg()->sgDesc.groupQFInode == 0);
  EXPECT_TRUE(m->isQuotaFile(ino, 0));
  EXPECT_FALSE(m->isQuotaFile(ino, 1));
  EXPECT_EQ(m->oiQFP[0]->ofP->metadata.inode.h.status(), RESERVED);
  EXPECT_EQ(m->quotaOn[0], 1u);
  EXPECT_EQ(m->lastPosition[0], 0);
  bool valid = false;
  DiskQuotaInfo root = stored(m, 0, &valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(root.quotaId, 0u);
  EXPECT_EQ(root.flags, 0u);
  EXPECT_EQ(root.blockGraceTime, DEFAULT_GRACE_PERIOD);
  DiskQuotaInfo blank = stored(m, 1, &valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(blank.checksum, 0x5C2BE72Du);

  // Entries, then a remount: the same figures at the same positions.
  QuotaEntry* a = newEntry(m, 1001, 40);
  QuotaEntry* b = newEntry(m, 1002, 50);
  EXPECT_EQ(a->positionInFile, 1);
  EXPECT_EQ(b->positionInFile, 2);
  restart();
  m = start();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sg()->sgDesc.userQFInode, ino);
  EXPECT_EQ(m->lastPosition[0], 2);
  QuotaEntry* back = m->entryTable[0]->find(1002, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->blockUsage, 50);
  EXPECT_EQ(back->positionInFile, 2);
}

TEST_F(QuotaMgrFiles, AFreedPositionTakesTheLastEntryAndTheSyncGivesIdleOnesBack)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  QuotaEntry* a = newEntry(m, 1, 10);
  newEntry(m, 2, 20);
  QuotaEntry* c = newEntry(m, 3, 30);
  a->acquireMutex();
  ASSERT_EQ(m->freeFilePosition(0, a), E_OK);
  a->releaseMutex();
  EXPECT_EQ(c->positionInFile, 1);
  EXPECT_EQ(m->lastPosition[0], 2);
  bool valid = false;
  EXPECT_EQ(stored(m, 1, &valid).quotaId, 3u);
  EXPECT_EQ(stored(m, 3, &valid).quotaId, 0u) << "a blank record after the last";

  // An entry with nothing in use and no limit has no record after a sync;
  // one with only a soft limit keeps its record.
  c->acquireMutex();
  c->blockUsage = 0;
  c->flags |= QuotaModified;
  c->releaseMutex();
  QuotaEntry* soft = newEntry(m, 4, 0);
  soft->acquireMutex();
  soft->blockSoftLimit = 64;
  soft->flags |= QuotaModified;
  soft->releaseMutex();
  ASSERT_EQ(m->SyncQuotaMgr(0), E_OK);
  EXPECT_EQ(m->entryTable[0]->find(3, 0), nullptr);
  ASSERT_NE(m->entryTable[0]->find(4, 0), nullptr);
  EXPECT_EQ(m->lastPosition[0], 2);
  EXPECT_EQ(stored(m, m->entryTable[0]->find(4, 0)->positionInFile, &valid).blockSoftLimit, 64);
}

TEST_F(QuotaMgrFiles, DuplicateRecordsAreMergedAndTheFileRewritten)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  newEntry(m, 7, 5);
  QuotaEntry* second = newEntry(m, 8, 9);
  // The second record made a copy of id 7 with other figures.
  second->acquireMutex();
  second->quotaId = 7;
  DiskQuotaInfo rec;
  second->writeToBuf(&rec, 700);
  ASSERT_EQ(m->oiQFP[0]->writeRecord(2, QUOTA_REC_SIZE, reinterpret_cast<char*>(&rec)), E_OK);
  second->quotaId = 8;
  second->flags &= (uint16_t)~QuotaModified;
  second->releaseMutex();
  restart();
  m = start();
  ASSERT_NE(m, nullptr);
  QuotaEntry* merged = m->entryTable[0]->find(7, 0);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->positionInFile, 1);
  EXPECT_EQ(merged->blockUsage, 9);
  EXPECT_EQ(m->lastPosition[0], 1);
  bool valid = false;
  EXPECT_EQ(stored(m, 2, &valid).quotaId, 0u) << "the blank record follows the merged entry";
}

TEST_F(QuotaMgrFiles, AQuotaFileSetAsideIsFoundByItsNameAndUsedAgain)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  newEntry(m, 1001, 40);
  int ino = sg()->sgDesc.userQFInode;
  restart();
  // A mount without quotas turns the file back into an ordinary one.
  uint32_t none[QUOTA_TYPES];
  ASSERT_EQ(sg()->mountOptionsP, nullptr);
  ASSERT_EQ(StripeGroupRemoveDeinstalledQuotaFiles(sg(), none), E_OK);
  EXPECT_EQ(sg()->sgDesc.userQFInode, -1);
  m = start();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(sg()->sgDesc.userQFInode, ino);
  ASSERT_NE(m->entryTable[0]->find(1001, 0), nullptr);
  EXPECT_EQ(m->entryTable[0]->find(1001, 0)->blockUsage, 40);
}

TEST_F(QuotaMgrFiles, AFileOfThatNameWithoutQuotaRecordsIsRefused)
{
  OpenInstance* oi = nullptr;
  ext_cred_t root{};
  FileUID fid{};
  unsigned existed = 0;
  ASSERT_EQ(KVLCreate(sg(), rootUID(), "user.quota", KO_READ | KO_WRITE, &root, CREATE_USERFILE,
                      0100644, 0, 0, &fid, nullptr, &oi, 0, QUOTA_REC_SIZE, &existed),
            E_OK);
  std::vector<char> junk(QUOTA_REC_SIZE, 'x');
  ASSERT_EQ(oi->writeRecord(0, QUOTA_REC_SIZE, junk.data()), E_OK);
  EXPECT_EQ(KVLClose(oi, 0), E_OK);
  EXPECT_EQ(StripeGroupProcessQuotas(sg(), kUserOnly), E_OK) << "logged; the file system goes on";
  EXPECT_EQ(sg()->quotaMgrP, nullptr);
  EXPECT_TRUE(sg()->sgDesc.userQFInode == -1 || sg()->sgDesc.userQFInode == 0);
}

// The replacement of quota files by named ones: a missing file is refused
// as missing, and one named for a type that is not enabled (a file system
// without quotas) is refused rather than passed over as a success.
TEST_F(QuotaMgrFiles, ASuppliedFileMissingOrOfATypeNotEnabledReplacesNothing)
{
  struct Case {
    const char* user;
    const char* group;
    uint32_t enabled[QUOTA_TYPES];
    Errno result;
  } cases[] = {
      {"nosuchfile", nullptr, {0, 0}, E_QUOTA_NOT_ENABLED},
      {nullptr, "nosuchfile", {1, 0}, E_QUOTA_NOT_ENABLED},
      {"nosuchfile", nullptr, {1, 0}, E_NOENT},
      {"nosuchfile", "nosuchfile", {1, 0}, E_NOENT},
  };
  const int userBefore = sg()->sgDesc.userQFInode, groupBefore = sg()->sgDesc.groupQFInode;
  for (const Case& c : cases) {
    const char* const names[QUOTA_TYPES] = {c.user, c.group};
    EXPECT_EQ(StripeGroupReplaceQuotaFiles(sg(), c.enabled, names), c.result)
        << (c.user ? c.user : "-") << " " << (c.group ? c.group : "-") << " " << c.enabled[0];
    EXPECT_EQ(sg()->sgDesc.userQFInode, userBefore);
    EXPECT_EQ(sg()->sgDesc.groupQFInode, groupBefore);
  }
}

}  // namespace

namespace {

class QuotaShares : public QuotaMgrFiles {
 protected:
  QuotaMgr* m = nullptr;
  void SetUp() override
  {
    QuotaMgrFiles::SetUp();
    m = start();
    ASSERT_NE(m, nullptr);
  }
  QuotaEntry* entry(uint32_t id, int64_t hard, int64_t usage, int64_t inDoubt)
  {
    Errno err = E_OK;
    QuotaEntry* e = m->entryTable[0]->findInsertAndHold((int)id, &err, nullptr);
    e->blockHardLimit = hard, e->blockUsage = usage, e->blockInDoubt = inDoubt;
    e->inodeHardLimit = 1000;
    return e;
  }
  // A client's request of blocks and inodes: whether granted, and the grant.
  QuotaShare ask(uint32_t id, int64_t blocks, int32_t inodes, unsigned* granted)
  {
    QuotaShare rq{id, 0, blocks, 0, inodes, 0}, grant{};
    EXPECT_EQ(m->ComputeShare(&rq, &grant, granted, 1, 0), E_OK);
    return grant;
  }
};

TEST_F(QuotaShares, GrantsFollowTheLimitsUsageAndGrace)
{
  struct { int64_t hard, usage, inDoubt; int64_t ask; unsigned granted; int64_t got; } cases[] = {
      {1000, 0, 0, 100, 1, 640},  {1000, 500, 0, 100, 1, 500}, {1000, 500, 0, 600, 0, 0},
      {1000, 0, -5, 1, 0, 0},     {0, 0, 0, 1, 1, 640},        {1000, 0, 0, 700, 1, 700},
  };
  uint32_t id = 2000;
  for (const auto& c : cases) {
    QuotaEntry* e = entry(++id, c.hard, c.usage, c.inDoubt);
    unsigned granted = 9;
    QuotaShare g = ask(id, c.ask, 0, &granted);
    EXPECT_EQ(granted, c.granted) << id;
    EXPECT_EQ(g.blockShare, c.got) << id;
    EXPECT_EQ(e->blockInDoubt, c.inDoubt + c.got) << id;
  }
  unsigned granted = 0;
  QuotaShare root = ask(0, 1, 1, &granted);
  EXPECT_EQ(granted, 1u);
  EXPECT_EQ(root.blockShare, 640);
  EXPECT_EQ(root.inodeShare, 20);

  // Past the grace end a positive request is granted nothing; a soft limit
  // alone is enforced the same way.
  QuotaEntry* late = entry(3000, 10000, 0, 0);
  late->blockSoftLimit = 1, late->blockGraceTime = 1;
  QuotaShare g = ask(3000, 10, 0, &granted);
  EXPECT_EQ(granted, 1u);
  EXPECT_EQ(g.blockShare, 0);
  QuotaEntry* soft = entry(3001, 0, 0, 0);
  soft->inodeHardLimit = 0;
  soft->blockSoftLimit = 1, soft->blockGraceTime = 1;
  g = ask(3001, 10, 0, &granted);
  EXPECT_EQ(g.blockShare, 0);
}

TEST_F(QuotaShares, ANewEntryTakesTheDefaultsWhileTheyAreOn)
{
  QuotaEntry* root = m->RootQuotaEntryP[0];
  root->blockHardLimit = 700, root->inodeHardLimit = 30;
  m->defaultQuotaOn[0] = 1;
  unsigned granted = 0;
  QuotaShare g = ask(4000, 1000, 0, &granted);
  EXPECT_EQ(granted, 0u) << "1000 asked of a limit of 700";
  QuotaEntry* e = m->entryTable[0]->find(4000, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->entryType, (uint32_t)qetDefault);
  EXPECT_EQ(e->blockHardLimit, 700);
  g = ask(4000, 100, 0, &granted);
  EXPECT_EQ(g.blockShare, 640);
}

TEST_F(QuotaShares, ReturnsAndReportsMoveTheInDoubtAmounts)
{
  QuotaEntry* e = entry(5000, 100000, 0, 640);
  QuotaShare end{5000, 0, 640, 100, 0, 0};
  ASSERT_EQ(m->FreeClientNodeEntry(&end, nullptr, 1), E_OK);
  EXPECT_EQ(e->blockUsage, 100);
  EXPECT_EQ(e->blockInDoubt, 0);
  QuotaShare sync[1] = {{5000, 0, 900, 0, 0, 0}};
  e->blockInDoubt = 50;
  ASSERT_EQ(m->SyncQuotaClt(sync, 1, 0, 1), E_OK);
  EXPECT_EQ(e->blockInDoubt, 0) << "a return beyond what is in doubt stops at 0";
  QuotaShare unknown{5999, 0, 1, 0, 0, 0};
  EXPECT_EQ(m->Relinquish(&unknown, 1, 0), E_INVAL);
}

TEST_F(QuotaShares, LimitsAreStoredInWholeBlocksAndReportedInKilobytes)
{
  int spb = sg()->sgDesc.subblocksPerFullBlock;
  int64_t block = (int64_t)sg()->sgDesc.subblockSize * spb;
  struct { int64_t bytes, subblocks; } cases[] = {
      {1, spb}, {0, 0}, {-5, spb}, {block, spb}, {block + 1, 2 * spb}};
  for (const auto& c : cases) {
    QuotaInfo qi{};
    qi.quoId = 6000;
    qi.blockHardLimit = c.bytes;
    ASSERT_EQ(m->SetLimits(0, &qi, 0, 0), E_OK);
    QuotaEntry* e = m->entryTable[0]->find(6000, 0);
    EXPECT_EQ(e->blockHardLimit, c.subblocks) << c.bytes;
    EXPECT_EQ(e->entryType, (uint32_t)qetExplicit);
  }
  QuotaInfo u{}, g{};
  OnOffReply st{};
  m->entryTable[0]->find(6000, 0)->blockUsage = 1;
  ASSERT_EQ(m->GetQuotas(1, 6000, 1, 6000, 0, &u, &g, &st), E_OK);
  EXPECT_EQ(u.blockUsage, (sg()->sgDesc.subblockSize + 1023) / 1024);
  EXPECT_EQ(st.user, E_OK);
  EXPECT_EQ(st.group, E_QUOTA_NOT_ENABLED) << "group quotas are not enabled";
  QuotaInfo bad{};
  EXPECT_EQ(m->SetLimits(1, &bad, 0, 0), E_QUOTA_NOT_ENABLED);
}

TEST_F(QuotaShares, SwitchesAreKeptInTheRootRecordAndDefaultsGoOnlyToInitialEntries)
{
  QuotaEntry* root = m->RootQuotaEntryP[0];
  EXPECT_EQ(m->QuotaOff(0), E_OK);
  bool valid = false;
  EXPECT_NE(stored(m, ROOT_POS, &valid).flags & QuotaOn, 0u) << "the off bit is on disk";
  EXPECT_EQ(m->QuotaOff(0), E_OK) << "already off: nothing to do";
  EXPECT_EQ(m->QuotaOn(0), E_OK);
  EXPECT_EQ(stored(m, ROOT_POS, &valid).flags & QuotaOn, 0u);
  EXPECT_EQ(m->QuotaOn(1), E_QUOTA_NOT_ENABLED);

  root->blockHardLimit = 700, root->inodeHardLimit = 30;
  QuotaEntry* initial = entry(7001, 0, 5, 0);
  initial->inodeHardLimit = 0;
  QuotaEntry* own = entry(7002, 9000, 5, 0);
  own->entryType = qetExplicit;
  ASSERT_EQ(m->DefQuotaOnOff(0, 1, 1), E_OK);
  EXPECT_EQ(root->entryType, (uint32_t)qetRootDefaultOn);
  EXPECT_EQ(initial->entryType, (uint32_t)qetDefault);
  EXPECT_EQ(initial->blockHardLimit, 700);
  EXPECT_EQ(initial->inodeHardLimit, 30);
  EXPECT_EQ(own->blockHardLimit, 9000) << "limits of its own are kept";
  DiskQuotaInfo r = stored(m, ROOT_POS, &valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(r.entryType, (uint32_t)qetRootDefaultOn);
  EXPECT_NE(r.flags & DefaultQuotaOn, 0u);
  ASSERT_EQ(m->DefQuotaOnOff(0, 0, 0), E_OK);
  EXPECT_EQ(root->entryType, (uint32_t)qetRootDefaultOff);

  // Every entry of the table is reported in table order; a type that is not
  // enabled is answered 237 and not served.
  unsigned nu = 0, ng = 0, uo = 0, go = 0, udo = 9, gdo = 9;
  QuotaInfoList *ul = nullptr, *gl = nullptr;
  Errno us = E_OK, gs = E_OK;
  ASSERT_EQ(m->ReportQuotas(1, 1, 0, &nu, &ul, &ng, &gl, &us, &gs, &uo, &go, &udo, &gdo), E_OK);
  EXPECT_EQ(us, E_OK);
  EXPECT_EQ(gs, E_QUOTA_NOT_ENABLED);
  EXPECT_EQ(ng, 0u);
  EXPECT_EQ(uo, 1u);
  EXPECT_EQ(udo, 0u);
  std::vector<int32_t> ids;
  for (QuotaInfoList* l = ul; l != nullptr; l = l->next)
    ids.push_back(l->info.quoId);
  EXPECT_EQ(ids.size(), nu);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 7001), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0), ids.end());
  freeQuotaInfoList(ul);
}

// While an online check scans, the clients' reports of what changed behind
// the scan reach the same shadow entries from the service's threads: every
// inode the scan counts and every reported change stays in the count.
TEST_F(QuotaMgrFiles, AnOnlineCheckKeepsEveryReportThatMeetsItsScanAtAShadowEntry)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  m->acquireOnlineQuotacheckMgrMutex();
  m->onlineQuotacheckRunning = 1;
  for (QuotaHashTab*& t : m->shadowTable)
    t = new QuotaHashTab(QUOTA_HASH_BUCKETS);
  m->releaseOnlineQuotacheckMgrMutex();
  constexpr int kFiles = 200000;
  int made = 0;
  std::thread scan([&] {
    for (int i = 0; i < kFiles; i++)
      ASSERT_EQ(quotaCountInShadow(m->shadowTable, 0, 0, 5, &made), E_OK);
  });
  // A shrunk fragment reported behind the scan: 5 subblocks fewer each.
  for (int i = 0; i < kFiles; i++) {
    QuotaShare usage{ROOT_ID, 0, 0, 0, 0, 0}, shadow{ROOT_ID, 0, 0, -5, 0, 0};
    ASSERT_EQ(m->UpdateUsage(&usage, &shadow, 1), E_OK);
  }
  scan.join();
  QuotaEntry* user = m->shadowTable[0]->find(ROOT_ID, 0);
  QuotaEntry* group = m->shadowTable[1]->find(ROOT_ID, 0);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(user->blockUsage, 0);
  EXPECT_EQ(user->inodeUsage, kFiles);
  EXPECT_EQ(group->blockUsage, (int64_t)kFiles * 5);
  m->acquireOnlineQuotacheckMgrMutex();
  m->onlineQuotacheckRunning = 0;
  for (QuotaHashTab*& t : m->shadowTable) {
    delete t;
    t = nullptr;
  }
  m->releaseOnlineQuotacheckMgrMutex();
}

// A client asks about an inode of the region being scanned, which was free
// when the region was copied: as the scan steps over the index, either it
// visits the inode or its answer says that it has passed it, never that it
// has not come to an inode it then goes by.
TEST_F(QuotaMgrFiles, AnInodeTheScanWouldSkipIsVisitedOrAnsweredAsPassed)
{
  QuotaMgr* m = start();
  ASSERT_NE(m, nullptr);
  constexpr int kRounds = 100000, kIndex = 0, kInode = 77;
  constexpr uint8_t kFreeInCopy = 3;
  ASSERT_FALSE(m->isQuotaFile(kInode, 0));
  std::vector<int32_t> answers(kRounds);
  std::atomic<int> stepping{-1}, answered{-1};
  std::thread client([&] {
    for (int k = 0; k < kRounds; k++) {
      while (stepping.load() < k)
        std::this_thread::yield();
      int32_t pos = kIndex, region = 0, segment = 0;
      m->MarkAndGetQuotaCheckPos(&pos, &region, &segment);
      answers[k] = pos;
      answered.store(k);
    }
  });
  int lost = 0;
  for (int k = 0; k < kRounds; k++) {
    m->acquireOnlineQuotacheckMgrMutex();
    m->onlineQuotacheckRunning = 1;
    delete[] m->checkBitmapP;
    m->checkBitmapP = new uint8_t[1]{kFreeInCopy};
    m->checkBitmapLen = 1;
    m->currCheckRegion = m->currCheckSegment = 0;
    m->onlineCheckPosition = kIndex - 1;
    m->releaseOnlineQuotacheckMgrMutex();
    stepping.store(k);
    bool visited = quotaCheckVisitOrPass(m, kIndex, kInode);
    while (answered.load() < k)
      std::this_thread::yield();
    lost += !visited && answers[k] < kIndex;
  }
  client.join();
  EXPECT_EQ(lost, 0) << "of " << kRounds << " questions";
  m->acquireOnlineQuotacheckMgrMutex();
  m->onlineQuotacheckRunning = 0;
  delete[] m->checkBitmapP;
  m->checkBitmapP = nullptr;
  m->checkBitmapLen = 0;
  m->currCheckRegion = m->currCheckSegment = m->onlineCheckPosition = -1;
  m->releaseOnlineQuotacheckMgrMutex();
}

}  // namespace
