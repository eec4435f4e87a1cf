// Token identifiers, the hash and the token table with its one cursor.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tm/TmTestSupport.h"

TEST(TokenID, TypesDeriveFromTokType)
{
  struct { uint8_t tokType, maj, min; } cases[] = {
    {OT_Inode, 1, 7}, {OT_Mnode, 1, 7}, {OT_BR, 1, 7}, {OT_SMBOpLk, 1, 7},
    {OT_Fcntl, 1, 8}, {OT_Alloc, 0, 10}, {OT_InodeAlloc, 0, 11}};
  for (auto& c : cases) {
    TokenID_t t = tmTestTid(1, 2, c.tokType);
    EXPECT_EQ(t.majType, c.maj) << (int)c.tokType;
    EXPECT_EQ(t.minType, c.min) << (int)c.tokType;
  }
  TokenID_t t = tmTestTid(0x01020304, 0x05060708, OT_Inode);
  cnvTokenID_t(&t);
  EXPECT_EQ(t.key[2], 0x04030201u);
  EXPECT_EQ(t.key[3], 0x08070605u);
  EXPECT_EQ(t.key[0], 0x11u);   // the file-system id and types are never converted
  EXPECT_EQ(t.majType, 1);
}

TEST(TokenID, HashFoldsIntoFifteenBits)
{
  struct { uint32_t w2, w3; uint8_t tokType; int bucket; } cases[] = {
    {0x00018000, 0, OT_Alloc, 0x0003 ^ 0 ^ 0},     // majType 0, minType 10 makes 0x0A00
    {5, 0, OT_Inode, 5 ^ (1 | (7 << 8))},
    {0x7FFF, 0x7FFF, OT_Alloc, 0x0A00},
  };
  // 0x00018000 ^ 0x0A00 = 0x00018A00: folds to 3 ^ 0x0A00.
  cases[0].bucket = 3 ^ 0x0A00;
  for (auto& c : cases) {
    TokenID_t t = tmTestTid(c.w2, c.w3, c.tokType);
    EXPECT_EQ(TokenHashFunc(t.hashedKey()), c.bucket);
  }
  uint8_t key[10] = {0x00, 0x80, 0x01, 0x00, 0, 0, 0, 0, 0, 0};   // the documented 0x00018000
  EXPECT_EQ(TokenHashFunc(key), 3);
  uint8_t big[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_LT(TokenHashFunc(big), 32768);
}

TEST(TokenHashTable, LocateIgnoresFileSystemId)
{
  TmTestDomain d;
  TokenID_t a = tmTestTid(10, 20, OT_Inode, 1, 2);
  TokenID_t b = tmTestTid(10, 20, OT_Inode, 3, 4);   // another file system: same hashed key
  TokenID_t c = tmTestTid(10, 20, OT_Alloc, 1, 2);
  Token* t = d.make(a);
  EXPECT_EQ(d.tc.tcTableP->thtLocate(&a), t);
  EXPECT_EQ(d.tc.tcTableP->thtLocate(&b), t);
  EXPECT_TRUE(TokenCompare(&b, t));
  EXPECT_EQ(d.tc.tcTableP->thtLocate(&c), nullptr);
  d.release(t);
  EXPECT_EQ(d.tc.tcTableP->thtLocate(&a), nullptr);
  EXPECT_EQ(d.tc.nTokens, 0);
}

namespace {
struct Walk : ::testing::Test {
  TmTestDomain d;
  std::vector<Token*> toks;
  void SetUp() override
  {
    // Two tokens in one bucket (100 and 0x8065 fold together), others
    // spread; bucket 0 stays empty.
    for (uint32_t w : {100u, 0x8065u, 7u, 30000u, 12345u}) toks.push_back(d.make(tmTestTid(w, 0, OT_Alloc)));
  }
  void TearDown() override
  {
    for (Token* t : toks) d.release(t);
  }
};
}

TEST_F(Walk, WholeTableWalkStartsPastEmptyBucketZero)
{
  TokenHashTable* h = d.tc.tcTableP;
  ASSERT_EQ(h->thtBucketsPP[0], nullptr);
  std::set<Token*> seen;
  Token* t = h->FirstObjTid(0);
  EXPECT_EQ(t, nullptr);
  for (t = h->NextObj(); t != nullptr; t = h->NextObj()) seen.insert(t);
  h->LastObjTid();
  EXPECT_EQ(seen, std::set<Token*>(toks.begin(), toks.end()));
  EXPECT_EQ(h->thtThreadP, nullptr);
}

TEST_F(Walk, RemovingTheTokenUnderTheCursorKeepsTheWalk)
{
  TokenHashTable* h = d.tc.tcTableP;
  std::set<Token*> seen;
  bool removed = false;
  Token* t = h->FirstObjTid(0);
  for (t = h->NextObj(); t != nullptr; t = h->NextObj()) {
    seen.insert(t);
    // Remove the token the cursor is about to return (the shared bucket's second).
    if (!removed && h->thtCursorP != nullptr) {
      removed = true;
      Token* victim = h->thtCursorP;
      d.tc.tcLock();
      victim->tUnhash(h);
      d.tc.tcUnlock();
      toks.erase(std::find(toks.begin(), toks.end(), victim));
      victim->tRefCount = 0;
      delete victim;
      d.tc.nTokens--;
    }
  }
  h->LastObjTid();
  EXPECT_EQ(seen, std::set<Token*>(toks.begin(), toks.end()));
  EXPECT_EQ(toks.size(), 4u);   // the shared bucket's second token was removed
}

TEST_F(Walk, OneOwnerAtATime)
{
  TokenHashTable* h = d.tc.tcTableP;
  Token* first = h->FirstObjTid(7 ^ 0x0A00);
  ASSERT_NE(first, nullptr);
  Token *other1 = first, *other2 = first, *other3 = first;
  std::thread([&] {
    other1 = h->FirstObjTid(0);
    other2 = h->NextObj();
    other3 = h->FirstObj(0);
  }).join();
  EXPECT_EQ(other1, nullptr);
  EXPECT_EQ(other2, nullptr);
  EXPECT_EQ(other3, nullptr);
  EXPECT_EQ(h->thtCurIndex, 7 ^ 0x0A00);   // the owner's walk is undisturbed
  EXPECT_NE(h->NextObj(), nullptr);
  // The discard walk takes the cursor whoever owns it.
  std::thread([&] {
    EXPECT_EQ(h->FirstTrash(0), nullptr);
    int n = 0;
    while (h->NextTrash() != nullptr) n++;
    EXPECT_EQ(n, 5);
    h->LastTrash();
  }).join();
  EXPECT_EQ(h->thtThreadP, nullptr);
}

TEST_F(Walk, BucketWalkAndFindNext)
{
  TokenHashTable* h = d.tc.tcTableP;
  int shared = TokenHashFunc(toks[0]->tID);
  ASSERT_EQ(shared, TokenHashFunc(toks[1]->tID));
  Token* a = h->FirstObj(shared);
  Token* b = h->NextObjInd();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(h->NextObjInd(), nullptr);   // stays in the bucket
  EXPECT_EQ(h->thtFindNext(shared, nullptr, false), a);
  EXPECT_EQ(h->thtFindNext(shared, a, true), b);
  EXPECT_EQ(h->thtFindNext(shared, a, false), b);
  EXPECT_EQ(h->thtFindNext(shared + 1, a, false), nullptr);   // no longer in that chain
}

TEST_F(Walk, TrashWalkNeedsTheCursor)
{
  EXPECT_DEATH(d.tc.tcTableP->NextTrash(), "thtThreadP");
}
