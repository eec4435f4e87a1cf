// The walk over a token domain's client tokens: every lock object of every
// cached object of the domain once, byte-range types again while the caller
// asks, and unused compacted files taken out of the table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/LockTestFixture.h"
#include "lockmgr/TokenDomains.h"
#include "tm/ClientRangeToken.h"
#include "tm/TokenClass.h"

namespace {

struct FileObj : CacheObj {
  LkObj inode;
  LkObj mnode;
  ClientRangeToken br;
  FileObj() : CacheObj(47), inode(this, otInode), mnode(this, otMnode), br(otBR, &mutex) {}
};
CacheObj* newFile(SharedHashTab*) { return new FileObj; }
void deleteFile(SharedHashTab*, CacheObj* cP) { delete static_cast<FileObj*>(cP); }
const SharedHashTabOps fileOps = {nullptr, nullptr, newFile, deleteFile, nullptr};
// A table whose compacted files the kernel still uses: they expand.
int expansions = 0;
Errno expandFile(SharedHashTab*, BaseCacheObj*, CacheObj*)
{
  expansions++;
  return E_OK;
}
Errno kernelBusy(SharedHashTab*, BaseCacheObj*, int) { return 16; }
const SharedHashTabOps busyFileOps = {nullptr, nullptr, newFile, deleteFile, nullptr, expandFile, kernelBusy};

struct TraversalTest : LockTest {
  SharedHashTab* fileTabP = nullptr;
  TokenClass domain;
  TokenClass other;
  StripeGroup otherSg{};
  void SetUp() override
  {
    LockTest::SetUp();
    FileObj probe;
    SharedHashTab::registerObjType(ocFile, otInode, (int)((char*)&probe.inode - (char*)&probe), 0);
    SharedHashTab::registerObjType(ocFile, otMnode, (int)((char*)&probe.mnode - (char*)&probe), 0);
    SharedHashTab::registerObjType(ocFile, otBR, (int)((char*)&probe.br - (char*)&probe), 1);
    fileTabP = new SharedHashTab(&fileOps, ocFile, 0, 16, 8, 0);
    sg()->stcP = &domain;
    otherSg.stcP = &other;
  }
  void TearDown() override
  {
    fileTabP->destroy();
    delete fileTabP;
    LockTest::TearDown();
  }
  // A whole compacted record of file n in the table; its chain head.
  BaseCacheObj** addCompacted(CompactOpenFile* c, uint32_t n)
  {
    c->initBase();
    c->key = key(n);
    c->setClassByte(ocFile, lruNoList);
    c->cacheObjFlags = cofCompacted;
    c->sgP = sg();
    fileTabP->htMutex.acquire();
    BaseCacheObj** headP = &fileTabP->buckets[c->key.bucketOf(fileTabP->nbuckets)];
    c->hashNextP = *headP;
    *headP = c;
    fileTabP->nCompactInUse++;
    fileTabP->htMutex.release();
    return headP;
  }
  CacheObj* file(uint32_t n, StripeGroup* sgP)
  {
    CacheObj* cP = nullptr;
    EXPECT_EQ(fileTabP->lookupAndHold(&cP, key(n), sgP, LO_CREAT), E_OK);
    cP->mutex.release();
    return cP;
  }
};

TEST_F(TraversalTest, AnEmptyDomainEndsAtOnce)
{
  SharedHashTabTraversal t(&domain);
  CacheObj* cP;
  ClientToken* tP;
  unsigned long long cursor = 0;
  EXPECT_EQ(t.nextTokenP(&cP, &tP, &cursor, nullptr), E_NOENT);
  EXPECT_EQ(cP, nullptr);
  EXPECT_EQ(tP, nullptr);
}

TEST_F(TraversalTest, EveryTokenOfTheDomainOnceAndRangesWhileAsked)
{
  CacheObj* mine = file(1, sg());
  CacheObj* theirs = file(2, &otherSg);
  SharedHashTabTraversal t(&domain);
  CacheObj* cP;
  ClientToken* tP;
  unsigned long long cursor = 0;
  std::vector<int> types;
  int again = 0;
  while (t.nextTokenP(&cP, &tP, &cursor, nullptr) == 0) {
    EXPECT_EQ(cP, mine);
    EXPECT_EQ(cP->traverseCount, 1);
    types.push_back(tP->ctTokenType);
    // The caller's cursor keeps a byte-range type coming back once.
    if (tP->ctTokenType == otBR) cursor = again++ == 0 ? 1 : 0;
  }
  EXPECT_EQ(types, (std::vector<int>{otInode, otMnode, otBR, otBR}));
  EXPECT_EQ(mine->traverseCount, 0);
  cP = mine;
  cP->mutex.acquire();
  cP->cacheObjReleM();
  theirs->mutex.acquire();
  theirs->cacheObjReleM();
}

TEST_F(TraversalTest, ALastReleaseWaitsForTheTraversalStandingOnIt)
{
  CacheObj* f = file(1, sg());
  auto* t = new SharedHashTabTraversal(&domain);
  CacheObj* cP;
  ClientToken* tP;
  unsigned long long cursor = 0;
  ASSERT_EQ(t->nextTokenP(&cP, &tP, &cursor, nullptr), 0);
  std::atomic<bool> released{false};
  std::thread last([&] {
    f->mutex.acquire();
    f->cacheObjReleM();
    released = true;
  });
  usleep(100000);
  EXPECT_FALSE(released);
  delete t;   // leaves the object: the release completes
  last.join();
  EXPECT_TRUE(released);
}

TEST_F(TraversalTest, UnusedCompactedFilesLeaveTheTable)
{
  // A whole compacted record: the table clears all of it when it frees it.
  CompactOpenFile c{};
  addCompacted(&c, 9);
  SharedHashTabTraversal t(&domain);
  CacheObj* cP;
  ClientToken* tP;
  unsigned long long cursor = 0;
  EXPECT_EQ(t.nextTokenP(&cP, &tP, &cursor, nullptr), E_NOENT);
  EXPECT_FALSE(fileTabP->hasCompacted(sg()));
  EXPECT_EQ(fileTabP->nCompactInUse, 0);
  EXPECT_EQ(fileTabP->compactFreeP, &c);
  EXPECT_EQ(c.sgP, nullptr);
  fileTabP->compactFreeP = nullptr;
  fileTabP->nCompactFree = 0;
}

// A compacted file that the kernel still uses: without a spare the walk
// answers 12; with one, the spare comes back once for each of the file's
// lock objects, and then the walk goes on to its end.
TEST_F(TraversalTest, ABusyCompactedFileIsExpandedIntoTheSpareOncePerLockObject)
{
  fileTabP->destroy();
  delete fileTabP;
  fileTabP = new SharedHashTab(&busyFileOps, ocFile, 0, 16, 8, 0);
  CompactOpenFile c{};
  BaseCacheObj** headP = addCompacted(&c, 9);
  CacheObj* cP;
  ClientToken* tP;
  unsigned long long cursor = 0;
  {
    SharedHashTabTraversal t(&domain);
    EXPECT_EQ(t.nextTokenP(&cP, &tP, &cursor, nullptr), E_NOMEM);
  }
  // A spare is a file outside the table, as the cache makes one.
  FileObj spare;
  spare.setClassByte(ocFile, lruNoList);
  std::vector<int> types;
  expansions = 0;
  {
    SharedHashTabTraversal t(&domain);
    Errno e;
    while ((e = t.nextTokenP(&cP, &tP, &cursor, &spare)) == E_OK && types.size() < 10) {
      EXPECT_EQ(cP, &spare);
      ASSERT_NE(tP, nullptr);
      types.push_back(tP->ctTokenType);
      cursor = 0;
    }
    EXPECT_EQ(e, E_NOENT);
  }
  EXPECT_EQ(types, (std::vector<int>{otInode, otMnode, otBR}));
  EXPECT_EQ(expansions, 3);
  EXPECT_EQ(c.traverseCount, 0);
  fileTabP->htMutex.acquire();
  *headP = c.hashNextP;
  fileTabP->nCompactInUse--;
  fileTabP->htMutex.release();
}

}  // namespace
