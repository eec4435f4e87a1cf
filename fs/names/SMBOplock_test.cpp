// The SMB oplocks of a cached file: grants bounded by the instances'
// access and the token, breaks of conflicting oplocks through the kernel
// (here a hook that acknowledges each break as the SMB server would), the
// open without waiting, the close, and the mode a revoke of the oplock
// token leaves this node.
#include "fs/names/SMBOplock.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/cache/FileCacheTestEnv.h"
#include "fs/names/LockTab.h"
#include "lockmgr/ObjRegistry.h"

namespace {

struct Break {
  OpenInstance* oiP;
  int newMode;
};
std::vector<Break> breaks;

}  // namespace

// The kernel's break of one oplock: the client gives the oplock back at
// once (with the file's mutex, which the daemon released for the call).
extern "C" int __wrap__Z14kxBreakOplockMllll(long lkP, long oiP, long newMode, long)
{
  auto* lk = reinterpret_cast<SMBOpLkLkObj*>(lkP);
  auto* oi = reinterpret_cast<OpenInstance*>(oiP);
  breaks.push_back({oi, int(newMode)});
  OplockMode granted;
  oi->ofP->mutex.acquire();
  Errno e = lk->updateOplockM(oi, OPLOCK_KEEP, int(newMode), nullptr, &granted);
  oi->ofP->mutex.release();
  return e;
}

namespace {

int breakArg;

class SMBOplockTest : public FileCacheTestEnv {
 protected:
  OpenFile* of = nullptr;
  std::vector<OpenInstance*> opens;

  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    of = cacheFile(8);
    ASSERT_NE(of, nullptr);
    of->smbOpLkLk.eff_token_mode = LkObj::xw;   // the token allows any oplock
    breaks.clear();
  }
  void TearDown() override
  {
    of->mutex.acquire();
    for (OpenInstance* oi : opens)
      of->smbOpLkLk.oplockCloseM(oi);
    of->mutex.release();
    of->smbOpLkLk.eff_token_mode = LkObj::nl;
    tearDownFS();
  }
  OpenInstance* open()
  {
    OpenInstance* oi = nullptr;
    EXPECT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
    opens.push_back(oi);
    return oi;
  }
  OplockMode ask(OpenInstance* oi, AccessMode access, OplockMode oplock)
  {
    OplockMode granted = smbOplockNone;
    of->mutex.acquire();
    EXPECT_EQ(of->smbOpLkLk.updateOplockM(oi, access, oplock, &breakArg, &granted), E_OK);
    of->mutex.release();
    return granted;
  }
  SMBOpLkLkObj& lk() { return of->smbOpLkLk; }
};

TEST_F(SMBOplockTest, ALoneReaderGetsTheExclusiveOplockAndASecondReaderBreaksItToShared)
{
  OpenInstance* first = open();
  EXPECT_EQ(ask(first, opAccessRead, smbOplockExclusive), smbOplockExclusive);
  EXPECT_TRUE(breaks.empty());

  OpenInstance* second = open();
  EXPECT_EQ(ask(second, opAccessRead, smbOplockExclusive), smbOplockShared);
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0].oiP, first);
  EXPECT_EQ(breaks[0].newMode, smbOplockShared);
  EXPECT_EQ(first->smbOplock, smbOplockShared);
  EXPECT_EQ(lk().nReaders, 2);
  EXPECT_EQ(lk().nOplocksShared, 2);
  EXPECT_EQ(lk().nOplocksExclusive, 0);
}

TEST_F(SMBOplockTest, AWriterBreaksEveryOtherOplockToNoneBeforeItGoesOn)
{
  OpenInstance* a = open();
  OpenInstance* b = open();
  ask(a, opAccessRead, smbOplockShared);
  ask(b, opAccessRead, smbOplockShared);
  OpenInstance* writer = open();
  EXPECT_EQ(ask(writer, opAccessWrite, smbOplockNone), smbOplockNone);
  EXPECT_EQ(breaks.size(), 2u);
  EXPECT_EQ(a->smbOplock, smbOplockNone);
  EXPECT_EQ(b->smbOplock, smbOplockNone);
  EXPECT_EQ(lk().nOplocksShared + lk().nOplocksExclusive, 0);
  EXPECT_EQ(lk().nWriters, 1);
}

TEST_F(SMBOplockTest, AnOpenWithoutWaitingIsRefusedWhereItWouldHaveToBreak)
{
  OpenInstance* holder = open();
  ask(holder, opAccessRead, smbOplockExclusive);
  OpenInstance* other = open();
  of->mutex.acquire();
  EXPECT_EQ(lk().oplockOpenNonBlockingM(other, opAccessRead), E_WOULDBLOCK);
  EXPECT_EQ(lk().oplockOpenNonBlockingM(other, opAccessWrite), E_WOULDBLOCK);
  of->mutex.release();
  EXPECT_TRUE(breaks.empty());
  EXPECT_EQ(other->smbAccess, opAccessNone);

  // Once the oplock is given back, the open goes on and is counted.
  ask(holder, opAccessRead, smbOplockNone);
  of->mutex.acquire();
  EXPECT_EQ(lk().oplockOpenNonBlockingM(other, opAccessRead), E_OK);
  lk().eff_token_mode = LkObj::ro;
  EXPECT_EQ(lk().oplockOpenNonBlockingM(other, opAccessWrite), E_WOULDBLOCK);   // token ro only
  of->mutex.release();
  EXPECT_EQ(lk().nReaders, 2);
}

TEST_F(SMBOplockTest, CloseTakesTheInstanceOutOfTheCounts)
{
  OpenInstance* oi = open();
  ask(oi, opAccessWrite, smbOplockExclusive);
  EXPECT_EQ(lk().nWriters, 1);
  EXPECT_EQ(lk().nOplocksExclusive, 1);
  of->mutex.acquire();
  lk().oplockCloseM(oi);
  of->mutex.release();
  EXPECT_EQ(lk().nWriters + lk().nOplocksExclusive, 0);
  EXPECT_EQ(oi->breakArgP, nullptr);
}

// The token server: grants whatever is asked, and counts the asks.
int tokenAsks;
Errno grantToken(CacheObj*, LkObj* loP, int tmWant, int, int*)
{
  tokenAsks++;
  loP->eff_token_mode = uint8_t(tmWant);
  return E_OK;
}

// A lock table refused at its open without waiting breaks and waits, then
// starts again; another node may take the token back before it does.  Each
// wait asks for the token anew, or the table would be refused for as long
// as that node keeps it.
TEST_F(SMBOplockTest, EveryLockTableWaitAsksForTheTokenAgain)
{
  ChangeTokenFn was = ObjTypeCallbackTab[otSMBOpLk].change_token;
  ObjTypeCallbackTab[otSMBOpLk].change_token = grantToken;
  tokenAsks = 0;
  OpenInstance* oi = open();
  for (int round = 1; round <= 3; round++) {
    lk().eff_token_mode = LkObj::nl;   // taken back by another node
    of->mutex.acquire();
    EXPECT_EQ(oplockOpenNonBlockingM(oi, opAccessWrite), E_WOULDBLOCK) << round;
    EXPECT_EQ(oplockOpenM(oi, opAccessWrite), E_OK) << round;
    of->mutex.release();
    EXPECT_EQ(tokenAsks, round);
    EXPECT_EQ(lk().eff_token_mode, LkObj::wf) << round;
    EXPECT_EQ(lk().nWriters, 1) << round;
  }
  of->mutex.acquire();
  EXPECT_EQ(oplockOpenNonBlockingM(oi, opAccessWrite), E_OK);
  of->mutex.release();
  EXPECT_EQ(lk().nWriters, 1);
  ObjTypeCallbackTab[otSMBOpLk].change_token = was;
}

TEST(SMBOplockModes, TheTokenAnOplockNeedsAndTheOplockATokenAllows)
{
  struct Need {
    int oplock, access, token;
  };
  for (Need n : {Need{smbOplockNone, opAccessWrite, LkObj::wf}, {smbOplockNone, opAccessRead, LkObj::ro},
                 {smbOplockShared, opAccessWrite, LkObj::wa}, {smbOplockShared, opAccessRead, LkObj::rf},
                 {smbOplockExclusive, opAccessRead, LkObj::xw}})
    EXPECT_EQ(oplockTokenMode(n.oplock, n.access), n.token) << n.oplock << " " << n.access;
  struct Allow {
    int token;
    OplockMode most;
  };
  for (Allow a : {Allow{LkObj::nl, smbOplockNone}, {LkObj::ro, smbOplockNone}, {LkObj::wf, smbOplockNone},
                  {LkObj::rf, smbOplockShared}, {LkObj::wa, smbOplockShared}, {LkObj::xw, smbOplockExclusive}})
    EXPECT_EQ(oplockAllowedBy(a.token), a.most) << a.token;
}

// The mode a revoke leaves, by the rule that applies first; no oplock is
// held, so nothing is broken.
TEST_F(SMBOplockTest, ARevokeLeavesTheModeItsRuleGives)
{
  struct Case {
    const char* what;
    int requested, held, readers, writers, revokeFlags, kept;
  };
  const Case cases[] = {
      {"xw with no local readers or writers", LkObj::xw, LkObj::xw, 0, 0, 0, LkObj::nl},
      {"rf for a reader, no local writer", LkObj::rf, LkObj::wa, 1, 0, 0, LkObj::rf},
      {"rf for a reader, held wf", LkObj::rf, LkObj::wf, 1, 0, 0, LkObj::ro},
      {"wa with no oplock, wf permitted", LkObj::wa, LkObj::xw, 1, 1, 0x80000, LkObj::wf},
      {"wa with no oplock, held rf", LkObj::wa, LkObj::rf, 1, 0, 0x80000, LkObj::ro},
      {"a writer's ro, no oplock", LkObj::ro, LkObj::xw, 0, 1, 0x80000, LkObj::wf},
  };
  for (const Case& c : cases) {
    lk().eff_token_mode = uint8_t(c.held);
    lk().nReaders = c.readers;
    lk().nWriters = c.writers;
    int kept = -1;
    of->mutex.acquire();
    EXPECT_EQ(smbOplockTokenRevoke(of, &lk(), c.requested, 1, c.revokeFlags, nullptr, 0, &kept,
                                   nullptr),
              E_OK);
    of->mutex.release();
    EXPECT_EQ(kept, c.kept) << c.what;
  }
  lk().nReaders = lk().nWriters = 0;
}

}  // namespace
