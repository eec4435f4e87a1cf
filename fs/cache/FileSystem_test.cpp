// The per-mount object's file list and its iterators while files leave,
// and its answers to the rest of the system.
#include "fs/cache/FileSystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "fs/names/AclAccess.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// A stripe group with a per-mount object in plain memory and files that
// only the list code touches (their list links and their inode number).
struct FsFixture : ::testing::Test {
  StripeGroup sg;
  alignas(FileSystem) unsigned char fsMem[sizeof(FileSystem)];
  FileSystem* fs = nullptr;
  std::vector<std::vector<unsigned char>> files;

  void SetUp() override { fs = ::new (fsMem) FileSystem(&sg); }
  OpenFile* addFile(int inodeNum)
  {
    files.emplace_back(sizeof(OpenFile), 0);
    auto* f = reinterpret_cast<OpenFile*>(files.back().data());
    f->key.w[2] = inodeNum;
    fs->addOpenFile(f);
    return f;
  }
  std::vector<OpenFile*> walk(FileListIterator& it, OpenFile* removeAt, std::vector<OpenFile*> gone)
  {
    std::vector<OpenFile*> seen;
    fs->mutex.acquire();
    while (OpenFile* f = it.getNextM()) {
      seen.push_back(f);
      if (f == removeAt) {
        fs->mutex.release();
        for (OpenFile* g : gone)
          fs->removeOpenFile(g);
        fs->mutex.acquire();
      }
    }
    fs->mutex.release();
    return seen;
  }
};

TEST_F(FsFixture, IteratorsFollowTheListWhileFilesLeave)
{
  OpenFile* f[5];
  for (int i = 0; i < 5; i++)
    f[i] = addFile(10 + i);
  struct Case {
    const char* what;
    int removeAfter;
    std::vector<int> gone;
    std::vector<int> expect;
  } cases[] = {
      {"the next file leaves", 1, {2}, {0, 1, 3, 4}},
      {"the last file leaves", 1, {4}, {0, 1, 2, 3}},
      {"next and last leave", 2, {3, 4}, {0, 1, 2}},
      {"nothing leaves", -1, {}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<OpenFile*> gone;
    for (int g : c.gone)
      gone.push_back(f[g]);
    FileListIterator it(fs);
    std::vector<OpenFile*> seen = walk(it, c.removeAfter >= 0 ? f[c.removeAfter] : nullptr, gone);
    std::vector<OpenFile*> want;
    for (int e : c.expect)
      want.push_back(f[e]);
    EXPECT_EQ(seen, want) << c.what;
    for (OpenFile* g : gone)
      fs->addOpenFile(g);   // back at the tail for the next case
    // Re-establish the order 0..4.
    for (int i = 0; i < 5; i++)
      fs->removeOpenFile(f[i]);
    for (int i = 0; i < 5; i++)
      fs->addOpenFile(f[i]);
  }
  EXPECT_EQ(fs->iteratorListP, nullptr);
}

TEST_F(FsFixture, AFileAddedAfterTheIteratorIsNotReturned)
{
  OpenFile* a = addFile(10);
  FileListIterator it(fs);
  OpenFile* b = addFile(11);
  std::vector<OpenFile*> seen = walk(it, nullptr, {});
  EXPECT_EQ(seen, std::vector<OpenFile*>{a});
  EXPECT_EQ(fs->openFileTailP, b);
}

TEST_F(FsFixture, TheObjectIsTheFileLayersViewOfTheFileSystem)
{
  EXPECT_EQ(sg.getFsP(), fs);
  EXPECT_EQ(fs->prefetchBufsDesired, -1);
  EXPECT_EQ(fsReservedFile(fs, INODENUM_INODE_FILE), nullptr);
  EXPECT_EQ(fsReservedFile(fs, INODENUM_ROOT_DIR), nullptr);
  EXPECT_EQ(fsBlockAllocMapP(fs), nullptr);
  // Index 0 names no ACL: no read is made.
  ext_id_t realm{};
  Errno e = -1;
  EXPECT_EQ(fs->getObjectRealm(0, &realm, &e), nullptr);
  EXPECT_EQ(e, E_OK);
}

}  // namespace
