// Open instances: the use count with its hidden bit, the idle wait of a
// closing thread, the open-file accounting of the first and last instance,
// a failed attach, the last close (an unlinked file's node left to the
// kernel that removed it), and the flush flag of the file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileOpenClose.h"
#include "tasking/Thread.h"

namespace {

class OpenInstanceTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    of = cacheFile(12);
    ASSERT_NE(of, nullptr);
  }
  void TearDown() override { tearDownFS(); }
  OpenFile* of = nullptr;
};

TEST_F(OpenInstanceTest, HidingAnIdleInstanceIsImmediateAndRefusesNewHolds)
{
  OpenInstance* oi = nullptr;
  ASSERT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
  EXPECT_EQ(oi->useCount(), OI_IDLE);
  EXPECT_EQ(oi->hideAndWaitUntilIdle(), E_OK);
  EXPECT_EQ(oi->useCount(), 0x40000001u);
  EXPECT_EQ(oi->holdInst(), E_INVAL);
  EXPECT_EQ(oi->hideAndWaitUntilIdle(), E_OK);   // hidden already
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
}

TEST_F(OpenInstanceTest, TheLastReleaseWakesTheClosingThread)
{
  OpenInstance* oi = nullptr;
  ASSERT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
  ASSERT_EQ(oi->holdInst(), E_OK);
  ASSERT_EQ(oi->holdInst(), E_OK);
  EXPECT_EQ(oi->useCount(), 3u);
  std::atomic<bool> idle{false};
  std::thread closer([&] {
    EXPECT_EQ(oi->hideAndWaitUntilIdle(), E_OK);
    idle = true;
  });
  // Once hidden, a new hold is refused; the earlier holders still leave.
  while ((oi->useCount() & OI_HIDDEN) == 0)
    std::this_thread::yield();
  EXPECT_EQ(oi->holdInst(), E_INVAL);
  oi->releaseInst();
  EXPECT_FALSE(idle);
  oi->releaseInst();
  closer.join();
  EXPECT_TRUE(idle);
  EXPECT_EQ(oi->useCount(), 0x40000001u);
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
}

TEST_F(OpenInstanceTest, OnlyTheFirstAndLastInstanceChangeTheOpenFileCount)
{
  OpenInstance* a = nullptr;
  OpenInstance* b = nullptr;
  ASSERT_EQ(NewOpenInstance(&a, of, 40), E_OK);
  EXPECT_EQ(g->openFiles, 1);
  EXPECT_EQ(g->openFileMemUsed, Charge);
  ASSERT_EQ(NewOpenInstance(&b, of, 30), E_OK);
  EXPECT_EQ(g->openFiles, 1);
  EXPECT_EQ(of->openInstCount, 2);
  EXPECT_EQ(of->lastAllocLsn, 40);
  EXPECT_EQ(of->firstoiP, b);
  // A failed attach (the kernel refuses its record) changes no count.
  vinfoResult = E_NOMEM;
  OpenInstance* c = reinterpret_cast<OpenInstance*>(1);
  EXPECT_EQ(NewOpenInstance(&c, of, 0), E_NOMEM);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(of->openInstCount, 2);
  EXPECT_EQ(g->openFiles, 1);
  vinfoResult = E_OK;

  EXPECT_EQ(a->deleteOpenInstance(), E_OK);
  EXPECT_EQ(of->openInstCount, 1);
  EXPECT_EQ(g->openFiles, 1);
  // The last close counts the file out and leaves it cached.
  EXPECT_EQ(b->deleteOpenInstance(), E_OK);
  EXPECT_EQ(of->openInstCount, 0);
  EXPECT_EQ(of->firstoiP, nullptr);
  EXPECT_EQ(g->openFiles, 0);
  EXPECT_EQ(g->openFileMemUsed, 0);
  EXPECT_EQ(findFile(12), of);
  // The instances are recycled.
  OpenInstance* d = nullptr;
  ASSERT_EQ(NewOpenInstance(&d, of, 0), E_OK);
  EXPECT_TRUE(d == a || d == b);
  EXPECT_EQ(d->useCount(), OI_IDLE);
  EXPECT_EQ(d->deleteOpenInstance(), E_OK);
}

TEST_F(OpenInstanceTest, AnUnlinkedFileThatCannotBeDestroyedHereKeepsItsMark)
{
  OpenInstance* oi = nullptr;
  ASSERT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
  of->destroyOnLastClose = 1;
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
  EXPECT_EQ(of->openInstCount, 0);
  EXPECT_EQ(g->openFiles, 0);
  EXPECT_EQ(of->destroyOnLastClose, 1);
  of->destroyOnLastClose = 0;
}

// An unlinked file that only the kernel's node still holds: its last close
// asks the kernel to let the node go (the flag goes with the kernel's
// answer), unless it is the file that the kernel's own removal served by
// this thread names, whose node the kernel ends itself.
TEST_F(OpenInstanceTest, TheLastCloseLeavesTheNodeOfTheKernelsOwnRemovalToTheKernel)
{
  if (Thread::currentThP() == nullptr)
    ThreadRegisterMain();
  makeInodeFile();
  const GenNum gen = GenNum::of(0x10005);
  // One last close of the unlinked file, within a removal of named or none.
  auto lastClose = [&](const FileUID* named) {
    OpenFile* f = cacheFile(12);
    EXPECT_NE(f, nullptr);
    if (f == nullptr)
      return false;
    f->metadata.inode.h.nlink = 0;
    f->destroyOnLastClose = 1;
    f->cacheObjFlags |= cofVfsReference;
    OpenInstance* oi = nullptr;
    EXPECT_EQ(NewOpenInstance(&oi, f, 0), E_OK);
    if (named != nullptr) {
      KernelRemovalScope kernels(*named);
      EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
    } else {
      EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
    }
    EXPECT_FALSE(removedForItsKernel(f->fileUID()));   // the scope ended
    bool kept = (f->cacheObjFlags & cofVfsReference) != 0;
    f->cacheObjFlags &= uint8_t(~cofVfsReference);
    f->destroyOnLastClose = 0;
    f->metadata.inode.h.generation = gen;   // the inode is read by now
    return kept;
  };
  EXPECT_FALSE(lastClose(nullptr));
  struct Case {
    const char* what;
    FileUID named;
    bool kernelKeepsNode;
  };
  const Case cases[] = {
      {"the kernel's removal of this file", {12, gen, 0}, true},
      {"the kernel's removal of another file", {13, gen, 0}, false},
      {"an earlier file of the inode number", {12, GenNum::of(0x10004), 0}, false},
      {"a generation the kernel does not know", {12, GenNum(GenNum::any), 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lastClose(&c.named), c.kernelKeepsNode);
  }
}

TEST_F(OpenInstanceTest, TheLastCloseAboveTheLimitRemovesTheFileAtOnce)
{
  // Twelve cached files, above the effective limit of 10 + the open file.
  for (int i = 0; i < 11; i++)
    ASSERT_NE(cacheFile(200 + i), nullptr);
  g->cacheLimit = 0;
  of->metadata.inode.h.nlink = 1;   // a linked file (an unlinked one stays)
  OpenInstance* oi = nullptr;
  ASSERT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
  ASSERT_EQ(g->cachedFiles, 12);
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
  EXPECT_EQ(findFile(12), nullptr);
  EXPECT_EQ(g->cachedFiles, 11);
  EXPECT_EQ(g->openFiles, 0);
}

TEST_F(OpenInstanceTest, TheFlushFlagHasOneHolder)
{
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  EXPECT_TRUE(of->holdsFlushFlag());
  std::thread other([&] {
    EXPECT_EQ(of->AcquireFlushFlag(0, 1), E_WOULDBLOCK);
    EXPECT_EQ(of->AcquireFlushFlag(0, 0), E_OK);   // waits for the release
    of->ReleaseFlushFlag(0);
  });
  while (of->flushFlagCond.waitCount == 0)
    std::this_thread::yield();
  of->ReleaseFlushFlag(0);
  other.join();
  EXPECT_FALSE(of->inodeFlushFlag);
}

}  // namespace
