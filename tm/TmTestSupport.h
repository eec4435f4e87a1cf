// Test helpers of the token primitives: a token domain with its table, and
// token identifiers by key and type.
#pragma once

#include <cstring>

#include "tm/PointerArrayAlloc.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

inline void tmTestInitPAA()
{
  static bool done = (PAA.paaInit(11), true);
  (void)done;
}

inline TokenID_t tmTestTid(uint32_t w2, uint32_t w3, uint8_t tokType, uint32_t fs0 = 0x11, uint32_t fs1 = 0x22)
{
  TokenID_t t;
  std::memset(&t, 0, sizeof(t));
  t.key[0] = fs0;
  t.key[1] = fs1;
  t.key[2] = w2;
  t.key[3] = w3;
  t.tidSetTypes(tokType);
  return t;
}

// A domain with its table; tokens are made as the domain makes them: one
// hold, hashed, counted.
struct TmTestDomain {
  TokenClass tc;
  TmTestDomain()
  {
    tmTestInitPAA();
    Errno err;
    tc.tcTableP = new TokenHashTable(tokenHashBuckets, &err);
  }
  ~TmTestDomain()
  {
    delete tc.tcTableP;
    tc.tcTableP = nullptr;
  }
  Token* make(const TokenID_t& tid)
  {
    Token* t = tid.isSuper() ? new SuperToken(&tid) : new Token(&tid);
    tc.tcLock();
    t->tHash(tc.tcTableP);
    tc.nTokens++;
    tc.tcUnlock();
    return t;
  }
  void release(Token* t)
  {
    tc.tcLock();
    t->tRelease(&tc);
    tc.tcUnlock();
  }
};
