// Server tokens and sub-tokens: holds, COPYSET, the three outcomes of a
// request that meets a transition, the 242 check, and which waiter the end
// of a transition releases.
#include <gtest/gtest.h>

#include <thread>

#include "tm/TmTestSupport.h"

namespace {
const int ownNode = 0, nodeA = 1, nodeB = 2, nodeC = 3;

// One token per test with its inode sub-token already in COPYSET, so any request made through
// await meets a transition that nodeA owns. Domain, token and sub-token are shared by the helpers,
// and states are changed only with the token mutex held.
struct SubTokenFixture : ::testing::Test {
  TmTestDomain d;
  Token* tok = nullptr;
  SubToken* st = nullptr;
  TokenID_t tid;
  void SetUp() override
  {
    tmSetOwnNode(ownNode);
    tid = tmTestTid(0x10, 0x20, OT_Inode);
    tok = d.make(tid);
    st = getSubToken(tok, &tid);
    tok->tLock();
    st->stChangeState(&d.tc, tok, COPYSET, nodeA);   // nodeA's copyset is being revoked
    tok->tUnlock();
  }
  // Must work from whatever state a test leaves. wakeToken ends a transition still open and moves
  // the waiting requests to the global queue, dropping their holds, so that the last release can
  // bring nTokens to 0.
  void TearDown() override
  {
    tok->tLock();
    st->wakeToken(&d.tc, tok);
    tok->tUnlock();
    // The global queue belongs to no domain, so elements left here would upset the counts of the
    // next test, which expects to start from an empty queue. The next pointer is read before the
    // element is destroyed.
    tmMsgQueue_t* g = GlobalWaitQueue();
    while (tmMsgQElement_t* e = g->headP) {
      g->headP = e->nextP;
      e->~tmMsgQElement_t();
      tmHeapFree(e);
    }
    g->tailP = nullptr;
    tok->tClients.clEmptyList();
    d.release(tok);
    EXPECT_EQ(d.tc.nTokens, 0);
  }
  // Takes the token mutex around stAwaitStable, as an own-node request sleeps on the token's
  // condvar. The tests expect 0 for proceed, -1 for queued, 242 for an old sequence number, 5 for
  // a disabled domain and 85 when recovery ends the wait.
  int await(int node, int64_t seq, int flags = 0)
  {
    Request r = {1, (int16_t)node, flags, seq, tid};
    tok->tLock();
    int rc = st->stAwaitStable(tok, nullptr, nullptr, (int16_t)node, &r, &d.tc, flags);
    tok->tUnlock();
    return rc;
  }
  // The queue is the domain's, picked by the token's bucket. Its count stands for this token's
  // requests because the fixture makes no other token.
  tmMsgQueue_t& queue() { return d.tc.tcTransitionQueues[tok->tTransBucket()]; }
  // Starts an own-node request that waits, and returns once it sleeps.
  std::thread localWaiter(int* rcP)
  {
    // The caller must join the thread before *rcP goes out of scope, and must end the transition
    // first or the join hangs.
    std::thread t([this, rcP] { *rcP = await(ownNode, 5); });
    for (;;) {
      tok->tLock();
      // Read under the token mutex: a count of 1 then means the waiter has given up the mutex to
      // sleep. Ending the transition earlier could let the request find a stable sub-token and
      // return without ever waiting. The test for exactly 1 allows one waiter at a time.
      int w = tok->tCondvar.waitCount;
      tok->tUnlock();
      if (w == 1) return t;
      std::this_thread::yield();
    }
  }
};
}

TEST_F(SubTokenFixture, CopysetHoldsTheToken)
{
  EXPECT_EQ(st->stGetState(), COPYSET);
  EXPECT_EQ(st->stTransNode, nodeA);
  // One hold from make and one that entering COPYSET took; going to STABLE gives the second back.
  EXPECT_EQ(tok->tRefCount, 2);
  tok->tLock();
  st->stChangeState(&d.tc, tok, STABLE, -1);
  tok->tUnlock();
  EXPECT_EQ(tok->tRefCount, 1);
  EXPECT_EQ(st->stTransNode, -1);
  EXPECT_EQ(await(nodeB, 1), 0);   // stable: proceed
}

TEST_F(SubTokenFixture, TransitionNodeProceedsOthersQueueOwnNodeWaits)
{
  EXPECT_EQ(await(nodeA, 1), 0);
  EXPECT_EQ(await(nodeB, 1), -1);
  EXPECT_EQ(tok->tRefCount, 3);   // the queued request holds the token
  EXPECT_TRUE(st->stFlags & stfRemoteQueued);
  EXPECT_EQ(queue().tmCount(), 1);

  // A start value that no expected outcome uses, so the 0 checked after the join must come from
  // the waiter.
  int rc = -99;
  std::thread t = localWaiter(&rc);
  EXPECT_TRUE(st->stFlags & stfLocalWait);
  tok->tLock();
  st->stChangeState(&d.tc, tok, STABLE, -1);
  tok->tUnlock();
  t.join();
  EXPECT_EQ(rc, 0);
  // Only the local waiter was woken; the remote request stays queued.
  EXPECT_EQ(queue().tmCount(), 1);
  EXPECT_EQ(GlobalWaitQueue()->tmCount(), 0);
  // Down from 3: the copyset hold is gone, while make's hold and the one of nodeB's queued request
  // remain.
  EXPECT_EQ(tok->tRefCount, 2);

  // The next request that finishes while stable releases exactly one.
  tok->tLock();
  st->stChangeState(&d.tc, tok, NO_CHANGE, -1);
  tok->tUnlock();
  EXPECT_EQ(queue().tmCount(), 0);
  EXPECT_EQ(GlobalWaitQueue()->tmCount(), 1);
  EXPECT_EQ(tok->tRefCount, 1);
  // The flag may outlive the last queued request. Releasing nodeB's request leaves it set, and
  // only the next NO_CHANGE, which finds the queue empty, clears it.
  EXPECT_TRUE(st->stFlags & stfRemoteQueued);
  tok->tLock();
  st->stChangeState(&d.tc, tok, NO_CHANGE, -1);
  tok->tUnlock();
  EXPECT_FALSE(st->stFlags & stfRemoteQueued);
}

TEST_F(SubTokenFixture, OneQueuedRequestReleasedPerTransitionEnd)
{
  // Two requests wait, but the single change to STABLE moves just the first to the global queue.
  // nodeC's is left for TearDown to release.
  EXPECT_EQ(await(nodeB, 1), -1);
  EXPECT_EQ(await(nodeC, 1), -1);
  tok->tLock();
  st->stChangeState(&d.tc, tok, STABLE, -1);
  tok->tUnlock();
  EXPECT_EQ(queue().tmCount(), 1);
  EXPECT_EQ(GlobalWaitQueue()->tmCount(), 1);
  EXPECT_EQ(GlobalWaitQueue()->headP->reqP->node, nodeB);   // in queue order
}

TEST_F(SubTokenFixture, WakeTokenReleasesEveryQueuedRequest)
{
  for (int n : {nodeB, nodeC, 4}) EXPECT_EQ(await(n, 1), -1);
  // Make's hold, the copyset hold and one for each of the three queued requests.
  EXPECT_EQ(tok->tRefCount, 5);
  tok->tLock();
  st->wakeToken(&d.tc, tok);
  tok->tUnlock();
  EXPECT_EQ(tok->tRefCount, 1);   // copyset hold and three queued holds gone
  EXPECT_EQ(GlobalWaitQueue()->tmCount(), 3);
  EXPECT_EQ(st->stGetState(), STABLE);
  EXPECT_FALSE(st->stFlags & stfRemoteQueued);
}

TEST_F(SubTokenFixture, OldSequenceNumbersGet242)
{
  ClientNode* b = new ClientNode(nodeB);
  b->clSeqNum[SubTokTypeToIndex[OT_Inode]] = 10;
  tok->tClients.clInsert(b);
  // The recorded number is 10, so 10 and 9 are both refused, equal counting as old, and are not
  // queued. 11 passes the check and then queues behind nodeA's transition like any other request.
  EXPECT_EQ(await(nodeB, 10), 242);
  EXPECT_EQ(await(nodeB, 9), 242);
  EXPECT_EQ(await(nodeB, 11), -1);
  st->stFlags |= stfShareExcl;   // share-exclusive ranges skip the check
  EXPECT_EQ(await(nodeB, 10), -1);
  st->stFlags &= ~stfShareExcl;
}

TEST_F(SubTokenFixture, RecoveryAndDisabledDomainEndWaits)
{
  d.tc.tcRecoveryState = tcDisabled;
  EXPECT_EQ(await(nodeB, 1), 5);
  d.tc.tcRecoveryState = tcNormal;

  int rc = -99;
  std::thread t = localWaiter(&rc);
  tok->tLock();
  // Recovery starts and the transition ends under one hold of the mutex, so the waiter cannot run
  // between them. It wakes to a stable sub-token and still returns 85, not 0.
  d.tc.tcRecoveryState = tcInRecovery;
  st->stChangeState(&d.tc, tok, STABLE, -1);
  tok->tUnlock();
  t.join();
  EXPECT_EQ(rc, 85);
  d.tc.tcRecoveryState = tcNormal;
}

TEST_F(SubTokenFixture, OwnReclaimQueuesTheMonitorAndHoldsOthers)
{
  tok->tLock();
  // nodeA's transition has to end first, so that the new COPYSET can name this node as the
  // transition node.
  st->stChangeState(&d.tc, tok, STABLE, -1);
  st->stChangeState(&d.tc, tok, COPYSET, ownNode);
  st->stFlags |= stfReclaim;
  tok->tUnlock();
  EXPECT_EQ(await(nodeB, 1), -1);
  tmSetMonitorThread(true);
  EXPECT_EQ(await(ownNode, 1, CTM_A_SECOND_TELL_REQUEST), 0);
  // Without the flag even the monitor's own request is queued. Were it to sleep instead, the test
  // would hang, since no other thread is there to wake it.
  EXPECT_EQ(await(ownNode, 1), -1);   // queued under the reclaim node address
  tmSetMonitorThread(false);
  EXPECT_EQ(queue().tmCount(), 2);
  // The death test runs the statement in a child process, so the mutex it holds when it dies and
  // any change it makes do not reach this process.
  EXPECT_DEATH(await(ownNode, 1, CTM_A_SECOND_TELL_REQUEST), "tmIsMonitorThread");
  tok->tLock();
  st->stChangeState(&d.tc, tok, STABLE, -1);
  tok->tUnlock();
  EXPECT_FALSE(st->stFlags & stfReclaim);
}

TEST(Token, SubTokenSelectionAndLastHold)
{
  const long inUse0[4] = {tmSubpoolInUse(spSuperToken), tmSubpoolInUse(spServerBRTree),
                          tmSubpoolInUse(spServerBRTreeNode), tmSubpoolInUse(spHolderBitmap)};
  TmTestDomain d;
  TokenID_t alloc = tmTestTid(1, 1, OT_Alloc);
  Token* plain = d.make(alloc);
  TokenID_t other = alloc;
  other.tokType = OT_Mnode;
  // A token that is not a super token has a single sub-token, so the asking type is ignored and
  // the sub-token keeps the type it was made with.
  EXPECT_EQ(getSubToken(plain, &other), &plain->tSubToken);
  EXPECT_EQ(plain->tSubToken.stGetType(), OT_Alloc);

  TokenID_t file = tmTestTid(2, 2, OT_Inode);
  // The cast holds only for ids with a nonzero majType, such as that of an inode token.
  SuperToken* s = static_cast<SuperToken*>(d.make(file));
  struct { uint8_t type; SubToken* st; } cases[] = {
    {OT_Inode, &s->tSubToken}, {OT_Mnode, &s->stMnode},   {OT_DMAPI, &s->stDmapi}, {OT_SMBOpen, &s->stSmbOpen},
    {OT_SMBOpLk, &s->stSmbOplk}, {OT_BR, &s->stBR},      {OT_Fcntl, &s->stBR},    {OT_Data, &s->tSubToken}};
  // Only tokType varies, which is not among the hashed bytes. Two sub-tokens serve two types each:
  // Fcntl shares the one of BR, and Data that of Inode.
  for (auto& c : cases) {
    TokenID_t t = file;
    t.tokType = c.type;
    EXPECT_EQ(getSubToken(s, &t), c.st) << (int)c.type;
  }
  EXPECT_EQ(s->stBR.stGetType(), OT_BR);

  // A byte-range tree with ranges and lists goes with the token.
  s->stBR.stBRTreeP = new (0u) BRTree(0);
  // Nine nodes share 0-99 in ro, giving one range with many holders; 200-299 is apart from it and
  // stays a second range. The test never deletes the tree: the subpool counts below show that the
  // last release did.
  for (int n = 1; n <= 9; n++) s->stBR.stBRTreeP->btInsertRange(0, 99, BRLockModes::ro, n, nullptr);
  s->stBR.stBRTreeP->btInsertRange(200, 299, BRLockModes::ro, 1, nullptr);
  EXPECT_EQ(d.tc.nTokens, 2);
  d.release(s);
  d.release(plain);
  EXPECT_EQ(d.tc.nTokens, 0);
  EXPECT_EQ(d.tc.tcTableP->thtLocate(&file), nullptr);
  // (Other tests of this program may keep tokens of their own.)
  EXPECT_EQ(tmSubpoolInUse(spSuperToken), inUse0[0]);
  EXPECT_EQ(tmSubpoolInUse(spServerBRTree), inUse0[1]);
  EXPECT_EQ(tmSubpoolInUse(spServerBRTreeNode), inUse0[2]);
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), inUse0[3]);

  Token* again = d.make(file);   // a later lookup makes a new token with no records
  EXPECT_EQ(again->tClients.size, 0);
  d.release(again);
}

TEST(TokenDeath, Misuse)
{
  TmTestDomain d;
  Token* t = d.make(tmTestTid(3, 3, OT_Alloc));
  EXPECT_DEATH(t->tRelease(&d.tc), "tcLockHolderP");
  // 8 and 32 are the first values past the limits of 7 and 31.
  EXPECT_DEATH(t->tSubToken.stSetState(8), "newState<=0x07");
  EXPECT_DEATH(t->tSubToken.stSetType(32), "type<=0x1F");
  d.release(t);
  Token* u = d.make(tmTestTid(4, 4, OT_Alloc));
  // With the count at 0 a release would go to -1. The failure happens in the child, so the token
  // still exists here and its count is put back to 1 for the real release.
  u->tRefCount = 0;
  EXPECT_DEATH(d.release(u), "negative tRefCount");
  u->tRefCount = 1;
  d.release(u);
}

TEST(Token, DumpShowsSubTokensTreeAndClients)
{
  TmTestDomain d;
  TokenID_t file = tmTestTid(0xAB, 0xCD, OT_BR);
  SuperToken* s = static_cast<SuperToken*>(d.make(file));
  s->stBR.stBRTreeP = new (0u) BRTree(0);
  s->stBR.stBRTreeP->btInsertRange(0, BRTreeNode::infinity, BRLockModes::xw, 4, nullptr);
  ClientNode* c = new ClientNode(4);
  c->clMode[SubTokTypeToIndex[OT_BR]] = 1;
  c->clSeqNum[SubTokTypeToIndex[OT_BR]] = 12;
  s->tClients.clInsert(c);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  tmDprintfSetStream(f);
  s->tPrint();
  // The order matters: the dump output is turned away from the stream before it closes, and buf is
  // complete only after fclose. The text is copied before the buffer is freed.
  tmDprintfSetStream(nullptr);
  fclose(f);
  std::string out(buf);
  free(buf);
  // The third key group holds the type bytes read as a little-endian word: majType 1 in the low
  // byte and minType 7 above it give 00000701.
  EXPECT_NE(out.find("TokenID: majType 1 minType 7 key 000000AB:000000CD:00000701 at 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("tRefCount 1 tMutex 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("      SubToken: type BR stFlags 0x0 state STABLE stTransNode none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 ranges mode RO/XW:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[0,INF] mode XW node 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("size 1 order 0 headPP 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("          BR mode ro state STABLE seqNum 12\n"), std::string::npos) << out;
  s->tClients.clEmptyList();
  d.release(s);
}
