// TokenHashTable: a domain's server tokens by their hashed key, with one
// iteration cursor that at most one thread owns at a time; removing the
// token under the cursor moves the cursor on, so walks that drop the
// domain lock keep their place.
#pragma once

#include "classes/basic/Errno.h"
#include "tm/TokenID.h"

class Token;

class TokenHashTable {
public:
  Token** thtBucketsPP;
  Token* thtCursorP;        // the next token of the running iteration
  int thtCurIndex;
  const void* thtThreadP;   // the cursor's owner, or none
  int thtNBuckets;

  // The table object and its buckets come from the token-manager pool.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  TokenHashTable(int nBuckets, Errno* errP);
  ~TokenHashTable();

  Token* thtLocate(const TokenID_t* tidP) const;

  Token* FirstObj(int bucket);
  Token* FirstObjTid(int bucket);
  Token* NextObj();
  Token* NextObjInd();
  void LastObjTid();
  Token* FirstTrash(int bucket);
  Token* NextTrash();
  void LastTrash();
  Token* thtFindNext(int bucket, Token* tokP, bool held) const;

private:
  TokenHashTable(const TokenHashTable&) = delete;
  TokenHashTable& operator=(const TokenHashTable&) = delete;
  bool ownedByOther() const;
  Token* startAt(int bucket);
  Token* advance(bool stayInBucket);
};
