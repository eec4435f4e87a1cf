// The quota manager's files on a one-node file system: the first start
// creates "user.quota" with its root and a blank record, a later start loads
// it, entries take dense positions and give them back, duplicate records
// are merged, and a file of that name without quota records is refused.
#include <gtest/gtest.h>

#include <cstring>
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
  EXPECT_EQ(StripeGroupProcessQuotas(sg(), kUserOnly), E_INVAL);
  EXPECT_EQ(sg()->quotaMgrP, nullptr);
  EXPECT_TRUE(sg()->sgDesc.userQFInode == -1 || sg()->sgDesc.userQFInode == 0);
}

}  // namespace
