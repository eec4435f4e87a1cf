// The lock table over cached files: inode order whatever the order of add,
// the same file twice, an upgrade that keeps the lower entries locked,
// eviction of transient entries, an SMB oplock that must be broken first
// (and the limit on such restarts), deferred open instances, and the real
// entry kinds with the count of files that the table holds.
#include <gtest/gtest.h>

#include <vector>

#include "fs/names/FSOpTestSupport.h"

// The snapshot copy of a directory: the calls made, and the answer.
int copyCalls = 0;
Errno copyResult = E_OK;
Errno KVLCopyDataOnWrite(OpenFile* ofP, int, int64_t start, int64_t end)
{
  copyCalls++;
  EXPECT_FALSE(ofP->inodeLk.holdsM(LkObj::rf));   // copied with no lock held
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0x7FFFFFFFFFFFFFFF);
  return copyResult;
}

namespace {

// An entry that records when it is locked; its operation holds no file.
std::vector<int>* lockLog = nullptr;
struct RecordingLTE : LockTabEntry {
  Errno result = E_OK;
  explicit RecordingLTE(int inode)
      : LockTabEntry(FileUID{inode, GenNum(GenNum::any), 0}, olmNone, LkObj::ro, nullptr, 0)
  {
  }
  Errno lock(StripeGroup*) override
  {
    if (locked)
      return E_OK;
    Errno e = allocOp();
    if (e != E_OK)
      return e;
    lockLog->push_back(fileId.inodeNum);
    if (result == E_OK)
      locked = 1;
    return result;
  }
};

class LockTabTest : public FSOpTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpOp());
    lockLog = &log;
  }
  void TearDown() override
  {
    lockLog = nullptr;
    tearDownOp();
  }
  std::vector<int> inodesOf(const LockTab& t) const
  {
    std::vector<int> v;
    for (int i = 0; i < t.nEntries; i++)
      v.push_back(t.entries[i]->fileId.inodeNum);
    return v;
  }
  std::vector<int> log;
};

TEST_F(LockTabTest, EntriesAreLockedInInodeOrder)
{
  LockTab t;
  EXPECT_EQ(t.lockAll(sg()), E_OK);   // an empty table
  for (int inode : {40, 7, 19})
    t.add(new RecordingLTE(inode), LockTab::permanent);
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  EXPECT_EQ(log, (std::vector<int>{7, 19, 40}));
  EXPECT_EQ(inodesOf(t), (std::vector<int>{7, 19, 40}));
  // Locking again locks nothing new.
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(t.lookup(19), t.entries[1]);
  EXPECT_EQ(t.lookup(20), nullptr);
  t.releaseAll();
  EXPECT_EQ(t.nEntries, 0);
}

TEST_F(LockTabTest, TheSameFileTwiceOrAMissingEntryIsRefusedBeforeLocking)
{
  struct Case {
    std::vector<int> inodes;
    bool nullEntry;
    Errno want;
  } cases[] = {
      {{19, 7, 19}, false, E_INVAL},
      {{7, 7}, false, E_INVAL},
      {{7, 19}, true, E_NOMEM},
  };
  for (const Case& c : cases) {
    log.clear();
    LockTab t;
    for (int inode : c.inodes)
      t.add(new RecordingLTE(inode), LockTab::permanent);
    if (c.nullEntry)
      t.add(nullptr, LockTab::permanent);
    EXPECT_EQ(t.lockAll(sg()), c.want);
    EXPECT_TRUE(log.empty());
    t.releaseAll();
  }
  LockTab t;
  EXPECT_EQ(t.upgradeLock(sg(), 5, LkObj::xw), E_INVAL);
}

TEST_F(LockTabTest, AnUpgradeKeepsTheLowerEntriesLockedAndRelocksTheRest)
{
  LockTab t;
  for (int inode : {7, 19, 40})
    t.add(new RecordingLTE(inode), LockTab::permanent);
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  log.clear();
  ASSERT_EQ(t.upgradeLock(sg(), 19, LkObj::xw), E_OK);
  EXPECT_EQ(t.entries[1]->lmNeed, LkObj::xw);
  EXPECT_FALSE(t.entries[1]->locked);
  EXPECT_TRUE(t.entries[2]->locked);
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  EXPECT_EQ(log, (std::vector<int>{19, 40}));   // 7 stayed locked
  // A failure stops the locking; the entries below it stay locked.
  static_cast<RecordingLTE*>(t.entries[2])->result = E_AGAIN;
  ASSERT_EQ(t.upgradeLock(sg(), 19, LkObj::ro), E_OK);
  EXPECT_EQ(t.lockAll(sg()), E_AGAIN);
  EXPECT_TRUE(t.entries[0]->locked && t.entries[1]->locked);
  EXPECT_FALSE(t.entries[2]->locked);
  t.releaseAll();
}

TEST_F(LockTabTest, AFullTableEvictsItsOldestTransientEntry)
{
  LockTab t;
  t.add(new RecordingLTE(1), LockTab::permanent);
  t.add(new RecordingLTE(2), LockTab::transient);
  t.add(new RecordingLTE(3), LockTab::transient);
  for (int inode = 4; inode <= MAX_LOCKTAB; inode++)
    t.add(new RecordingLTE(inode), LockTab::permanent);
  ASSERT_EQ(t.nEntries, MAX_LOCKTAB);
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  t.add(new RecordingLTE(30), LockTab::permanent);
  EXPECT_EQ(t.nEntries, MAX_LOCKTAB);
  EXPECT_EQ(t.lookup(2), nullptr);
  EXPECT_NE(t.lookup(3), nullptr);
  EXPECT_NE(t.lookup(30), nullptr);
  // The transients let go on their own; the others stay locked.
  t.releaseTransients();
  EXPECT_FALSE(t.lookup(3)->locked);
  EXPECT_TRUE(t.lookup(1)->locked);
  t.releaseAll();
}

TEST_F(LockTabTest, AFullTableOfPermanentEntriesIsAnError)
{
  EXPECT_DEATH(
      {
        LockTab t;
        for (int inode = 1; inode <= MAX_LOCKTAB + 1; inode++)
          t.add(new RecordingLTE(inode), LockTab::permanent);
      },
      "minBirthday != INT_MAX");
}

TEST_F(LockTabTest, RealEntriesLockTheirFilesAndCountThem)
{
  OpenFile *dirOf = nullptr, *fileOf = nullptr, *readOf = nullptr;
  OpenInstance* oi = nullptr;
  int held = gblFS()->filesHeldByOps;
  {
    LockTab t;
    t.add(new ReadLTE(uid(30), nullptr, &readOf, 0), LockTab::permanent);
    t.add(new InstLTE(uid(25), nullptr, 0, oipOpen, &oi, 0, LT_OPEN_FLAGS), LockTab::permanent);
    t.add(new FileLTE(uid(20), nullptr, &fileOf, 0), LockTab::permanent);
    t.add(new DirLTE(uid(10), olmWrite, LkObj::rf, nullptr, &dirOf, LT_DIR_FLAGS),
          LockTab::permanent);
    ASSERT_EQ(t.lockAll(sg()), E_OK);
    ASSERT_TRUE(dirOf && fileOf && readOf && oi);
    EXPECT_TRUE(dirOf->inodeLk.holdsM(LkObj::rf));
    EXPECT_TRUE(fileOf->inodeLk.holdsM(LkObj::xw));
    // A reader keeps the lx that a lock object made valid first is granted.
    EXPECT_TRUE(readOf->inodeLk.holdsM(LkObj::ro) || readOf->inodeLk.holdsM(LkObj::lx));
    EXPECT_TRUE(oi->ofP->inodeLk.holdsM(LkObj::xw));
    EXPECT_EQ(oi->ofP->openInstCount, 1);
    EXPECT_EQ(gblFS()->filesHeldByOps, held + 3);   // the open is not counted
    // An upgraded directory is relocked with the instance kept.
    OpenInstance* kept = oi;
    ASSERT_EQ(t.upgradeLock(sg(), 10, LkObj::xw), E_OK);
    ASSERT_EQ(t.lockAll(sg()), E_OK);
    EXPECT_TRUE(dirOf->inodeLk.holdsM(LkObj::xw));
    EXPECT_EQ(oi, kept);
    EXPECT_EQ(gblFS()->filesHeldByOps, held + 3);
    OpenFile* instFile = oi->ofP;
    t.releaseAll();
    EXPECT_EQ(oi, nullptr);
    EXPECT_EQ(instFile->openInstCount, 0);
    EXPECT_FALSE(dirOf->inodeLk.holdsM(LkObj::xw));
    EXPECT_FALSE(fileOf->inodeLk.holdsM(LkObj::xw));
  }
  EXPECT_EQ(gblFS()->filesHeldByOps, held);
}

TEST_F(LockTabTest, ADirectoryIsCopiedToTheNewestSnapshotOnceBeforeItIsLocked)
{
  int newest = sg()->sgDesc.maxSGSnapId;
  sg()->sgDesc.maxSGSnapId = 5;   // newer than the directory's copied data (0)
  struct Case {
    Errno copy;
    bool locked;
  } cases[] = {{E_OK, true}, {E_NOSPC, false}};
  for (const Case& c : cases) {
    copyCalls = 0;
    copyResult = c.copy;
    OpenFile* dirOf = nullptr;
    LockTab t;
    t.add(new DirLTE(uid(10), olmWrite, LkObj::rf, nullptr, &dirOf, LT_DIR_FLAGS),
          LockTab::permanent);
    EXPECT_EQ(t.lockAll(sg()), c.copy);
    EXPECT_EQ(copyCalls, 1);   // the data stays older: still only one copy
    EXPECT_EQ(t.entries[0]->locked, c.locked);
    EXPECT_EQ(dirOf != nullptr, c.locked);
    if (c.locked) {
      EXPECT_TRUE(dirOf->inodeLk.holdsM(LkObj::rf));
    }
    t.releaseAll();
  }
  sg()->sgDesc.maxSGSnapId = newest;
}

TEST_F(LockTabTest, AnOplockHeldElsewhereIsBrokenAndEverythingRelocked)
{
  OpenInstance* oi = nullptr;
  LockTab t;
  t.add(new RecordingLTE(7), LockTab::permanent);
  t.add(new InstLTE(uid(19), nullptr, 0, oipAcceptFree, &oi, 0, LT_OPEN_FLAGS),
        LockTab::permanent);
  t.add(new RecordingLTE(40), LockTab::permanent);
  oplockRefusals = 1;
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  EXPECT_EQ(oplockBreaks, 1);
  EXPECT_EQ(log, (std::vector<int>{7, 7, 40}));   // 7 released for the wait
  EXPECT_TRUE(t.entries[1]->locked);
  ASSERT_NE(oi, nullptr);
  t.releaseAll();
  // Without the check, or for another purpose, no oplock is asked about.
  for (auto [purpose, noCheck] : {std::pair{oipOpen, 0u}, std::pair{oipAcceptFree, 1u}}) {
    LockTab t2;
    t2.add(new InstLTE(uid(19), nullptr, 0, purpose, &oi, noCheck, 0), LockTab::permanent);
    oplockRefusals = 1;
    ASSERT_EQ(t2.lockAll(sg()), E_OK);
    EXPECT_EQ(oplockRefusals, 1);
    t2.releaseAll();
  }
}

TEST_F(LockTabTest, AnOplockTakenBackOverAndOverEndsTheLocking)
{
  OpenInstance* oi = nullptr;
  LockTab t;
  t.add(new RecordingLTE(7), LockTab::permanent);
  t.add(new InstLTE(uid(19), nullptr, 0, oipAcceptFree, &oi, 0, 0), LockTab::permanent);
  oplockRefusals = MAX_OPLOCK_RESTARTS + 5;
  EXPECT_EQ(t.lockAll(sg()), E_AGAIN);
  EXPECT_EQ(oplockBreaks, MAX_OPLOCK_RESTARTS);
  EXPECT_FALSE(t.entries[0]->locked);
  EXPECT_FALSE(t.entries[1]->locked);
  t.releaseAll();
  EXPECT_EQ(oi, nullptr);
}

TEST_F(LockTabTest, DeferredInstancesAreDeletedOnceTenWaitWithNoLockHeld)
{
  LockTab t;
  OpenInstance* ois[MAX_OIDEFER] = {};
  std::vector<OpenFile*> files;
  for (int i = 0; i < MAX_OIDEFER; i++)
    t.add(new InstLTE(uid(20 + i), nullptr, 0, oipOpen, &ois[i], 0, 0), LockTab::permanent);
  t.add(new RecordingLTE(5), LockTab::permanent);
  t.add(new RecordingLTE(45), LockTab::permanent);
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  for (int i = 0; i < MAX_OIDEFER; i++) {
    files.push_back(ois[i]->ofP);
    t.del(20 + i);
  }
  EXPECT_EQ(t.nDefer, MAX_OIDEFER);
  EXPECT_EQ(inodesOf(t), (std::vector<int>{5, 45}));
  for (OpenFile* f : files)
    EXPECT_EQ(f->openInstCount, 1);   // deferred, not yet deleted
  log.clear();
  ASSERT_EQ(t.lockAll(sg()), E_OK);
  EXPECT_EQ(t.nDefer, 0);
  for (OpenFile* f : files)
    EXPECT_EQ(f->openInstCount, 0);
  EXPECT_EQ(log, (std::vector<int>{5, 45}));   // released and locked again
  t.releaseAll();
}

}  // namespace
