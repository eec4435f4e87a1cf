// TokenID_t: the 24-byte identifier of a token, carried in every token
// request (a wire record in the sender's byte order), and the hash of its
// 10 hashed bytes (key words 2 and 3, majType, minType).
#pragma once

#include <cstddef>
#include <cstdint>

enum TokObjType : uint8_t {
  OT_None = 0, OT_Test = 1, OT_Inode = 2, OT_Mnode = 3, OT_DMAPI = 4, OT_SMBOpen = 5, OT_SMBOpLk = 6,
  OT_BR = 7, OT_Fcntl = 8, OT_Data = 9, OT_Alloc = 10, OT_InodeAlloc = 11, OT_IndBlock = 12
};

enum : uint8_t {
  MIN_SUPER = 7, MIN_FCNTL = 8, MIN_ALLOC = 10, MIN_INODEALLOC = 11
};

struct TokenID_t {
  uint32_t key[4];     // the object's key: words 0-1 the file system's id, 2-3 the object
  uint8_t majType;     // 1 tokens of a file, 0 allocation-map tokens
  uint8_t minType;     // 7 super token, 8 fcntl range, 10 block map, 11 inode map
  uint8_t pad1[2];
  uint8_t tokType;     // the asking lock object's type: selects the sub-token
  uint8_t pad2[3];

  // Derives majType and minType from tokType, as client and server both do.
  void tidSetTypes(uint8_t type);
  bool isSuper() const { return majType != 0; }
  const uint8_t* hashedKey() const { return (const uint8_t*)this + 8; }
};
static_assert(sizeof(TokenID_t) == 24, "TokenID_t is a wire record");
static_assert(offsetof(TokenID_t, majType) == 16 && offsetof(TokenID_t, minType) == 17 &&
              offsetof(TokenID_t, tokType) == 20, "TokenID_t layout");

constexpr int tokenHashedKeyBytes = 10;
constexpr int tokenHashBuckets = 32768;

// The bucket, 0 to 32767, of a 10-byte hashed key.
int TokenHashFunc(const void* keyP);

// Converts a TokenID_t received from a node of the other byte order: only
// key words 2 and 3; the file-system id and the type bytes stay.
void cnvTokenID_t(TokenID_t* tidP);
