// Client-node lists: growth and shrink across orders, a refused bucket
// array, traversal with removal, byte-range clean-up.
#include <gtest/gtest.h>

#include <set>

#include "tm/TmTestSupport.h"

namespace {
std::set<int> nodesOf(ClientNodeList& l)
{
  std::set<int> s;
  ClientNodeListTraversal t(&l);
  for (ClientNode* p; (p = t.traverseNext()) != nullptr;) s.insert(p->cliNode);
  return s;
}

// Adds nodes from up to but not including to; the list's removal calls free the records.
void insertNodes(ClientNodeList& l, int from, int to)
{
  for (int n = from; n < to; n++) l.clInsert(new ClientNode(n));
}
}

TEST(ClientNodeList, GrowsAtThresholdsAndShrinksOnResize)
{
  tmTestInitPAA();
  ClientNodeList l;
  insertNodes(l, 0, 8);
  EXPECT_EQ(l.cnlOrder, 0);
  EXPECT_EQ(l.headPP, &l.cnlInternalHeaderP);
  insertNodes(l, 8, 9);   // the 9th moves the list to 4 buckets first
  EXPECT_EQ(l.cnlOrder, 2);
  EXPECT_EQ(l.size, 9);
  insertNodes(l, 9, 17);
  EXPECT_EQ(l.cnlOrder, 3);
  insertNodes(l, 17, 300);
  EXPECT_EQ(l.cnlOrder, 7);   // grew at 16, 32, 64, 128, 256
  for (int n = 0; n < 300; n++) ASSERT_NE(l.clLocate(n), nullptr) << n;
  EXPECT_EQ(l.clLocate(300), nullptr);
  // Masking to 16 bits keeps the bucket index in range for a negative number; -1 maps to bucket
  // 127 and is not found there.
  EXPECT_EQ(l.clLocate(-1), nullptr);

  // Removals alone never change the order; one resize may drop several.
  for (int n = 3; n < 300; n++) l.clRemoveNoReorg(l.clLocate(n));
  EXPECT_EQ(l.cnlOrder, 7);
  // Three records are below the limit of every order from 7 down to 2, so one call goes straight
  // to the inline bucket.
  l.clResize();
  EXPECT_EQ(l.cnlOrder, 0);
  EXPECT_EQ(nodesOf(l), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(l.clEmptyList(), 3);
  EXPECT_EQ(tmSubpoolInUse(spClientNode), 0);
}

TEST(ClientNodeList, ResizeKeepsOrderWhileAboveShrinkSize)
{
  tmTestInitPAA();
  ClientNodeList l;
  insertNodes(l, 0, 9);
  ASSERT_EQ(l.cnlOrder, 2);
  l.clRemoveNoReorg(l.clLocate(0));
  l.clRemoveNoReorg(l.clLocate(1));
  l.clRemoveNoReorg(l.clLocate(2));
  l.clRemoveNoReorg(l.clLocate(3));
  l.clRemoveNoReorg(l.clLocate(4));
  l.clResize();   // 4 left: not below the shrink size of order 2
  EXPECT_EQ(l.cnlOrder, 2);
  l.clRemoveNoReorg(l.clLocate(5));
  l.clResize();
  EXPECT_EQ(l.cnlOrder, 0);
  EXPECT_EQ(nodesOf(l), (std::set<int>{6, 7, 8}));
  l.clEmptyList();
}

TEST(ClientNodeList, RefusedBucketArrayKeepsOldOrder)
{
  tmTestInitPAA();
  PAA.paaInit(11);   // no free blocks
  tmPoolSetLimit(0);
  ClientNodeList l;
  // The insertion at size 8 asks for an array and is refused; those at 9 to 11 do not match the
  // growth size and just extend the chain.
  insertNodes(l, 0, 12);
  tmPoolSetLimit(-1);
  EXPECT_EQ(l.cnlOrder, 0);
  EXPECT_EQ(l.size, 12);
  EXPECT_EQ(nodesOf(l).size(), 12u);
  l.clEmptyList();
}

TEST(ClientNodeList, TraversalAllowsRemovingTheRecordReturned)
{
  tmTestInitPAA();
  ClientNodeList l;
  insertNodes(l, 0, 40);
  ClientNodeListTraversal t(&l);
  int n = 0;
  for (ClientNode* p; (p = t.traverseNext()) != nullptr; n++)
    if (p->cliNode % 2) l.clRemoveNoReorg(p);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(l.size, 20);
  ClientNodeListTraversal t2(&l);
  t2.traverseNext();
  // Removal left order 4 with 20 records; passing 64 on the way to 70 raises it to 5, which the
  // next step of t2 must notice.
  insertNodes(l, 40, 90);   // reorganised underneath the traversal
  EXPECT_DEATH(t2.traverseNext(), "startOrder == cnlP->cnlOrder");
  l.clEmptyList();
}

TEST(ClientNodeList, ByteRangeCleanupDropsUnusedRecordsAndTheirHolds)
{
  TmTestDomain d;
  Token* t = d.make(tmTestTid(1, 2, OT_BR));
  for (int n = 0; n < 4; n++) {
    ClientNode* c = new ClientNode(n);
    c->clMode[SubTokTypeToIndex[OT_BR]] = 1;
    if (n == 2) c->clMode[SubTokTypeToIndex[OT_Inode]] = 1;   // still holds the inode token
    t->tClients.clInsert(c);
    t->tHold();   // each record stands for one hold
  }
  ClientNode* keep = t->tClients.clLocate(0);
  t->tLock();
  // Nodes 1 and 3 go with their holds, node 2 stays for its inode mode and node 0 because it is
  // kept, so the count falls from 5 to 3.
  t->tClients.clBRCleanupAll(&d.tc, t, keep);
  t->tUnlock();
  EXPECT_EQ(nodesOf(t->tClients), (std::set<int>{0, 2}));
  EXPECT_EQ(t->tRefCount, 3);
  EXPECT_EQ(keep->clMode[SubTokTypeToIndex[OT_BR]], 0);
  t->tLock();
  // Nothing is kept this time, so node 0, now unused, goes too.
  t->tClients.clBRCleanupOne(&d.tc, t, keep);
  t->tUnlock();
  EXPECT_EQ(t->tRefCount, 2);
  // Removing a record directly does not release its hold, so two releases follow: one for it and
  // one for the hold from make.
  t->tClients.clRemoveNoReorg(t->tClients.clLocate(2));
  d.release(t);
  d.release(t);
  EXPECT_EQ(d.tc.nTokens, 0);
}

TEST(ClientNode, UnusedOnlyWhenAllNlAndStable)
{
  ClientNode c(5);
  EXPECT_TRUE(c.clIsUnused());
  c.clState[3] = COPYSET;
  EXPECT_FALSE(c.clIsUnused());
  EXPECT_EQ(c.getClSeqNum(OT_Alloc), 0);
  c.clSeqNum[5] = 77;
  EXPECT_EQ(c.getClSeqNum(OT_Fcntl), 77);
  // Matches the text of the failed assertion, so the expression in subTokIndex must keep its
  // spelling.
  EXPECT_DEATH(c.getClSeqNum(OT_Data), "13\\+1");
}
