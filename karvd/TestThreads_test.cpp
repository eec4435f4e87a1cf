// The token-manager verb and the recursion test without a daemon: output
// captured through the calling thread's dump stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "karvd/ConfigSettings.h"
#include "karvd/TestThreads.h"
#include "lockmgr/LockTestEnv.h"
#include "tasking/DebugOutput.h"
#include "tasking/TestDumpStream.h"

// The token manager's reclaim, recorded.
static std::vector<std::pair<int, unsigned>> reclaims;
// Linked in as the routine that DoTokenMgrCmd calls, so a reclaim leaves one {level, client} pair
// here and reclaims no tokens.
void ReclaimIfNeeded(int level, unsigned int client) { reclaims.push_back({level, client}); }

TEST(TokenMgrVerb, OptionsLevelsAndSingleNode)
{
  // A level of -1 marks a row in which no reclaim may happen; its client is then not looked at.
  struct Case { int multi; const char* option; const char* shows; int level; int client; };
  // A missing level and one out of range both end as level 0, and neither prints anything. The
  // client form passes its number as the level and sets client to 1: "client 3" records {3, 1}.
  const Case cases[] = {
      {1, "", "A tokenmgr option is required\n", -1, 0},
      {1, "   ", "A tokenmgr option is required\n", -1, 0},
      {1, " flush", "Unknown tokenmgr option flush\n", -1, 0},
      {1, "migrate", "karvadm tokenmgr migrate not implemented.\n", -1, 0},
      {1, "reclaim", "", 0, 0},
      {1, "reclaim 9", "", 0, 0},     // outside 0-5
      {1, "reclaim 4", "", 4, 0},
      {1, "client 3", "", 3, 1},
      {0, "reclaim 3", "", -1, 0},    // single node: nothing
  };
  // multiNode is a setting of the whole process that each row overwrites, so its value is kept for
  // after the loop.
  int saved = multiNode;
  for (const Case& c : cases) {
    multiNode = c.multi;
    reclaims.clear();
    EXPECT_EQ(capturedDump([&] { DoTokenMgrCmd(c.option); }), c.shows) << c.option;
    if (c.level < 0) {
      EXPECT_TRUE(reclaims.empty()) << c.option;
    } else {
      // Must stop the test on a mismatch, since the next lines index reclaims[0], which an empty
      // vector does not have.
      ASSERT_EQ(reclaims.size(), 1u) << c.option;
      EXPECT_EQ(reclaims[0].first, c.level) << c.option;
      EXPECT_EQ(reclaims[0].second, (unsigned)c.client) << c.option;
    }
  }
  multiNode = saved;
}

TEST(RecursionTest, LevelsAndTheStackLimit)
{
  std::string one = capturedDump([] { runRecursionTest(1); });
  EXPECT_NE(one.find("testing recursive calls 1 levels deep\n"), std::string::npos);
  EXPECT_NE(one.find("Level 1: used "), std::string::npos);
  // Level 1 is already the last level here, so nothing may announce a deeper call.
  EXPECT_EQ(one.find("calling level"), std::string::npos);
  EXPECT_NE(one.find("Recursion test complete\n"), std::string::npos);

  std::string three = capturedDump([] { runRecursionTest(3); });
  for (const char* l : {"calling level 2\n", "calling level 3\n", "Level 3: used ",
                        "Returned to level 2\n", "Returned to level 1\n"})
    EXPECT_NE(three.find(l), std::string::npos) << l;
  // Each level uses more than its 2 KB buffer.
  int used1 = 0, used3 = 0;
  std::sscanf(three.c_str() + three.find("Level 1: used "), "Level 1: used %d", &used1);
  std::sscanf(three.c_str() + three.find("Level 3: used "), "Level 3: used %d", &used3);
  // Two calls lie between the readings, so the difference is at least 2 * 2048 = 4096 bytes.
  // Subtracting also cancels whatever level 1 had already used.
  EXPECT_GE(used3 - used1, 2 * 2048);

  // At more than 2 KB a level, 1000 levels need over 2,048,000 bytes. The request must be refused
  // as a whole: not even level 1 may report.
  std::string deep = capturedDump([] { runRecursionTest(1000); });
  EXPECT_EQ(deep.find("Level 1"), std::string::npos);
  EXPECT_NE(deep.find("do not fit in the thread stack"), std::string::npos);
}

namespace {

// A cached file with its inode lock object, in a file table of the lock
// layer's test environment.
struct TestFile : CacheObj {
  LkObj lk;
  TestFile() : CacheObj(47), lk(this, otInode) {}
};
CacheObj* newTestFile(SharedHashTab*) { return new TestFile; }
// The cast restores the type that newTestFile created, so that lk is destroyed along with its
// base.
void deleteTestFile(SharedHashTab*, CacheObj* cP) { delete static_cast<TestFile*>(cP); }
// Takes the file's mutex itself, which is why SetUp releases it before calling this directly.
Errno validTestFile(SharedHashTab*, CacheObj* cP, unsigned short otype, int, int, void*, int)
{
  cP->mutex.acquire();
  cP->lkObjP(otype)->status = LkObj::valid;
  cP->mutex.release();
  return E_OK;
}
const SharedHashTabOps testFileOps = {validTestFile, nullptr, newTestFile, deleteTestFile, nullptr};

class LockMeasurement : public ::testing::Test, protected LockTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUp());
    clearObjTab();
    // Serves just to measure how far lk lies from the start of a TestFile; the distance is
    // registered below for the inode lock type.
    TestFile probe;
    SharedHashTab::registerObjType(ocFile, otInode, (int)((char*)&probe.lk - (char*)&probe), 0);
    multiNode = 0;
    htP = new SharedHashTab(&testFileOps, ocFile, 0, 64, 32, 0);
    // LO_CREAT makes the table build the file through newTestFile. The call returns with the
    // file's mutex held, hence the release that follows, and with a hold that lasts until
    // TearDown.
    ASSERT_EQ(htP->lookupAndHold(&fileP, ObjKey{{1, 2, 7, 0}}, sg(), LO_CREAT), E_OK);
    fileP->mutex.release();
    ASSERT_EQ(validTestFile(htP, fileP, otInode, 0, 0, nullptr, 0), E_OK);
  }
  void TearDown() override
  {
    // SetUp's hold is given back under the file's mutex, and before the environment that the
    // file's table lives in is torn down.
    fileP->mutex.acquire();
    fileP->cacheObjReleM();
    tearDown();
  }
  CacheObj* fileP = nullptr;
};

}  // namespace

TEST_F(LockMeasurement, LockCostsPerTest)
{
  std::string out = capturedDump([&] { dTestLockPerf(7, fileP, sg(), 1); });
  EXPECT_EQ(out.find("Number of iterations per test is 1, 5 operations per iteration\n"), 0u);
  // No file layer is started here, so LockFile finds no file: test 0
  // reports its error, the others run.
  EXPECT_NE(out.find("LockFile using hash table:      error 2 from test 0\n"),
            std::string::npos) << out;
  for (const char* name : {"lock_pelor/unlock_pelor:        ", "mutex acquire/release:          ",
                           "EXPORT_FENCE:                   "})
    EXPECT_NE(out.find(std::string(name) + " "), std::string::npos) << name << out;
  // The heading, test 0's error and the three costs make 1 + 1 + 3 = 5 lines, so nothing else was
  // printed.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
  EXPECT_EQ(static_cast<TestFile*>(fileP)->lk.lock_state, 0u);   // every mode released
}

TEST_F(LockMeasurement, ExclusiveLockCostNeedsFiveIterations)
{
  std::string out = capturedDump([&] { dTestXLockPerf(7, fileP, sg(), 10); });
  EXPECT_EQ(out.find("Number of iterations is 10\n"), 0u);
  // The figure itself varies from run to run, so only its unit is checked.
  EXPECT_NE(out.find(" nanoseconds per operation\n"), std::string::npos) << out;
  EXPECT_EQ(static_cast<TestFile*>(fileP)->lk.lock_state, 0u);
  // Four iterations are too few for a single operation; the exact comparison shows that a message
  // replaces the cost line.
  EXPECT_EQ(capturedDump([&] { dTestXLockPerf(7, fileP, sg(), 4); }),
            "Number of iterations is 4\nno operations run\n");
}
