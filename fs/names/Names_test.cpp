// The namespace operations over the operation context's environment
// (cached files with live inodes, the test's own block cache): the
// refusals made before anything is locked, the sticky-directory rule and
// the emptiness check that needs no block for a directory with subdirectories.
#include <gtest/gtest.h>

#include <functional>

#include "fs/names/FSOpTestSupport.h"
#include "fs/cache/FileCache.h"
#include "fs/names/Names.h"
#include "tasking/Mailbox.h"

namespace {

constexpr int Dir = 12, File = 13;
constexpr int SnapId = 1;

// The environment is built anew for each test. Because setUpOp is asserted in SetUp, a test body
// does not run when the setup failed.
class NamesTest : public FSOpTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpOp()); }
  void TearDown() override { tearDownOp(); }
  // Snapshot 0 is the live file system. id(-1) stands for an absent directory or file, and id(Dir,
  // SnapId) names the same inode inside a snapshot.
  static FileUID id(int ino, int snap = 0) { return FileUID{ino, GenNum(GenNum::any), snap}; }
};

// Each row spoils exactly one argument, so the expected code can come from that argument alone.
TEST_F(NamesTest, BadInodesAndSnapshotsAreRefusedBeforeAnythingIsLocked)
{
  char name[] = "n";
  ext_cred_t cred{0, 0, 0, 0, {0}};
  // KVLRmdir takes the inode number by address, so the absent and the present one each need a
  // variable.
  int none = -1, file = File;
  struct Case {
    const char* what;
    // The call is deferred, so that it runs in the loop under its own trace and not while the
    // table is being built.
    std::function<Errno()> call;
    Errno want;
  } cases[] = {
      {"link from no directory", [&] { return KVLLinkFile(sg(), id(-1), name, id(File), &cred, nullptr, 0); }, E_INVAL},
      {"link of no file", [&] { return KVLLinkFile(sg(), id(Dir), name, id(-1), &cred, nullptr, 0); }, E_INVAL},
      {"link in a snapshot", [&] { return KVLLinkFile(sg(), id(Dir, SnapId), name, id(File), &cred, nullptr, 0); }, E_SNAPSHOT_FILE},
      {"link to a snapshot's file", [&] { return KVLLinkFile(sg(), id(Dir), name, id(File, SnapId), &cred, nullptr, 0); }, E_SNAPSHOT_FILE},
      {"rmdir in no directory", [&] { return KVLRmdir(sg(), id(-1), name, &file, &cred, 0); }, E_INVAL},
      {"rmdir of no directory", [&] { return KVLRmdir(sg(), id(Dir), name, &none, &cred, 0); }, E_INVAL},
      {"rmdir in a snapshot", [&] { return KVLRmdir(sg(), id(Dir, SnapId), name, &file, &cred, 0); }, E_SNAPSHOT_FILE},
      {"symlink in no directory", [&] { return KVLSymlink(sg(), id(-1), name, name, nullptr, nullptr, &cred, 0); }, E_INVAL},
      {"symlink in a snapshot", [&] { return KVLSymlink(sg(), id(Dir, SnapId), name, name, nullptr, nullptr, &cred, 0); }, E_SNAPSHOT_FILE},
      {"mkdir in no directory", [&] { return KVLMkdir(sg(), id(-1), name, 1, 040755, 022, nullptr, nullptr, nullptr, &cred, 0); }, E_INVAL},
      {"mkdir in a snapshot", [&] { return KVLMkdir(sg(), id(Dir, SnapId), name, 1, 040755, 022, nullptr, nullptr, nullptr, &cred, 0); }, E_SNAPSHOT_FILE},
      {"rename of no file", [&] { return KVLRename(sg(), id(Dir), name, -1, id(Dir), name, -1, LkObj::LockModeEnum(0), &cred); }, E_INVAL},
      {"rename into no directory", [&] { return KVLRename(sg(), id(Dir), name, File, id(-1), name, -1, LkObj::LockModeEnum(0), &cred); }, E_INVAL},
      {"rename out of a snapshot", [&] { return KVLRename(sg(), id(Dir, SnapId), name, File, id(Dir), name, -1, LkObj::LockModeEnum(0), &cred); }, E_SNAPSHOT_FILE},
      {"rename into a snapshot", [&] { return KVLRename(sg(), id(Dir), name, File, id(Dir, SnapId), name, -1, LkObj::LockModeEnum(0), &cred); }, E_SNAPSHOT_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
    // One environment serves all rows, so this counter is a running total: a row that looks up a
    // block also fails the rows after it.
    EXPECT_EQ(blocks.lookups, 0);
    // The directory must not even have entered the file cache.
    EXPECT_EQ(findFile(Dir), nullptr);
  }
}

// The owners 100 and 200 and the stranger 300 all differ, so a row cannot pass for two reasons at
// once. User 300 is accepted with 040777 and refused with 041777, and these modes differ only in
// the sticky bit 01000.
TEST_F(NamesTest, InAStickyDirectoryOnlyTheSuperUserAndTheOwnersMayRemoveAName)
{
  OpenFile* dir = cacheFile(Dir);
  OpenFile* file = cacheFile(File);
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(file, nullptr);
  dir->metadata.inode.h.uid = 100;
  file->metadata.inode.h.uid = 200;
  struct Case {
    uint32_t mode;
    uint32_t uid;
    bool allowed;
  } cases[] = {
      {040777, 300, true},    // not sticky: the permission bits decide
      {041777, 0, true},      {041777, 100, true}, {041777, 200, true},
      {041777, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " uid " << c.uid);
    dir->metadata.inode.h.mode = c.mode;
    ext_cred_t cred{c.uid, 0, 0, 0, {0}};
    EXPECT_EQ(stickyAllows(dir, file, &cred), c.allowed);
  }
  // A call without a credential is the system's own.
  EXPECT_TRUE(stickyAllows(dir, file, nullptr));
}

// A new directory has two links and each subdirectory adds one, so 3 means one subdirectory. The
// counts 1 and 0 lie below that minimum and are answered as not empty too.
TEST_F(NamesTest, ADirectoryWithSubdirectoriesIsNotEmptyWithoutABlockRead)
{
  FSOperation op;
  OpenFile* of = nullptr;
  ASSERT_EQ(op.createLockedFile(sg(), uid(Dir), olmNone, LkObj::xw, &of, nullptr, LF_NOLX), E_OK);
  // The inode is read in before the loop overwrites nlink, so the check works on a loaded inode
  // with just the count changed.
  ASSERT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
  for (int nlink : {3, 1, 0}) {
    SCOPED_TRACE(nlink);
    of->metadata.inode.h.nlink = (uint16_t)nlink;
    EXPECT_EQ(checkDeleteDir(&op, of, 3), E_EXIST);
  }
  // Still zero after all three counts, so the answer came from the link count and not from the
  // directory's blocks.
  EXPECT_EQ(blocks.lookups, 0);
  op.relAllLocks();
}

}  // namespace
