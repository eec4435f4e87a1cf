// Share reservations on a file's SMB open lock object, as the daemon takes
// them under a token that covers every mode: counted per bit in the object
// and the open, conflicts refused at once (13 while an open's deny bits are
// uncounted, 708 once all are), and the close of each open.
#include "fs/names/SMBShare.h"

#include <gtest/gtest.h>

#include "fs/cache/FileCacheTestEnv.h"

namespace {

class SMBShareTest : public FileCacheTestEnv {
 protected:
  OpenFile* of = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    of = cacheFile(8);
    ASSERT_NE(of, nullptr);
    lk().eff_token_mode = 0x7F;   // the token covers every share mode
  }
  void TearDown() override
  {
    lk().eff_token_mode = LkObj::nl;
    tearDownFS();
  }
  LkObjSMB& lk() { return of->smbOpenLk; }
  OpenInstance* open()
  {
    OpenInstance* oi = nullptr;
    EXPECT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
    return oi;
  }
  Errno take(OpenInstance* oi, int mode)
  {
    int got = LkObj::nl;
    return lk().SMBchange_lock_pelor(of, LkObj::nl, mode, &got, 0, 0, oi);
  }
  std::string state()
  {
    char buf[128];
    return lk().SMBlockStateToString(buf);
  }
  void close(OpenInstance* oi)
  {
    of->mutex.acquire();
    lk().SMBCloseM(oi);
    of->mutex.release();
  }
};

TEST_F(SMBShareTest, TwoReadersDenyingModifyAreCountedAndAWriterIsRefused)
{
  OpenInstance* a = open();
  OpenInstance* b = open();
  ASSERT_EQ(take(a, 0x62), E_OK);
  ASSERT_EQ(take(b, 0x62), E_OK);
  EXPECT_EQ(lk().SMBlockmode, 0x62);
  EXPECT_EQ(lk().readCount, 2);
  EXPECT_EQ(lk().denyWMCount, 2);
  EXPECT_EQ(a->smbShareCounts[0], 1);
  EXPECT_EQ(state(), "[ R(2) D: M(2) ]");

  // The deny bits were not taken as counted: 13, and nothing changes.
  OpenInstance* w = open();
  EXPECT_EQ(take(w, 0x50), E_ACCES);
  // Counted by both opens: the conflict is 708.
  a->smbShareCounts[SMB_COUNTED_TOTAL] = b->smbShareCounts[SMB_COUNTED_TOTAL] = 1;
  EXPECT_EQ(take(w, 0x50), E_SHARE_CONFLICT);
  EXPECT_EQ(lk().writeMCount, 0);
  EXPECT_EQ(lk().SMBlockmode, 0x62);

  close(a);
  EXPECT_EQ(lk().readCount, 1);
  EXPECT_EQ(take(w, 0x50), E_SHARE_CONFLICT);
  close(b);
  EXPECT_EQ(state(), "[ (no locks) D: ]");
  EXPECT_EQ(take(w, 0x50), E_OK);
  EXPECT_EQ(state(), "[ M(1) D: ]");
  close(w);
  EXPECT_EQ(lk().SMBlockmode, LkObj::nl);
}

TEST_F(SMBShareTest, CompatibilityFollowsAccessAgainstTheOthersDenyBits)
{
  struct Case {
    int held, want;
    bool compatible;
  } cases[] = {
      {0x62, 0x62, true},   // read, deny modify twice
      {0x62, 0x50, false},  // modify against deny modify
      {0x50, 0x62, false},  // deny modify against a modifier
      {0x64, 0x60, false},  // read against deny read
      {0x68, 0x41, false},  // deny append against an appender
      {0x68, 0x50, true},   // append and modify are different bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(smbModesCompatible(c.held, c.want), c.compatible) << c.held << " " << c.want;
  EXPECT_TRUE(smbModePermits(0x62, 0x60));
  EXPECT_FALSE(smbModePermits(0x62, 0x50));
  EXPECT_FALSE(smbModePermits(LkObj::nl, 0x60));
  EXPECT_TRUE(smbModePermits(LkObj::xw, 0x7F));   // a single node's token
}

TEST_F(SMBShareTest, ABitReleasedAtZeroStaysZero)
{
  lk().LockStateAcquire(0x60);
  lk().LockStateRelease(0x62);
  EXPECT_EQ(lk().denyWMCount, 0);
  EXPECT_EQ(lk().SMBlockmode, LkObj::nl);
  lk().LockStateRelease(0x60);
  EXPECT_EQ(lk().readCount, 0);
}

}  // namespace
