// The server's byte-range reclaim: every range of a file is revoked from
// its holders (here peers that give their ranges up at once) and the
// server, a client of itself, reports the revokes done; at level 1 only
// the file with the most ranges.
#include <gtest/gtest.h>

#include "classes/vrcomm/VrcFormat.h"
#include "lockmgr/CacheObj.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/ClientToken.h"
#include "tm/TmReclaim.h"
#include "tm/TmSelfServerTestSupport.h"

namespace {

int revokesSeen = 0;

// A peer that answers every range revoke at once: it now holds nothing.
Errno givingPeer(int32_t node, const struct iovec* iov, int iovcnt, uint32_t, uint32_t)
{
  VrcMsgHeader in = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  if (in.service != tmServiceNo || in.msg_type != tmMsgRevoke || iovcnt < 1) return 0;
  revokesSeen++;
  uint8_t body[tmRetRangeRevokeLen];
  int len = tmEncodeRetRangeRevoke({ctRevokeDoneWord, 0, RETURNABLE_RANGE_REVOKE, -1}, zero2infinity, 1000, body);
  VrcMsgHeader h;
  h.service = in.service;
  h.version = in.version;
  h.sourceNode = (uint32_t)node;
  h.msg_id = in.msg_id;
  h.msg_type = VRC_REPLY;
  h.msg_len = (uint32_t)len;
  MsgDataBuf data;
  data.allocBuf(h);
  std::memcpy(data.dataP, body, (size_t)len);
  NodeIncarnation inc;
  inc.node = node;
  PendMsgTab_HandleReply(h, data, inc, &myNodeChar);
  return 0;
}

struct Peers {
  VrcTransportFn old = vrcTransport;
  Peers()
  {
    vrcTransport = givingPeer;
    revokesSeen = 0;
    tmSetMonitorThread(true);   // reclaims run on the monitor thread
  }
  ~Peers()
  {
    vrcTransport = old;
    tmSetMonitorThread(false);
  }
};

TmTestReq rangeOf(int node, int mode, int64_t seq, uint32_t file, uint64_t start, uint64_t end)
{
  TmTestReq q;
  q.node = node, q.mode = mode, q.seq = seq, q.tokType = OT_BR, q.key2 = file, q.key3 = 0;
  q.range = q.desired = {start, end};
  return q;
}

}  // namespace

TEST(TmReclaimRange, EveryRangeOfAFileIsRevoked)
{
  SelfServer self;
  TmServerFixture f(0x6300);
  f.sg.stcP = f.tc;
  ASSERT_EQ(f.tell(rangeOf(1, 2, 1, 0x10, 0, 99)).head.result, 0);
  ASSERT_EQ(f.tell(rangeOf(2, 1, 1, 0x10, 200, 299)).head.result, 0);
  ASSERT_EQ(f.tell(rangeOf(3, 1, 1, 0x10, 400, 499)).head.result, 0);
  ASSERT_EQ(f.tc->tcStats.ServerRanges, 3);
  Peers peers;
  EXPECT_EQ(f.tc->ReclaimStorage(zero2infinity, 2, false), 0);
  EXPECT_EQ(revokesSeen, 3);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 0);
  EXPECT_EQ(f.tc->tcStats.ServerReclaims, 1u);
  Token* tok = f.find(rangeOf(1, 0, 0, 0x10, 0, 0));
  ASSERT_NE(tok, nullptr);
  SubToken* st = &static_cast<SuperToken*>(tok)->stBR;
  EXPECT_EQ(st->stGetState(), STABLE);
  EXPECT_EQ(st->stFlags & stfReclaim, 0);
  EXPECT_EQ(static_cast<SuperToken*>(tok)->stBR.stBRTreeP->btNRanges, 0u);
  // The ranges are free again: xw over all of them needs no revoke.
  EXPECT_EQ(f.tell(rangeOf(4, 2, 1, 0x10, 0, 499)).head.result, 0);
}

TEST(TmReclaimRange, LevelOneTakesTheFileWithTheMostRanges)
{
  SelfServer self;
  TmServerFixture f(0x6400);
  f.sg.stcP = f.tc;
  for (int i = 0; i < 3; i++) ASSERT_EQ(f.tell(rangeOf(1, 1, i + 1, 0x20, 100 * i, 100 * i + 9)).head.result, 0);
  ASSERT_EQ(f.tell(rangeOf(2, 1, 1, 0x21, 0, 9)).head.result, 0);
  Peers peers;
  EXPECT_EQ(f.tc->ReclaimStorage(zero2infinity, 1, false), 0);
  EXPECT_EQ(revokesSeen, 1);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 1);   // the one-range file stays
  EXPECT_EQ(f.modeOf(rangeOf(2, 0, 0, 0x21, 0, 0), 2), 1);
}

namespace {
struct OpenFile {
  CacheObj obj{mtxInodeCacheObj};
  ClientRangeToken brt{OT_BR, &obj.mutex};
};
std::vector<OpenFile*> openFiles;
struct FileWalk {
  size_t next = 0;
};
void* filesBegin(TokenClass*) { return new FileWalk; }
int filesNext(void* wP, CacheObj** fPP, ClientRangeToken** brPP, ClientRangeToken** fcntlPP)
{
  FileWalk* w = (FileWalk*)wP;
  if (w->next >= openFiles.size()) return 2;
  OpenFile* f = openFiles[w->next++];
  *fPP = &f->obj, *brPP = &f->brt, *fcntlPP = nullptr;
  return 0;
}
void filesRelease(void*, CacheObj*) {}
void filesEnd(void* wP) { delete (FileWalk*)wP; }
const TmOpenFileWalk fileWalk = {filesBegin, filesNext, filesRelease, filesEnd};
}  // namespace

// A client gives back the ranges of its open files, at level 1 those of
// the file with the most ranges only; the server (this node) forgets them.
TEST(TmReclaimRange, ClientGivesBackItsRanges)
{
  SelfServer self;
  TmServerFixture f(0x6500);
  f.sg.stcP = f.tc;
  tmSetOpenFileWalk(&fileWalk);
  OpenFile a, b;
  openFiles = {&a, &b};
  for (OpenFile* o : openFiles) {
    std::memcpy(o->obj.key.w, f.sg.uidBytes(), 8);
    o->obj.key.w[2] = o == &a ? 0x30 : 0x31, o->obj.key.w[3] = 0;
    o->obj.sgP = &f.sg;
    o->brt.crtTreeP = new (1u) BRTree(1);
  }
  int ranges[2] = {3, 1};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < ranges[k]; i++) {
      uint64_t s = 100 * i, e = 100 * i + 9;
      OpenFile* o = openFiles[k];
      ASSERT_EQ(f.tell(rangeOf(0, 1, ++o->brt.ctSeqNum, o->obj.key.w[2], s, e)).head.result, 0);
      ASSERT_EQ(o->brt.crtTreeP->btInsertRange(s, e, 1, 0, &f.tc->tcStats.ClientRanges), 0);
    }
  ASSERT_EQ(f.tc->tcStats.ServerRanges, 4);
  EXPECT_EQ(f.tc->ReclaimStorage(zero2infinity, 1, true), 0);
  EXPECT_EQ(f.tc->tcStats.ClientReclaims, 1u);
  EXPECT_EQ(a.brt.crtGetNRanges(), 0);
  EXPECT_EQ(b.brt.crtGetNRanges(), 1);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 1);
  EXPECT_EQ(f.tc->ReclaimStorage(zero2infinity, 2, true), 0);   // every open file
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 0);
  EXPECT_EQ(f.tc->tcStats.ClientRanges, 0);
  tmSetOpenFileWalk(nullptr);
  for (OpenFile* o : openFiles) {
    o->obj.mutex.acquire();
    o->brt.crtCleanup(&o->obj);
    o->obj.mutex.release();
  }
  openFiles.clear();
}
