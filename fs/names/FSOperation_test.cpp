// The operation context over cached files of the file cache's environment:
// the stripe-group pin, file locks and their conversions (a conflicting
// holder forces the relock), handing a locked file over, the DMAPI lock by
// the thread's context, and the block slots with their byte-range tokens
// over a block cache of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/names/DirOps.h"
#include "fs/names/FSOpTestSupport.h"
#include "fs/cache/FileRevoke.h"
#include "karvd/ConfigSettings.h"
#include "stripe/StripeGroup.h"

// The block cache, DMAPI context and oplocks of the tests (FSOpTestSupport.h).
namespace {
Errno fakeLockBlock(int64_t b, int lm, BufferDesc** bdPP, int* gotP)
{
  FakeBlockCache::Desc& d = fakeBlocks->descs[b];
  d.block = b;
  d.lock = lm;
  *bdPP = reinterpret_cast<BufferDesc*>(&d);
  *gotP = lm;
  for (int64_t n : fakeBlocks->notCached)
    if (n == b) {
      d.lock = LkObj::nl;
      return E_NOENT;
    }
  return E_OK;
}
}  // namespace

Errno bufferLookupAndLock(OpenFile*, int64_t b, int lm, int, BufferDesc** bdPP, int* gotP)
{
  fakeBlocks->lookups++;
  return fakeLockBlock(b, lm, bdPP, gotP);
}
// Wrapped at link time: the daemon's direct I/O keeps the library's own.
extern "C" Errno __wrap__Z21openFileAcquireBufferP8OpenFilelPP10BufferDescPii(
    OpenFile*, int64_t b, BufferDesc** bdPP, int* gotP, int)
{
  fakeBlocks->viaOpenFile++;
  return fakeLockBlock(b, *gotP, bdPP, gotP);
}
void bufferChangeLock(BufferDesc* bdP, int, int keep)
{
  fakeBlocks->desc(bdP)->lock = keep;
}
void bufferMoveToDone(BufferDesc*)
{
  fakeBlocks->movedToDone++;
}
// The flushes that the token revokes ask for.
struct FlushCall {
  int flags;
  int64_t start, end;
};
std::vector<FlushCall> flushCalls;
Errno FileMetadata::flushFile(int flags, int64_t start, int64_t end)
{
  flushCalls.push_back({flags, start, end});
  return E_OK;
}
int dmThreadContext()
{
  return testDmContext;
}
Errno oplockOpenNonBlockingM(OpenInstance*, int)
{
  if (oplockRefusals == 0)
    return E_OK;
  oplockRefusals--;
  return E_BUSY;
}
Errno oplockOpenM(OpenInstance*, int)
{
  oplockBreaks++;
  return E_OK;
}

namespace {

constexpr int Inode = 12;
constexpr int BlockSize = 512;   // the test file system's data block

class FSOperationTest : public FSOpTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpOp()); }
  void TearDown() override { tearDownOp(); }
  OpenFile* lockFile(FSOperation& op, int mode, int inode = Inode)
  {
    OpenFile* of = nullptr;
    unsigned isNew = 2;
    EXPECT_EQ(op.createLockedFile(sg(), uid(inode), olmNone, mode, &of, &isNew, LF_NOLX), E_OK);
    EXPECT_EQ(op.fsOfP, of);
    EXPECT_EQ(op.lockmode, mode);
    EXPECT_NE(isNew, 2u);
    return of;
  }
  // Locks and reads the file: its block size and size are known then.  Its
  // byte-range tokens go by blocks, and one node asks no token manager.
  OpenFile* lockAndRead(FSOperation& op, int mode)
  {
    OpenFile* of = lockFile(op, mode);
    EXPECT_EQ(of->brl.granul, (uint32_t)sg()->sgDesc.fullBlockSize);
    EXPECT_FALSE(of->brl.multiNode);
    of->brl.granul = BlockSize;
    EXPECT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
    EXPECT_EQ(of->metadata.dataBytesPerFileBlock, BlockSize);
    return of;
  }
};

TEST_F(FSOperationTest, TheStripeGroupIsPinnedOnlyWhenMountableAndNotPanicked)
{
  StripeGroup* s = sg();
  FileSystem* fsBefore = s->fsP;
  s->useCount++;   // the test's own use: the pins never end the last one
  s->formatted = 1;
  s->isOpen = 1;
  s->fsP = reinterpret_cast<FileSystem*>(s);   // any address: only its presence counts
  struct Case {
    bool nullSg, mountable, panicked;
    Errno want;
  } cases[] = {
      {true, true, false, E_NOT_MOUNTED},
      {false, false, false, E_NOT_MOUNTED},
      {false, true, true, E_PANIC},
      {false, true, false, E_OK},
  };
  for (const Case& c : cases) {
    s->formatted = c.mountable;
    s->panicked = c.panicked;
    int uses = s->getUseCount();
    {
      FSOperation op;
      EXPECT_EQ(op.CheckSGUse(c.nullSg ? nullptr : s), c.want);
      EXPECT_EQ(op.sgP, c.want == E_OK ? s : nullptr);
      EXPECT_EQ(s->getUseCount(), uses + (c.want == E_OK ? 1 : 0));
    }
    EXPECT_EQ(s->getUseCount(), uses);   // the destructor ends the use
  }
  s->panicked = 0;
  s->fsP = fsBefore;
  s->useCount--;
}

TEST_F(FSOperationTest, AFileIsLockedConvertedAndReleased)
{
  FSOperation op;
  OpenFile* of = lockFile(op, LkObj::xw);
  EXPECT_TRUE(of->cached);
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::xw));
  // A weaker mode through getFileLock is a downgrade.
  ASSERT_EQ(op.getFileLock(of, LkObj::ro, olmNone, 0), E_OK);
  EXPECT_EQ(op.lockmode, LkObj::ro);
  EXPECT_FALSE(of->inodeLk.holdsM(LkObj::xw));
  unsigned relocked = 7;
  EXPECT_EQ(op.changeFileLock(LkObj::ro, &relocked, 0), E_OK);
  EXPECT_EQ(relocked, 0u);
  ASSERT_EQ(op.changeFileLock(LkObj::xw, &relocked, 0), E_OK);
  EXPECT_EQ(relocked, 0u);   // nobody else held the file: converted in place
  EXPECT_EQ(op.lockmode, LkObj::xw);
  op.relAllLocks();
  EXPECT_EQ(op.fsOfP, nullptr);
  EXPECT_EQ(op.lockmode, LkObj::nl);
  EXPECT_FALSE(of->inodeLk.holdsM(LkObj::ro));
  // Once unlocked the file can be cached again and found unchanged.
  FSOperation again;
  unsigned isNew = 2;
  OpenFile* of2 = nullptr;
  ASSERT_EQ(again.createLockedFile(sg(), uid(Inode), olmNone, LkObj::ro, &of2, &isNew, LF_NOLX),
            E_OK);
  EXPECT_EQ(of2, of);
  EXPECT_EQ(isNew, 0u);
  again.relAllLocks();
}

TEST_F(FSOperationTest, AnUpgradeThatWouldWaitReleasesAndRelocks)
{
  FSOperation op;
  OpenFile* of = lockFile(op, LkObj::ro);
  std::atomic<int> stage{0};
  std::thread other([&] {
    FSOperation o2;
    OpenFile* f = nullptr;
    EXPECT_EQ(o2.createLockedFile(sg(), uid(Inode), olmNone, LkObj::ro, &f, nullptr, LF_NOLX),
              E_OK);
    stage = 1;
    while (stage != 2)
      std::this_thread::yield();
    // Let the upgrade in once it waits for us.
    while (!of->inodeLk.hasWaiters())
      std::this_thread::yield();
    o2.relAllLocks();
  });
  while (stage != 1)
    std::this_thread::yield();
  stage = 2;
  unsigned relocked = 0;
  ASSERT_EQ(op.changeFileLock(LkObj::xw, &relocked, 0), E_OK);
  other.join();
  EXPECT_EQ(relocked, 1u);
  EXPECT_EQ(op.lockmode, LkObj::xw);
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::xw));
  op.relAllLocks();
}

TEST_F(FSOperationTest, ADetachedFileKeepsItsInodeLockForTheCaller)
{
  FSOperation op;
  OpenFile* of = lockFile(op, LkObj::xw);
  EXPECT_EQ(op.detachLockedFile(), of);
  EXPECT_EQ(op.fsOfP, nullptr);
  EXPECT_EQ(op.lockmode, LkObj::nl);
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::xw));
  of->inodeLk.unlock_pelor(of, LkObj::xw);
  EXPECT_EQ(op.detachLockedFile(), nullptr);
}

TEST_F(FSOperationTest, TheDmapiLockFollowsTheThreadsContext)
{
  // Every row of the table by context, operation lock mode 0, 1, 2.
  const int want[N_DM_CONTEXTS][N_OP_LOCK_MODES] = {
      {-1, -1, -1},
      {LkObj::nl, LkObj::ro, LkObj::rf},
      {LkObj::nl, LkObj::nl, LkObj::nl},
      {LkObj::nl, LkObj::ro, LkObj::rf},
      {LkObj::nl, LkObj::nl, LkObj::nl},
      {LkObj::nl, LkObj::nl, LkObj::nl},
      {LkObj::nl, LkObj::ro, LkObj::rf},
      {-1, -1, -1},
      {LkObj::nl, LkObj::wf, LkObj::xw},
  };
  for (int c = 0; c < N_DM_CONTEXTS; c++)
    for (int o = 0; o < N_OP_LOCK_MODES; o++)
      EXPECT_EQ(reqDmLockTable[c][o], want[c][o]) << "context " << c << " olm " << o;
  OpenFile* of = nullptr;
  {
    FSOperation op;
    of = lockFile(op, LkObj::ro);
    op.relAllLocks();
  }
  struct Case {
    int dmapi, context;
    OperationLockMode olm;
    int wantDm;
  } cases[] = {
      {0, 8, olmWrite, LkObj::nl},   // no DMAPI on the file system
      {1, 8, olmNone, LkObj::nl},    // the operation needs no DMAPI access
      {1, 8, olmWrite, LkObj::xw},
      {1, 2, olmWrite, LkObj::nl},
      {1, 1, olmRead, LkObj::ro},
  };
  for (const Case& c : cases) {
    sg()->dmapiEnabled = c.dmapi;
    testDmContext = c.context;
    FSOperation op;
    ASSERT_EQ(op.getFileLock(of, LkObj::ro, c.olm, 0), E_OK);
    EXPECT_EQ(op.dmLockMode, c.wantDm) << c.dmapi << " " << c.context << " " << c.olm;
    EXPECT_EQ(of->dmapiLk.holdsM(LkObj::xw), c.wantDm == LkObj::xw);
    op.relAllLocks();
    EXPECT_EQ(op.dmLockMode, LkObj::nl);
    EXPECT_FALSE(of->dmapiLk.holdsM(LkObj::xw));
  }
}

TEST_F(FSOperationTest, RepeatedBlocksShareASlotAndTheLowestSlotBecomesActive)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::ro);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, 0), E_OK);
  EXPECT_EQ(op.activeBuff, 0);
  ASSERT_EQ(op.acquireBuffer(5, LkObj::ro, of, 0), E_OK);
  EXPECT_EQ(op.activeBuff, 1);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, 0), E_OK);
  EXPECT_EQ(op.nBuffs, 2);
  EXPECT_EQ(op.activeBuff, 0);
  EXPECT_EQ(blocks.lookups, 2);   // the held block is reused, not locked again
  EXPECT_EQ(op.bgP, op.fsBuffTab[0].bdP);
  // Releasing the active slot activates the lowest occupied one.
  op.releaseBuffer(1, LkObj::nl);
  EXPECT_EQ(blocks.movedToDone, 1);
  EXPECT_EQ(blocks.descs[3].lock, LkObj::nl);
  EXPECT_EQ(op.nBuffs, 1);
  EXPECT_EQ(op.activeBuff, 1);
  EXPECT_EQ(op.bgP, op.fsBuffTab[1].bdP);
  // A lock kept in another mode belongs to the caller.
  op.releaseBuffer(0, LkObj::wo);
  EXPECT_EQ(blocks.descs[5].lock, LkObj::wo);
  EXPECT_EQ(op.nBuffs, 0);
  EXPECT_EQ(op.activeBuff, -1);
  EXPECT_EQ(op.bgP, nullptr);
  // With nothing active the next block goes to slot 0 again.
  ASSERT_EQ(op.acquireBuffer(9, LkObj::ro, of, FSOP_VIA_OPENFILE), E_OK);
  EXPECT_EQ(op.activeBuff, 0);
  EXPECT_EQ(blocks.viaOpenFile, 1);
  op.relAllLocks();
}

TEST_F(FSOperationTest, AFailedAcquireLeavesWhatWasHeld)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::ro);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, FSOP_RANGE_RO), E_OK);
  blocks.notCached.push_back(4);
  int ranges = brLocksHeld(of);
  EXPECT_EQ(op.acquireBuffer(4, LkObj::ro, of, FSOP_FLUSH_FLAG), E_NOENT);
  EXPECT_FALSE(of->holdsFlushFlag());   // taken by the call, given back
  EXPECT_EQ(op.nBuffs, 1);
  EXPECT_EQ(op.activeBuff, 0);
  EXPECT_EQ(brLocksHeld(of), ranges);
  // With the flag and success, the caller keeps the flush flag.
  ASSERT_EQ(op.acquireBuffer(6, LkObj::ro, of, FSOP_FLUSH_FLAG), E_OK);
  EXPECT_TRUE(of->holdsFlushFlag());
  of->ReleaseFlushFlag(0);
  op.relAllLocks();
  EXPECT_EQ(brLocksHeld(of), 0);
}

TEST_F(FSOperationTest, ASecondBlocksRangeNeedsTheWholeFileLock)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::ro);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, FSOP_RANGE_RO), E_OK);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(op.fsBuffTab[0].brLock, BRLock::ro);
  EXPECT_EQ(op.fsBuffTab[0].range.start, 3u * BlockSize);
  EXPECT_EQ(op.fsBuffTab[0].range.end, 4u * BlockSize - 1);
  EXPECT_EQ(brLocksHeld(of), 1);
  EXPECT_EQ(op.acquireBuffer(5, LkObj::ro, of, FSOP_RANGE_RO), E_RANGE_RELOCK);
  EXPECT_EQ(op.nBuffs, 1);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(op.fsBuffTab[0].brLock, BRLock::ro);
  EXPECT_EQ(blocks.descs[3].lock, LkObj::ro);
  // The whole-file lock first lets every slot go, then covers any block.
  ASSERT_EQ(op.lockRange(BRLock::xw), E_OK);
  EXPECT_EQ(op.nBuffs, 0);
  EXPECT_EQ(op.brLock, BRLock::xw);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::xw, of, FSOP_RANGE_XW), E_OK);
  ASSERT_EQ(op.acquireBuffer(5, LkObj::xw, of, FSOP_RANGE_XW), E_OK);
  EXPECT_EQ(op.nRangesLocked, 0);
  EXPECT_EQ(op.fsBuffTab[1].brLock, BRLock::nl);
  EXPECT_EQ(brLocksHeld(of), 1);
  op.relAllLocks();
  EXPECT_EQ(op.brLock, BRLock::nl);
  EXPECT_EQ(brLocksHeld(of), 0);
}

TEST_F(FSOperationTest, AKeptRangeIsReusedByTheNextAcquireOfItsBlock)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::ro);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, FSOP_RANGE_XW), E_OK);
  void* handle = op.fsBuffTab[0].rangeHandle;
  op.relAllBuffers(1);
  EXPECT_EQ(op.nBuffs, 1);
  EXPECT_EQ(op.fsBuffTab[0].rangeHold, 1);
  EXPECT_EQ(op.fsBuffTab[0].bufLock, LkObj::nl);
  EXPECT_EQ(blocks.descs[3].lock, LkObj::nl);
  EXPECT_EQ(brLocksHeld(of), 1);
  ASSERT_EQ(op.acquireBuffer(3, LkObj::ro, of, FSOP_RANGE_XW), E_OK);
  EXPECT_EQ(op.fsBuffTab[0].rangeHandle, handle);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(brLocksHeld(of), 1);
  EXPECT_EQ(blocks.descs[3].lock, LkObj::ro);
  op.relAllLocks();
  EXPECT_EQ(op.nBuffs, 0);
  EXPECT_EQ(brLocksHeld(of), 0);
}

TEST_F(FSOperationTest, TheDirectoryOperationsSeeAndConvertTheContextsLock)
{
  FSOperation op;
  DirFileState st;
  EXPECT_EQ(dirFileState(&op, &st), E_NOSYS);   // nothing locked yet
  OpenFile* of = lockAndRead(op, LkObj::rf);
  ASSERT_EQ(dirFileState(&op, &st), E_OK);
  EXPECT_EQ(st.fid.inodeNum, Inode);
  EXPECT_EQ(st.fileSize, 1 << 20);
  EXPECT_EQ(st.dataBytesPerFileBlock, BlockSize);
  EXPECT_EQ(st.lockmode, LkObj::rf);
  EXPECT_FALSE(st.isDirectory);
  // Another reader makes the upgrade wait: 41, the lock as it was.
  FSOperation reader;
  OpenFile* same = nullptr;
  ASSERT_EQ(reader.createLockedFile(sg(), uid(Inode), olmNone, LkObj::ro, &same, nullptr, 0),
            E_OK);
  EXPECT_EQ(dirChangeLock(&op, LockModes::xw), E_WOULDBLOCK);
  EXPECT_EQ(op.lockmode, LkObj::rf);
  reader.relAllLocks();
  EXPECT_EQ(dirChangeLock(&op, LockModes::xw), E_OK);
  EXPECT_EQ(op.lockmode, LkObj::xw);
  ASSERT_EQ(dirAcquireFlushFlag(&op), E_OK);
  EXPECT_TRUE(of->holdsFlushFlag());
  dirReleaseFlushFlag(&op);
  EXPECT_FALSE(of->holdsFlushFlag());
  // Releasing every block keeps their ranges for the next pass.
  ASSERT_EQ(op.acquireBuffer(2, LkObj::lx, of, FSOP_RANGE_XW), E_OK);
  dirReleaseAllBlocks(&op);
  EXPECT_EQ(op.nRangesLocked, 1);
  EXPECT_EQ(blocks.descs[2].lock, LkObj::nl);
  op.relAllLocks();
}

// The revoke of the inode token as the revoke worker calls it, with the
// file's mutex held and its local users drained.
Errno revokeInodeToken(OpenFile* of, int keep)
{
  of->mutex.acquire();
  Errno e = inodeTokenRevoke(of, &of->inodeLk, LkObj::xw, 2, 0, nullptr, 0, &keep, nullptr);
  of->mutex.release();
  return e;
}

TEST_F(FSOperationTest, ADowngradeFlushesWhatTheKeptModeNoLongerCovers)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::wf);
  op.relAllLocks();
  FileMetadata& md = of->metadata;
  of->mnodeLk.status = LkObj::valid;
  const int64_t size = md.inode.h.fileSize;
  struct Case {
    int keep;
    uint32_t mtimeDirty;
    int64_t synched;
    int flags;
  } cases[] = {
      {LkObj::ro, 1, 0, 128},    // modification time and size
      {LkObj::ro, 1, size, 64},  // the time only
      {LkObj::wo, 1, 0, 32},     // wo keeps the time dirty here
      {LkObj::wf, 0, 0, 256},    // wf keeps both: the data only
  };
  for (const Case& c : cases) {
    flushCalls.clear();
    md.mtimeDirty = c.mtimeDirty;
    md.synchedFileSize = c.synched;
    ASSERT_EQ(revokeInodeToken(of, c.keep), E_OK);
    ASSERT_EQ(flushCalls.size(), 1u) << c.keep;
    EXPECT_EQ(flushCalls[0].flags, c.flags) << c.keep << " " << c.mtimeDirty;
    EXPECT_EQ(flushCalls[0].start, 0);
  }
  // A changed fragment is flushed from its block on.
  flushCalls.clear();
  md.fragmentChanged = 1;
  ASSERT_EQ(revokeInodeToken(of, LkObj::ro), E_OK);
  ASSERT_EQ(flushCalls.size(), 1u);
  EXPECT_EQ(flushCalls[0].flags, 0);
  EXPECT_EQ(flushCalls[0].start, md.lastDataBlock * BlockSize);
  md.fragmentChanged = 0;
  md.mtimeDirty = 0;
  md.synchedFileSize = size;
}

TEST_F(FSOperationTest, ARelinquishIsRefusedWhileAnotherServiceHoldsTheFile)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::wf);
  op.relAllLocks();
  of->mnodeLk.status = LkObj::valid;
  flushCalls.clear();
  // Another node is the metanode and ships the file's data.
  int dummy = 0;
  of->dsMNStateP = &dummy;
  const int savedMulti = multiNode, savedCluster = clusterType;
  const uint8_t savedMnode = of->mnodeLk.eff_token_mode;
  multiNode = clusterType = 1;
  of->mnodeLk.eff_token_mode = LkObj::ro;
  EXPECT_EQ(revokeInodeToken(of, LkObj::nl), E_DATA_SHIPPING);
  of->mnodeLk.eff_token_mode = savedMnode;
  multiNode = savedMulti;
  clusterType = savedCluster;
  of->dsMNStateP = nullptr;
  of->mevState.state = inMevrolaActiveMapState;
  EXPECT_EQ(revokeInodeToken(of, LkObj::nl), E_MEVROLA_LOCK);
  of->mevState.reset();
  // Nothing of the file was given up.
  EXPECT_TRUE(of->metadata.isInodeHeaderValid());
  EXPECT_EQ(of->inodeLk.status, LkObj::valid);
  EXPECT_TRUE(flushCalls.empty());
}

TEST_F(FSOperationTest, ARelinquishLeavesTheShareAndOplockObjectsNoMode)
{
  FSOperation op;
  OpenFile* of = lockAndRead(op, LkObj::wf);
  op.relAllLocks();
  of->mnodeLk.status = LkObj::valid;
  for (LkObj* lk : {static_cast<LkObj*>(&of->smbOpenLk), static_cast<LkObj*>(&of->smbOpLkLk)}) {
    lk->ctSetMode(LkObj::wf);
    lk->eff_token_mode = LkObj::wf;
  }
  ASSERT_EQ(revokeInodeToken(of, LkObj::nl), E_OK);
  // Their tokens went with the file; a mode kept would outlive them.
  for (LkObj* lk : {static_cast<LkObj*>(&of->smbOpenLk), static_cast<LkObj*>(&of->smbOpLkLk)}) {
    EXPECT_EQ(lk->ctGetMode(), LkObj::nl);
    EXPECT_EQ(lk->eff_token_mode, LkObj::nl);
  }
}

TEST_F(FSOperationTest, ALookupByFileUIDInAFileThatIsNoDirectoryIs20AndHoldsNothing)
{
  FileUID out{};
  EXPECT_EQ(lookupFile(uid(Inode), "name", sg(), &out), E_NOTDIR);
  // The file's lock went with the lookup: an exclusive lock is granted.
  FSOperation op;
  OpenFile* of = lockFile(op, LkObj::xw);
  EXPECT_EQ(of->metadata.inodeNum(), Inode);
  op.relAllLocks();
}

TEST_F(FSOperationTest, ALockLeftAtDestructionIsCaught)
{
  EXPECT_DEATH(
      {
        FSOperation op;
        lockFile(op, LkObj::ro);
      },
      "lockmode == LkObj::nl");
}

}  // namespace
