// Token identifiers and their hash (see TokenID.h).
#include "tm/TokenID.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"

void TokenID_t::tidSetTypes(uint8_t type)
{
  tokType = type;
  if (type == OT_Fcntl) {
    majType = 1;
    minType = MIN_FCNTL;
  } else if (type == OT_Alloc || type == OT_InodeAlloc) {
    majType = 0;
    minType = type;
  } else {
    majType = 1;
    minType = MIN_SUPER;
  }
}

int TokenHashFunc(const void* keyP)
{
  const uint8_t* k = (const uint8_t*)keyP;
  uint32_t w2, w3;
  std::memcpy(&w2, k, 4);
  std::memcpy(&w3, k + 4, 4);
  uint32_t h = w2 ^ w3 ^ ((uint32_t)k[8] | ((uint32_t)k[9] << 8));
  if (h < (uint32_t)tokenHashBuckets) return (int)h;
  do {
    h = (h >> 15) ^ (h & 0x7FFF);
  } while ((h & 0x18000) != 0);
  return (int)h;
}

void cnvTokenID_t(TokenID_t* tidP)
{
  tidP->key[2] = byteSwap(tidP->key[2]);
  tidP->key[3] = byteSwap(tidP->key[3]);
}
