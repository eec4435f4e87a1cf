// The domain's token table (see TokenHashTable.h).
#include "tm/TokenHashTable.h"

#include <cstring>

#include "logger/Assert.h"
#include "tm/Token.h"
#include "tm/TmServices.h"

void* TokenHashTable::operator new(size_t s) noexcept
{
  Errno err;
  return tmPoolAlloc(s, 2, muTmTokens, &err, "TokenHashTable");
}
void TokenHashTable::operator delete(void* p) { tmPoolFree(p, muTmTokens); }

TokenHashTable::TokenHashTable(int nBuckets, Errno* errP)
  : thtCursorP(nullptr), thtCurIndex(0), thtThreadP(nullptr), thtNBuckets(nBuckets)
{
  thtBucketsPP = (Token**)tmPoolAlloc(sizeof(Token*) * nBuckets, 2, muTmTokens, errP, "TokenHashTable buckets");
  if (thtBucketsPP != nullptr) {
    std::memset((void*)thtBucketsPP, 0, sizeof(Token*) * nBuckets);
    *errP = 0;
  }
}

TokenHashTable::~TokenHashTable() { tmPoolFree(thtBucketsPP, muTmTokens); }

bool TokenCompare(const TokenID_t* tidP, const Token* tokP)
{
  return std::memcmp(tidP->hashedKey(), tokP->tID, tokenHashedKeyBytes) == 0;
}

Token* TokenHashTable::thtLocate(const TokenID_t* tidP) const
{
  for (Token* t = thtBucketsPP[TokenHashFunc(tidP->hashedKey())]; t != nullptr; t = t->tNextP)
    if (TokenCompare(tidP, t)) return t;
  return nullptr;
}

void Token::tHash(TokenHashTable* thtP)
{
  Token** headPP = &thtP->thtBucketsPP[TokenHashFunc(tID)];
  tPrevP = nullptr;
  tNextP = *headPP;
  if (tNextP != nullptr) tNextP->tPrevP = this;
  *headPP = this;
}

void Token::tUnhash(TokenHashTable* thtP)
{
  if (thtP->thtCursorP == this) thtP->thtCursorP = tNextP;
  if (tPrevP != nullptr)
    tPrevP->tNextP = tNextP;
  else
    thtP->thtBucketsPP[TokenHashFunc(tID)] = tNextP;
  if (tNextP != nullptr) tNextP->tPrevP = tPrevP;
  tNextP = tPrevP = nullptr;
}

bool TokenHashTable::ownedByOther() const
{
  return thtThreadP != nullptr && thtThreadP != tmCurrentThread();
}

Token* TokenHashTable::startAt(int bucket)
{
  thtCurIndex = bucket;
  Token* t = thtBucketsPP[bucket];
  thtCursorP = t != nullptr ? t->tNextP : nullptr;
  return t;
}

Token* TokenHashTable::advance(bool stayInBucket)
{
  if (thtCursorP != nullptr) {
    Token* t = thtCursorP;
    thtCursorP = t->tNextP;
    return t;
  }
  if (stayInBucket) return nullptr;
  while (thtCurIndex + 1 < thtNBuckets) {
    Token* t = thtBucketsPP[++thtCurIndex];
    if (t != nullptr) {
      thtCursorP = t->tNextP;
      return t;
    }
  }
  return nullptr;
}

Token* TokenHashTable::FirstObj(int bucket)
{
  if (ownedByOther()) return nullptr;
  return startAt(bucket);
}

Token* TokenHashTable::FirstObjTid(int bucket)
{
  if (ownedByOther()) return nullptr;
  thtThreadP = tmCurrentThread();
  return startAt(bucket);
}

Token* TokenHashTable::NextObj()
{
  if (ownedByOther()) return nullptr;
  return advance(false);
}

Token* TokenHashTable::NextObjInd()
{
  if (ownedByOther()) return nullptr;
  return advance(true);
}

void TokenHashTable::LastObjTid()
{
  if (thtThreadP != tmCurrentThread()) return;
  thtThreadP = nullptr;
  thtCurIndex = 0;
  thtCursorP = nullptr;
}

Token* TokenHashTable::FirstTrash(int bucket)
{
  // Another owner would only be traced; the discard walk takes the cursor.
  thtThreadP = tmCurrentThread();
  return startAt(bucket);
}

Token* TokenHashTable::NextTrash()
{
  ASSERT(thtThreadP == tmCurrentThread());
  return advance(false);
}

void TokenHashTable::LastTrash()
{
  ASSERT(thtThreadP == tmCurrentThread());
  thtThreadP = nullptr;
  thtCurIndex = 0;
  thtCursorP = nullptr;
}

Token* TokenHashTable::thtFindNext(int bucket, Token* tokP, bool held) const
{
  if (tokP == nullptr) return thtBucketsPP[bucket];
  if (held) return tokP->tNextP;
  for (Token* t = thtBucketsPP[bucket]; t != nullptr; t = t->tNextP)
    if (t == tokP) return t->tNextP;
  return nullptr;
}
