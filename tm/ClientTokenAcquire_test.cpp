// A multi-acquire's extra grant to another token of the object that a revoke
// of that token meets while the acquire's tell is out: the revoke's answer
// told the server the mode kept here, so the grant is not taken over it,
// whether the answer went out before the grant came back or is still going
// out while a third thread starts its own acquire of the token, and whether
// the token is a whole-object or the byte-range one.  The server
// is a stand-in node 5 and the revoker node 7, both reached through the
// transport hook, so each message can be held at the chosen point.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "classes/vrcomm/VrcTestPeers.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/ObjRegistry.h"
#include "lockmgr/SharedHashTab.h"
#include "tm/AcquireFlags.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/TmMsgFormat.h"
#include "tm/TmSelfServerTestSupport.h"

namespace {

struct OplockFile : CacheObj {
  LkObj inode;
  LkObj oplock;
  ClientRangeToken br;
  OplockFile()
      : CacheObj(mtxInodeCacheObj), inode(this, OT_Inode), oplock(this, OT_SMBOpLk), br(OT_BR, &mutex)
  {
  }
};

// The inode token revoked, or the byte-range token (whole file to nl).
enum class Revoke { answeredBeforeGrant, answeringThenReacquired, rangeAnsweredBeforeGrant };

struct Race {
  OplockFile* fileP = nullptr;
  TokenClass* tcP = nullptr;
  Revoke kind = Revoke::answeredBeforeGrant;
  std::atomic<int> step{0};   // 1 oplock tell out, 2 revoke answering, 3 oplock acquire ended
  std::atomic<int> answers{0};
};
Race* race = nullptr;
VrcTransportFn realTransport = nullptr;

// A revoke from node 7 for the given mode, on the race's domain.
RevokeReq* revokeFromNode7(int mode)
{
  RevokeReq* rrP = (RevokeReq*)tmHeapAlloc(sizeof(RevokeReq));
  *rrP = RevokeReq{};
  rrP->hdr.sourceNode = 7;
  rrP->srcNode = 7;
  rrP->tcP = race->tcP;
  rrP->mode = (uint8_t)mode;
  rrP->Insert(race->tcP);
  return rrP;
}

// Node 7's revoke of the inode token down to nl, answered by this node.
void revokeInodeToNl()
{
  RevokeReq* rrP = revokeFromNode7(LkObj::xw);
  OplockFile& f = *race->fileP;
  f.mutex.acquire();
  int got = -1;
  EXPECT_EQ(f.inode.ctAcquire(&f, LkObj::nl, &got, CTM_A_RELINQUISH, rrP, 0), 0);
  f.mutex.release();
}

// Node 7's range revoke of the whole file to nl: the server had recorded the
// multi-acquire's whole-file grant before this node saw it.
void revokeRangeToNl()
{
  RevokeReq* rrP = revokeFromNode7(BR_XW);
  OplockFile& f = *race->fileP;
  const ByteRange whole{0, ByteRange::infinity};
  f.mutex.acquire();
  int got = -1;
  EXPECT_EQ(f.br.crtAcquire(&f, BR_NL, &got, CTM_A_RELINQUISH, whole, whole, nullptr, nullptr, 0, rrP), 0);
  f.mutex.release();
}

void answer(const VrcMsgHeader& in, const uint8_t* body, int len)
{
  vrcTestFileReply(in, 5, VRC_REPLY, body, (uint32_t)len);
}

Errno fakeNodes(int32_t node, const struct iovec* iov, int iovcnt, uint32_t a, uint32_t b)
{
  if (node == 7) {   // the revoke's answer
    race->answers++;
    if (race->kind == Revoke::answeringThenReacquired) {
      race->step = 2;
      // The old grant waited here for the answer; now it need not.
      while (race->step != 3 && race->fileP->inode.ctCond.waitCount == 0) std::this_thread::yield();
    }
    return 0;
  }
  VrcMsgHeader in = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  if (node != 5) return realTransport(node, iov, iovcnt, a, b);
  if (in.service != tmServiceNo || in.msg_type != tmMsgTellServer) return E_CONN_BROKE;
  uint8_t body[tmReplyBufLen];
  if (race->step == 0) {   // the oplock's multi-acquire: the inode token in xw too
    race->step = 1;
    if (race->kind == Revoke::answeredBeforeGrant)
      revokeInodeToNl();
    else if (race->kind == Revoke::rangeAnsweredBeforeGrant)
      revokeRangeToNl();
    else
      while (race->step != 2) std::this_thread::yield();
    TmMultiEntry e[6]{};
    e[0] = {1, LkObj::xw};
    e[4] = {1, LkObj::ro};
    e[5] = {1, BR_RO};
    answer(in, body, tmEncodeRetMultiAcquire({0, LkObj::ro, RETURNABLE_MULTIACQUIRE, -1}, e, body));
    return 0;
  }
  while (race->step != 3) std::this_thread::yield();   // the inode's own acquire
  tmEncodeRetHead({0, LkObj::rs, RETURNABLE_OBJECT, -1}, body);
  answer(in, body, tmRetHeadLen);
  return 0;
}

void runRace(Revoke kind, int wantInodeMode, int wantRangeTree)
{
  TmServerFixture f(0x6C00 + (int)kind, 5);
  f.sg.stcP = f.tc;
  clearObjTab();
  OplockFile file;
  SharedHashTab::registerObjType(ocFile, OT_Inode, (int)((char*)&file.inode - (char*)&file), 0);
  SharedHashTab::registerObjType(ocFile, OT_SMBOpLk, (int)((char*)&file.oplock - (char*)&file), 0);
  SharedHashTab::registerObjType(ocFile, OT_BR, (int)((char*)&file.br - (char*)&file), 1);
  file.setClassByte(ocFile, 0);
  file.sgP = &f.sg;
  file.key.w[0] = 0x6C00, file.key.w[1] = 0x5A5A5A5A, file.key.w[3] = 0x40;
  file.inode.ctMode = LkObj::ro;
  Race r;
  r.fileP = &file, r.tcP = f.tc, r.kind = kind;
  race = &r;
  SelfServer self;
  realTransport = vrcTransport;
  vrcTransport = fakeNodes;

  int inodeGot = -1;
  std::thread revoker;
  if (kind == Revoke::answeringThenReacquired)
    revoker = std::thread([&] {
      while (r.step != 1) std::this_thread::yield();
      revokeInodeToNl();
      file.mutex.acquire();
      EXPECT_EQ(file.inode.ctAcquire(&file, LkObj::rs, &inodeGot, 0, nullptr, 0), 0);
      file.mutex.release();
    });
  file.mutex.acquire();
  int got = -1;
  EXPECT_EQ(file.oplock.ctAcquire(&file, LkObj::ro, &got, CTM_A_MULTIACQUIRE | 1u << 24, nullptr, 0), 0);
  EXPECT_EQ(got, LkObj::ro);
  EXPECT_EQ(file.cacheObjFlags & cofTokenClient, 0);
  file.mutex.release();
  r.step = 3;
  if (revoker.joinable()) revoker.join();
  vrcTransport = realTransport;

  EXPECT_EQ(r.answers, 1);
  EXPECT_EQ(file.inode.ctMode, wantInodeMode) << "the revoke answered nl; the server knows no more";
  EXPECT_EQ(file.inode.ctFlags & CTF_MULTIACQUIRE, 0);
  EXPECT_EQ(file.br.crtGetTreeState(), wantRangeTree) << "byte ranges held after the grant";
  EXPECT_EQ(file.br.ctFlags & CTF_MULTIACQUIRE, 0);
  file.br.crtCleanup(&file);
  if (kind == Revoke::answeringThenReacquired) {
    EXPECT_EQ(inodeGot, LkObj::rs);
  }
  clearObjTab();
  // The domain outlives the test in the class table: other tests' dumps
  // expect no request option used yet.
  std::memset(f.tc->tcStats.optUsed, 0, sizeof f.tc->tcStats.optUsed);
  std::memset(f.tc->tcStats.optCached, 0, sizeof f.tc->tcStats.optCached);
}

}  // namespace

TEST(ClientTokenAcquire, MultiGrantIsNotTakenOverARevokeAnsweredMeanwhile)
{
  runRace(Revoke::answeredBeforeGrant, LkObj::nl, TREE_WHOLE_RO);
}

TEST(ClientTokenAcquire, MultiGrantSkipsATokenRevokedAndReacquiredMeanwhile)
{
  runRace(Revoke::answeringThenReacquired, LkObj::rs, TREE_WHOLE_RO);
}

TEST(ClientTokenAcquire, MultiGrantOfTheWholeFileIsNotTakenOverARangeRevokeAnsweredMeanwhile)
{
  runRace(Revoke::rangeAnsweredBeforeGrant, LkObj::xw, TREE_NO_BR);
}
