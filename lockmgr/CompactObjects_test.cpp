// Compaction of files in a file table of the tests' own: token states and
// the inode header kept across eviction and back on look-up, the compacted
// lists, the table-wide removals, stealing, and the metanode routines.
#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/LockTestFixture.h"
#include "lockmgr/MNodeToken.h"
#include "tasking/DumpCaptureTestSupport.h"

namespace {

struct FileObj : CacheObj {
  LkObj inode;
  MNodeToken mnode;
  BrObj br;
  uint8_t header[cachedInodeHeaderSize] = {};
  FileObj() : CacheObj(47), inode(this, otInode), mnode(this), br(this, otBR) {}
};

int filesLive = 0, compactsLive = 0;
Errno invalidateAnswer = E_OK;
bool noCompactForms = false;
Errno expandResult = E_OK;   // set: the expansion fails with it
int invalidations = 0;

const SharedHashTabOps fileOps = {
    nullptr,
    [](SharedHashTab*, CacheObj* cP, BaseCacheObj* c) {
      compactHeaderPack(((FileObj*)cP)->header, ((CompactOpenFile*)c)->compactBytes());
      compactFileTokens(cP, (CompactOpenFile*)c);
    },
    [](SharedHashTab*) -> CacheObj* {
      filesLive++;
      return new FileObj;
    },
    [](SharedHashTab*, CacheObj* cP) {
      filesLive--;
      delete (FileObj*)cP;
    },
    [](SharedHashTab*) -> BaseCacheObj* {
      if (noCompactForms)
        return nullptr;
      compactsLive++;
      auto* c = new CompactOpenFile;
      c->initBase();
      c->initCompact();
      return c;
    },
    [](SharedHashTab*, BaseCacheObj* c, CacheObj* cP) {
      Errno e = expandCompactFile((CompactOpenFile*)c, cP, ((FileObj*)cP)->header);
      return expandResult ? expandResult : e;
    },
    [](SharedHashTab*, BaseCacheObj*, int) {
      invalidations++;
      return invalidateAnswer;
    },
};

constexpr uint32_t modeFile = 0100644, modeDir = 040755;

class CompactTest : public LockTest {
 protected:
  SharedHashTab* ftP = nullptr;

  void SetUp() override
  {
    LockTest::SetUp();
    FileObj probe;
    auto off = [&](void* p) { return (int)((char*)p - (char*)&probe); };
    SharedHashTab::registerObjType(ocFile, otInode, off(&probe.inode), 0);
    SharedHashTab::registerObjType(ocFile, otMnode, off(&probe.mnode), 0);
    SharedHashTab::registerObjType(ocFile, otBR, off(&probe.br), 1);
    invalidateAnswer = E_OK;
    invalidations = 0;
    noCompactForms = false;
    expandResult = E_OK;
    savedNodeAddr = myNodeAddr;
    myNodeAddr = 2;
  }
  int32_t savedNodeAddr = 0;
  void TearDown() override
  {
    if (ftP) {
      ftP->setMaxCompact(0);
      while (BaseCacheObj* c = ftP->compactFreeP) {
        ftP->compactFreeP = c->hashNextP;
        compactsLive--;
        delete (CompactOpenFile*)c;
      }
      ftP->destroy();
      delete ftP;
    }
    LockTest::TearDown();
    EXPECT_EQ(filesLive, 0);
    EXPECT_EQ(compactsLive, 0);
    myNodeAddr = savedNodeAddr;
  }
  // A file table; single-node tables compact without tokens.
  void makeFileTable(int multi, int maxCompact, int dirPct = 50)
  {
    multiNode = multi;
    statCacheDirPct = dirPct;
    ftP = new SharedHashTab(&fileOps, ocFile, 1, 16, 0, maxCompact);
  }
  FileObj* file(uint32_t n, uint32_t mode = modeFile)
  {
    CacheObj* cP = nullptr;
    EXPECT_EQ(ftP->lookupAndHold(&cP, key(n), sg(), LO_CREAT), E_OK);
    FileObj* f = (FileObj*)cP;
    memcpy(f->header + 68, &mode, 4);
    return f;
  }
  // The file cache lets the file go, keeping its token worth compacting.
  void evict(FileObj* f)
  {
    f->cacheObjFlags |= cofCompactOnRelease;
    f->cacheObjReleM();
  }
  FileObj* expand(uint32_t n)
  {
    CacheObj* cP = nullptr;
    EXPECT_EQ(ftP->lookupAndHold(&cP, key(n), sg(), 0), E_OK);
    return (FileObj*)cP;
  }
  BaseCacheObj* compacted(uint32_t n)
  {
    CacheObj* cP = nullptr;
    if (ftP->lookupAndHold(&cP, key(n), sg(), LO_COMPACTOK) != E_OK)
      return nullptr;
    EXPECT_TRUE(cP->isCompact());
    cP->cacheObjReleM();
    return cP;
  }
  // Forgets the tokens as the token manager would give them up.
  void dropTokensAndRelease(FileObj* f)
  {
    f->cacheObjFlags &= ~(cofCompactOnRelease | cofBRNoTree);
    f->inode.ctSetMode(LkObj::nl);
    f->inode.eff_token_mode = f->mnode.eff_token_mode = LkObj::nl;
    f->mnode.ctSetMode(LkObj::nl);
    f->cacheObjReleM();
  }
};

TEST_F(CompactTest, ACompactedFileKeepsItsTokensAndHeaderAndExpandsOnLookup)
{
  makeFileTable(1, 8);
  FileObj* f = file(1);
  f->inode.ctSetMode(LkObj::ro);
  f->inode.eff_token_mode = LkObj::ro;
  f->mnode.ctSetMode(LkObj::ww);
  f->mnode.mnode_addr = 5;
  f->cacheObjFlags |= cofBRNoTree | cofVfsReference;   // a range held without a tree
  f->header[0] = 0x5A;
  evict(f);
  EXPECT_EQ(ftP->nCompactInUse, 1);
  EXPECT_EQ(ftP->lruCount[3], 1);
  EXPECT_EQ(ftP->nRegularFree, 0);   // max free 0: destroyed
  EXPECT_TRUE(ftP->hasCompacted(sg()));

  ftP->maxAcqSeqNo = 77;
  FileObj* g = expand(1);
  EXPECT_EQ(g->inode.ctGetMode(), LkObj::ro);
  EXPECT_EQ(g->inode.eff_token_mode, LkObj::ro);
  EXPECT_EQ(g->inode.ctSeqNum, 77);
  EXPECT_EQ(g->mnode.ctGetMode(), LkObj::ww);
  EXPECT_EQ(g->mnode.eff_token_mode, LkObj::ww);
  EXPECT_EQ(g->mnode.mnode_addr, 5);
  EXPECT_EQ(g->mnode.mnodeFailCount, 0);
  EXPECT_EQ(g->cacheObjFlags & (cofBRNoTree | cofVfsReference | cofCompactOnRelease),
            cofBRNoTree | cofVfsReference | cofCompactOnRelease);
  EXPECT_EQ(g->header[0], 0x5A);
  EXPECT_EQ(ftP->nCompactInUse, 0);
  EXPECT_EQ(ftP->nCompactFree, 1);
  EXPECT_EQ(ftP->stats[hsCExpands], 1u);
  dropTokensAndRelease(g);
  EXPECT_EQ(ftP->nCompactInUse, 0);
}

TEST_F(CompactTest, TheExtendedHeaderPartEndsWithTheFullObjectOnly)
{
  makeFileTable(0, 8);
  FileObj* f = file(1);
  uint8_t header[cachedInodeHeaderSize] = {};
  uint32_t state = civCompleteX;
  memcpy(header + 128, &state, 4);
  memset(header + 104, 0xEE, 24);
  CompactOpenFile c;
  c.initBase();
  c.initCompact();
  compactHeaderPack(header, c.compactBytes());
  ASSERT_EQ(c.getHdrComplete(), civCompleteX);
  ASSERT_EQ(expandCompactFile(&c, f, f->header), E_OK);
  memcpy(&state, f->header + 128, 4);
  EXPECT_EQ(state, (uint32_t)civCompleteX);
  EXPECT_EQ(f->header[104], 0xEE);
  EXPECT_EQ(c.getHdrComplete(), civComplete);
  for (int i = 0; i < compactExtendedLen; i++)
    EXPECT_EQ(c.compactBytes()[compactExtendedStart + i], 0) << i;
  f->cacheObjReleM();
}

TEST_F(CompactTest, DirectoriesGoToList4AndItsOldestOverflowsToList3)
{
  makeFileTable(0, 8, 25);   // maxDirCompact 2
  EXPECT_EQ(ftP->maxDirCompact, 2);
  for (uint32_t n = 1; n <= 3; n++)
    evict(file(n, modeDir));
  EXPECT_EQ(ftP->lruCount[4], 2);
  EXPECT_EQ(ftP->lruCount[3], 1);
  BaseCacheObj* oldest = ftP->lruListHead[3].lruNextP;
  EXPECT_EQ(oldest->key, key(1));
  // Reused, the directory goes back to list 4, which sheds its oldest.
  EXPECT_EQ(compacted(1), oldest);
  EXPECT_EQ(oldest->getObjList(), 4);
  EXPECT_EQ(ftP->lruListHead[3].lruNextP->key, key(2));
  EXPECT_EQ(ftP->stats[hsCHits], 1u);
  evict(file(4));
  EXPECT_EQ(ftP->lruCount[3], 2);
}

TEST_F(CompactTest, SetMaxCompactZeroExpandsAndReleasesEveryCompactedFile)
{
  makeFileTable(0, 8, 25);
  for (uint32_t n = 1; n <= 3; n++)
    evict(file(n, n == 1 ? modeDir : modeFile));
  ASSERT_EQ(ftP->nCompactInUse, 3);
  ftP->setMaxCompact(0);
  EXPECT_EQ(ftP->maxCompact, 0);
  EXPECT_EQ(ftP->maxDirCompact, 0);
  EXPECT_EQ(ftP->nCompactInUse, 0);
  EXPECT_EQ(ftP->lruCount[3] + ftP->lruCount[4], 0);
  EXPECT_EQ(ftP->nRegularInUse, 0);
  EXPECT_EQ(ftP->stats[hsCExpands], 0u);   // removals are not expansions
  EXPECT_FALSE(ftP->hasCompacted(sg()));
}

TEST_F(CompactTest, RemoveAllCompactedTakesOnlyTheSnapshotAsked)
{
  makeFileTable(0, 8);
  for (uint32_t n = 1; n <= 4; n++) {
    CacheObj* cP = nullptr;
    ASSERT_EQ(ftP->lookupAndHold(&cP, ObjKey{{1, 2, n, n % 2}}, sg(), LO_CREAT), E_OK);
    evict((FileObj*)cP);
  }
  ftP->removeAllCompacted(sg(), 1, 1);
  EXPECT_EQ(ftP->nCompactInUse, 2);
  EXPECT_EQ(invalidations, 2);
  for (int b = 0; b < ftP->nbuckets; b++)
    for (BaseCacheObj* p = ftP->buckets[b]; p; p = p->hashNextP)
      EXPECT_EQ(p->key.w[3], 0u);
  ftP->removeAllCompacted((StripeGroup*)&invalidations, -1, 0);   // another file system
  EXPECT_EQ(ftP->nCompactInUse, 2);
  ftP->removeAllCompacted(sg(), -1, 0);
  EXPECT_EQ(ftP->nCompactInUse, 0);
  EXPECT_EQ(invalidations, 2);
}

TEST_F(CompactTest, OverTheLimitTheReleasedObjectStealsTheOldestUnlessTheKernelUsesIt)
{
  makeFileTable(0, 2);
  evict(file(1));
  evict(file(2));
  ftP->maxCompact = 1;
  invalidateAnswer = E_BUSY;
  evict(file(3));   // the kernel still uses file 1: it moves to the new end
  EXPECT_EQ(ftP->nCompactInUse, 3);
  EXPECT_EQ(ftP->lruListHead[3].lruPrevP->key, key(1));
  invalidateAnswer = E_OK;
  evict(file(4));   // files 2, 3 and 1 are stolen in turn and given back
  EXPECT_EQ(ftP->nCompactInUse, 1);
  EXPECT_EQ(ftP->stats[hsCSteals], 3u);
  EXPECT_EQ(ftP->nRegularInUse, 0);
  EXPECT_NE(compacted(4), nullptr);
}

TEST_F(CompactTest, WithoutACompactFormTheFileIsRecycledInstead)
{
  makeFileTable(0, 8);
  noCompactForms = true;
  evict(file(1));
  EXPECT_EQ(ftP->nCompactInUse, 0);
  EXPECT_EQ(ftP->nRegularInUse, 0);
  EXPECT_EQ(filesLive, 0);
  EXPECT_EQ(compacted(1), nullptr);
}

TEST_F(CompactTest, AFailedExpansionDestroysTheNewObjectAndDropsTheCompactFormOnlyWhenAsked)
{
  makeFileTable(0, 8);
  evict(file(1));
  expandResult = E_NOMEM;
  CacheObj* cP = nullptr;
  EXPECT_EQ(ftP->lookupAndHold(&cP, key(1), sg(), 0), E_NOMEM);
  EXPECT_EQ(cP, nullptr);
  EXPECT_EQ(filesLive, 0);
  EXPECT_EQ(ftP->nCompactInUse, 1);
  EXPECT_EQ(ftP->lookupAndHold(&cP, key(1), sg(), LO_DROPCOMPACT), E_NOMEM);
  EXPECT_EQ(ftP->nCompactInUse, 0);
  EXPECT_EQ(compacted(1), nullptr);
  EXPECT_EQ(ftP->stats[hsCExpands], 0u);
}

TEST_F(CompactTest, MetanodeStatusAndAddresses)
{
  makeFileTable(1, 0);
  FileObj* f = file(1);
  MNodeToken& m = f->mnode;
  EXPECT_EQ(m.mnode_addr, mnodeAddrUnknown);
  EXPECT_EQ(m.getMetanodeStatus(), mnodeNotMetanode);
  m.eff_token_mode = LkObj::ww;
  EXPECT_EQ(m.getMetanodeStatus(), mnodeBecomingOrOther);   // still invalid
  m.k_set_mnode_mode_addr(1);
  EXPECT_EQ(m.mnode_addr, mnodeMyNodeAddr());
  EXPECT_EQ(m.status, LkObj::valid);
  EXPECT_EQ(m.getMetanodeStatus(), mnodeActive);
  EXPECT_TRUE(mnodeStatusIs(f, mnodeActive));
  m.CleanMnodeToken();
  m.eff_token_mode = LkObj::ro;
  m.k_set_mnode_mode_addr(0);
  EXPECT_EQ(m.status, LkObj::invalid);   // ro with no known metanode
  m.mnode_addr = 7;
  m.k_set_mnode_mode_addr(0);
  EXPECT_EQ(m.status, LkObj::valid);
  EXPECT_EQ(m.mnodeFailCount, 0);
  // Restored from a compact form: this node and the node about to become
  // metanode keep no failure count.
  LkTokenState st{LkObj::ww, (uint16_t)(LkObj::ww << 8)};
  for (int32_t addr : {mnodeMyNodeAddr(), mnodeAddrBecoming, mnodeAddrUnknown}) {
    m.mnodeFailCount = 9;
    m.expandToken(f, &st, addr);
    EXPECT_EQ(m.mnodeFailCount, -1);
    EXPECT_EQ(m.mnode_addr, addr);
    EXPECT_EQ(m.eff_token_mode, LkObj::ww);
  }
  m.ctSetMode(LkObj::nl);
  m.eff_token_mode = LkObj::nl;
  f->cacheObjReleM();
}

// The dump line names the metanode, and a node becoming it as "about to
// be" on this node.
TEST_F(CompactTest, TheMetanodeDumpLineNamesTheNodeAndItsCounts)
{
  makeFileTable(1, 0);
  FileObj* f = file(1);
  MNodeToken& m = f->mnode;
  m.mnodeCounters[0] = 2;
  m.mnodeCounters[1] = 1;
  struct Case { int32_t addr, count; const char* line; };
  const Case cases[] = {
      {mnodeAddrBecoming, -1,
       "  metanode about to be (this node) takeovers 2 surrenders 1 fail+panic count -1\n"},
      {mnodeAddrUnknown, -1,
       "  metanode unknown (other node) takeovers 2 surrenders 1 fail+panic count -1\n"},
      {7, 3, "  metanode 7 (other node) takeovers 2 surrenders 1 fail+panic count 3\n"},
  };
  for (const Case& c : cases) {
    m.mnode_addr = c.addr;
    m.mnodeFailCount = c.count;
    EXPECT_EQ(dumpOutputOf([&] { m.xcdb(); }), c.line);
  }
  m.mnode_addr = mnodeMyNodeAddr();
  EXPECT_NE(dumpOutputOf([&] { m.xcdb(); }).find("(this node)"), std::string::npos);
  f->cacheObjReleM();
}

// A compacted file is no node's metanode: a mode that permits ww is saved
// as nl with no address, so that the role is taken up again through the
// inode's re-read; a non-metanode keeps the address it learnt.
TEST_F(CompactTest, TheCompactFormKeepsNoMetanodeRole)
{
  makeFileTable(1, 0);
  FileObj* f = file(1);
  MNodeToken& m = f->mnode;
  struct Case { int mode; int32_t addr; int savedMode; int32_t savedAddr; };
  const Case cases[] = {
      {LkObj::ww, mnodeMyNodeAddr(), LkObj::nl, mnodeAddrUnknown},
      {LkObj::xw, mnodeMyNodeAddr(), LkObj::nl, mnodeAddrUnknown},
      {LkObj::ww, mnodeAddrBecoming, LkObj::nl, mnodeAddrUnknown},
      {LkObj::ro, 7, LkObj::ro, 7},
      {LkObj::nl, mnodeAddrUnknown, LkObj::nl, mnodeAddrUnknown},
  };
  for (const Case& c : cases) {
    m.eff_token_mode = (uint8_t)c.mode;
    m.mnode_addr = c.addr;
    LkTokenState st{0xFF, 0};
    EXPECT_EQ(m.compactToken(f, &st), c.savedAddr) << c.mode;
    EXPECT_EQ(st.effMode, c.savedMode) << c.mode;
    EXPECT_EQ(m.eff_token_mode, LkObj::nl);
  }
  f->cacheObjReleM();
}

// With no token server the node is every file's metanode: the role comes
// back with the compact form, since no token could give it back later.
TEST_F(CompactTest, ASingleNodeMetanodeKeepsItsRoleThroughTheCompactForm)
{
  makeFileTable(0, 8);
  FileObj* f = file(1);
  f->mnode.eff_token_mode = LkObj::xw;   // what a table without tokens gives
  f->mnode.k_set_mnode_mode_addr(1);
  ASSERT_EQ(f->mnode.getMetanodeStatus(), mnodeActive);
  evict(f);
  ASSERT_EQ(ftP->nCompactInUse, 1);
  FileObj* g = expand(1);
  EXPECT_EQ(g->mnode.eff_token_mode, LkObj::xw);
  EXPECT_EQ(g->mnode.mnode_addr, mnodeMyNodeAddr());
  // Not a "not metanode": the role is taken again with no token asked.
  EXPECT_EQ(g->mnode.getMetanodeStatus(), mnodeBecomingOrOther);
  g->cacheObjFlags &= ~cofCompactOnRelease;
  g->cacheObjReleM();
}

}  // namespace
